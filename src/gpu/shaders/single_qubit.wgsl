// single_qubit: a 2x2 matrix on one qubit of a state held in one buffer;
// one invocation per amplitude pair (i, i + qubit_stride).
struct Params {
  qubit_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad1: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@include one_buffer

// n_amplitudes / 2 pairs; none when the stride reaches past the state (a
// target beyond the last qubit).
fn pair_count() -> u32 {
  if (u.qubit_stride >= u.n_amplitudes) {
    return 0u;
  }
  return u.n_amplitudes / 2u;
}

//@include single_qubit_main
