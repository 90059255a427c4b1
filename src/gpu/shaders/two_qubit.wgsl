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

@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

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
  let a0 = state[i00];
  let a1 = state[i01];
  let a2 = state[i10];
  let a3 = state[i11];
  state[i00] = mix2(u.m[0].xy, u.m[0].zw, a0, a1) + mix2(u.m[1].xy, u.m[1].zw, a2, a3);
  state[i01] = mix2(u.m[2].xy, u.m[2].zw, a0, a1) + mix2(u.m[3].xy, u.m[3].zw, a2, a3);
  state[i10] = mix2(u.m[4].xy, u.m[4].zw, a0, a1) + mix2(u.m[5].xy, u.m[5].zw, a2, a3);
  state[i11] = mix2(u.m[6].xy, u.m[6].zw, a0, a1) + mix2(u.m[7].xy, u.m[7].zw, a2, a3);
}
