// The two-qubit gate kernel for any buffer layout: one invocation per group
// k of four amplitudes below n_groups, updated by the 4x4 matrix m.
//@include group_index
//@include group_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = linear_index(gid, u.dispatches_x);
  if (k >= u.n_groups) {
    return;
  }
  update_group(group_indices(k));
}
