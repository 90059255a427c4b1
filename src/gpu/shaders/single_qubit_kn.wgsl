// {NAME}: a 2x2 matrix on one qubit of a state split into {K} buffers of
// 2^offset_bits amplitudes (buffer = index >> offset_bits, offset = index &
// offset_mask); one invocation per amplitude pair. Template: the split
// paths expand the placeholders for each buffer count.
struct Params {
  qubit_stride: u32,
  n_amplitudes: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

//@BINDINGS

fn read_buf(b: u32, o: u32) -> vec2<f32> {
  switch b {
    //@READ_CASES
    default: {
      return vec2<f32>(0.0, 0.0);
    }
  }
}

fn write_buf(b: u32, o: u32, v: vec2<f32>) {
  switch b {
    //@WRITE_CASES
    default: {
    }
  }
}

fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  var p = gid.x;
  if (u.dispatches_x != 0u) {
    p = gid.x + gid.y * u.dispatches_x * 64u;
  }
  if (p >= {PAIR_COUNT}) {
    return;
  }
  let block = p / u.qubit_stride;
  let off = p % u.qubit_stride;
  let i = block * 2u * u.qubit_stride + off;
  let j = i + u.qubit_stride;
  let a = read_buf(i >> u.offset_bits, i & u.offset_mask);
  let b = read_buf(j >> u.offset_bits, j & u.offset_mask);
  write_buf(i >> u.offset_bits, i & u.offset_mask, cmul(u.m00, a) + cmul(u.m01, b));
  write_buf(j >> u.offset_bits, j & u.offset_mask, cmul(u.m10, a) + cmul(u.m11, b));
}
