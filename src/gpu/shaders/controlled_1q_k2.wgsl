// controlled_1q_k2: a 2x2 matrix on qubit tgt where qubit ctrl is 1, state
// split into state_lo and state_hi; one invocation per amplitude. A target
// on the top qubit pairs state_lo with state_hi at the same offset; any
// other pair lies within one half.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  _pad0: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@include two_buffers
//@include controlled_1q_main
