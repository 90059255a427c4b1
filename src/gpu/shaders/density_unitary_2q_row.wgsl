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

//@include one_buffer
//@include group_index
//@include group_update

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  if (g >= u.n_groups * u.dim) {
    return;
  }
  let k = g / u.dim;
  let j = g % u.dim;
  // Rows of the group, column j.
  update_group(group_indices(k) * u.dim + vec4<u32>(j));
}
