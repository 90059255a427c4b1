// norm_reduction: partial sums of |amplitude|^2, one per workgroup of 64
// (tree reduction in workgroup memory; every invocation reaches every
// barrier, so out-of-range invocations contribute 0 instead of returning).
struct Params {
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
}

@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  var v = 0.0;
  if (i < u.n_amplitudes) {
    let a = state[i];
    v = a.x * a.x + a.y * a.y;
  }
  let total = workgroup_sum(lid, v);
  if (lid == 0u) {
    partial[wid.x + wid.y * groups.x] = total;
  }
}
