// controls: whether index x is the lower entry of a controlled pair, that
// is, has the control bit (u.ctrl_bit) set and the target bit
// (u.tgt_stride) clear; its partner is x | u.tgt_stride.
fn controls(x: u32) -> bool {
  return (x & u.ctrl_bit) != 0u && (x & u.tgt_stride) == 0u;
}
