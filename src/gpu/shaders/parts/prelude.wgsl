// prelude: functions every kernel may use, appended to each shader at build
// time (module-scope declarations may follow their use).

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
