// update_pair: (a, b) → (m00·a + m01·b, m10·a + m11·b) for the entries i
// and j, through the shader's read_amp / write_amp.
fn update_pair(i: u32, j: u32, m00: vec2<f32>, m01: vec2<f32>, m10: vec2<f32>, m11: vec2<f32>) {
  let a = read_amp(i);
  let b = read_amp(j);
  write_amp(i, mix2(m00, m01, a, b));
  write_amp(j, mix2(m10, m11, a, b));
}
