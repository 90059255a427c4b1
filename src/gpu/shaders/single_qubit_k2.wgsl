// single_qubit_k2: a 2x2 matrix on one qubit of a state split into state_lo
// (top index bit 0) and state_hi (top bit 1); one invocation per amplitude
// pair. A gate on the top qubit (its stride is half_dim) pairs state_lo[p]
// with state_hi[p]; any other pair lies within one half.
struct Params {
  qubit_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  _pad0: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@include two_buffers

fn pair_count() -> u32 {
  return u.half_dim;
}

//@include single_qubit_main
