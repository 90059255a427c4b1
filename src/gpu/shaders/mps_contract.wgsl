// mps_contract: the two-site block of sites j, j+1 with a 4x4 gate applied,
// M[2a + p0][p1·chi_r + c] = Σ gate[2·p1 + p0][2·pj_in + pi_in] ·
// Σ_b left[a][pi_in][b] · right[b][pj_in][c]; one invocation per entry.
struct Params {
  chi_l: u32,
  chi_m: u32,
  chi_r: u32,
  total: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
}

@group(0) @binding(0) var<storage, read> t_left: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read> t_right: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read_write> m_out: array<vec2<f32>>;
@group(0) @binding(3) var<uniform> params: Params;
@group(0) @binding(4) var<storage, read> gate: array<vec2<f32>>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = linear_index(gid, params.dispatches_x);
  if (idx >= params.total) {
    return;
  }
  let cols = 2u * params.chi_r;
  let row = idx / cols;
  let col = idx % cols;
  let a = row / 2u;
  let pi_out = row % 2u;
  let pj_out = col / params.chi_r;
  let c = col % params.chi_r;
  let gate_row = 2u * pj_out + pi_out;
  var acc = vec2<f32>(0.0, 0.0);
  for (var pi_in = 0u; pi_in < 2u; pi_in = pi_in + 1u) {
    for (var pj_in = 0u; pj_in < 2u; pj_in = pj_in + 1u) {
      var inner = vec2<f32>(0.0, 0.0);
      for (var b = 0u; b < params.chi_m; b = b + 1u) {
        let lv = t_left[a * 2u * params.chi_m + pi_in * params.chi_m + b];
        let rv = t_right[b * 2u * params.chi_r + pj_in * params.chi_r + c];
        inner = inner + cmul(lv, rv);
      }
      acc = acc + cmul(gate[gate_row * 4u + 2u * pj_in + pi_in], inner);
    }
  }
  m_out[idx] = acc;
}
