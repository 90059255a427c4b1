// controlled_1q_k2: a 2x2 matrix on qubit tgt where qubit ctrl is 1, state
// split into state_lo and state_hi; one invocation per amplitude. A target
// on the top qubit pairs state_lo with state_hi at the same offset.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  split_tgt: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> state_lo: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> state_hi: array<vec2<f32>>;
@group(0) @binding(2) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes || (i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) {
    return;
  }
  let j = i | u.tgt_stride;
  let oi = i & (u.half_dim - 1u);
  let oj = j & (u.half_dim - 1u);
  if (u.split_tgt != 0u) {
    let a = state_lo[oi];
    let b = state_hi[oj];
    state_lo[oi] = mix2(u.m00, u.m01, a, b);
    state_hi[oj] = mix2(u.m10, u.m11, a, b);
  } else if (i >= u.half_dim) {
    let a = state_hi[oi];
    let b = state_hi[oj];
    state_hi[oi] = mix2(u.m00, u.m01, a, b);
    state_hi[oj] = mix2(u.m10, u.m11, a, b);
  } else {
    let a = state_lo[oi];
    let b = state_lo[oj];
    state_lo[oi] = mix2(u.m00, u.m01, a, b);
    state_lo[oj] = mix2(u.m10, u.m11, a, b);
  }
}
