// two_buffers: a state split on its top qubit into state_lo (top index bit
// 0) and state_hi (top bit 1) of half_dim amplitudes each, and the uniform
// record u; read_amp / write_amp address amplitude `index` in its half.
@group(0) @binding(0) var<storage, read_write> state_lo: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> state_hi: array<vec2<f32>>;
@group(0) @binding(2) var<uniform> u: Params;

fn read_amp(index: u32) -> vec2<f32> {
  let off = index & (u.half_dim - 1u);
  if (index >= u.half_dim) {
    return state_hi[off];
  }
  return state_lo[off];
}

fn write_amp(index: u32, v: vec2<f32>) {
  let off = index & (u.half_dim - 1u);
  if (index >= u.half_dim) {
    state_hi[off] = v;
  } else {
    state_lo[off] = v;
  }
}
