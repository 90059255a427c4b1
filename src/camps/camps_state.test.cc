/*
 * Checks CampsState, which keeps Clifford gates in its tableau and applies rotation images to an
 * MPS, against dense references built here. dense_state multiplies each schedule item's full
 * matrix onto |0…0⟩, and dense_expectation sums Pauli terms over that vector. Random schedules and
 * term lists come from fixed seeds, so every run sees the same cases. Further tests pin the sweep
 * and disentangler counters, the look-ahead penalty and the candidate tables against hand-worked
 * or directly formed values, and check the fatal messages for bad sizes and codes.
 */
#include "camps/camps_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "camps/camps_spectrum.h"
#include "mps/mps_test_util.h"
#include "stabilizer/stab_test_support.h"

namespace kivo_camps {
namespace {

using kivo_mps::testutil::fatal_message;
using kivo_stabilizer::CliffordKind;
using kivo_stabilizer::pauli::PauliOp;
namespace st = kivo_stabilizer::testing;
using Cx = std::complex<double>;
using Tag = ScheduleItem::Tag;

constexpr double kPi = 3.141592653589793;

// The phase is both_count() reduced mod 4 by the & 3; dense_state, dense_expectation and the
// look-ahead test all take their Pauli's phase from here, so every reference uses the same sign.
PauliOp hermitian(const std::vector<uint8_t>& x, const std::vector<uint8_t>& z) {
  PauliOp p{x, z, 0};
  p.phase = static_cast<uint8_t>(p.both_count() & 3);
  return p;
}

// The state a schedule prepares, by dense matrices.
std::vector<Cx> dense_state(const Schedule& s) {
  // d is the state dimension 2^n, for example 32 for five qubits.
  const size_t n = s.n_qubits, d = size_t{1} << n;
  st::Dense u = st::Dense::identity(d);
  for (const ScheduleItem& item : s.items) {
    // Clifford matrices multiply on the left, so later gates act after earlier ones. Every other
    // tag, including rotations on the π/2 grid, falls through to the rotation below.
    if (item.tag == Tag::Clifford) {
      u = st::op_matrix(n, item.op) * u;
      continue;
    }
    const st::Dense p = st::pauli_matrix(hermitian(item.rot.x, item.rot.z));
    const double a = item.rot.angle;
    st::Dense r(d);
    // Builds r = cos(a/2)·I − i·sin(a/2)·P entry by entry in row-major order; i % (d+1) == 0 picks
    // out the diagonal, for example indices 0, 5, 10 and 15 when d = 4.
    for (size_t i = 0; i < d * d; ++i) {
      r.a[i] = Cx(0, -std::sin(a / 2)) * p.a[i] + (i % (d + 1) == 0 ? std::cos(a / 2) : 0.0);
    }
    u = r * u;
  }
  // Column 0 of u is u applied to |0…0⟩, the state every schedule starts from.
  std::vector<Cx> psi(d);
  for (size_t i = 0; i < d; ++i) psi[i] = u.at(i, 0);
  return psi;
}

double dense_expectation(const std::vector<Cx>& psi, const PauliTerm& t) {
  std::vector<uint8_t> x, z;
  // Code 0 is I, 1 sets x only (X), 2 sets both bits (Y) and 3 sets z only (Z).
  for (uint8_t c : t.codes) {
    x.push_back(c == 1 || c == 2);
    z.push_back(c == 2 || c == 3);
  }
  const st::Dense p = st::pauli_matrix(hermitian(x, z));
  // ⟨ψ|P|ψ⟩ summed over every matrix entry; for the Hermitian P only the real part counts, and it
  // is scaled by the term's coefficient.
  Cx e = 0;
  for (size_t i = 0; i < psi.size(); ++i) {
    for (size_t k = 0; k < psi.size(); ++k) e += std::conj(psi[i]) * p.at(i, k) * psi[k];
  }
  return t.coefficient * e.real();
}

// Clifford gates and rotations (some on the π/2 grid) on n qubits.
Schedule random_schedule(std::mt19937_64& rng, size_t n, size_t length) {
  Schedule s(n);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (size_t i = 0; i < length; ++i) {
    // A fair coin picks a random Clifford gate or a rotation.
    if (rng() % 2) {
      s.push_clifford(st::random_op(rng, n));
      continue;
    }
    std::vector<uint8_t> x(n, 0), z(n, 0);
    // Draws 1 to 3 positions, and a position may be drawn twice, so the support can be smaller.
    // Each drawn position gets X, Y or Z and never I, because z is forced on whenever x is 0.
    const size_t weight = 1 + rng() % 3;
    for (size_t w = 0; w < weight; ++w) {
      const size_t q = rng() % n;
      x[q] = rng() & 1;
      z[q] = !x[q] || (rng() & 1);
    }
    // One rotation in four gets an angle from {0, π/2, π, 3π/2}, which exercises the grid case;
    // the rest are uniform in [−π, π).
    s.push_rotation(x, z, rng() % 4 == 0 ? (rng() % 4) * kPi / 2 : angle(rng));
  }
  return s;
}

std::vector<PauliTerm> random_terms(std::mt19937_64& rng, size_t n, size_t count) {
  std::vector<PauliTerm> terms;
  for (size_t i = 0; i < count; ++i) {
    // Coefficients are 0.5, 1.5, …, 4.5, and each code is uniform over 0..3.
    PauliTerm t{std::vector<uint8_t>(n), 0.5 + static_cast<double>(rng() % 5)};
    for (uint8_t& c : t.codes) c = static_cast<uint8_t>(rng() % 4);
    terms.push_back(t);
  }
  return terms;
}

// Exact (large cap, threshold 0) expectations agree with the dense state in
// every mode and objective, with and without look-ahead and preprocessing,
// and the sweeps do apply disentanglers.
TEST(CampsState, MatchesDenseStateInEveryMode) {
  std::mt19937_64 rng(5);
  const size_t n = 5;
  for (int trial = 0; trial < 2; ++trial) {
    const Schedule schedule = random_schedule(rng, n, 30);
    const std::vector<Cx> psi = dense_state(schedule);
    const std::vector<PauliTerm> terms = random_terms(rng, n, 6);
    // The dense reference is computed once per trial and shared by the 18 configurations below: 3
    // modes × (Rank with 2 look-aheads + Entropy with 1) × 2 preprocessing choices.
    double want = 0;
    for (const PauliTerm& t : terms) want += dense_expectation(psi, t);
    for (DisentangleMode mode : {DisentangleMode::Off, DisentangleMode::Fast, DisentangleMode::Full}) {
      for (DisentangleObjective obj : {DisentangleObjective::Rank, DisentangleObjective::Entropy}) {
        for (size_t lookahead : {0, 3}) {
          if (lookahead > 0 && obj == DisentangleObjective::Entropy) continue;  // no list is built
          for (bool pre : {false, true}) {
            Schedule s = schedule;
            if (pre) s.preprocess();
            // A cap of 64 is above the largest bond five qubits can need (2^2 = 4), and the
            // threshold is 0, so nothing is cut and truncation_error_sum must stay exactly 0.
            CampsState state(n, 64, mode, obj, lookahead, 0.0, 2);
            state.run_schedule(s);
            EXPECT_NEAR(state.expectation(terms), want, 1e-9)
                << trial << " mode " << int(mode) << " obj " << int(obj) << " la " << lookahead << " pre " << pre;
            // Counted from s, the schedule actually run (preprocessed or not); only
            // Rotation-tagged items count, and CliffordRotation items do not.
            EXPECT_EQ(state.n_rotations, [&] {
              uint64_t r = 0;
              for (const ScheduleItem& it : s.items) r += it.tag == Tag::Rotation;
              return r;
            }());
            if (mode != DisentangleMode::Off) {
              EXPECT_GT(state.n_disentanglers, 0u);
            }
            EXPECT_DOUBLE_EQ(state.mps.truncation_error_sum, 0.0);
          }
        }
      }
    }
  }
}

TEST(CampsState, CliffordOnlyStaysAtBondOne) {
  const size_t n = 8;
  Schedule s(n);
  // H followed by the Cnot chain prepares (|0…0⟩+|1…1⟩)/√2, and X on qubit 0 turns it into
  // (|10…0⟩+|01…1⟩)/√2. All of it is Clifford, so the MPS never leaves bond 1.
  s.push_clifford({CliffordKind::H, 0, 0});
  for (size_t q = 0; q + 1 < n; ++q) s.push_clifford({CliffordKind::Cnot, q, q + 1});
  s.push_clifford({CliffordKind::X, 0, 0});
  CampsState state(n, 4, DisentangleMode::Fast, DisentangleObjective::Rank, 0, 0.0, 1);
  state.run_schedule(s);
  EXPECT_EQ(state.n_rotations, 0u);
  EXPECT_EQ(state.observed_max_bond_dim(), 1u);
  std::vector<uint8_t> zz(n, 0);
  // Z0 Z7 gives −1 on both branches: |10…0⟩ gives (−1)(+1) and |01…1⟩ gives (+1)(−1).
  zz[0] = zz[n - 1] = 3;
  // X on every qubit swaps the two branches, so its expectation is +1, scaled here by the
  // coefficient 2.
  std::vector<uint8_t> x_all(n, 1);
  EXPECT_NEAR(state.expectation(std::vector<PauliTerm>{{zz, 1.0}}), -1.0, 1e-12);
  EXPECT_NEAR(state.expectation(std::vector<PauliTerm>{{x_all, 2.0}}), 2.0, 1e-12);

  CampsState flipped(1, 4, DisentangleMode::Off, DisentangleObjective::Rank, 0, 0.0, 1);
  Schedule x(1);
  x.push_clifford({CliffordKind::X, 0, 0});
  flipped.run_schedule(x);
  // Exact equality is required: X|0⟩ gives ⟨Z⟩ = −1, and an empty term list sums to 0.
  EXPECT_EQ(flipped.expectation(std::vector<PauliTerm>{{{3}, 1.0}}), -1.0);
  EXPECT_EQ(flipped.expectation({}), 0.0);
}

// H then exp(−iθ/2·Z) reaches the MPS as exp(−iθ/2·X).
TEST(CampsState, RotationMovesThroughTheTableau) {
  CampsState state(1, 4, DisentangleMode::Fast, DisentangleObjective::Rank, 0, 0.0, 1);
  state.apply_clifford(std::vector<CliffordOp>{{CliffordKind::H, 0, 0}});
  const double theta = 0.7;
  // |0⟩ becomes cos(θ/2)|0⟩ − i·sin(θ/2)|1⟩. A single qubit has no bond, so no sweep visits
  // anything.
  state.apply_pauli_rotation_impl(std::vector<uint8_t>{0}, std::vector<uint8_t>{1}, theta, {});
  const auto phi = state.mps.statevector();
  EXPECT_NEAR(std::abs(phi[0] - Cx(std::cos(theta / 2), 0)), 0, 1e-12);
  EXPECT_NEAR(std::abs(phi[1] - Cx(0, -std::sin(theta / 2))), 0, 1e-12);
  EXPECT_EQ(state.n_bond_visits, 0u);
}

// Sweep bounds: an image on qubits 2 and 5 visits bonds 2, 3, 4; a sweep
// that applies nothing ends the sweeps; a one-qubit image and the mode off
// visit nothing.
TEST(CampsState, SweepCounts) {
  const size_t n = 7;
  std::vector<uint8_t> none(n, 0), z25(n, 0), z3(n, 0);
  z25[2] = z25[5] = 1;
  z3[3] = 1;
  // Z2 Z5 on |0…0⟩ with an identity tableau only adds a phase, so one pass over bonds 2, 3 and 4
  // finds nothing to apply, even though three sweeps are allowed.
  CampsState state(n, 16, DisentangleMode::Fast, DisentangleObjective::Rank, 0, 0.0, 3);
  state.apply_pauli_rotation_impl(none, z25, 0.4, {});
  EXPECT_EQ(state.n_bond_visits, 3u);
  EXPECT_EQ(state.n_disentanglers, 0u);
  state.apply_pauli_rotation_impl(none, z3, 0.4, {});
  EXPECT_EQ(state.n_bond_visits, 3u);

  CampsState off(n, 16, DisentangleMode::Off, DisentangleObjective::Rank, 5, 0.0, 3);
  // After H on qubit 2 the image carries X2 Z5 and does entangle, so the zero counts below come
  // from the mode being off. The look-ahead of 5 builds no candidate list either.
  off.apply_clifford(std::vector<CliffordOp>{{CliffordKind::H, 2, 0}});
  off.apply_pauli_rotation_impl(none, z25, 0.4, {});
  EXPECT_EQ(off.n_bond_visits, 0u);
  EXPECT_EQ(off.n_disentanglers, 0u);
  EXPECT_EQ(off.n_rotations, 1u);
  EXPECT_TRUE(off.candidates().empty());
}

// exp(−iθ/2·X0 X1) on |00⟩ entangles the MPS (bond 2 with the mode off);
// a Cnot disentangles it back to bond 1 (a threshold drops the zero value
// the split leaves), and D keeps the state whole.
TEST(CampsState, DisentanglerLowersTheBond) {
  const size_t n = 2;
  Schedule s(n);
  // exp(−i·0.45·X0X1)|00⟩ = cos(0.45)|00⟩ − i·sin(0.45)|11⟩, which has two non-zero Schmidt
  // values.
  s.push_rotation({1, 1}, {0, 0}, 0.9);
  // The trailing H only enters the tableau, yet both states must still match the dense state that
  // includes it.
  s.push_clifford({CliffordKind::H, 1, 0});
  CampsState off(n, 16, DisentangleMode::Off, DisentangleObjective::Rank, 0, 1e-10, 1);
  off.run_schedule(s);
  CampsState fast(n, 16, DisentangleMode::Fast, DisentangleObjective::Rank, 0, 1e-10, 1);
  fast.run_schedule(s);
  EXPECT_EQ(off.observed_max_bond_dim(), 2u);
  EXPECT_EQ(fast.observed_max_bond_dim(), 1u);
  EXPECT_GT(fast.n_disentanglers, 0u);
  // Z0Z1, X0 and Y0Y1 (codes 3, 1 and 2), each with its own coefficient.
  const std::vector<PauliTerm> terms = {{{3, 3}, 1.0}, {{1, 0}, 0.5}, {{2, 2}, 1.5}};
  const std::vector<Cx> psi = dense_state(s);
  double want = 0;
  for (const PauliTerm& t : terms) want += dense_expectation(psi, t);
  EXPECT_NEAR(off.expectation(terms), want, 1e-12);
  EXPECT_NEAR(fast.expectation(terms), want, 1e-12);
}

// The penalty by hand: Cnot(0, 1) turns Z0 Z1 into Z1 (one site less) and
// X0 into X0 X1 (one more): −1 + 0.7.
TEST(CampsState, LookaheadPenalty) {
  const std::vector<CliffordOp> cnot = {{CliffordKind::Cnot, 0, 1}};
  // Each LocalPauli is (x, z) on the bond's left site, then (x, z) on its right site, as built in
  // the look-ahead test below: {0,1,0,1} is Z0 Z1 and {1,0,0,0} is X0, which counts at weight 0.7
  // as the second entry.
  const std::vector<LocalPauli> locals = {{0, 1, 0, 1}, {1, 0, 0, 0}};
  EXPECT_NEAR(lookahead_penalty(cnot, locals), -1.0 + 0.7, 1e-15);
  // With no upcoming Paulis there is nothing to weigh.
  EXPECT_EQ(lookahead_penalty(cnot, {}), 0.0);
  // A gate on qubit 2 lies outside the two-site window the locals describe and is expected to be
  // fatal.
  EXPECT_NE(fatal_message([] {
              lookahead_penalty(std::vector<CliffordOp>{{CliffordKind::H, 2, 0}},
                                std::vector<LocalPauli>{{1, 0, 0, 0}});
            }),
            "");
}

// The candidate lists: 145 and 2305 entries, the identity first; every
// member of a spectrum class gives a random block the spectrum of its
// class leader, and the support table agrees with the penalty.
TEST(CampsState, CandidateTables) {
  std::mt19937_64 rng(3);
  auto mps = kivo_mps::Mps<double>::with_threshold(4, 64, 0.0);
  // Entangle the chain so the middle block is generic.
  for (int layer = 0; layer < 3; ++layer) {
    for (size_t j = 0; j + 1 < 4; ++j) {
      auto g = kivo_mps::testutil::random_isometry(4, 4, rng);
      kivo_mps::Gate4 gate;
      std::copy(g.begin(), g.end(), gate.begin());
      mps.apply_two_qubit_adjacent(gate, j);
    }
  }
  // The squares of the values-only spectrum are the eigenvalues of X·X†
  // (X the gated block, normalised), and the Gram-based entropy is that of
  // the spectrum, on every bond (blocks wider than tall, square, taller
  // than wide). The library gets padded buffers: it reads past the end.
  SpectrumScratch scratch;
  for (size_t j = 0; j + 1 < 4; ++j) {
    mps.canonicalize_center(j);
    const auto b = mps.contract_two_site_block(j);
    // Both the identity and a Cnot are checked, so the gate actually applied to the block is
    // tested as well.
    for (const Mat4& g : {matrices::identity4(), matrices::two_qubit_4x4({CliffordKind::Cnot, 1, 0})}) {
      const auto values = bond_spectrum(mps, b.data, b.left, b.right, g, scratch);
      const auto x = kivo_mps::apply_gate_to_block<double>(b.data, b.left, b.right, g);
      const size_t rows = 2 * b.left, cols = 2 * b.right;
      double norm2 = 0;
      for (const Cx& v : x) norm2 += std::norm(v);
      // gram = X·X† / ‖X‖², a rows×rows matrix.
      std::vector<Cx> gram(rows * rows + 8);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < rows; ++c) {
          for (size_t k = 0; k < cols; ++k) gram[r * rows + c] += x[r * cols + k] * std::conj(x[c * cols + k]) / norm2;
        }
      }
      std::vector<double> eig(rows + 8);
      ASSERT_EQ(kivo_mps::linalg::heevd_row_major<double>(rows, gram.data(), eig.data()), 0);
      ASSERT_EQ(values.size(), std::min(rows, cols));
      // The eigenvalues come back ascending, so eig[rows−1−i] pairs with values[i], largest first.
      // Only min(rows, cols) of them are compared, because when rows > cols the remaining
      // eigenvalues are zero.
      for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i] * values[i], eig[rows - 1 - i], 1e-12);
      EXPECT_NEAR(bond_renyi2(b.data, b.left, b.right, g, scratch), kivo_mps::renyi2_from_spectrum(values), 1e-12);
    }
  }
  mps.canonicalize_center(1);
  const auto block = mps.contract_two_site_block(1);
  for (auto reps : {matrices::fast_1q_reps(), matrices::full_1q_reps()}) {
    const CandidateTable t = make_candidate_table(build_candidates(reps));
    // The count is 1 + 4·r² for r one-qubit representatives: 145 corresponds to r = 6 and 2305 to
    // r = 24.
    ASSERT_EQ(t.candidates.size(), 1 + 4 * reps.size() * reps.size());
    EXPECT_TRUE(t.candidates[0].is_identity);
    EXPECT_EQ(t.spectrum_class[0], 0u);
    // All candidates fall into at most 21 spectrum classes, and class 0 holds the identity.
    EXPECT_LE(t.class_leader.size(), 21u);
    for (size_t c = 1; c < t.candidates.size(); ++c) {
      EXPECT_FALSE(t.candidates[c].is_identity);
      const auto mine = bond_spectrum(mps, block.data, block.left, block.right, t.candidates[c].matrix, scratch);
      const auto lead = bond_spectrum(mps, block.data, block.left, block.right,
                                      t.candidates[t.class_leader[t.spectrum_class[c]]].matrix, scratch);
      ASSERT_EQ(mine.size(), lead.size());
      // Each candidate's spectrum equals its class leader's to 1e−12 on this generic block.
      for (size_t i = 0; i < mine.size(); ++i) ASSERT_NEAR(mine[i], lead[i], 1e-12) << c;
      const std::vector<LocalPauli> locals = {{1, 1, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 1}};
      double pen = 0, w = 1;
      for (const LocalPauli& p : locals) {
        // support_after gives each local Pauli's support after candidate c; the current support is
        // subtracted, and the weights are 1, 0.7 and 0.49 in list order.
        pen += w * (double(t.support_after[c][local_index(p)]) - local_support(p));
        w *= 0.7;
      }
      // Exact equality requires the table to reproduce lookahead_penalty term for term, in the
      // same order and with the same weights.
      ASSERT_EQ(pen, lookahead_penalty(t.candidates[c].ops, locals)) << c;
    }
  }
}

// The look-ahead images from moved-back Paulis equal the direct form: the
// coming rotation's Pauli turned by the Cliffords between (a scratch
// tableau), then by the current D.
TEST(CampsState, LookaheadImagesMatchTheScratchTableau) {
  std::mt19937_64 rng(9);
  const size_t n = 6;
  Schedule s = random_schedule(rng, n, 60);
  s.preprocess();
  CampsState state(n, 64, DisentangleMode::Fast, DisentangleObjective::Rank, 4, 0.0, 1);
  // Moved back: through a Clifford-only D.
  std::vector<PauliBits> moved;
  std::vector<size_t> at;
  // frame prepends the dagger of each Clifford and absorbs each grid rotation, so each rotation's
  // Pauli is carried back through everything before it. Only the x and z bits of the image are
  // kept.
  Tableau frame(n);
  for (size_t i = 0; i < s.items.size(); ++i) {
    const ScheduleItem& it = s.items[i];
    if (it.tag == Tag::Clifford) {
      for (const CliffordOp& g : dagger_ops(it.op)) frame.prepend(g);
    } else if (it.tag == Tag::CliffordRotation) {
      absorb_clifford_rotation_into(frame, it.rot.x, it.rot.z, it.rot.angle);
    } else {
      const PauliOp img = frame.conjugate_pauli(it.rot.x, it.rot.z, hermitian(it.rot.x, it.rot.z).phase);
      moved.push_back({img.x, img.z});
      at.push_back(i);
    }
  }
  size_t rotation = 0, compared = 0;
  for (size_t i = 0; i < s.items.size(); ++i) {
    const ScheduleItem& it = s.items[i];
    if (it.tag == Tag::Clifford) {
      state.apply_clifford(std::span<const CliffordOp>(&it.op, 1));
      continue;
    }
    if (it.tag == Tag::CliffordRotation) {
      // The state receives the same Cliffords and grid rotations directly into its own tableau.
      absorb_clifford_rotation_into(state.tableau, it.rot.x, it.rot.z, it.rot.angle);
      continue;
    }
    // The direct list for this rotation.
    Tableau scratch(n);
    // scratch restarts at the identity for each rotation, so it holds only the Cliffords between
    // this rotation and each later one.
    std::vector<PauliOp> direct;
    for (size_t k = i + 1; k < s.items.size(); ++k) {
      const ScheduleItem& nx = s.items[k];
      if (nx.tag == Tag::Clifford) {
        for (const CliffordOp& g : dagger_ops(nx.op)) scratch.prepend(g);
      } else if (nx.tag == Tag::CliffordRotation) {
        absorb_clifford_rotation_into(scratch, nx.rot.x, nx.rot.z, nx.rot.angle);
      } else {
        direct.push_back(scratch.conjugate_pauli(nx.rot.x, nx.rot.z, hermitian(nx.rot.x, nx.rot.z).phase));
      }
    }
    // rotation counts the Rotation items already applied, so the entries from rotation+1 onward
    // are the ones still to come, in schedule order.
    const std::span<const PauliBits> upcoming = std::span<const PauliBits>(moved).subspan(rotation + 1);
    ASSERT_EQ(upcoming.size(), direct.size());
    for (size_t j = 0; j + 1 < n; ++j) {
      const std::vector<LocalPauli> mine = state.local_paulis(j, upcoming);
      for (size_t k = 0; k < direct.size(); ++k) {
        const PauliOp img = state.tableau.conjugate_pauli(direct[k].x, direct[k].z, direct[k].phase);
        // The want value takes the x and z bits at sites j and j+1 of the image under the state's
        // current tableau.
        const LocalPauli want = {img.x[j], img.z[j], img.x[j + 1], img.z[j + 1]};
        ASSERT_EQ(mine[k], want) << "rotation " << rotation << " bond " << j << " entry " << k;
        ++compared;
      }
    }
    // The state gets the first min(4, remaining) upcoming Paulis, matching the look-ahead of 4
    // given to its constructor.
    state.apply_pauli_rotation_impl(it.rot.x, it.rot.z, it.rot.angle, upcoming.first(std::min<size_t>(4, upcoming.size())));
    ++rotation;
  }
  EXPECT_GT(state.n_disentanglers, 0u);
  // More than 100 single comparisons must run, so the check is not vacuous for this seed.
  EXPECT_GT(compared, 100u);
}

TEST(CampsState, Faults) {
  EXPECT_EQ(fatal_message([] { CampsState(0, 4, DisentangleMode::Off, DisentangleObjective::Rank, 0, 0.0, 1); }),
            "Mps requires n_qubits >= 1");
  EXPECT_EQ(fatal_message([] { CampsState(2, 0, DisentangleMode::Off, DisentangleObjective::Rank, 0, 0.0, 1); }),
            "Mps requires max_bond_dim >= 1");
  CampsState state(2, 4, DisentangleMode::Off, DisentangleObjective::Rank, 0, 0.0, 0);
  // A request for zero sweeps is raised to one.
  EXPECT_EQ(state.disentangle_sweeps, 1u);
  // A three-qubit schedule on a two-qubit state.
  EXPECT_EQ(fatal_message([&] { state.run_schedule(Schedule(3)); }), "schedule/state qubit mismatch");
  EXPECT_EQ(fatal_message([&] { state.apply_pauli_rotation_impl(std::vector<uint8_t>{0}, std::vector<uint8_t>{0, 0}, 1.0, {}); }),
            "x length must equal n_qubits");
  EXPECT_EQ(fatal_message([&] { state.expectation(std::vector<PauliTerm>{{{3}, 1.0}}); }),
            "term codes length must equal n_qubits");
  // Code 4 lies outside 0..3 and is rejected when it is converted to x and z bits.
  EXPECT_EQ(fatal_message([&] { state.expectation(std::vector<PauliTerm>{{{0, 4}, 1.0}}); }),
            "code_to_xz: code must be 0..=3, got 4");
}

}  // namespace
}  // namespace kivo_camps
