/*
 * Runs a CAMPS state: a stabilizer tableau D = C† plus a double-precision MPS. run_schedule first
 * builds the look-ahead list when it is in use: a Clifford-only frame walks the schedule, and each
 * rotation's Pauli is conjugated through it. It then executes the items: Clifford content changes
 * only D, while each non-Clifford rotation is conjugated through D, applied to the MPS, and
 * followed by disentangling sweeps over the bonds its image spans. At each bond visit_bond scores
 * the candidate classes, picks the best accepted candidate, applies it to the MPS, and compensates
 * in D and in applied_. expectation maps each term through D and measures it on the MPS.
 */
#include "camps/camps_state.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <tuple>
#include <utility>

#include "camps/camps_spectrum.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/interrupt.h"
#include "common/pool.h"

namespace kivo_camps {

using kivo_stabilizer::pauli::PauliOp;

namespace {

// The lowest threshold used when counting rank, so values at rounding level never count.
constexpr double kRankFloor = 1e-12;
// Look-ahead weight decay: the first upcoming Pauli weighs 1, the next 0.7, then 0.49, and so on.
constexpr double kDecay = 0.7;
constexpr double kImaginaryTolerance = 1e-6;
// Below this many block entries (4·left·right) the spectra are scored on
// the calling thread.
constexpr size_t kParallelBlock = 512;

void check_lengths(std::span<const uint8_t> x, std::span<const uint8_t> z, size_t n) {
  if (x.size() != n) kivo_common::fatal("x length must equal n_qubits");
  if (z.size() != n) kivo_common::fatal("z length must equal n_qubits");
}

// One factor i per Y makes the string Hermitian; x = z = {1, 1} gives phase 2.
uint8_t hermitian_phase(std::span<const uint8_t> x, std::span<const uint8_t> z) {
  return static_cast<uint8_t>(both_count(x, z) & 3);
}

// True when the Hermitian image carries the sign −.
bool negative(const PauliOp& image) {
  // Removes the Y count from the phase. For one Y with phase 3, (3 − 1) & 3 = 2, which is the sign
  // −.
  return ((image.phase - static_cast<unsigned>(image.both_count())) & 3u) != 0;
}

std::vector<Word> reps_for(DisentangleMode mode) {
  switch (mode) {
    case DisentangleMode::Fast: return matrices::fast_1q_reps();
    case DisentangleMode::Full: return matrices::full_1q_reps();
    case DisentangleMode::Off: break;
  }
  return {};
}

// Bit q of the image of the bits (x, z) under tableau t, phase dropped:
// the XOR of the rows that the set bits select.
std::pair<uint8_t, uint8_t> image_bits(const Tableau& t, const PauliBits& p, size_t q) {
  // Word and bit of qubit q; q = 70 gives w = 1, b = 6. Rows i hold the images of X_i, and rows n
  // + i those of Z_i.
  const size_t n = t.n;
  const size_t w = q >> 6, b = q & 63;
  uint64_t x = 0, z = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p.x[i] & 1) {
      x ^= t.x_row(i)[w];
      z ^= t.z_row(i)[w];
    }
    if (p.z[i] & 1) {
      x ^= t.x_row(n + i)[w];
      z ^= t.z_row(n + i)[w];
    }
  }
  return {static_cast<uint8_t>((x >> b) & 1), static_cast<uint8_t>((z >> b) & 1)};
}

// Pauli codes of a string's bits: 1 for x only, 2 for both, 3 for z only.
void codes_of(const PauliOp& p, std::vector<uint8_t>& codes) {
  codes.resize(p.x.size());
  for (size_t q = 0; q < p.x.size(); ++q) {
    const unsigned xq = p.x[q] & 1u, zq = p.z[q] & 1u;
    // The codes follow PauliTerm's order (1 X, 2 Y, 3 Z), so the MPS reads them directly.
    codes[q] = static_cast<uint8_t>(xq && zq ? 2 : xq ? 1 : zq ? 3 : 0);
  }
}

}  // namespace

CampsState::CampsState(size_t n, size_t max_bond_dim, DisentangleMode mode_,
                       DisentangleObjective objective_, size_t lookahead_, double trunc_threshold,
                       size_t sweeps)
    : mps(kivo_mps::Mps<double>::with_threshold(n, max_bond_dim, trunc_threshold)),
      tableau(n),
      n_qubits(n),
      lookahead(lookahead_),
      disentangle_sweeps(std::max<size_t>(sweeps, 1)),
      objective(objective_),
      mode(mode_),
      table_(make_candidate_table(mode_ == DisentangleMode::Off ? std::vector<Candidate>{}
                                                                 : build_candidates(reps_for(mode_)))) {
  // applied_ starts as the identity, and only when disentangling is on.
  if (mode != DisentangleMode::Off) applied_.emplace(n);
}

void CampsState::apply_clifford(std::span<const CliffordOp> ops) {
  for (const CliffordOp& op : ops) {
    // Prepending op's dagger list in order turns D into D·op†.
    for (const CliffordOp& g : dagger_ops(op)) tableau.prepend(g);
  }
}

bool CampsState::lookahead_in_use() const {
  return mode != DisentangleMode::Off && objective == DisentangleObjective::Rank && lookahead > 0;
}

void CampsState::run_schedule(const Schedule& schedule) {
  if (schedule.n_qubits != n_qubits) kivo_common::fatal("schedule/state qubit mismatch");
  using Tag = ScheduleItem::Tag;
  // The look-ahead Paulis of every rotation, moved back to the start of the
  // schedule through a Clifford-only copy of D.
  std::vector<PauliBits> moved_back;
  // The frame sees only Clifford gates and Clifford rotations, never disentanglers. Entry k of
  // moved_back therefore belongs to the k-th Rotation item.
  if (lookahead_in_use()) {
    Tableau frame(n_qubits);
    for (const ScheduleItem& item : schedule.items) {
      kivo_common::interruption_point();
      const RotationOp& r = item.rot;
      switch (item.tag) {
        case Tag::Clifford:
          for (const CliffordOp& g : dagger_ops(item.op)) frame.prepend(g);
          break;
        case Tag::CliffordRotation:
          check_lengths(r.x, r.z, n_qubits);
          absorb_clifford_rotation_into(frame, r.x, r.z, r.angle);
          break;
        case Tag::Rotation: {
          check_lengths(r.x, r.z, n_qubits);
          PauliOp image = frame.conjugate_pauli(r.x, r.z, hermitian_phase(r.x, r.z));
          moved_back.push_back({std::move(image.x), std::move(image.z)});
          break;
        }
      }
    }
  }
  // Counts Rotation items only, so it indexes moved_back in step with it.
  size_t rotation = 0;
  for (const ScheduleItem& item : schedule.items) {
    kivo_common::interruption_point();
    const RotationOp& r = item.rot;
    switch (item.tag) {
      case Tag::Clifford:
        apply_clifford(std::span<const CliffordOp>(&item.op, 1));
        break;
      case Tag::CliffordRotation:
        check_lengths(r.x, r.z, n_qubits);
        absorb_clifford_rotation_into(tableau, r.x, r.z, r.angle);
        break;
      case Tag::Rotation: {
        std::span<const PauliBits> upcoming;
        if (!moved_back.empty()) {
          // Skips the current rotation's own entry and takes at most lookahead entries. With 5
          // entries, lookahead 3 and rotation 3, after = 4 and count = 1. For the last rotation
          // count is 0 and the span is empty.
          const size_t after = rotation + 1;
          const size_t count = std::min(lookahead, moved_back.size() - after);
          upcoming = std::span<const PauliBits>(moved_back).subspan(after, count);
        }
        apply_pauli_rotation_impl(r.x, r.z, r.angle, upcoming);
        ++rotation;
        break;
      }
    }
  }
}

void CampsState::apply_pauli_rotation_impl(std::span<const uint8_t> x, std::span<const uint8_t> z,
                                           double angle, std::span<const PauliBits> upcoming) {
  check_lengths(x, z, n_qubits);
  const PauliOp image = tableau.conjugate_pauli(x, z, hermitian_phase(x, z));
  // exp(−iθ/2·(−P′)) = exp(−i(−θ)/2·P′), so a negative image flips the angle and the MPS gets the
  // unsigned codes.
  if (negative(image)) angle = -angle;
  std::vector<uint8_t> codes;
  codes_of(image, codes);
  mps.apply_pauli_rotation(codes, angle);
  ++n_rotations;
  if (mode == DisentangleMode::Off) return;
  // first..last spans the non-identity sites of the image. With fewer than 2 such sites there is
  // no bond between them to sweep.
  size_t first = n_qubits, last = 0, count = 0;
  for (size_t q = 0; q < n_qubits; ++q) {
    if (codes[q] == 0) continue;
    first = std::min(first, q);
    last = q;
    ++count;
  }
  if (count < 2) return;
  // Repeats until a sweep applies nothing, but never more than disentangle_sweeps times.
  for (size_t s = 0; s < disentangle_sweeps; ++s) {
    if (!sweep(first, last, upcoming)) break;
  }
}

bool CampsState::sweep(size_t first, size_t last, std::span<const PauliBits> upcoming) {
  bool changed = false;
  for (size_t j = first; j < last; ++j) {
    kivo_common::interruption_point();
    visit_bond(j, upcoming, changed);
  }
  return changed;
}

std::vector<LocalPauli> CampsState::local_paulis(size_t j, std::span<const PauliBits> upcoming) const {
  std::vector<LocalPauli> out;
  // Empty without a look-ahead list or when the mode is off, so no penalty applies.
  if (upcoming.empty() || !applied_) return out;
  out.reserve(upcoming.size());
  for (const PauliBits& p : upcoming) {
    const auto [x0, z0] = image_bits(*applied_, p, j);
    const auto [x1, z1] = image_bits(*applied_, p, j + 1);
    out.push_back({x0, z0, x1, z1});
  }
  return out;
}

std::vector<CampsState::Score> CampsState::score_classes(const kivo_mps::Mps<double>::Block& block,
                                                          bool penalties) const {
  const size_t classes = table_.class_leader.size();
  std::vector<Score> scores(classes);
  const double thr = std::max(mps.trunc_threshold, kRankFloor);
  const size_t cap = mps.max_bond_dim;
  auto score = [&](size_t lo, size_t hi) {
    SpectrumScratch scratch;
    for (size_t k = lo; k < hi; ++k) {
      const Mat4& m = table_.candidates[table_.class_leader[k]].matrix;
      // Each k writes only scores[k], so parallel chunks never touch the same entry. Each chunk
      // has its own scratch.
      Score& out = scores[k];
      if (objective != DisentangleObjective::Rank) {
        // Only the entropy decides: no decomposition needed.
        out.renyi = bond_renyi2(block.data, block.left, block.right, m, scratch);
        continue;
      }
      const std::vector<double> s = bond_spectrum(mps, block.data, block.left, block.right, m, scratch);
      out.renyi = kivo_mps::renyi2_from_spectrum(s);
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] > thr) ++out.rank;
        // disc is the squared weight at index cap and beyond, the part a cut to max_bond_dim would
        // discard.
        if (i >= cap) out.disc += s[i] * s[i];
      }
    }
  };
  // The baseline (the identity's class, 0) first: when it leaves nothing to
  // gain, no candidate can pass the acceptance test and the rest is skipped.
  score(0, 1);
  const Score& base = scores[0];
  const size_t values = 2 * std::min(block.left, block.right);
  bool settled = base.renyi <= 0.5 * tolerance;  // Rényi-2 entropies are >= 0
  if (objective == DisentangleObjective::Rank) {
    // No candidate ranks lower (its largest normalised value, at least
    // 1/√values, stays above thr), loses weight or lowers the penalty.
    settled = settled && !penalties && base.rank <= 1 && base.disc <= 0.5 * tolerance &&
              thr * std::sqrt(static_cast<double>(values)) < 1.0;
  }
  if (settled) {
    scores.resize(1);
    return scores;
  }
  // L = R = 8 gives 256 entries and is scored serially; L = R = 16 gives 1024 and is scored in
  // parallel.
  if (4 * block.left * block.right < kParallelBlock) {
    score(1, classes);
  } else {
    kivo_common::parallel_for(1, classes, 1, score);
  }
  return scores;
}

void CampsState::visit_bond(size_t j, std::span<const PauliBits> upcoming, bool& changed) {
  ++n_bond_visits;
  mps.canonicalize_center(j);
  const kivo_mps::Mps<double>::Block block = mps.contract_two_site_block(j);
  const std::vector<LocalPauli> locals =
      objective == DisentangleObjective::Rank ? local_paulis(j, upcoming) : std::vector<LocalPauli>{};
  const std::vector<Score> classes = score_classes(block, !locals.empty());
  // A single score means score_classes found the baseline already settled.
  if (classes.size() == 1) return;  // nothing to gain at this bond

  // Lexicographic order: rank, then discarded weight, then penalty, then entropy.
  auto key = [](const Score& s) { return std::tie(s.rank, s.disc, s.pen, s.renyi); };
  const Score base = classes[table_.spectrum_class[0]];  // the identity: penalty 0
  // A candidate must beat the base on the first criterion that differs. Rank is compared exactly,
  // the others only beyond tolerance. For example, base rank 4 against candidate rank 3 is
  // accepted whatever its disc.
  auto accepted = [&](const Score& c) {
    if (c.rank != base.rank) return c.rank < base.rank;
    if (std::abs(c.disc - base.disc) > tolerance) return c.disc < base.disc;
    if (std::abs(c.pen - base.pen) > tolerance) return c.pen < base.pen;
    return std::abs(c.renyi - base.renyi) > tolerance && c.renyi < base.renyi;
  };

  std::optional<size_t> best;
  Score best_score;
  for (size_t c = 0; c < table_.candidates.size(); ++c) {
    if (table_.candidates[c].is_identity) continue;
    Score s = classes[table_.spectrum_class[c]];
    double weight = 1.0;
    // pen adds the change in local support under this candidate, weighted 1, 0.7, 0.49, … along
    // the look-ahead list.
    for (const LocalPauli& p : locals) {
      const double after = table_.support_after[c][local_index(p)];
      const double before = local_support(p);
      s.pen += weight * (after - before);
      weight *= kDecay;
    }
    if (!accepted(s)) continue;
    // Among accepted candidates the smallest key wins, and the strict < keeps the earliest index
    // on ties.
    if (!best || key(s) < key(best_score)) {
      best = c;
      best_score = s;
    }
  }
  if (!best) return;

  const Candidate& chosen = table_.candidates[*best];
  mps.apply_two_qubit_adjacent(chosen.matrix, j);
  // The candidate's ops act on qubits 0 and 1 and are shifted by j onto j and j+1. Updating
  // tableau and applied_ together keeps D = W·L† true, on which the look-ahead images rely.
  for (CliffordOp op : chosen.ops) {
    op.q0 += j;
    if (op.two_qubit()) op.q1 += j;
    tableau.apply(op);
    if (applied_) applied_->apply(op);
  }
  ++n_disentanglers;
  changed = true;
}

double CampsState::expectation(std::span<const PauliTerm> terms) const {
  // The MPS may be unnormalised, so each term is divided by ⟨φ|φ⟩, which equals ⟨ψ|ψ⟩ because C is
  // unitary.
  const double norm2 = mps.norm_squared();
  if (terms.empty()) return 0.0;
  for (const PauliTerm& t : terms) {
    // All terms are validated before any is measured.
    if (t.codes.size() != n_qubits) kivo_common::fatal("term codes length must equal n_qubits");
    for (uint8_t code : t.codes) {
      if (code > 3) {
        kivo_common::fatal(kivo_common::fill("code_to_xz: code must be 0..=3, got {}",
                                             {std::to_string(code)}));
      }
    }
  }
  // Each term on its own (in parallel), summed in term order.
  std::vector<std::complex<double>> parts(terms.size());
  kivo_common::parallel_for(0, terms.size(), 1, [&](size_t lo, size_t hi) {
    // Per-chunk buffers, reused across the chunk's terms.
    std::vector<uint8_t> x(n_qubits), z(n_qubits), codes;
    for (size_t k = lo; k < hi; ++k) {
      kivo_common::interruption_point();
      const PauliTerm& t = terms[k];
      for (size_t q = 0; q < n_qubits; ++q) {
        x[q] = t.codes[q] == 1 || t.codes[q] == 2;
        z[q] = t.codes[q] == 2 || t.codes[q] == 3;
      }
      const PauliOp image = tableau.conjugate_pauli(x, z, hermitian_phase(x, z));
      codes_of(image, codes);
      const double scale = negative(image) ? -t.coefficient : t.coefficient;
      const std::complex<double> e = mps.expectation_pauli(codes);
      parts[k] = {scale * e.real() / norm2, scale * e.imag() / norm2};
    }
  });
  std::complex<double> sum(0.0, 0.0);
  double magnitude = 0.0;
  for (const std::complex<double>& v : parts) {
    sum += v;
    magnitude += std::abs(v);
  }
  // The terms are real multiples of Hermitian Paulis, so the imaginary
  // part is rounding, which grows with the terms' size.
  if (!(std::abs(sum.imag()) < kImaginaryTolerance * std::max(1.0, magnitude))) {
    kivo_common::fatal(kivo_common::fill(
        "expectation imaginary part too large ({}) — non-Hermitian observable?",
        {kivo_common::display_f64(sum.imag())}));
  }
  return sum.real();
}

}  // namespace kivo_camps
