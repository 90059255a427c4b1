#include "camps/camps_run.h"

#include <cmath>
#include <limits>
#include <string>

#include "camps/camps_convert.h"
#include "common/fmt.h"

namespace kivo_camps {

kivo_common::Result<CampsOutcome> camps_expectation(
    const std::vector<kivo_simulator::Instruction>& instructions, uint64_t n_qubits,
    std::span<const PauliTerm> terms, const CampsOptions& o) {
  using Out = kivo_common::Result<CampsOutcome>;
  kivo_common::Result<Schedule> built = build_schedule(instructions, n_qubits);
  if (!built) return Out::err(built.error());
  if (n_qubits == 0) return Out::err("camps_expectation: n_qubits 는 1 이상이어야 합니다");
  if (o.max_bond_dim == 0) return Out::err("max_bond_dim 은 1 이상이어야 합니다");
  if (!(std::isfinite(o.trunc_threshold) && o.trunc_threshold >= 0.0)) {
    return Out::err(kivo_common::fill("trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: {})",
                                      {kivo_common::display_f64(o.trunc_threshold)}));
  }
  Schedule& schedule = built.value();
  if (o.preprocess) schedule.preprocess();

  CampsState state(n_qubits, o.max_bond_dim, o.mode, o.objective, o.lookahead, o.trunc_threshold,
                   o.disentangle_sweeps);
  state.run_schedule(schedule);
  // Expectations are divided by ⟨φ|φ⟩; a state whose norm truncation has
  // driven to zero, or nearly so (or a NaN angle has spoilt), has no value
  // to give.
  if (!terms.empty()) {
    const double norm_sq = state.mps.norm_squared();
    if (!(norm_sq > 0.0 && std::isfinite(norm_sq))) {
      return Out::err(kivo_common::fill(
          "camps_expectation: 상태의 norm² 가 양의 유한값이 아닙니다 (norm²={}) — bond 차원 truncation "
          "(max_bond_dim={}, trunc_threshold={}) 으로 상태의 norm 이 사라졌거나 NaN 각도 같은 비정상 입력이라 "
          "기댓값을 정규화할 수 없습니다. max_bond_dim 을 늘려 다시 실행하세요",
          {kivo_common::display_f64(norm_sq), std::to_string(o.max_bond_dim),
           kivo_common::display_f64(o.trunc_threshold)}));
    }
    // Below double's smallest normal number the contractions round into
    // the subnormal range, with errors no longer small against the norm:
    // the quotients would be wrong, not just imprecise.
    const double floor = std::numeric_limits<double>::min();
    if (norm_sq < floor) {
      return Out::err(kivo_common::fill(
          "camps_expectation: 상태의 norm² ({}) 가 f64 로 정확히 정규화할 수 있는 하한 {} 보다 작습니다 — bond 차원 "
          "truncation (max_bond_dim={}, trunc_threshold={}) 으로 상태의 norm 이 거의 모두 사라졌습니다. "
          "max_bond_dim 을 늘려 다시 실행하세요",
          {kivo_common::debug_f64(norm_sq), kivo_common::debug_f64(floor), std::to_string(o.max_bond_dim),
           kivo_common::display_f64(o.trunc_threshold)}));
    }
  }
  CampsOutcome out;
  out.value = state.expectation(terms);
  CampsStats& s = out.stats;
  s.observed_max_bond_dim = state.observed_max_bond_dim();
  s.truncation_error_sum = state.mps.truncation_error_sum;
  s.n_rotations = state.n_rotations;
  s.n_disentanglers = state.n_disentanglers;
  s.n_rotations_raw = schedule.n_rotations_raw;
  s.n_clifford_absorbed = schedule.n_clifford_absorbed;
  s.lookahead = o.objective == DisentangleObjective::Rank && o.mode != DisentangleMode::Off ? o.lookahead : 0;
  s.n_bond_visits = state.n_bond_visits;
  return out;
}

}  // namespace kivo_camps
