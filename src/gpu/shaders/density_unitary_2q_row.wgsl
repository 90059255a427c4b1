// density_unitary_2q_row: U·ρ for a 4x4 U on qubits (q0, q1); one
// invocation per (group of four rows, column). Matrix index bit 0 is q0;
// entry (r, c) is m[2r + c / 2].xy (c even) or .zw (c odd).
struct Params {
  bit0: u32,
  bit1: u32,
  dim: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  dispatches_x: u32,
  m: array<vec4<f32>, 8>,
}

@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.n_groups * u.dim) {
    return;
  }
  let k = g / u.dim;
  let j = g % u.dim;
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let i0 = base * u.dim + j;
  let i1 = (base | u.bit0) * u.dim + j;
  let i2 = (base | u.bit1) * u.dim + j;
  let i3 = (base | u.bit0 | u.bit1) * u.dim + j;
  let x0 = rho[i0];
  let x1 = rho[i1];
  let x2 = rho[i2];
  let x3 = rho[i3];
  rho[i0] = mix2(u.m[0].xy, u.m[0].zw, x0, x1) + mix2(u.m[1].xy, u.m[1].zw, x2, x3);
  rho[i1] = mix2(u.m[2].xy, u.m[2].zw, x0, x1) + mix2(u.m[3].xy, u.m[3].zw, x2, x3);
  rho[i2] = mix2(u.m[4].xy, u.m[4].zw, x0, x1) + mix2(u.m[5].xy, u.m[5].zw, x2, x3);
  rho[i3] = mix2(u.m[6].xy, u.m[6].zw, x0, x1) + mix2(u.m[7].xy, u.m[7].zw, x2, x3);
}
