// density_controlled_1q_col: controlled-U† from the right, with the
// element-wise conjugates n = conj(m) in the record; one invocation per
// entry, acting for columns with the control bit set and the target clear.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  n00: vec2<f32>,
  n01: vec2<f32>,
  n10: vec2<f32>,
  n11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.dim * u.dim) {
    return;
  }
  let j = g % u.dim;
  if ((j & u.ctrl_bit) == 0u || (j & u.tgt_stride) != 0u) {
    return;
  }
  let i0 = g;
  let i1 = g + u.tgt_stride;
  let a = rho[i0];
  let b = rho[i1];
  rho[i0] = mix2(u.n00, u.n01, a, b);
  rho[i1] = mix2(u.n10, u.n11, a, b);
}
