// The single-qubit gate kernel for any buffer layout: one invocation per
// amplitude pair p below the shader's pair_count(); the pair (i, i +
// qubit_stride) gets the 2x2 update m00..m11.
//@include pair_index
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = linear_index(gid, u.dispatches_x);
  if (p >= pair_count()) {
    return;
  }
  let i = pair_low(p, u.qubit_stride);
  update_pair(i, i + u.qubit_stride, u.m00, u.m01, u.m10, u.m11);
}
