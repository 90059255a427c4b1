// mps_1q: a 2x2 gate on the physical index of one site tensor
// [left][2][right] in place; one invocation per (left, right) pair.
struct Params {
  left: u32,
  right: u32,
  dispatches_x: u32,
  _pad1: u32,
  g00: vec2<f32>,
  g01: vec2<f32>,
  g10: vec2<f32>,
  g11: vec2<f32>,
}

@group(0) @binding(0) var<storage, read_write> tensor: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = linear_index(gid, params.dispatches_x);
  if (idx >= params.left * params.right) {
    return;
  }
  let l = idx / params.right;
  let r = idx % params.right;
  let i0 = l * 2u * params.right + r;
  let i1 = i0 + params.right;
  let x0 = tensor[i0];
  let x1 = tensor[i1];
  tensor[i0] = mix2(params.g00, params.g01, x0, x1);
  tensor[i1] = mix2(params.g10, params.g11, x0, x1);
}
