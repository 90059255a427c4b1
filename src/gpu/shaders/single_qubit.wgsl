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

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  var p = gid.x;
  if (u.dispatches_x != 0u) {
    p = gid.x + gid.y * u.dispatches_x * 64u;
  }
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
  state[i] = cmul(u.m00, a) + cmul(u.m01, b);
  state[j] = cmul(u.m10, a) + cmul(u.m11, b);
}
