// Complex arithmetic helpers shared by the dense kernels: the scalar product
// rule and its AVX2 and AVX-512 counterparts, which perform the same IEEE
// operations per component so that vector and scalar results agree bit for
// bit (the build disables floating-point contraction, so no fused
// multiply-add is formed).
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#define KIVO_HAVE_AVX2 1
#else
#define KIVO_HAVE_AVX2 0
#endif

#if defined(__AVX512F__) && defined(__AVX512DQ__) && KIVO_HAVE_AVX2
#define KIVO_HAVE_AVX512 1
#else
#define KIVO_HAVE_AVX512 0
#endif

namespace kivo_core::simd {

// (mr·ar − mi·ai, mr·ai + mi·ar)
template <class F>
inline std::complex<F> cmul(std::complex<F> m, std::complex<F> a) {
  const F mr = m.real(), mi = m.imag(), ar = a.real(), ai = a.imag();
  return std::complex<F>(mr * ar - mi * ai, mr * ai + mi * ar);
}

template <class F>
inline std::complex<F> cadd(std::complex<F> x, std::complex<F> y) {
  return std::complex<F>(x.real() + y.real(), x.imag() + y.imag());
}

// Ascending insertion sort of a few qubit positions.
inline void sort_positions(uint64_t* pos, int n) {
  for (int i = 1; i < n; ++i) {
    const uint64_t v = pos[i];
    int j = i;
    for (; j > 0 && pos[j - 1] > v; --j) pos[j] = pos[j - 1];
    pos[j] = v;
  }
}

// Spreads g over the bit positions not listed in pos[0..n) (ascending): a 0
// bit is inserted at each listed position, lowest first.
inline uint64_t insert_zero_bits(uint64_t g, const uint64_t* pos, int n) {
  for (int i = 0; i < n; ++i) {
    const uint64_t high = ~uint64_t{0} << pos[i];
    g = (g & ~high) | ((g & high) << 1);
  }
  return g;
}

#if KIVO_HAVE_AVX2

// Requests the cache line `bytes` past p. The address is formed as an
// integer, so it may lie past the end of the array (a prefetch never
// faults).
inline void prefetch_ahead(const void* p, uintptr_t bytes) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + bytes), _MM_HINT_T0);
}

// One 256-bit register of interleaved complex numbers (re, im, re, im, ...).
// kLanes complex numbers per register; kLaneBits = log2(kLanes).
template <class F>
struct Vec;

template <>
struct Vec<double> {
  using V = __m256d;
  static constexpr int kLanes = 2;
  static constexpr int kLaneBits = 1;
  static V load(const std::complex<double>* p) {
    return _mm256_loadu_pd(reinterpret_cast<const double*>(p));
  }
  static void store(std::complex<double>* p, V v) {
    _mm256_storeu_pd(reinterpret_cast<double*>(p), v);
  }
  static V load_raw(const double* p) { return _mm256_loadu_pd(p); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  // The imaginary part of a matrix entry for cmul, in the form cmul takes:
  // im_pair writes a pair for one lane, bcast_im broadcasts it.
  static void im_pair(double im, double* pair) { pair[0] = pair[1] = im; }
  static V bcast_im(const double* pair) { return _mm256_set1_pd(pair[1]); }
  // The same from the imaginary part itself.
  static V set1_im(double im) { return _mm256_set1_pd(im); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V swap_re_im(V a) { return _mm256_permute_pd(a, 0x5); }
  // mre, mim hold each lane's matrix entry parts in both slots of the lane;
  // as = swap_re_im(a).
  static V cmul(V mre, V mim, V a, V as) {
    return _mm256_addsub_pd(_mm256_mul_pd(mre, a), _mm256_mul_pd(mim, as));
  }
  // Moves whole complex lanes: idx holds 32-bit word indices.
  static V permute(V a, __m256i idx) {
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(a), idx));
  }
  // Takes `fresh` where the mask's sign bit is set, `old` elsewhere.
  static V select(V old, V fresh, V mask) { return _mm256_blendv_pd(old, fresh, mask); }
  // Each lane's real (imaginary) part in both of its slots.
  static V dup_re(V a) { return _mm256_movedup_pd(a); }
  static V dup_im(V a) { return _mm256_permute_pd(a, 0xF); }
  // Lane l from / to *p[l].
  static V load_lanes(const std::complex<double>* const* p) {
    return _mm256_loadu2_m128d(reinterpret_cast<const double*>(p[1]), reinterpret_cast<const double*>(p[0]));
  }
  static void store_lanes(std::complex<double>* const* p, V v) {
    _mm256_storeu2_m128d(reinterpret_cast<double*>(p[1]), reinterpret_cast<double*>(p[0]), v);
  }
};

template <>
struct Vec<float> {
  using V = __m256;
  static constexpr int kLanes = 4;
  static constexpr int kLaneBits = 2;
  static V load(const std::complex<float>* p) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
  static void store(std::complex<float>* p, V v) {
    _mm256_storeu_ps(reinterpret_cast<float*>(p), v);
  }
  static V load_raw(const float* p) { return _mm256_loadu_ps(p); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static void im_pair(float im, float* pair) { pair[0] = pair[1] = im; }
  static V bcast_im(const float* pair) { return _mm256_set1_ps(pair[1]); }
  static V set1_im(float im) { return _mm256_set1_ps(im); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V swap_re_im(V a) { return _mm256_permute_ps(a, 0xB1); }
  static V cmul(V mre, V mim, V a, V as) {
    return _mm256_addsub_ps(_mm256_mul_ps(mre, a), _mm256_mul_ps(mim, as));
  }
  static V permute(V a, __m256i idx) { return _mm256_permutevar8x32_ps(a, idx); }
  static V select(V old, V fresh, V mask) { return _mm256_blendv_ps(old, fresh, mask); }
  static V dup_re(V a) { return _mm256_moveldup_ps(a); }
  static V dup_im(V a) { return _mm256_movehdup_ps(a); }
  static V load_lanes(const std::complex<float>* const* p) {
    long long q[4];
    for (int l = 0; l < 4; ++l) std::memcpy(&q[l], p[l], sizeof(q[l]));
    return _mm256_castsi256_ps(_mm256_set_epi64x(q[3], q[2], q[1], q[0]));
  }
  static void store_lanes(std::complex<float>* const* p, V v) {
    const __m256i w = _mm256_castps_si256(v);
    const long long q[4] = {_mm256_extract_epi64(w, 0), _mm256_extract_epi64(w, 1), _mm256_extract_epi64(w, 2),
                            _mm256_extract_epi64(w, 3)};
    for (int l = 0; l < 4; ++l) std::memcpy(static_cast<void*>(p[l]), &q[l], sizeof(q[l]));
  }
};

// 32-bit word permutation moving complex lane src[k] to lane k.
template <class F>
inline __m256i lane_permutation(const int* src) {
  alignas(32) int32_t words[8];
  constexpr int kWordsPerLane = 8 / Vec<F>::kLanes;
  for (int k = 0; k < Vec<F>::kLanes; ++k)
    for (int w = 0; w < kWordsPerLane; ++w) words[k * kWordsPerLane + w] = src[k] * kWordsPerLane + w;
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
}

#endif  // KIVO_HAVE_AVX2

#if KIVO_HAVE_AVX512

// One 512-bit register of interleaved complex numbers, with the interface
// of Vec that the dense kernels use with all targets outside the register.
// AVX-512 has no add-subtract, so the imaginary part of a matrix entry is
// held as (−mi, mi) per lane and
// the product is summed with a plain add: mr·ar + (−mi)·ai is the same IEEE
// result as mr·ar − mi·ai (negation is exact, and x − y is x + (−y)).
template <class F>
struct Vec512;

template <>
struct Vec512<double> {
  using V = __m512d;
  static constexpr int kLanes = 4;
  static constexpr int kLaneBits = 2;
  static V load(const std::complex<double>* p) { return _mm512_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(std::complex<double>* p, V v) { _mm512_storeu_pd(reinterpret_cast<double*>(p), v); }
  static V load_raw(const double* p) { return _mm512_loadu_pd(p); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static void im_pair(double im, double* pair) {
    pair[0] = -im;
    pair[1] = im;
  }
  static V bcast_im(const double* pair) { return _mm512_maskz_broadcast_f64x2(0xFF, _mm_loadu_pd(pair)); }
  static V set1_im(double im) {
    return _mm512_castsi512_pd(_mm512_mask_xor_epi64(_mm512_castpd_si512(_mm512_set1_pd(im)), 0x55,
                                                     _mm512_castpd_si512(_mm512_set1_pd(im)),
                                                     _mm512_set1_epi64(INT64_MIN)));
  }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V swap_re_im(V a) { return _mm512_shuffle_pd(a, a, 0x55); }
  // mim from bcast_im; as = swap_re_im(a).
  static V cmul(V mre, V mim, V a, V as) { return _mm512_add_pd(_mm512_mul_pd(mre, a), _mm512_mul_pd(mim, as)); }
  static V load_lanes(const std::complex<double>* const* p) {
    alignas(64) std::complex<double> q[4];
    for (int l = 0; l < 4; ++l) q[l] = *p[l];
    return _mm512_load_pd(reinterpret_cast<const double*>(q));
  }
  static void store_lanes(std::complex<double>* const* p, V v) {
    alignas(64) std::complex<double> q[4];
    _mm512_store_pd(reinterpret_cast<double*>(q), v);
    for (int l = 0; l < 4; ++l) *p[l] = q[l];
  }
};

template <>
struct Vec512<float> {
  using V = __m512;
  static constexpr int kLanes = 8;
  static constexpr int kLaneBits = 3;
  static V load(const std::complex<float>* p) { return _mm512_loadu_ps(reinterpret_cast<const float*>(p)); }
  static void store(std::complex<float>* p, V v) { _mm512_storeu_ps(reinterpret_cast<float*>(p), v); }
  static V load_raw(const float* p) { return _mm512_loadu_ps(p); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static void im_pair(float im, float* pair) {
    pair[0] = -im;
    pair[1] = im;
  }
  static V bcast_im(const float* pair) {
    double d;
    std::memcpy(&d, pair, sizeof(d));
    return _mm512_castpd_ps(_mm512_set1_pd(d));
  }
  static V set1_im(float im) {
    return _mm512_castsi512_ps(_mm512_mask_xor_epi32(_mm512_castps_si512(_mm512_set1_ps(im)), 0x5555,
                                                     _mm512_castps_si512(_mm512_set1_ps(im)),
                                                     _mm512_set1_epi32(INT32_MIN)));
  }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V swap_re_im(V a) { return _mm512_shuffle_ps(a, a, 0xB1); }
  static V cmul(V mre, V mim, V a, V as) { return _mm512_add_ps(_mm512_mul_ps(mre, a), _mm512_mul_ps(mim, as)); }
  static V load_lanes(const std::complex<float>* const* p) {
    alignas(64) long long q[8];
    for (int l = 0; l < 8; ++l) std::memcpy(&q[l], p[l], sizeof(q[l]));
    return _mm512_castsi512_ps(_mm512_load_si512(q));
  }
  static void store_lanes(std::complex<float>* const* p, V v) {
    alignas(64) long long q[8];
    _mm512_store_si512(q, _mm512_castps_si512(v));
    for (int l = 0; l < 8; ++l) std::memcpy(static_cast<void*>(p[l]), &q[l], sizeof(q[l]));
  }
};

#endif  // KIVO_HAVE_AVX512

}  // namespace kivo_core::simd
