/*
 * Translates a circuit's gates into CliffordTOp lists for the Clifford+T engines.
 * convert_ct_circuit walks the instructions in order and passes each gate, together with the
 * running phase, to gate_to_ct. gate_to_ct maps Clifford and T gates one to one, accepts Rx and Rz
 * only at multiples of π/2 and P only at multiples of π/4 (checked through grid_steps), and
 * otherwise returns a refusal text. Measurements are skipped, but the first one is remembered so
 * that any later gate is refused.
 */
#include "stabilizer/clifford_t_convert.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/fmt.h"
#include "core/angles.h"

namespace kivo_stabilizer::clifford_t {

using kivo_core::Gate;
using kivo_core::GateKind;
using Ops = std::vector<CliffordTOp>;
using GateResult = kivo_common::Result<Ops>;

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;

// θ / unit rounded to the nearest integer (halves away from zero), taken
// modulo `period` into 0..period−1; nothing when θ is not finite or lies off
// the grid (|g − r| above 1e-9, or at 1e-9 when `strict`).
std::optional<unsigned> grid_steps(double theta, double unit, double period, bool strict) {
  // A NaN or infinite angle is off every grid.
  if (!std::isfinite(theta)) return std::nullopt;
  // Every grid here spans 2π. A large angle is tested by its remainder
  // modulo 2π, from its sine and cosine: its quotient by the rounded unit is
  // off by the unit's rounding times the turns, and beyond 2^53 every double
  // is a whole number.
  if (std::abs(theta) > kivo_core::kPlainReductionLimit) theta = kivo_core::wrap_angle_2pi(theta);
  const double g = theta / unit;
  const double r = std::round(g);
  const double off = std::fabs(g - r);
  // Written as negated comparisons so that a NaN offset is refused too; with strict, an offset of
  // exactly 1e-9 is also refused.
  if (strict ? !(off < 1e-9) : !(off <= 1e-9)) return std::nullopt;
  double k = std::fmod(r, period);  // exact, also for r beyond any integer type
  // fmod keeps the sign of r. Example: θ = −π/2 with unit π/2 gives r = −1 and fmod −1, then 3.
  if (k < 0) k += period;
  return static_cast<unsigned>(k);
}

CliffordTOp on(CtKind k, size_t q) { return CliffordTOp{k, q, 0}; }

}  // namespace

GateResult gate_to_ct(const Gate& gate, const std::vector<uint64_t>& targets, double& phase) {
  // A missing target counts as qubit 0.
  const size_t a = targets.size() > 0 ? targets[0] : 0;
  const size_t b = targets.size() > 1 ? targets[1] : 0;
  const double theta = gate.params[0];
  // refuse puts θ, formatted, into the template's placeholder.
  auto refuse = [&](const char* tmpl) { return GateResult::err(kivo_common::fill(tmpl, {kivo_common::display_f64(theta)})); };
  auto single = [&](CtKind k) { return GateResult(Ops{on(k, a)}); };
  auto pair = [&](CtKind k) { return GateResult(Ops{CliffordTOp{k, a, b}}); };
  switch (gate.kind) {
    case GateKind::H: return single(CtKind::H);
    case GateKind::X: return single(CtKind::X);
    case GateKind::Y: return single(CtKind::Y);
    case GateKind::Z: return single(CtKind::Z);
    case GateKind::S: return single(CtKind::S);
    case GateKind::Sdg: return single(CtKind::Sdg);
    case GateKind::Sx: return single(CtKind::Sx);
    case GateKind::Sxdg: return single(CtKind::Sxdg);
    case GateKind::T: return single(CtKind::T);
    case GateKind::Tdg: return single(CtKind::Tdg);
    case GateKind::CNOT: return pair(CtKind::Cnot);
    case GateKind::CZ: return pair(CtKind::Cz);
    case GateKind::CY: return pair(CtKind::Cy);
    case GateKind::SWAP: return pair(CtKind::Swap);
    case GateKind::ISwap: return pair(CtKind::Iswap);
    case GateKind::Dcx: return pair(CtKind::Dcx);
    case GateKind::Id: return GateResult(Ops{});
    case GateKind::Rx:
    case GateKind::Rz: {
      const bool rx = gate.kind == GateKind::Rx;
      // Rz(θ) equals e^{−iθ/2} times the phase gate of k quarter turns, so −θ/2 goes into `phase`
      // and the gate becomes S, Z or Sdg. Rx maps the same way to Sx, X or Sxdg. Example: Rz(−π/2)
      // gives k = 3, so the result is Sdg and phase gains π/4.
      const auto k = grid_steps(theta, kHalfPi, 4.0, false);
      if (!k) return refuse(rx ? "Rx({}) 은 π/2 배수만 지원" : "Rz({}) 은 π/2 배수만 지원 (T 는 t 게이트 사용)");
      phase = kivo_core::add_phase(phase, -theta / 2.0);
      static constexpr CtKind kRx[4] = {CtKind::X, CtKind::Sx, CtKind::X, CtKind::Sxdg};
      static constexpr CtKind kRz[4] = {CtKind::Z, CtKind::S, CtKind::Z, CtKind::Sdg};
      // k = 0 (for example θ = 2π) leaves only the phase, so entry 0 of the tables is never read.
      if (*k == 0) return GateResult(Ops{});
      return single(rx ? kRx[*k] : kRz[*k]);
    }
    case GateKind::P: {
      // P(θ) needs no phase change: it takes steps of π/4 modulo 8, and an offset of exactly 1e-9
      // is refused.
      const auto k = grid_steps(theta, kQuarterPi, 8.0, true);
      if (!k) return refuse("P({}) 은 π/4 배수만 지원");
      switch (*k) {
        case 0: return GateResult(Ops{});
        case 1: return single(CtKind::T);
        case 2: return single(CtKind::S);
        // 3π/4 = π/2 + π/4, so S then T.
        case 3: return GateResult(Ops{on(CtKind::S, a), on(CtKind::T, a)});
        case 4: return single(CtKind::Z);
        case 5: return GateResult(Ops{on(CtKind::Z, a), on(CtKind::T, a)});
        case 6: return single(CtKind::Sdg);
        // Only k = 7 reaches here, since k < 8; −π/4 is Tdg.
        default: return single(CtKind::Tdg);
      }
    }
    default:
      return GateResult::err(kivo_common::fill("near-Clifford 백엔드 미지원 게이트 {} (Clifford + T/Tdg 만)",
                                               {kivo_core::gate_text(gate)}));
  }
}

kivo_common::Result<CtCircuit> convert_ct_circuit(const kivo_simulator::Circuit& circuit) {
  using Converted = kivo_common::Result<CtCircuit>;
  CtCircuit out;
  // Starts from the circuit's own global phase; gate_to_ct adds the Rx and Rz parts.
  out.phase = circuit.global_phase;
  const kivo_simulator::Instruction* measured = nullptr;  // the first measurement seen
  for (const kivo_simulator::Instruction& ins : circuit.instructions) {
    if (ins.is<kivo_simulator::Measure>() || ins.is<kivo_simulator::MeasureAll>()) {
      // Only the first measurement is kept, as the one named if a gate follows.
      if (measured == nullptr) measured = &ins;
      continue;
    }
    const auto* g = ins.get_if<kivo_simulator::ApplyGate>();
    if (g == nullptr) {
      return Converted::err("near-Clifford 백엔드는 Clifford+T 게이트만 지원합니다: " +
                            kivo_simulator::instruction_text(ins));
    }
    // Checked after the non-gate refusal, so an unsupported instruction is reported first even
    // when it follows a measurement.
    if (measured != nullptr) {
      return Converted::err("near-Clifford 백엔드는 측정 뒤에 게이트를 둘 수 없습니다 (측정은 회로 끝에만): " +
                            kivo_simulator::instruction_text(*measured));
    }
    auto ops = gate_to_ct(g->gate, g->targets, out.phase);
    // The first refused gate ends the conversion with its text.
    if (!ops) return Converted::err(ops.error());
    out.ops.insert(out.ops.end(), ops.value().begin(), ops.value().end());
  }
  return out;
}

}  // namespace kivo_stabilizer::clifford_t
