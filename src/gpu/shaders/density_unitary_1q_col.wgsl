// density_unitary_1q_col: ρ·U† for a 2x2 U on one qubit; the record holds
// the element-wise conjugates n = conj(m), so [a, b]·U† is
// (a·n00 + b·n01, a·n10 + b·n11). One invocation per (row, column pair).
struct Params {
  qubit_stride: u32,
  dim: u32,
  n_qubits: u32,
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
  let half = u.dim / 2u;
  if (g >= half * u.dim) {
    return;
  }
  let i = g / half;
  let p = g % half;
  let s = u.qubit_stride;
  let c0 = (p / s) * 2u * s + p % s;
  let i0 = i * u.dim + c0;
  let i1 = i0 + s;
  let a = rho[i0];
  let b = rho[i1];
  rho[i0] = mix2(u.n00, u.n01, a, b);
  rho[i1] = mix2(u.n10, u.n11, a, b);
}
