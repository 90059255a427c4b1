// update_group: x'_r = Σ_c m[r][c]·x_c for the four entries at idx (in
// matrix-index order), through the shader's read_amp / write_amp; entry
// (r, c) of the matrix is u.m[2r + c / 2].xy (c even) or .zw (c odd). All
// four are read before any is written.
fn update_group(idx: vec4<u32>) {
  let a0 = read_amp(idx.x);
  let a1 = read_amp(idx.y);
  let a2 = read_amp(idx.z);
  let a3 = read_amp(idx.w);
  write_amp(idx.x, mix2(u.m[0].xy, u.m[0].zw, a0, a1) + mix2(u.m[1].xy, u.m[1].zw, a2, a3));
  write_amp(idx.y, mix2(u.m[2].xy, u.m[2].zw, a0, a1) + mix2(u.m[3].xy, u.m[3].zw, a2, a3));
  write_amp(idx.z, mix2(u.m[4].xy, u.m[4].zw, a0, a1) + mix2(u.m[5].xy, u.m[5].zw, a2, a3));
  write_amp(idx.w, mix2(u.m[6].xy, u.m[6].zw, a0, a1) + mix2(u.m[7].xy, u.m[7].zw, a2, a3));
}
