// qubit_prob_reduction: partial sums of |amplitude|^2 over the amplitudes
// whose target bit is 0, one per workgroup of 64.
struct Params {
  n_amplitudes: u32,
  target_bit: u32,
  dispatches_x: u32,
  _pad0: u32,
}

fn counted(i: u32) -> bool {
  return (i & u.target_bit) == 0u;
}

//@include partial_sums
