// controlled_1q: a 2x2 matrix on qubit tgt where qubit ctrl is 1, state in
// one buffer; one invocation per amplitude, three quarters return at once.
struct Params {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes || (i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) {
    return;
  }
  let j = i | u.tgt_stride;
  let a = state[i];
  let b = state[j];
  state[i] = mix2(u.m00, u.m01, a, b);
  state[j] = mix2(u.m10, u.m11, a, b);
}
