// group_indices: the four indices of group k of a two-qubit update on the
// bits u.bit0 and u.bit1, in matrix-index order (bit 0 of the matrix index
// is bit0): k with zero bits inserted at both positions (u.mask_lo below
// the lower one, u.mask_mid between, u.mask_hi above), then with bit0,
// bit1 and both set.
fn group_indices(k: u32) -> vec4<u32> {
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  return vec4<u32>(base, base | u.bit0, base | u.bit1, base | u.bit0 | u.bit1);
}
