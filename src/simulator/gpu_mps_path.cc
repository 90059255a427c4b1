/*
 * Runs a static circuit on a GPU-resident MPS in single precision, with a CPU Mps<float> kept
 * beside the GPU store. One-qubit gates go straight to the store. Two-qubit gates go through
 * dispatch_2q_gate_on_gpu, which either contracts on the GPU or round-trips every site through the
 * CPU SWAP chain. Toffoli and Fredkin become sequences of one-qubit gates and CX. A final download
 * feeds the CPU readout.
 */
#include "simulator/gpu_mps_path.h"

#include <vector>

#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "core/gates.h"
#include "mps/svd_provider.h"
#include "simulator/mps_adapter.h"
#include "simulator/mps_interpreter.h"
#include "simulator/mps_path.h"
#include "simulator/sv_path.h"

namespace kivo_simulator {

using kivo_core::GateKind;
using kivo_gpu::GpuError;
using kivo_gpu::GpuMpsTensors;
using kivo_gpu::GpuStatus;
using kivo_mps::Gate2;
using kivo_mps::Gate4;
using kivo_mps::Mps;

namespace {

using Run = kivo_common::Result<MpsF32, GpuError>;

// One site of the CPU copy with bonds (1, 1): its tensor and two amplitudes
// with the heap's share of the block.
constexpr uint64_t kCpuSiteBytes = sizeof(kivo_mps::Tensor3<float>) + 2 * sizeof(std::complex<float>) + 32;

Gate2 matrix_of(GateKind kind) { return kivo_core::matrix_2x2<double>(kivo_core::Gate::make(kind)); }

// Every site of the CPU copy into the store.
GpuStatus upload_all(GpuMpsTensors& tensors, const Mps<float>& mps) {
  // The upload budget is checked once, for the total values over all sites, before any site is
  // sent.
  uint64_t values = 0;
  for (size_t i = 0; i < mps.n_qubits; ++i) values += mps.tensor_data_slice(i).size();
  if (GpuStatus e = tensors.check_uploads(values, mps.n_qubits)) return e;
  for (size_t i = 0; i < mps.n_qubits; ++i) {
    const auto [left, right] = mps.tensor_dims(i);
    if (GpuStatus e = tensors.upload_tensor(i, mps.tensor_data_slice(i), left, right)) return e;
  }
  return std::nullopt;
}

// Every site of the store into the CPU copy.
GpuStatus download_all(const GpuMpsTensors& tensors, Mps<float>& mps) {
  auto sites = tensors.download_all();
  if (!sites) return sites.error();
  // Site i of the store replaces site i of the CPU copy, bond dimensions included; the data is
  // passed with std::move.
  for (size_t i = 0; i < sites.value().size(); ++i) {
    auto& t = sites.value()[i];
    mps.set_tensor(i, t.left, t.right, std::move(t.data));
  }
  return std::nullopt;
}

GpuStatus cx(GpuMpsTensors& tensors, Mps<float>& mps, uint64_t control, uint64_t target,
             const kivo_gpu::GpuSvdProvider& provider) {
  // The pair matrix carries the control/target orientation, so the span can be given as min and
  // max: CX 4 → 2 spans sites 2..4.
  return dispatch_2q_gate_on_gpu(tensors, mps, cx_pair_matrix(control, target), std::min(control, target),
                                 std::max(control, target), provider);
}

}  // namespace

kivo_gpu::GpuSvdOutput CpuSvdAdapter::thin_svd(std::span<const kivo_gpu::C32> matrix, size_t rows, size_t cols,
                                               double threshold, size_t max_rank) const {
  // Built once on first use and shared by every later call.
  static const kivo_mps::CpuSvdProvider<float> cpu;
  kivo_mps::MpsSvdProviderOutput<float> r = cpu.thin_svd(matrix, rows, cols, threshold, max_rank);
  return {std::move(r.u), std::move(r.s), std::move(r.vt), r.truncation_error, r.rank};
}

GpuStatus dispatch_2q_gate_on_gpu(GpuMpsTensors& tensors, Mps<float>& mps, const Gate4& g, uint64_t lo, uint64_t hi,
                                  const kivo_gpu::GpuSvdProvider& provider) {
  std::vector<size_t> span_sites;
  // Sites lo..hi inclusive: a gate on qubits 2 and 5 checks the bonds of sites 2, 3, 4 and 5.
  for (uint64_t s = lo; s <= hi; ++s) span_sites.push_back(s);
  if (tensors.max_chi_at(span_sites) >= kGpuMpsSwitchBond) {
    auto w = tensors.apply_two_qubit_gate(lo, hi, g, mps.trunc_threshold, mps.max_bond_dim, provider);
    if (!w) return w.error();
    // The GPU contraction returns the discarded weight, which is accumulated on the CPU copy for
    // the readout.
    mps.truncation_error_sum += w.value();
    return std::nullopt;
  }
  // One-qubit gates touch only the store, so the CPU copy can be stale. Every site is downloaded
  // first and uploaded after, keeping the two in step.
  if (GpuStatus e = download_all(tensors, mps)) return e;
  apply_two_qubit_via_swap_chain(mps, g, lo, hi);
  return upload_all(tensors, mps);
}

GpuStatus decompose_toffoli_to_gpu_mps(GpuMpsTensors& tensors, Mps<float>& mps, uint64_t c0, uint64_t c1, uint64_t t,
                                       const kivo_gpu::GpuSvdProvider& provider) {
  const Gate2 h = matrix_of(GateKind::H), tg = matrix_of(GateKind::T), tdg = matrix_of(GateKind::Tdg);
  struct Step {
    const Gate2* one;  // a one-qubit gate on `a`, or a CX a -> b
    uint64_t a, b;
  };
  // Fifteen steps: six CX and nine one-qubit gates. b is ignored for one-qubit steps, and the
  // order is the decomposition itself.
  const Step steps[] = {{&h, t, 0},      {nullptr, c1, t}, {&tdg, t, 0},     {nullptr, c0, t}, {&tg, t, 0},
                        {nullptr, c1, t}, {&tdg, t, 0},     {nullptr, c0, t}, {&tg, c1, 0},     {&tg, t, 0},
                        {nullptr, c0, c1}, {&h, t, 0},      {&tg, c0, 0},     {&tdg, c1, 0},    {nullptr, c0, c1}};
  for (const Step& s : steps) {
    GpuStatus e = s.one != nullptr ? tensors.apply_one_qubit(s.a, *s.one) : cx(tensors, mps, s.a, s.b, provider);
    if (e) return e;
  }
  return std::nullopt;
}

Run run_wgpu_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots,
                 const GpuMpsBackendSource& source) {
  // A non-static circuit runs whole on the CPU trajectory path and is returned as success, without
  // requesting a backend.
  if (!is_static_eligible(circuit.instructions)) return Run(run_mps_trajectory_result<float>(engine, circuit, shots));
  // The circuit's refusals come before the GPU is touched.
  for (const Instruction& ins : circuit.instructions) {
    if (ins.is<ApplyUnitary>()) kivo_common::user_error(std::string(kMpsUnitaryRefusal));
  }
  auto backend = source();
  if (!backend) return Run::err(backend.error());
  // The store with its first upload and last read-back, and the CPU copy at
  // its smallest, before either is made.
  const uint64_t n = circuit.n_qubits;
  kivo_gpu::Footprint need = GpuMpsTensors::footprint(n);
  need.host_bytes(kivo_common::saturating_mul(n, kCpuSiteBytes));
  // Checked before the CPU copy or the store exists: the store's footprint plus n CPU sites at
  // their smallest size.
  if (GpuStatus e = kivo_gpu::check_memory(kivo_common::fill("wgpu MPS: n_qubits {} 의 site", {std::to_string(n)}),
                                           need)) {
    return Run::err(*e);
  }
  auto mps = std::make_shared<Mps<float>>(
      Mps<float>::with_threshold(circuit.n_qubits, engine.max_bond_dim, engine.mps_trunc_threshold));
  auto made = GpuMpsTensors::create(backend.value(), circuit.n_qubits, engine.max_bond_dim);
  if (!made) return Run::err(made.error());
  GpuMpsTensors& tensors = made.value();
  if (GpuStatus e = upload_all(tensors, *mps)) return Run::err(*e);
  const CpuSvdAdapter provider;
  for (const Instruction& ins : circuit.instructions) {
    const auto* g = ins.get_if<ApplyGate>();
    if (g == nullptr) continue;  // terminal measurements, read by the readout
    // Between GPU calls only: nothing of the device is left half done.
    kivo_common::interruption_point();
    const GateKind k = g->gate.kind;
    const auto& q = g->targets;
    // Target counts are 1, 3 for Toffoli/Fredkin, else 2. Too few targets goes to
    // kivo_common::fatal instead of returning a GpuError.
    const size_t need = kivo_core::is_one_qubit(k) ? 1 : (k == GateKind::Toffoli || k == GateKind::Fredkin) ? 3 : 2;
    if (q.size() < need) {
      kivo_common::fatal(kivo_common::fill("run_wgpu_mps: {} 는 target {} 개가 필요함 (got {})",
                                           {kivo_core::gate_kind_name(k), std::to_string(need),
                                            std::to_string(q.size())}));
    }
    GpuStatus e;
    if (kivo_core::is_one_qubit(k)) {
      e = tensors.apply_one_qubit(q[0], kivo_core::matrix_2x2<double>(g->gate));
    } else if (k == GateKind::Toffoli) {
      e = decompose_toffoli_to_gpu_mps(tensors, *mps, q[0], q[1], q[2], provider);
    } else if (k == GateKind::Fredkin) {
      // Fredkin is CX from q[2] to q[1], then Toffoli (controls q[0], q[1], target q[2]), then the
      // same CX. Each step runs only if the previous one succeeded.
      e = cx(tensors, *mps, q[2], q[1], provider);
      if (!e) e = decompose_toffoli_to_gpu_mps(tensors, *mps, q[0], q[1], q[2], provider);
      if (!e) e = cx(tensors, *mps, q[2], q[1], provider);
    } else {
      e = dispatch_2q_gate_on_gpu(tensors, *mps, pair_matrix(g->gate, q[0], q[1]), std::min(q[0], q[1]),
                                  std::max(q[0], q[1]), provider);
    }
    if (e) return Run::err(*e);
  }
  // The store holds the latest tensors; this download gives them to the CPU copy that the readout
  // reads.
  if (GpuStatus e = download_all(tensors, *mps)) return Run::err(*e);
  return Run(mps_static_readout<float>(engine, circuit, shots, std::move(mps)));
}

}  // namespace kivo_simulator
