// prelude: functions shared by every kernel, appended to each shader of
// this folder at build time (module-scope declarations may follow their
// use). Not a shader of its own.

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// m0·a + m1·b: one output of a 2x2 update.
fn mix2(m0: vec2<f32>, m1: vec2<f32>, a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return cmul(m0, a) + cmul(m1, b);
}

// The linear invocation index of the workgroup grid: gid.x for a
// one-dimensional grid (dispatches_x = 0), else rows of dispatches_x
// workgroups of 64.
fn linear_index(gid: vec3<u32>, dispatches_x: u32) -> u32 {
  if (dispatches_x == 0u) {
    return gid.x;
  }
  return gid.x + gid.y * dispatches_x * 64u;
}

var<workgroup> slots: array<f32, 64>;

// The sum of v over the 64 invocations of a workgroup (a tree in workgroup
// memory). Every invocation must call it: it holds barriers.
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
