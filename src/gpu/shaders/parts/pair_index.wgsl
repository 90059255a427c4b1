// pair_low: the lower index of pair p of an update whose two entries lie
// `stride` apart: block p / stride of 2·stride entries, offset p % stride
// (for a power-of-two stride, p with a zero bit inserted at its position).
fn pair_low(p: u32, stride: u32) -> u32 {
  return (p / stride) * 2u * stride + p % stride;
}
