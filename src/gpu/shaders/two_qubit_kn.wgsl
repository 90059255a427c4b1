// {NAME}: a 4x4 matrix on qubits (q0, q1) of a state split into {K}
// buffers of 2^offset_bits amplitudes; one invocation per group of four
// amplitudes, each read from and written back to its own buffer. Template:
// the split paths expand the placeholders for each buffer count.
struct Params {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
  _pad5: u32,
  m: array<vec4<f32>, 8>,
}

//@BUFFERS: the storage bindings state_b0.. and the uniform, and
// read_amp / write_amp, which address amplitude `index` in its buffer.

//@include two_qubit_main
