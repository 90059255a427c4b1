// norm_reduction: partial sums of |amplitude|^2, one per workgroup of 64.
struct Params {
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
}

fn counted(i: u32) -> bool {
  return true;
}

//@include partial_sums
