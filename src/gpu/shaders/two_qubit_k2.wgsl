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
  split_q1: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
  _pad5: u32,
  _pad6: u32,
  m: array<vec4<f32>, 8>,
}

@group(0) @binding(0) var<storage, read_write> state_lo: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> state_hi: array<vec2<f32>>;
@group(0) @binding(2) var<uniform> u: Params;

fn read_amp(index: u32) -> vec2<f32> {
  let off = index & (u.half_dim - 1u);
  if (index >= u.half_dim) {
    return state_hi[off];
  }
  return state_lo[off];
}

fn write_amp(index: u32, v: vec2<f32>) {
  let off = index & (u.half_dim - 1u);
  if (index >= u.half_dim) {
    state_hi[off] = v;
  } else {
    state_lo[off] = v;
  }
}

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
