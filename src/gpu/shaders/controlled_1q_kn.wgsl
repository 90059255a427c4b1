// {NAME}: a 2x2 matrix on qubit tgt where qubit ctrl is 1, state split into
// {K} buffers of 2^offset_bits amplitudes; one invocation per amplitude.
// Template: the split paths expand the placeholders for each buffer count.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@BUFFERS: the storage bindings state_b0.. and the uniform, and
// read_amp / write_amp, which address amplitude `index` in its buffer.

//@include controlled_1q_main
