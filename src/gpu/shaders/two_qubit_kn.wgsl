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

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = linear_index(gid, u.dispatches_x);
  if (k >= u.n_groups) {
    return;
  }
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let i00 = base;
  let i01 = base | u.bit0;
  let i10 = base | u.bit1;
  let i11 = base | u.bit0 | u.bit1;
  let a0 = read_amp(i00);
  let a1 = read_amp(i01);
  let a2 = read_amp(i10);
  let a3 = read_amp(i11);
  write_amp(i00, mix2(u.m[0].xy, u.m[0].zw, a0, a1) + mix2(u.m[1].xy, u.m[1].zw, a2, a3));
  write_amp(i01, mix2(u.m[2].xy, u.m[2].zw, a0, a1) + mix2(u.m[3].xy, u.m[3].zw, a2, a3));
  write_amp(i10, mix2(u.m[4].xy, u.m[4].zw, a0, a1) + mix2(u.m[5].xy, u.m[5].zw, a2, a3));
  write_amp(i11, mix2(u.m[6].xy, u.m[6].zw, a0, a1) + mix2(u.m[7].xy, u.m[7].zw, a2, a3));
}
