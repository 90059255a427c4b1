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

//@BINDINGS

fn read_buf(b: u32, o: u32) -> vec2<f32> {
  switch b {
    //@READ_CASES
    default: {
      return vec2<f32>(0.0, 0.0);
    }
  }
}

fn write_buf(b: u32, o: u32, v: vec2<f32>) {
  switch b {
    //@WRITE_CASES
    default: {
    }
  }
}

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  var k = gid.x;
  if (u.dispatches_x != 0u) {
    k = gid.x + gid.y * u.dispatches_x * 64u;
  }
  if (k >= u.n_groups) {
    return;
  }
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let i00 = base;
  let i01 = base | u.bit0;
  let i10 = base | u.bit1;
  let i11 = base | u.bit0 | u.bit1;
  let a0 = read_buf(i00 >> u.offset_bits, i00 & u.offset_mask);
  let a1 = read_buf(i01 >> u.offset_bits, i01 & u.offset_mask);
  let a2 = read_buf(i10 >> u.offset_bits, i10 & u.offset_mask);
  let a3 = read_buf(i11 >> u.offset_bits, i11 & u.offset_mask);
  write_buf(i00 >> u.offset_bits, i00 & u.offset_mask, cmul(u.m[0].xy, a0) + cmul(u.m[0].zw, a1) + cmul(u.m[1].xy, a2) + cmul(u.m[1].zw, a3));
  write_buf(i01 >> u.offset_bits, i01 & u.offset_mask, cmul(u.m[2].xy, a0) + cmul(u.m[2].zw, a1) + cmul(u.m[3].xy, a2) + cmul(u.m[3].zw, a3));
  write_buf(i10 >> u.offset_bits, i10 & u.offset_mask, cmul(u.m[4].xy, a0) + cmul(u.m[4].zw, a1) + cmul(u.m[5].xy, a2) + cmul(u.m[5].zw, a3));
  write_buf(i11 >> u.offset_bits, i11 & u.offset_mask, cmul(u.m[6].xy, a0) + cmul(u.m[6].zw, a1) + cmul(u.m[7].xy, a2) + cmul(u.m[7].zw, a3));
}
