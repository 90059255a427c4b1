/*
 * Tests the density backend against a double-precision host model. Random mixed states are evolved
 * through random lists of unitaries and one-qubit channels, then compared entry by entry and by
 * trace. Further tests cover small exact cases (including which bit a Two op's low index bit lands
 * on), the refusal messages and an unchanged ρ for every bad argument, and the qubit limit against
 * the device's buffer limits. Backends are built once per grid row width and shared by all tests.
 */
#include "gpu/dm_backend.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "gpu/sv_test_support.h"

namespace kivo_gpu {
namespace {

using testing::CD;
using testing::random_unitary;
using testing::to_f32;

// One backend per grid row width for the whole binary.
const WgpuDensityBackend& backend(uint32_t grid_row = kMaxGridX) {
  // Never destroyed, like the library's own cache; operator[] below inserts an empty slot the
  // first time a width is asked for.
  static auto* made = new std::map<uint32_t, std::shared_ptr<WgpuDensityBackend>>();
  auto& slot = (*made)[grid_row];
  if (!slot) {
    auto created = WgpuDensityBackend::create({grid_row});
    if (!created) {
      ADD_FAILURE() << created.error().display();
      // Aborts instead of returning a reference to a null backend.
      std::abort();
    }
    slot = created.value();
  }
  return *slot;
}

using Dense = std::vector<CD>;  // row-major dim x dim

// A · ρ for a state-vector op applied to every column of ρ.
Dense left_apply(const Dense& rho, size_t dim, const WgpuStatevectorOp& op) {
  // Treats each column of ρ as a state vector; applying A to every column gives A·ρ.
  Dense out(rho.size());
  std::vector<CD> col(dim);
  for (size_t c = 0; c < dim; ++c) {
    for (size_t r = 0; r < dim; ++r) col[r] = rho[r * dim + c];
    testing::apply_reference(col, op);
    for (size_t r = 0; r < dim; ++r) out[r * dim + c] = col[r];
  }
  return out;
}

Dense adjoint(const Dense& m, size_t dim) {
  Dense out(m.size());
  for (size_t r = 0; r < dim; ++r) {
    for (size_t c = 0; c < dim; ++c) out[c * dim + r] = std::conj(m[r * dim + c]);
  }
  return out;
}

// A ρ A† in double precision.
Dense sandwich(const Dense& rho, size_t dim, const WgpuStatevectorOp& op) {
  // With X = Aρ, A·X† = A ρ† A†, and its adjoint is A ρ A†. ρ never has to be Hermitian for this
  // to hold.
  return adjoint(left_apply(adjoint(left_apply(rho, dim, op), dim), dim, op), dim);
}

// The host model of one op.
void apply_model(Dense& rho, size_t dim, const WgpuDensityOp& op) {
  // Σ K ρ K† over the listed operators, each applied as a one-qubit op on the target.
  if (const auto* k = std::get_if<dm_op::Kraus1q>(&op)) {
    Dense sum(rho.size());
    for (const auto& m : k->kraus_ops) {
      const Dense term = sandwich(rho, dim, sv_op::Single{k->target, m});
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += term[i];
    }
    rho = std::move(sum);
    return;
  }
  std::visit(
      [&](const auto& x) {
        // Filters Kraus out at compile time, because sandwich only takes state-vector ops; Kraus
        // returned above.
        if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, dm_op::Kraus1q>) rho = sandwich(rho, dim, x);
      },
      op);
}

// A random mixed state: Σ p_i |ψ_i><ψ_i| over three random pure states.
std::vector<C32> random_rho(unsigned n, std::mt19937_64& rng) {
  const size_t dim = size_t{1} << n;
  Dense rho(dim * dim);
  // The weights sum to 1, so the mixture has the same trace as each pure term.
  const double w[] = {0.5, 0.3, 0.2};
  for (double p : w) {
    const std::vector<C32> psi = testing::random_state(n, rng);
    for (size_t r = 0; r < dim; ++r) {
      // Accumulated in double precision and narrowed to C32 only on return.
      for (size_t c = 0; c < dim; ++c) rho[r * dim + c] += p * CD(psi[r]) * std::conj(CD(psi[c]));
    }
  }
  return std::vector<C32>(rho.begin(), rho.end());
}

// Kraus operators of amplitude damping (gamma) and of a bit flip (p).
std::vector<std::array<C32, 4>> amplitude_damping(float g) {
  // K0 = diag(1, √(1−γ)) and K1 holds √γ at (0,1); K0†K0 + K1†K1 = diag(1, 1−γ+γ) = I.
  return {{C32(1), C32(0), C32(0), C32(std::sqrt(1 - g))}, {C32(0), C32(std::sqrt(g)), C32(0), C32(0)}};
}
std::vector<std::array<C32, 4>> bit_flip(float p) {
  const float a = std::sqrt(1 - p), b = std::sqrt(p);
  return {{C32(a), C32(0), C32(0), C32(a)}, {C32(0), C32(b), C32(b), C32(0)}};
}

// A random op of every kind, a quarter of them channels (with 1 to 4
// operators: a unitary mixture or amplitude damping).
WgpuDensityOp random_density_op(unsigned n, std::mt19937_64& rng) {
  std::uniform_int_distribution<unsigned> q(0, n - 1);
  // For one qubit only channels are drawn; otherwise one draw in four is a channel.
  if (n == 1 || std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
    const unsigned t = q(rng);
    const int count = std::uniform_int_distribution<int>(1, 4)(rng);
    // A draw of two gives amplitude damping; other counts build a mixture of random unitaries.
    if (count == 2) return dm_op::Kraus1q{t, amplitude_damping(0.3f)};
    dm_op::Kraus1q k{t, {}};
    for (int i = 0; i < count; ++i) {
      auto u = to_f32<4>(random_unitary(2, rng));
      // Scaling each of `count` unitaries by √(1/count) makes Σ K†K = count·(1/count)·I = I.
      for (auto& z : u) z *= std::sqrt(1.0f / static_cast<float>(count));
      k.kraus_ops.push_back(u);
    }
    return k;
  }
  // Moves the state-vector op into the density variant; its alternatives are the same types
  // through the dm_op aliases.
  return std::visit([](auto x) -> WgpuDensityOp { return x; }, testing::random_op(n, rng));
}

void check_against_model(const WgpuDensityBackend& b, unsigned n, const std::vector<WgpuDensityOp>& ops,
                         std::mt19937_64& rng) {
  const size_t dim = size_t{1} << n;
  std::vector<C32> rho = random_rho(n, rng);
  Dense want(rho.begin(), rho.end());
  for (const auto& op : ops) apply_model(want, dim, op);
  GpuStatus st = b.apply_circuit(rho, n, ops);
  ASSERT_FALSE(st) << st->display();
  // A single-precision run of up to 25 ops checked against the double model.
  testing::expect_near(rho, want, 3e-5);
  double trace = 0;
  // The trace sums the diagonal entries at index i·dim + i; channels and unitaries both keep it at
  // 1.
  for (size_t i = 0; i < dim; ++i) trace += rho[i * dim + i].real();
  EXPECT_NEAR(trace, 1.0, 1e-4);
}

TEST(DmBackend, RandomGateAndChannelListsAgreeWithHostModel) {
  std::mt19937_64 rng(31);
  // Sizes 1 to 5 qubits, with 25 ops each and a fresh random state per size.
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<WgpuDensityOp> ops;
    for (int i = 0; i < 25; ++i) ops.push_back(random_density_op(n, rng));
    check_against_model(backend(), n, ops, rng);
  }
}

TEST(DmBackend, TwoDimensionalGridsCoverEveryEntry) {
  // Rows of 2 workgroups: a 5-qubit matrix's passes (up to 1024
  // invocations, 16 workgroups) all take two-dimensional grids.
  std::mt19937_64 rng(32);
  std::vector<WgpuDensityOp> ops;
  for (int i = 0; i < 20; ++i) ops.push_back(random_density_op(5, rng));
  // backend(2) gives this test a backend of its own with two-workgroup rows.
  check_against_model(backend(2), 5, ops, rng);
}

TEST(DmBackend, SmallExactCases) {
  const std::array<C32, 4> x = {C32(0), C32(1), C32(1), C32(0)};
  const float h = static_cast<float>(1 / std::sqrt(2.0));
  const std::array<C32, 4> had = {C32(h), C32(h), C32(h), C32(-h)};
  auto run = [](unsigned n, std::vector<WgpuDensityOp> ops) {
    std::vector<C32> rho(size_t{1} << (2 * n));
    // Every run starts from |0><0|.
    rho[0] = 1;
    GpuStatus st = backend().apply_circuit(rho, n, ops);
    EXPECT_FALSE(st) << st->display();
    return rho;
  };
  // X maps |0><0| to |1><1|, whose entry (1,1) is index 3.
  EXPECT_EQ(run(1, {dm_op::Single{0, x}}), (std::vector<C32>{0, 0, 0, 1}));
  // H|0> = (|0>+|1>)/√2, so all four entries are 0.5.
  for (C32 z : run(1, {dm_op::Single{0, had}})) EXPECT_NEAR(z.real(), 0.5, 1e-6);
  // X on qubit 0, then CX(0 -> 1): |11><11|, entry (3, 3).
  std::vector<C32> r = run(2, {dm_op::Single{0, x}, dm_op::Controlled1q{0, 1, x}});
  EXPECT_EQ(r[3 * 4 + 3], C32(1));
  // X on the low index bit of a Two op lands on q0.
  std::array<C32, 16> x_low{};
  // Swaps index values 0↔1 and 2↔3, i.e. flips the low bit of the two-qubit index.
  x_low[0 * 4 + 1] = x_low[1 * 4 + 0] = x_low[2 * 4 + 3] = x_low[3 * 4 + 2] = 1;
  // The low bit belongs to q0 = 1, so |00> goes to index 2 and the entry (2,2) becomes 1.
  EXPECT_EQ(run(2, {dm_op::Two{1, 0, x_low}})[2 * 4 + 2], C32(1));
  EXPECT_EQ(run(2, {dm_op::Two{0, 1, x_low}})[1 * 4 + 1], C32(1));
  // Bit flip of 0.25 on |0><0|; one identity operator changes nothing.
  r = run(1, {dm_op::Kraus1q{0, bit_flip(0.25f)}});
  EXPECT_NEAR(r[0].real(), 0.75, 1e-6);
  EXPECT_NEAR(r[3].real(), 0.25, 1e-6);
  // A single identity operator is a valid channel that changes nothing.
  EXPECT_EQ(run(1, {dm_op::Kraus1q{0, {{C32(1), C32(0), C32(0), C32(1)}}}}), (std::vector<C32>{1, 0, 0, 0}));
}

TEST(DmBackend, RefusalsLeaveRhoUntouched) {
  const std::array<C32, 4> id = {C32(1), C32(0), C32(0), C32(1)};
  const std::array<C32, 4> x = {C32(0), C32(1), C32(1), C32(0)};
  struct Case {
    uint64_t n;
    size_t len;
    std::vector<WgpuDensityOp> ops;
    std::string want;
  };
  // The second case fails on its second op after a valid first one. The n = 16 and 64 cases fail
  // on size before their length of 16 is judged.
  const std::vector<Case> cases = {
      {2, 15, {dm_op::Single{0, x}}, "지원되지 않음: rho.len() = 15 가 dim²=16 와 다름"},
      {2, 16, {dm_op::Single{0, x}, dm_op::Single{2, x}}, "지원되지 않음: Single target 2 >= n_qubits 2"},
      {2, 16, {dm_op::Two{1, 1, {}}}, "지원되지 않음: Two q0=1 q1=1 잘못됨"},
      {2, 16, {dm_op::Controlled1q{0, 5, x}}, "지원되지 않음: Controlled1q ctrl=0 tgt=5 잘못됨"},
      {2, 16, {dm_op::Kraus1q{3, {}}}, "지원되지 않음: Kraus1q target 3 >= n_qubits 2"},
      {2, 16, {dm_op::Kraus1q{0, {}}}, "지원되지 않음: Kraus1q: ops 개수 0 (1..=4 만 지원)"},
      {2, 16, {dm_op::Single{0, x}, dm_op::Kraus1q{1, {id, id, id, id, id}}},
       "지원되지 않음: Kraus1q: ops 개수 5 (1..=4 만 지원)"},
      {16, 16, {}, "지원되지 않음: wgpu density: N=16 는 GPU density matrix 한계 (N≤15) 초과 — "
                  "backend='density_matrix' (CPU) 사용"},
      {64, 16, {}, "지원되지 않음: wgpu density: N=64 는 GPU density matrix 한계 (N≤15) 초과 — "
                  "backend='density_matrix' (CPU) 사용"},
  };
  for (const Case& c : cases) {
    // Filled with a nonzero value, so any partial write would show in the comparison.
    std::vector<C32> rho(c.len, C32(0.25f, 0.5f));
    const std::vector<C32> before = rho;
    GpuStatus st = backend().apply_circuit(rho, c.n, c.ops);
    ASSERT_TRUE(st) << c.want;
    EXPECT_EQ(st->display(), c.want);
    EXPECT_EQ(rho, before);
  }
  std::vector<C32> rho(16, C32(0.5f));
  // An empty list on a correctly sized ρ succeeds.
  EXPECT_FALSE(backend().apply_circuit(rho, 2, {}));
}

TEST(DmBackend, DeviceLimitsAreCheckedBeforeAllocation) {
  // 4^n · 8 bytes must fit one storage binding: lavapipe binds 128 MiB, so
  // 12 qubits fit exactly and 13 do not.
  const WgpuDensityBackend& b = backend();
  const uint64_t binding = b.device().limits().maxStorageBufferBindingSize;
  for (uint64_t n = 1; n <= 15; ++n) {
    // Computed independently of check_qubit_count: refusal is expected exactly when 8·4^n bytes
    // exceed both the binding limit and the buffer limit's minimum.
    const bool fits = (uint64_t{8} << (2 * n)) <= std::min<uint64_t>(binding, b.device().limits().maxBufferSize);
    GpuStatus st = b.check_qubit_count(n);
    EXPECT_EQ(st.has_value(), !fits) << n;
    if (st) {
      EXPECT_EQ(st->kind(), GpuError::Kind::Unsupported);
    }
  }
}

}  // namespace
}  // namespace kivo_gpu
