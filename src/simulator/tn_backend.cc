/*
 * Contracts a tensor network built from a purely unitary circuit to get single amplitudes, batches
 * of amplitudes, a full state vector, Pauli expectation values, or only a cost estimate.
 * circuit_to_gateops turns each ApplyGate and ApplyUnitary into a GateOp whose first target is the
 * most significant bit; it accepts measurements only as a trailing run and refuses noise and
 * dynamic instructions. network_gateops adds a check on the size of the network. Each entry point
 * then builds a network, finds a contraction path with the given optimizer, and refuses it when
 * the estimated peak memory exceeds memory_bytes, where zero turns every such check off. It then
 * contracts on CPU or through a GPU matmul provider and multiplies by the circuit's global phase.
 */
#include "simulator/tn_backend.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "common/checked.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "common/pool.h"
#include "simulator/sv_adapters.h"
#include "simulator/tn_gpu_matmul.h"
#include "tensornet/path.h"
#include "tensornet/permute.h"

namespace kivo_simulator {

namespace tn = kivo_tensornet;
using C64 = std::complex<double>;
using kivo_common::fill;

namespace {

// These refusal texts are returned by circuit_to_gateops for a measurement followed by other
// instructions, for noise, and for any other instruction kind.
constexpr char kMidMeasure[] = "tensornet: mid-circuit 측정 미지원 (회로 끝 trailing 측정만 가능)";
constexpr char kNoise[] = "tensornet: 노이즈 회로 미지원 (순수 유니터리만)";
constexpr char kDynamic[] = "tensornet: 동적 instruction (reset/측정 기반 제어흐름) 미지원";
// One complex double is 16 bytes; this converts element counts into bytes.
constexpr double kBytesPerElement = 16;

// Reverses the low k bits and ignores any higher bits. Example: k = 3, x = 1 (001) gives 4 (100).
uint64_t bitrev(uint64_t x, size_t k) {
  uint64_t r = 0;
  for (size_t j = 0; j < k; ++j) r |= ((x >> j) & 1) << (k - 1 - j);
  return r;
}

bool is_measurement(const Instruction& ins) { return ins.is<Measure>() || ins.is<MeasureAll>(); }

// The GateOp of a gate, read off the adapter column by column: column c is
// the image of basis state bitrev(c) on targets 0 .. k-1, and row r of the
// result takes amplitude bitrev(r), so the first target becomes the most
// significant bit.
GateOp gate_to_op(const ApplyGate& g) {
  const size_t k = g.targets.size();
  const uint64_t d = uint64_t{1} << k;
  std::vector<uint64_t> local(k);
  for (size_t j = 0; j < k; ++j) local[j] = j;
  std::vector<C64> m(d * d);
  // Each column runs the gate once on a fresh k-qubit state with local targets 0 to k-1, so the
  // adapter's own ordering defines the matrix; the cost is d runs of a 2^k state.
  for (uint64_t c = 0; c < d; ++c) {
    auto sv = kivo_core::StateVector<double>::new_state(k);
    // new_state starts in |0...0>, so amplitude 0 must be cleared, or every column other than 0
    // would hold two ones.
    sv.amplitudes[0] = 0;
    sv.amplitudes[bitrev(c, k)] = 1;
    apply_gate_typed(sv, g.gate, std::span<const uint64_t>(local));
    // Example for k = 2: an output on basis v = 1 (local target 0 set) lands in row bitrev(1, 2) =
    // 2.
    for (uint64_t v = 0; v < d; ++v) m[bitrev(v, k) * d + c] = sv.amplitudes[v];
  }
  return GateOp::make(std::move(m), g.targets);
}

// The same for a unitary, whose action on basis state j is column j of its
// matrix (first target least significant): the entries are moved directly.
GateOp unitary_to_op(const ApplyUnitary& u) {
  const size_t k = u.targets.size();
  const uint64_t d = uint64_t{1} << k;
  // The matrix must be exactly d x d; for example, two targets need 16 entries.
  if (u.matrix.size() != d * d) kivo_common::fatal("tensornet: unitary 행렬 크기가 targets 와 맞지 않습니다");
  std::vector<C64> m(d * d);
  for (uint64_t r = 0; r < d; ++r) {
    const uint64_t rr = bitrev(r, k);
    // Entry (r, c) of the GateOp is entry (bitrev r, bitrev c) of the unitary. For k = 1 bitrev is
    // the identity, so a 1-qubit matrix is copied unchanged.
    for (uint64_t c = 0; c < d; ++c) m[r * d + c] = u.matrix[rr * d + bitrev(c, k)];
  }
  return GateOp::make(std::move(m), u.targets);
}

std::optional<C64> phase_factor(double phi) {
  // A zero phase, including -0.0, gives no factor, so callers skip the multiply and results stay
  // bit-exact.
  if (phi == 0.0) return std::nullopt;
  return C64(std::cos(phi), std::sin(phi));
}

C64 with_phase(C64 z, const std::optional<C64>& f) { return f ? z * *f : z; }

// Byte counts are rounded up to whole bytes before display.
std::string bytes_text(double bytes) { return kivo_common::display_f64(std::ceil(bytes)); }

// The refusal of a contraction whose peak memory (plus `extra` elements held
// beside it) exceeds the budget.
std::optional<std::string> memory_refusal(const std::vector<tn::IndexList>& lists,
                                          const tn::DimMap& dims, const tn::SsaPath& path,
                                          double extra, uint64_t memory_bytes) {
  // A zero budget turns the check off.
  if (memory_bytes == 0) return std::nullopt;
  // The larger of the path's peak and `extra` is counted, not their sum. Example: a peak of 2^20
  // elements needs 16 MiB.
  const double need = std::max(tn::peak_elements(lists, dims, path), extra) * kBytesPerElement;
  if (need <= static_cast<double>(memory_bytes)) return std::nullopt;
  // The cost is computed only on refusal, to report the log2 width of the largest intermediate.
  const tn::PathCost cost = tn::estimate_cost(lists, dims, path);
  return fill("tensornet: 축약에 약 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes 입니다 "
              "(최대 중간 텐서 2^{} 원소). 다른 optimizer 를 사용하세요",
              {bytes_text(need), std::to_string(memory_bytes),
               kivo_common::display_f64(cost.log2_width)});
}

// The refusal of an n-qubit state that, with the final tensor it is permuted
// from, exceeds the budget by itself: no contraction order shrinks the
// output, so only asking for fewer numbers helps.
std::optional<std::string> state_memory_refusal(uint64_t n, uint64_t memory_bytes) {
  if (memory_bytes == 0) return std::nullopt;
  using kivo_common::Bytes128;
  // need = 2^n * 2 * 16 bytes in saturating 128-bit arithmetic, so a large n cannot overflow.
  // Example: n = 30 gives 32 GiB.
  const Bytes128 need = kivo_common::saturating_mul(Bytes128{1} << n, 2, sizeof(C64));
  if (need <= memory_bytes) return std::nullopt;
  return fill("tensornet: 축약에 약 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes 입니다 "
              "(출력 상태 벡터 2^{} 원소와 결과 텐서). 전체 상태가 메모리에 들어가지 않으니 넓은 회로는 "
              "tensornet_amplitude / tensornet_amplitude_batch 로 필요한 진폭만 계산하세요",
              {kivo_common::u128_text(need), std::to_string(memory_bytes), std::to_string(n)});
}

// Element 0 of the contraction of a closed network (1 for a network without
// tensors, which is the empty product).
template <tn::MatmulProvider P>
C64 contract_scalar(const tn::CircuitNetwork& net, const tn::SsaPath& path, const P& provider) {
  // A network with no tensors returns 1 without calling the contractor.
  if (net.tensors.empty()) return C64(1.0, 0.0);
  return tn::contract_ssa_with(net.tensors, path, provider).data[0];
}

// The CPU form used by run_amplitude_batch for each bitstring.
C64 contract_scalar(const tn::CircuitNetwork& net, const tn::SsaPath& path) {
  return contract_scalar(net, path, tn::CpuMatmul{});
}

// Plans the closed network and contracts it, or refuses it for memory.
template <tn::MatmulProvider P = tn::CpuMatmul>
TnResult<C64> plan_and_contract(const tn::CircuitNetwork& net, const PathOptimizer& optimizer,
                                uint64_t memory_bytes, const P& provider = {}) {
  const auto lists = tn::index_lists(net);
  const auto dims = tn::dims_of(net);
  const tn::SsaPath path = tn::find_path_for(lists, dims, optimizer);
  // The check runs before any contraction, so a refused network allocates no intermediates.
  if (auto refusal = memory_refusal(lists, dims, path, 0, memory_bytes)) {
    return TnResult<C64>::err(std::move(*refusal));
  }
  return contract_scalar(net, path, provider);
}

// The Pauli operator of one character on qubit q, or nothing for identity.
// Returns false for a character that names no Pauli.
bool pauli_op(char32_t ch, uint64_t q, std::vector<GateOp>& out) {
  // o, l and i are 0, 1 and i. The row-major matrices are X = [[0,1],[1,0]], Y = [[0,-i],[i,0]]
  // and Z = [[1,0],[0,-1]].
  const C64 o(0, 0), l(1, 0), i(0, 1);
  switch (ch) {
    case 'I': case 'i': return true;
    case 'X': case 'x': out.push_back(GateOp::make({o, l, l, o}, {q})); return true;
    case 'Y': case 'y': out.push_back(GateOp::make({o, -i, i, o}, {q})); return true;
    case 'Z': case 'z': out.push_back(GateOp::make({l, o, o, -l}, {q})); return true;
    default: return false;
  }
}

// Length in bytes of the UTF-8 sequence starting with `lead`.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Lead bytes 110xxxxx give 2, 1110xxxx give 3 and 11110xxx give 4. Continuation bytes and other
  // invalid leads count as 1, so the scan always advances.
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

char32_t utf8_decode(std::string_view s, size_t at, size_t len) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  if (len == 1) return lead;
  // The mask keeps the lead byte's payload bits: 0x1F for len 2, 0x0F for len 3 and 0x07 for len
  // 4.
  char32_t c = lead & (0x7F >> len);
  // Each continuation byte adds its six low bits. The loop stops at the end of the string if a
  // sequence is cut short.
  for (size_t j = 1; j < len && at + j < s.size(); ++j) c = (c << 6) | (static_cast<unsigned char>(s[at + j]) & 0x3F);
  return c;
}

}  // namespace

TnResult<std::vector<GateOp>> circuit_to_gateops(const Circuit& circuit) {
  using R = TnResult<std::vector<GateOp>>;
  const auto& ins = circuit.instructions;
  bool measured = false;
  // The first pass rejects any non-measurement after a measurement before converting anything. For
  // example, [H, Measure, X] is refused, while [H, Measure, MeasureAll] is accepted.
  for (const Instruction& i : ins) {
    if (is_measurement(i)) {
      measured = true;
    } else if (measured) {
      return R::err(kMidMeasure);
    }
  }
  std::vector<GateOp> ops;
  ops.reserve(ins.size());
  kivo_common::PointEvery point(64);
  for (const Instruction& i : ins) {
    point();
    if (const auto* g = i.get_if<ApplyGate>()) {
      ops.push_back(gate_to_op(*g));
    } else if (const auto* u = i.get_if<ApplyUnitary>()) {
      ops.push_back(unitary_to_op(*u));
    } else if (i.is<ApplyNoise>() || i.is<ApplyNoise2>()) {
      return R::err(kNoise);
    } else if (is_measurement(i)) {
      // Trailing measurements are dropped, so the network is the unitary alone.
      continue;
    } else {
      return R::err(kDynamic);
    }
  }
  return ops;
}

// Conjugate transpose: entry (i, j) of the input becomes the conjugate at (j, i). The qubit order
// is kept, so the adjoint acts on the same targets.
GateOp dagger_op(const GateOp& op) {
  const uint64_t d = uint64_t{1} << op.qubits.size();
  std::vector<C64> a(d * d);
  for (uint64_t i = 0; i < d; ++i)
    for (uint64_t j = 0; j < d; ++j) {
      const C64 z = op.matrix[i * d + j];
      a[j * d + i] = C64(z.real(), -z.imag());
    }
  return GateOp{std::move(a), op.qubits};
}

namespace {

template <tn::MatmulProvider P>
TnResult<C64> amplitude_with(const Circuit& circuit, const Bitstring& bitstring,
                             const PathOptimizer& optimizer, uint64_t memory_bytes, const P& provider) {
  using R = TnResult<C64>;
  const uint64_t n = circuit.n_qubits;
  // The bitstring length is checked before the circuit is converted or any memory check runs.
  if (bitstring.size() != n) {
    return R::err(fill("tensornet amplitude: bitstring 길이 {} != n_qubits {}",
                       {std::to_string(bitstring.size()), std::to_string(n)}));
  }
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  const auto net = tn::build_amplitude_network(n, ops.value(), bitstring);
  auto value = plan_and_contract(net, optimizer, memory_bytes, provider);
  if (!value) return value;
  // The global phase is applied to the contracted scalar only after a successful contraction.
  return with_phase(value.value(), phase_factor(circuit.global_phase));
}

template <tn::MatmulProvider P>
TnResult<kivo_core::StateVector<double>> statevector_with(const Circuit& circuit,
                                                          const PathOptimizer& optimizer,
                                                          uint64_t memory_bytes, const P& provider) {
  using R = TnResult<kivo_core::StateVector<double>>;
  const uint64_t n = circuit.n_qubits;
  // Conversion errors are reported before the qubit-count checks. This path uses the state-size
  // refusal instead of network_memory_refusal.
  auto ops = circuit_to_gateops(circuit);
  if (!ops) return R::err(ops.error());
  if (n == 0) return R::err("tensornet: statevector 에는 n_qubits 가 1 이상이어야 합니다");
  // n is capped at 63 because the state has 2^n entries indexed in 64 bits.
  if (n > 63) {
    return R::err(fill("tensornet: n_qubits {} 는 statevector 로 표현할 수 없습니다 (최대 63)",
                       {std::to_string(n)}));
  }
  if (auto refusal = state_memory_refusal(n, memory_bytes)) return R::err(std::move(*refusal));
  const auto net = tn::build_statevector_network(n, ops.value());
  const auto lists = tn::index_lists(net);
  const auto dims = tn::dims_of(net);
  const tn::SsaPath path = tn::find_path_for(lists, dims, optimizer);
  // The final tensor and the state live together; they fit, so a refusal
  // here is the path's larger intermediates.
  const double state = std::ldexp(1.0, static_cast<int>(n));
  if (auto refusal = memory_refusal(lists, dims, path, 2 * state, memory_bytes)) {
    return R::err(std::move(*refusal));
  }
  const tn::Tensor t = tn::contract_ssa_with(net.tensors, path, provider);
  // Every open index must survive contraction, so the result rank equals n.
  if (t.indices.size() != n) kivo_common::fatal("tensornet statevector: 결과 텐서의 rank 가 n_qubits 와 다릅니다");
  // Axis j of the state is qubit n-1-j, so qubit 0 is the fastest axis: the
  // row-major order of the permuted tensor is the state's own index order.
  std::vector<size_t> perm(n);
  // Example for n = 3: perm[0] locates qubit 2's open index and perm[2] locates qubit 0's, which
  // makes qubit 0 the last, fastest-varying axis.
  for (uint64_t j = 0; j < n; ++j) {
    const auto it = std::find(t.indices.begin(), t.indices.end(), net.open_indices[n - 1 - j]);
    if (it == t.indices.end()) kivo_common::fatal("tensornet statevector: open index 가 결과 텐서에 없습니다");
    perm[j] = static_cast<size_t>(it - t.indices.begin());
  }
  auto sv = kivo_core::StateVector<double>::new_state(n);
  tn::permute_into(t.data, t.dims, perm, sv.amplitudes.data());
  if (const auto phase = phase_factor(circuit.global_phase)) {
    C64* amp = sv.amplitudes.data();
    // The multiply is split into ranges only above kParallelThreshold amplitudes; each range
    // writes disjoint entries.
    kivo_common::parallel_for(0, sv.amplitudes.size(), kivo_common::kParallelThreshold,
                              [&](size_t lo, size_t hi) {
                                for (size_t w = lo; w < hi; ++w) amp[w] *= *phase;
                              });
  }
  return sv;
}

}  // namespace

TnResult<C64> run_amplitude(const Circuit& circuit, const Bitstring& bitstring,
                            const PathOptimizer& optimizer, uint64_t memory_bytes) {
  return amplitude_with(circuit, bitstring, optimizer, memory_bytes, tn::CpuMatmul{});
}

TnResult<C64> run_amplitude_gpu(const Circuit& circuit, const Bitstring& bitstring,
                                const PathOptimizer& optimizer, uint64_t memory_bytes) {
  // with_gpu_matmul passes a GpuMatmul provider to the lambda, so the same planning and refusals
  // run with GPU contraction.
  return with_gpu_matmul<C64>([&](const GpuMatmul& gpu) {
    return amplitude_with(circuit, bitstring, optimizer, memory_bytes, gpu);
  });
}

TnResult<kivo_core::StateVector<double>> run_statevector(const Circuit& circuit,
                                                         const PathOptimizer& optimizer,
                                                         uint64_t memory_bytes) {
  return statevector_with(circuit, optimizer, memory_bytes, tn::CpuMatmul{});
}

TnResult<kivo_core::StateVector<double>> run_statevector_gpu(const Circuit& circuit,
                                                             const PathOptimizer& optimizer,
                                                             uint64_t memory_bytes) {
  return with_gpu_matmul<kivo_core::StateVector<double>>([&](const GpuMatmul& gpu) {
    return statevector_with(circuit, optimizer, memory_bytes, gpu);
  });
}

// Computes the sum over terms of coeff * <0| U^dagger P U |0>. Each network applies the circuit
// ops, then the term's Paulis, then the adjoints, and is read at the all-zeros bitstring.
TnResult<C64> run_expectation(const Circuit& circuit, const std::vector<PauliTerm>& terms,
                              const PathOptimizer& optimizer, uint64_t memory_bytes) {
  using R = TnResult<C64>;
  const uint64_t n = circuit.n_qubits;
  auto ops = circuit_to_gateops(circuit);
  if (!ops) return R::err(ops.error());
  std::vector<GateOp> adjoints;
  adjoints.reserve(ops.value().size());
  // The adjoints are taken in reverse order, so the last op is undone first.
  for (auto it = ops.value().rbegin(); it != ops.value().rend(); ++it) adjoints.push_back(dagger_op(*it));
  // Made for the first term: an empty sum builds no network.
  std::optional<Bitstring> zeros;
  C64 sum(0, 0);
  for (const PauliTerm& term : terms) {
    kivo_common::interruption_point();
    if (term.text.size() != n) {
      return R::err(fill("Pauli string 길이 {} != n_qubits {}",
                         {std::to_string(term.text.size()), std::to_string(n)}));
    }
    if (!zeros) {
      // The network-size check runs once, before the first term's network is built.
      if (auto refusal = network_memory_refusal(n, memory_bytes)) return R::err(std::move(*refusal));
      zeros.emplace(n, 0);
    }
    std::vector<GateOp> all = ops.value();
    // q counts down from n, so the first character acts on qubit n-1 and the last on qubit 0.
    // Example: "XZ" on 2 qubits puts X on qubit 1 and Z on qubit 0.
    uint64_t q = n;
    for (size_t at = 0; at < term.text.size();) {
      const size_t len = utf8_length(static_cast<unsigned char>(term.text[at]));
      const char32_t ch = utf8_decode(term.text, at, len);
      --q;
      // An identity character adds no op, but q still moves past its qubit.
      if (!pauli_op(ch, q, all)) {
        return R::err(fill("알 수 없는 Pauli 문자 '{}'", {std::string_view(term.text).substr(at, len)}));
      }
      at += len;
    }
    all.insert(all.end(), adjoints.begin(), adjoints.end());
    const auto net = tn::build_amplitude_network(n, all, *zeros);
    // Each term plans its own path because its Pauli ops change the network.
    auto value = plan_and_contract(net, optimizer, memory_bytes);
    if (!value) return value;
    sum += term.coeff * value.value();
  }
  return sum;
}

TnResult<std::vector<C64>> run_amplitude_batch(const Circuit& circuit,
                                               const std::vector<Bitstring>& bitstrings,
                                               const PathOptimizer& optimizer, uint64_t memory_bytes) {
  using R = TnResult<std::vector<C64>>;
  // An empty batch returns at once, before the circuit is converted or checked.
  if (bitstrings.empty()) return std::vector<C64>{};
  const uint64_t n = circuit.n_qubits;
  for (const Bitstring& b : bitstrings) {
    if (b.size() != n) {
      return R::err(fill("tensornet amplitude batch: bitstring 길이 {} != n_qubits {}",
                         {std::to_string(b.size()), std::to_string(n)}));
    }
  }
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  // The path and its memory check come from the first bitstring's network and are reused for every
  // bitstring.
  const auto first = tn::build_amplitude_network(n, ops.value(), bitstrings[0]);
  const auto lists = tn::index_lists(first);
  const auto dims = tn::dims_of(first);
  const tn::SsaPath path = tn::find_path_for(lists, dims, optimizer);
  if (auto refusal = memory_refusal(lists, dims, path, 0, memory_bytes)) return R::err(std::move(*refusal));
  const auto phase = phase_factor(circuit.global_phase);
  std::vector<C64> out(bitstrings.size());
  // Bitstrings run side by side only while that many contractions fit the
  // memory budget together.
  const double peak = tn::peak_elements(lists, dims, path) * kBytesPerElement;
  // side_by_side is the number of contractions that can run at once. Example: a 1 GiB peak, 8
  // threads and 100 bitstrings need 8 GiB, so with a 4 GiB budget the batch runs sequentially.
  const double side_by_side = std::min<double>(static_cast<double>(bitstrings.size()),
                                               tbb::this_task_arena::max_concurrency());
  const bool parallel = memory_bytes == 0 || peak * side_by_side <= static_cast<double>(memory_bytes);
  auto one = [&](size_t i) {
    kivo_common::interruption_point();
    const auto net = tn::build_amplitude_network(n, ops.value(), bitstrings[i]);
    out[i] = with_phase(contract_scalar(net, path), phase);
  };
  if (parallel) {
    // A grain of 1 lets each bitstring be its own task. Each task writes only its own slot of
    // `out`.
    kivo_common::parallel_for(0, bitstrings.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) one(i);
    });
  } else {
    for (size_t i = 0; i < bitstrings.size(); ++i) one(i);
  }
  return out;
}

TnResult<std::pair<double, double>> contraction_cost(const Circuit& circuit,
                                                     const PathOptimizer& optimizer,
                                                     uint64_t memory_bytes) {
  using R = TnResult<std::pair<double, double>>;
  auto ops = network_gateops(circuit, memory_bytes);
  if (!ops) return R::err(ops.error());
  // Cost is estimated on the all-zeros amplitude network. Only the network-size check applies; no
  // path memory refusal is made.
  const auto net = tn::build_amplitude_network(circuit.n_qubits, ops.value(),
                                               Bitstring(circuit.n_qubits, 0));
  const auto lists = tn::index_lists(net);
  const auto dims = tn::dims_of(net);
  const tn::PathCost c = tn::estimate_cost(lists, dims, tn::find_path_for(lists, dims, optimizer));
  // The pair holds log10 of the flops and log2 of the largest intermediate width.
  return std::make_pair(c.log10_flops, c.log2_width);
}

TnResult<std::vector<GateOp>> network_gateops(const Circuit& circuit, uint64_t memory_bytes) {
  auto ops = circuit_to_gateops(circuit);
  if (!ops) return ops;
  if (auto refusal = network_memory_refusal(circuit.n_qubits, memory_bytes)) {
    return TnResult<std::vector<GateOp>>::err(std::move(*refusal));
  }
  return ops;
}

std::optional<std::string> network_memory_refusal(uint64_t n_qubits, uint64_t memory_bytes) {
  if (memory_bytes == 0) return std::nullopt;
  using kivo_common::Bytes128;
  // The estimated bytes per network vector: a tensor, its index list, two labels, a 64-bit value
  // and two complex doubles.
  constexpr Bytes128 per_vector = sizeof(tn::Tensor) + sizeof(tn::IndexList) + 2 * sizeof(tn::Label) +
                               sizeof(uint64_t) + 2 * sizeof(C64);
  // need = n_qubits * 2 * per_vector, saturating instead of overflowing.
  const Bytes128 need = kivo_common::saturating_mul(n_qubits, 2, per_vector);
  if (need <= memory_bytes) return std::nullopt;
  return fill("tensornet: n_qubits {} 의 네트워크에 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes "
              "입니다",
              {std::to_string(n_qubits), kivo_common::u128_text(need), std::to_string(memory_bytes)});
}

std::optional<std::string> contraction_memory_refusal(const std::vector<tn::IndexList>& lists,
                                                      const tn::DimMap& dims, const tn::SsaPath& path,
                                                      uint64_t memory_bytes) {
  // The public form, with no extra elements held beside the contraction.
  return memory_refusal(lists, dims, path, 0, memory_bytes);
}

}  // namespace kivo_simulator
