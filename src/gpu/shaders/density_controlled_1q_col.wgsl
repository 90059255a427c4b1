// density_controlled_1q_col: controlled-U† from the right, with the
// element-wise conjugates n = conj(m) in the record; one invocation per
// entry, acting for columns with the control bit set and the target clear.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  n00: vec2<f32>,
  n01: vec2<f32>,
  n10: vec2<f32>,
  n11: vec2<f32>,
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
  if (!controls(g % u.dim)) {
    return;
  }
  update_pair(g, g + u.tgt_stride, u.n00, u.n01, u.n10, u.n11);
}
