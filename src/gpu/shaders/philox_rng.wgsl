// philox_rng: uniforms in [0, 1) from Philox4x32-10 keyed by the 64-bit
// seed; invocation x runs counter (x, 0, 0, 0) and writes uniforms 4x to
// 4x + 3 (those below count), each (word >> 8) * 2^-24.
struct Params {
  count: u32,
  seed_lo: u32,
  seed_hi: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read_write> results: array<f32>;
@group(0) @binding(1) var<uniform> u: Params;

const M0: u32 = 0xD2511F53u;
const M1: u32 = 0xCD9E8D57u;
const W0: u32 = 0x9E3779B9u;
const W1: u32 = 0xBB67AE85u;

// High 32 bits of the 64-bit product a * b, from 16-bit pieces.
fn mulhi(a: u32, b: u32) -> u32 {
  let a_lo = a & 0xFFFFu;
  let a_hi = a >> 16u;
  let b_lo = b & 0xFFFFu;
  let b_hi = b >> 16u;
  let hl = a_hi * b_lo;
  let lh = a_lo * b_hi;
  let carry = ((a_lo * b_lo) >> 16u) + (hl & 0xFFFFu) + (lh & 0xFFFFu);
  return a_hi * b_hi + (hl >> 16u) + (lh >> 16u) + (carry >> 16u);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let block = gid.x;
  let base = 4u * block;
  if (base >= u.count) {
    return;
  }
  var c = vec4<u32>(block, 0u, 0u, 0u);
  var k0 = u.seed_lo;
  var k1 = u.seed_hi;
  for (var round = 0u; round < 10u; round++) {
    if (round > 0u) {
      k0 = k0 + W0;
      k1 = k1 + W1;
    }
    let hi0 = mulhi(M0, c.x);
    let lo0 = M0 * c.x;
    let hi1 = mulhi(M1, c.z);
    let lo1 = M1 * c.z;
    c = vec4<u32>(hi1 ^ c.y ^ k0, lo1, hi0 ^ c.w ^ k1, lo0);
  }
  for (var w = 0u; w < 4u; w++) {
    if (base + w < u.count) {
      results[base + w] = f32(c[w] >> 8u) * (1.0 / 16777216.0);
    }
  }
}
