// two_qubit_k2: a 4x4 matrix on qubits (q0, q1) of a state split into
// state_lo and state_hi; one invocation per group of four amplitudes. When
// either qubit is the top one, each amplitude of the group is placed on its
// own (two in each half); otherwise the whole group lies in one half.
struct Params {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  half_dim: u32,
  _pad0: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
  _pad5: u32,
  _pad6: u32,
  m: array<vec4<f32>, 8>,
}

//@include two_buffers
//@include two_qubit_main
