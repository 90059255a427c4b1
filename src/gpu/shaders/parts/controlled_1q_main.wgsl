// The controlled one-qubit gate kernel for any buffer layout: one
// invocation per amplitude i below n_amplitudes; those with the control bit
// set and the target bit clear (a quarter) update the pair (i, i |
// tgt_stride) with m00..m11, the others return at once.
//@include control_test
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes || !controls(i)) {
    return;
  }
  update_pair(i, i | u.tgt_stride, u.m00, u.m01, u.m10, u.m11);
}
