// complex_matmul: C = A·B for row-major complex matrices (A m×k, B k×n);
// one invocation per element of C, summing over l in increasing order.
struct Params {
  m: u32,
  k: u32,
  n: u32,
  total: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
}

@group(0) @binding(0) var<storage, read> a: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read> b: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read_write> c: array<vec2<f32>>;
@group(0) @binding(3) var<uniform> p: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = linear_index(gid, p.dispatches_x);
  if (idx >= p.total) {
    return;
  }
  let i = idx / p.n;
  let j = idx % p.n;
  var re = 0.0;
  var im = 0.0;
  for (var l = 0u; l < p.k; l = l + 1u) {
    let av = a[i * p.k + l];
    let bv = b[l * p.n + j];
    re = (re + av.x * bv.x) - av.y * bv.y;
    im = (im + av.x * bv.y) + av.y * bv.x;
  }
  c[idx] = vec2<f32>(re, im);
}
