// density_controlled_1q_row: controlled-U from the left; one invocation per
// entry, acting for rows with the control bit set and the target bit clear.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.dim * u.dim) {
    return;
  }
  let i = g / u.dim;
  let j = g % u.dim;
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) {
    return;
  }
  let i0 = g;
  let i1 = (i | u.tgt_stride) * u.dim + j;
  let a = rho[i0];
  let b = rho[i1];
  rho[i0] = mix2(u.m00, u.m01, a, b);
  rho[i1] = mix2(u.m10, u.m11, a, b);
}
