// two_qubit: a 4x4 matrix on qubits (q0, q1) of a state held in one buffer;
// one invocation per group of four amplitudes. Matrix index bit 0 is q0,
// bit 1 is q1; entry (r, c) is m[2r + c / 2].xy (c even) or .zw (c odd).
struct Params {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  dispatches_x: u32,
  m: array<vec4<f32>, 8>,
}

//@include one_buffer
//@include two_qubit_main
