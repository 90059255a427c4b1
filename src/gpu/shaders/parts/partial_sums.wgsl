// The reduction kernels: partial sums of |state[i]|^2 over the indices i
// below n_amplitudes that the shader's counted(i) accepts, one per
// workgroup of 64, at partial[workgroup number]. A tree in workgroup
// memory; every invocation reaches every barrier, so out-of-range
// invocations contribute 0 instead of returning.
@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Params;

var<workgroup> slots: array<f32, 64>;

// The sum of v over the 64 invocations of a workgroup. Every invocation
// must call it: it holds barriers.
fn workgroup_sum(lid: u32, v: f32) -> f32 {
  slots[lid] = v;
  workgroupBarrier();
  for (var s = 32u; s > 0u; s = s >> 1u) {
    if (lid < s) {
      slots[lid] = slots[lid] + slots[lid + s];
    }
    workgroupBarrier();
  }
  return slots[0];
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let i = linear_index(gid, u.dispatches_x);
  var v = 0.0;
  if (i < u.n_amplitudes && counted(i)) {
    let a = state[i];
    v = a.x * a.x + a.y * a.y;
  }
  let total = workgroup_sum(lid, v);
  if (lid == 0u) {
    partial[wid.x + wid.y * groups.x] = total;
  }
}
