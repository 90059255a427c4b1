// density_unitary_2q_col: ρ·U† for a 4x4 U on qubits (q0, q1); the record
// holds W = U† row-major (computed on the host), packed as in the row pass.
// One invocation per (row, group of four columns): x'_c = Σ_r x_r·W[r][c].
struct Params {
  bit0: u32,
  bit1: u32,
  dim: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  dispatches_x: u32,
  w: array<vec4<f32>, 8>,
}

//@include one_buffer
//@include group_index

// W[r][c].
fn wat(r: u32, c: u32) -> vec2<f32> {
  let v = u.w[2u * r + c / 2u];
  if ((c & 1u) == 0u) {
    return v.xy;
  }
  return v.zw;
}

fn column(c: u32, x0: vec2<f32>, x1: vec2<f32>, x2: vec2<f32>, x3: vec2<f32>) -> vec2<f32> {
  return cmul(x0, wat(0u, c)) + cmul(x1, wat(1u, c)) + cmul(x2, wat(2u, c)) + cmul(x3, wat(3u, c));
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.n_groups * u.dim) {
    return;
  }
  let i = g / u.n_groups;
  let k = g % u.n_groups;
  // Row i, columns of the group.
  let idx = vec4<u32>(i * u.dim) + group_indices(k);
  let x0 = read_amp(idx.x);
  let x1 = read_amp(idx.y);
  let x2 = read_amp(idx.z);
  let x3 = read_amp(idx.w);
  write_amp(idx.x, column(0u, x0, x1, x2, x3));
  write_amp(idx.y, column(1u, x0, x1, x2, x3));
  write_amp(idx.z, column(2u, x0, x1, x2, x3));
  write_amp(idx.w, column(3u, x0, x1, x2, x3));
}
