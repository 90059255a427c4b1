#include "stabilizer/stab_noise.h"

#include <utility>

namespace kivo_stabilizer {

NoiseProgram::NoiseProgram(size_t n, std::span<const CliffordOp> ops, double p)
    : n_(n), t_x_(p * 0.25), t_y_(p * 0.5), t_z_((p * 3) * 0.25) {
  auto step = [&](Kind k, size_t a, size_t b = 0) { steps_.push_back(Step{k, a, b}); };
  for (const CliffordOp& op : ops) {
    const size_t a = op.q0, b = op.q1;
    switch (op.kind) {
      case CliffordKind::H: step(Kind::H, a); break;
      case CliffordKind::S:
      case CliffordKind::Sdg: step(Kind::S, a); break;
      case CliffordKind::X:
      case CliffordKind::Y:
      case CliffordKind::Z: break;
      case CliffordKind::Sx:
      case CliffordKind::Sxdg: step(Kind::Sx, a); break;
      case CliffordKind::Cnot: step(Kind::Cnot, a, b); break;
      case CliffordKind::Cz: step(Kind::Cz, a, b); break;
      case CliffordKind::Cy: step(Kind::S, b); step(Kind::Cnot, a, b); step(Kind::S, b); break;
      case CliffordKind::Swap: step(Kind::Swap, a, b); break;
      case CliffordKind::Iswap:
        step(Kind::S, a); step(Kind::S, b); step(Kind::H, a);
        step(Kind::Cnot, a, b); step(Kind::Cnot, b, a); step(Kind::H, b);
        break;
      case CliffordKind::Dcx: step(Kind::Cnot, a, b); step(Kind::Cnot, b, a); break;
    }
    step(Kind::Noise, a);
    ++draws_;
    if (op.two_qubit()) {
      step(Kind::Noise, b);
      ++draws_;
    }
  }
}

void NoiseProgram::run(DrawStream& stream, std::vector<uint8_t>& fx, std::vector<uint8_t>& fz,
                       uint64_t* fx_packed) const {
  fx.assign(n_, 0);
  fz.assign(n_, 0);
  for (const Step& st : steps_) {
    const size_t a = st.a, b = st.b;
    switch (st.kind) {
      case Kind::H: std::swap(fx[a], fz[a]); break;
      case Kind::S: fz[a] ^= fx[a]; break;
      case Kind::Sx: fx[a] ^= fz[a]; break;
      case Kind::Cnot: fx[b] ^= fx[a]; fz[a] ^= fz[b]; break;
      case Kind::Cz: fz[a] ^= fx[b]; fz[b] ^= fx[a]; break;
      case Kind::Swap: std::swap(fx[a], fx[b]); std::swap(fz[a], fz[b]); break;
      case Kind::Noise: {
        const double u = kivo_common::RunRng::unit_f64(stream.u64());
        if (u < t_x_) {
          fx[a] ^= 1;
        } else if (u < t_y_) {
          fx[a] ^= 1;
          fz[a] ^= 1;
        } else if (u < t_z_) {
          fz[a] ^= 1;
        }
        break;
      }
    }
  }
  const size_t words = n_ == 0 ? 1 : (n_ + 63) / 64;
  for (size_t w = 0; w < words; ++w) fx_packed[w] = 0;
  for (size_t q = 0; q < n_; ++q) fx_packed[q >> 6] |= uint64_t{fx[q]} << (q & 63);
}

}  // namespace kivo_stabilizer
