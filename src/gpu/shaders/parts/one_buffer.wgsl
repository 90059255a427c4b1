// one_buffer: binding 0 the whole state (or matrix, or tensor) as one
// read-write array, binding 1 the uniform record u; read_amp / write_amp
// address entry `index`.
@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;

fn read_amp(index: u32) -> vec2<f32> {
  return state[index];
}

fn write_amp(index: u32, v: vec2<f32>) {
  state[index] = v;
}
