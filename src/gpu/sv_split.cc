// The split paths of the GPU state-vector engine: a state of N qubits in
// K = 2^(N - chunk_qubits) buffers. Buffer b holds the amplitudes
// b·C .. (b+1)·C - 1 (C = 2^chunk_qubits): the buffer number is the top
// log2 K bits of an index, the offset the rest. K = 2 has kernels of its own
// (state_lo / state_hi, split on the top qubit); K = 4 to 32 share one
// template per gate kind, expanded for K bindings.
#include <bit>
#include <string>

#include "common/error.h"
#include "common/fmt.h"
#include "gpu/shaders.h"
#include "gpu/sv_backend.h"
#include "gpu/sv_internal.h"

namespace kivo_gpu {

using kivo_common::fill;
using sv_detail::PassPlan;
using sv_detail::Wording;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string split_shader_source(std::string_view template_name, unsigned k) {
  std::string src(shader_source(template_name));
  // The buffers and the two accessors: buffer = index >> offset_bits,
  // offset = index & offset_mask, a switch over the buffer number with one
  // case per binding (a number of k or more reads 0 and writes nothing;
  // valid indices never produce one).
  std::string buffers, reads, writes;
  for (unsigned b = 0; b < k; ++b) {
    const std::string i = std::to_string(b);
    buffers += fill("@group(0) @binding({}) var<storage, read_write> state_b{}: array<vec2<f32>>;\n", {i, i});
    reads += fill("    case {}u: {\n      return state_b{}[o];\n    }\n", {i, i});
    writes += fill("    case {}u: {\n      state_b{}[o] = v;\n    }\n", {i, i});
  }
  buffers += fill("@group(0) @binding({}) var<uniform> u: Params;\n\n", {std::to_string(k)});
  buffers += "fn read_amp(index: u32) -> vec2<f32> {\n  let o = index & u.offset_mask;\n"
             "  switch index >> u.offset_bits {\n" + reads +
             "    default: {\n      return vec2<f32>(0.0, 0.0);\n    }\n  }\n}\n\n";
  buffers += "fn write_amp(index: u32, v: vec2<f32>) {\n  let o = index & u.offset_mask;\n"
             "  switch index >> u.offset_bits {\n" + writes + "    default: {\n    }\n  }\n}";
  std::string name(template_name);
  name.replace(name.size() - 2, 2, fill("k{}", {std::to_string(k)}));  // "..._kn" -> "..._k8"
  // The marker's comment block ends at the first empty line.
  const size_t marker = src.find("//@BUFFERS");
  src.replace(marker, src.find("\n\n", marker) - marker, buffers);
  replace_all(src, "{NAME}", name);
  replace_all(src, "{K}", std::to_string(k));
  // The pair bound: 32 buffers carry the pair count itself (2^32 does not
  // fit a u32).
  replace_all(src, "{PAIR_COUNT}", k == 32 ? "u.n_amplitudes" : "u.n_amplitudes / 2u");
  return src;
}

GpuStatus WgpuStatevectorBackend::apply_split(std::span<C32> state, std::span<const WgpuStatevectorOp> ops,
                                              unsigned n, unsigned k) const {
  if (!has_split(k)) {
    if (k == 32) return GpuError::Unsupported("K=32 pipeline 미가용");
    kivo_common::fatal(fill("split path for {} buffers without pipelines", {std::to_string(k)}));
  }
  auto pipelines = split_pipelines(k);
  if (!pipelines) return pipelines.error();
  const SplitPipelines& p = *pipelines.value();
  const Wording wording = k == 32 ? Wording::Split32 : Wording::Split;
  std::vector<PassPlan> plans;
  plans.reserve(ops.size());
  for (const WgpuStatevectorOp& op : ops) {
    if (auto e = sv_detail::check_op(op, n, wording)) return e;
    const Grid g = grid(static_cast<uint32_t>(sv_detail::invocations(op, state.size())));
    if (const auto* s = std::get_if<sv_op::Single>(&op)) {
      Record r = k == 2 ? single_qubit_k2_record(*s, n, g.dispatches_x)
                        : single_qubit_kn_record(*s, n, k, g.dispatches_x);
      plans.push_back({&p.single, std::move(r), g});
    } else if (const auto* t = std::get_if<sv_op::Two>(&op)) {
      Record r = k == 2 ? two_qubit_k2_record(*t, n, g.dispatches_x) : two_qubit_kn_record(*t, n, k, g.dispatches_x);
      plans.push_back({&p.two, std::move(r), g});
    } else {
      const auto& c = std::get<sv_op::Controlled1q>(op);
      Record r = k == 2 ? controlled_k2_record(c, n, g.dispatches_x) : controlled_kn_record(c, n, k, g.dispatches_x);
      plans.push_back({&*p.controlled, std::move(r), g});
    }
  }
  return sv_detail::run_passes(*device_, state, k, plans, fill("apply_circuit_k{}", {std::to_string(k)}));
}

}  // namespace kivo_gpu
