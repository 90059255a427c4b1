/*
 * Holds a circuit as Clifford and Pauli-rotation items in order, and rewrites it before a run.
 * preprocess wraps rotation angles into (−π, π], drops near-zero rotations and merges a rotation
 * into the one directly before it when their Paulis match. It then retags the rotations whose
 * angle is a multiple of π/2 as Clifford rotations. dagger_ops gives the op list for the inverse
 * of a Clifford op. absorb_clifford_rotation_into conjugates a rotation's Pauli through a tableau,
 * fixes the angle's sign from the image phase and applies it as a count of quarter turns.
 */
#include "camps/camps_schedule.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/error.h"
#include "core/angles.h"

namespace kivo_camps {

using kivo_stabilizer::CliffordKind;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
// One threshold serves both for dropping a rotation and for recognising a multiple of π/2.
constexpr double kDropBelow = 1e-12;

bool is_rotation(const ScheduleItem& item) { return item.tag == ScheduleItem::Tag::Rotation; }

// Nearest integer (halves away from zero) as a saturating 64-bit integer;
// NaN gives 0.
int64_t round_saturating(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  // These constants are ±2⁶³ as doubles; a cast at or beyond them would overflow, so the result
  // saturates.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

void Schedule::push_clifford(const CliffordOp& op) {
  ScheduleItem item;
  item.tag = ScheduleItem::Tag::Clifford;
  item.op = op;
  items.push_back(std::move(item));
}

void Schedule::push_rotation(std::vector<uint8_t> x, std::vector<uint8_t> z, double angle) {
  if (x.size() != n_qubits) kivo_common::fatal("x length must equal n_qubits");
  if (z.size() != n_qubits) kivo_common::fatal("z length must equal n_qubits");
  // Counts every rotation pushed, before preprocessing merges or drops any.
  ++n_rotations_raw;
  ScheduleItem item;
  item.tag = ScheduleItem::Tag::Rotation;
  item.rot = {std::move(x), std::move(z), angle};
  items.push_back(std::move(item));
}

double wrap_angle(double a) {
  // A large angle is reduced from its sine and cosine: its remainder by the
  // rounded 2π would be off by the rounding of 2π times the turns.
  double w = std::abs(a) <= kivo_core::kPlainReductionLimit ? std::fmod(a, kTwoPi)
                                                             : kivo_core::wrap_angle_2pi(a);
  if (w <= -kPi) {
    w += kTwoPi;
  } else if (w > kPi) {
    w -= kTwoPi;
  }
  return w;
}

void Schedule::preprocess() {
  std::vector<ScheduleItem> out;
  out.reserve(items.size());
  for (ScheduleItem& item : items) {
    if (!is_rotation(item)) {
      out.push_back(std::move(item));
      continue;
    }
    // Wrapping first lets an angle of 2π count as zero and be dropped.
    const double a = wrap_angle(item.rot.angle);
    if (std::abs(a) < kDropBelow) continue;
    // Only the item directly before is compared, so a Clifford in between blocks a merge. After a
    // pop, the next rotation is compared with whatever is now last.
    if (!out.empty() && is_rotation(out.back()) && out.back().rot.x == item.rot.x &&
        out.back().rot.z == item.rot.z) {
      // exp(−ia/2·P)·exp(−ib/2·P) = exp(−i(a+b)/2·P), re-wrapped so the merged angle stays in (−π,
      // π].
      const double h = wrap_angle(a + out.back().rot.angle);
      out.back().rot.angle = h;
      if (std::abs(h) < kDropBelow) out.pop_back();
      continue;
    }
    item.rot.angle = a;
    out.push_back(std::move(item));
  }
  uint64_t absorbed = 0;
  for (ScheduleItem& item : out) {
    if (!is_rotation(item)) continue;
    // For example, π/2 gives r = 1 and is retagged, while π/4 stays a rotation.
    const double r = std::round(item.rot.angle / kHalfPi);
    if (std::abs(item.rot.angle - r * kHalfPi) < kDropBelow) {
      item.tag = ScheduleItem::Tag::CliffordRotation;
      ++absorbed;
    }
  }
  items = std::move(out);
  n_clifford_absorbed = absorbed;
}

// Each op is mapped to a list of ops. Iswap becomes three copies of itself, since Iswap⁴ = I. Dcx
// becomes two Cnots with a and b in opposite roles. Any kind not listed is returned unchanged.
std::vector<CliffordOp> dagger_ops(const CliffordOp& op) {
  const size_t a = op.q0, b = op.q1;
  switch (op.kind) {
    case CliffordKind::S: return {{CliffordKind::Sdg, a, b}};
    case CliffordKind::Sdg: return {{CliffordKind::S, a, b}};
    case CliffordKind::Sx: return {{CliffordKind::Sxdg, a, b}};
    case CliffordKind::Sxdg: return {{CliffordKind::Sx, a, b}};
    case CliffordKind::Iswap: return {op, op, op};
    case CliffordKind::Dcx: return {{CliffordKind::Cnot, a, b}, {CliffordKind::Cnot, b, a}};
    default: return {op};
  }
}

// Counts the qubits where both bits are set, which are the Y positions.
size_t both_count(std::span<const uint8_t> x, std::span<const uint8_t> z) {
  size_t count = 0;
  const size_t n = std::min(x.size(), z.size());
  for (size_t q = 0; q < n; ++q) count += x[q] & z[q] & 1u;
  return count;
}

void absorb_clifford_rotation_into(Tableau& tableau, std::span<const uint8_t> x,
                                   std::span<const uint8_t> z, double angle) {
  // The Y count mod 4 is passed as the phase of the input Pauli. Subtracting the image's own Y
  // count mod 4 leaves 0 for +P′ and 2 for −P′.
  const auto image = tableau.conjugate_pauli(x, z, static_cast<uint8_t>(both_count(x, z) & 3));
  const unsigned sign = (image.phase - static_cast<unsigned>(image.both_count())) & 3u;
  // exp(−iθ/2·(−P′)) = exp(−i(−θ)/2·P′).
  if (sign != 0) angle = -angle;
  // The angle is a whole number of quarter turns after preprocessing; for example, π gives k = 2.
  const int64_t k = round_saturating(angle / kHalfPi);
  // (−k) mod 8, without negating the most negative value.
  const int64_t e = (8 - k % 8) % 8;
  tableau.apply_pauli_rotation_half(image.x, image.z, e);
}

}  // namespace kivo_camps
