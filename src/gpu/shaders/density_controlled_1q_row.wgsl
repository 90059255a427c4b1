// density_controlled_1q_row: controlled-U from the left; one invocation per
// entry, acting for rows with the control bit set and the target bit clear.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@include one_buffer
//@include control_test
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.dim * u.dim) {
    return;
  }
  let i = g / u.dim;
  let j = g % u.dim;
  if (!controls(i)) {
    return;
  }
  update_pair(g, (i | u.tgt_stride) * u.dim + j, u.m00, u.m01, u.m10, u.m11);
}
