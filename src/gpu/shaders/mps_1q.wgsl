// mps_1q: a 2x2 gate on the physical index of one site tensor
// [left][2][right] in place; one invocation per (left, right) pair.
struct Params {
  left: u32,
  right: u32,
  dispatches_x: u32,
  _pad1: u32,
  g00: vec2<f32>,
  g01: vec2<f32>,
  g10: vec2<f32>,
  g11: vec2<f32>,
}

//@include one_buffer
//@include pair_index
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = linear_index(gid, u.dispatches_x);
  if (idx >= u.left * u.right) {
    return;
  }
  // Entries (l, 0, r) and (l, 1, r): right apart.
  let i0 = pair_low(idx, u.right);
  update_pair(i0, i0 + u.right, u.g00, u.g01, u.g10, u.g11);
}
