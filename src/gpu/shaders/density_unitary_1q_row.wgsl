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

//@include one_buffer
//@include pair_index
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= (u.dim / 2u) * u.dim) {
    return;
  }
  let p = g / u.dim;
  let j = g % u.dim;
  let r0 = pair_low(p, u.qubit_stride);
  update_pair(r0 * u.dim + j, (r0 + u.qubit_stride) * u.dim + j, u.m00, u.m01, u.m10, u.m11);
}
