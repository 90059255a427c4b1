// controlled_1q: a 2x2 matrix on qubit tgt where qubit ctrl is 1, state in
// one buffer; one invocation per amplitude, three quarters return at once.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@include one_buffer
//@include controlled_1q_main
