// density_kraus_1q: ρ → Σ_k K_k ρ K_k† for up to four 2x2 Kraus operators
// on one qubit; one invocation per 2x2 block (row pair, column pair), which
// it reads once and writes once.
struct KrausOp {
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
}

struct Params {
  qubit_stride: u32,
  dim: u32,
  n_kraus: u32,
  dispatches_x: u32,
  kraus: array<KrausOp, 4>,
}

//@include one_buffer
//@include pair_index

fn conj2(a: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x, -a.y);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = linear_index(gid, u.dispatches_x);
  let half = u.dim / 2u;
  if (g >= half * half) {
    return;
  }
  let s = u.qubit_stride;
  let r0 = pair_low(g / half, s);
  let c0 = pair_low(g % half, s);
  let i00 = r0 * u.dim + c0;
  let i01 = i00 + s;
  let i10 = (r0 + s) * u.dim + c0;
  let i11 = i10 + s;
  let b00 = read_amp(i00);
  let b01 = read_amp(i01);
  let b10 = read_amp(i10);
  let b11 = read_amp(i11);
  var o00 = vec2<f32>(0.0, 0.0);
  var o01 = vec2<f32>(0.0, 0.0);
  var o10 = vec2<f32>(0.0, 0.0);
  var o11 = vec2<f32>(0.0, 0.0);
  for (var k = 0u; k < u.n_kraus; k = k + 1u) {
    let K = u.kraus[k];
    // T = K·B
    let t00 = mix2(K.m00, K.m01, b00, b10);
    let t01 = mix2(K.m00, K.m01, b01, b11);
    let t10 = mix2(K.m10, K.m11, b00, b10);
    let t11 = mix2(K.m10, K.m11, b01, b11);
    // T·K†, K†[w][y] = conj(K[y][w])
    o00 = o00 + cmul(t00, conj2(K.m00)) + cmul(t01, conj2(K.m01));
    o01 = o01 + cmul(t00, conj2(K.m10)) + cmul(t01, conj2(K.m11));
    o10 = o10 + cmul(t10, conj2(K.m00)) + cmul(t11, conj2(K.m01));
    o11 = o11 + cmul(t10, conj2(K.m10)) + cmul(t11, conj2(K.m11));
  }
  write_amp(i00, o00);
  write_amp(i01, o01);
  write_amp(i10, o10);
  write_amp(i11, o11);
}
