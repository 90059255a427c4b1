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

//@include one_buffer
//@include pair_index
//@include pair_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  let half = u.dim / 2u;
  if (g >= half * u.dim) {
    return;
  }
  let i = g / half;
  let p = g % half;
  let i0 = i * u.dim + pair_low(p, u.qubit_stride);
  update_pair(i0, i0 + u.qubit_stride, u.n00, u.n01, u.n10, u.n11);
}
