// density_unitary_1q_row: U·ρ for a 2x2 U on one qubit of a row-major
// density matrix; one invocation per (row pair, column).
struct Params {
  qubit_stride: u32,
  dim: u32,
  n_qubits: u32,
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
  if (g >= (u.dim / 2u) * u.dim) {
    return;
  }
  let p = g / u.dim;
  let j = g % u.dim;
  let s = u.qubit_stride;
  let r0 = (p / s) * 2u * s + p % s;
  let i0 = r0 * u.dim + j;
  let i1 = (r0 + s) * u.dim + j;
  let a = rho[i0];
  let b = rho[i1];
  rho[i0] = mix2(u.m00, u.m01, a, b);
  rho[i1] = mix2(u.m10, u.m11, a, b);
}
