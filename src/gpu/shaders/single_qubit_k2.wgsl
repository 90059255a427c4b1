// single_qubit_k2: a 2x2 matrix on one qubit of a state split into state_lo
// (top index bit 0) and state_hi (top bit 1); one invocation per amplitude
// pair. A gate on the top qubit pairs state_lo[p] with state_hi[p]; any
// other pair lies within one half.
struct Params {
  qubit_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  split_target: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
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
  let p = linear_index(gid, u.dispatches_x);
  if (p >= u.half_dim) {
    return;
  }
  if (u.split_target != 0u) {
    let a = state_lo[p];
    let b = state_hi[p];
    state_lo[p] = mix2(u.m00, u.m01, a, b);
    state_hi[p] = mix2(u.m10, u.m11, a, b);
    return;
  }
  let half_pairs = u.half_dim / 2u;
  var local = p;
  if (p >= half_pairs) {
    local = p - half_pairs;
  }
  let block = local / u.qubit_stride;
  let off = local % u.qubit_stride;
  let i = block * 2u * u.qubit_stride + off;
  let j = i + u.qubit_stride;
  if (p < half_pairs) {
    let a = state_lo[i];
    let b = state_lo[j];
    state_lo[i] = mix2(u.m00, u.m01, a, b);
    state_lo[j] = mix2(u.m10, u.m11, a, b);
  } else {
    let a = state_hi[i];
    let b = state_hi[j];
    state_hi[i] = mix2(u.m00, u.m01, a, b);
    state_hi[j] = mix2(u.m10, u.m11, a, b);
  }
}
