// collapse_renormalize: keeps the amplitudes whose target bit equals the
// outcome, scaled by inv_sqrt_prob, and zeroes the others.
struct Params {
  target_bit: u32,
  outcome: u32,
  n_amplitudes: u32,
  inv_sqrt_prob: f32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
}

//@include one_buffer

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) {
    return;
  }
  if (((i & u.target_bit) != 0u) == (u.outcome != 0u)) {
    write_amp(i, read_amp(i) * u.inv_sqrt_prob);
  } else {
    write_amp(i, vec2<f32>(0.0, 0.0));
  }
}
