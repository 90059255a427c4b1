// mps_absorb: tensor_out[a][p][b] = Σ_l tensor_in[a][p][l] · us[l][b], the
// product of a site [chi_ll][2][chi_l] with a host-formed U·diag(S)
// [chi_l][keep]; one invocation per output entry.
struct Params {
  chi_ll: u32,
  chi_l: u32,
  keep: u32,
  total: u32,
}

@group(0) @binding(0) var<storage, read> tensor_in: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read> us_matrix: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read_write> tensor_out: array<vec2<f32>>;
@group(0) @binding(3) var<uniform> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= params.total) {
    return;
  }
  let a = idx / (2u * params.keep);
  let rem = idx % (2u * params.keep);
  let p = rem / params.keep;
  let b = rem % params.keep;
  var acc = vec2<f32>(0.0, 0.0);
  for (var l = 0u; l < params.chi_l; l = l + 1u) {
    acc = acc + cmul(tensor_in[a * 2u * params.chi_l + p * params.chi_l + l], us_matrix[l * params.keep + b]);
  }
  tensor_out[idx] = acc;
}
