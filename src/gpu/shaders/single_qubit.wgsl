// single_qubit: a 2x2 matrix on one qubit of a state held in one buffer;
// one invocation per amplitude pair (i, i + qubit_stride).
struct Params {
  qubit_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad1: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = linear_index(gid, u.dispatches_x);
  if (p >= u.n_amplitudes / 2u) {
    return;
  }
  let block = p / u.qubit_stride;
  let off = p % u.qubit_stride;
  let i = block * 2u * u.qubit_stride + off;
  let j = i + u.qubit_stride;
  if (j >= u.n_amplitudes) {
    return;
  }
  let a = state[i];
  let b = state[j];
  state[i] = mix2(u.m00, u.m01, a, b);
  state[j] = mix2(u.m10, u.m11, a, b);
}
