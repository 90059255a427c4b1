/*
 * Provides three module functions over Clifford+T circuits: exact amplitude, Pauli-sum expectation
 * and Metropolis–Hastings sampling. Each binds its arguments with a ParamSpec, borrows the Circuit
 * shared, and converts it to Clifford+T ops while enforcing a T-count limit (converted). It then
 * refuses qubit counts whose GF(2) data would exceed physical memory (fits_memory), runs the
 * engine inside call_unlocked with the GIL released, and builds Python results from plain C++
 * values. The static PyMethodDef records at the end are handed out through accessor functions.
 */
#include "python/py_clifford_t.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/checked.h"
#include "common/fmt.h"
#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_run_checks.h"
#include "python/py_unlocked.h"
#include "stabilizer/clifford_t_amp.h"
#include "stabilizer/clifford_t_convert.h"
#include "stabilizer/clifford_t_expect.h"
#include "stabilizer/clifford_t_sum.h"
#include "stabilizer/gf2_words.h"
#include "stabilizer/mh_sampler.h"

namespace kivo_python {

namespace ct = kivo_stabilizer::clifford_t;
using Complex = std::complex<double>;

namespace {

// The trailing number is how many leading parameters are required. The functions test exactly the
// later arguments for null.
constexpr ParamSpec kAmpSpec = make_spec(nullptr, "clifford_t_amplitude", {"circuit", "bitstring", "low_rank"}, 2);
constexpr ParamSpec kExpSpec = make_spec(nullptr, "clifford_t_expectation", {"circuit", "terms"}, 2);
constexpr ParamSpec kSampleSpec =
    make_spec(nullptr, "clifford_t_sample", {"circuit", "shots", "burn_in", "thin", "chains", "seed"}, 1);

// Returns a two-float (re, im) tuple, or null if Py_BuildValue fails.
PyObject* complex_tuple(Complex v) { return Py_BuildValue("(dd)", v.real(), v.imag()); }

// A sequence of integers 0..255.
bool to_byte_list(PyObject* obj, const char* name, std::vector<uint8_t>& out) {
  // Any sequence is accepted and first materialised as a tuple. A value above 255 raises
  // OverflowError naming the argument.
  Ref items = sequence_tuple(obj, name);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if (!to_u64(PyTuple_GET_ITEM(items.get(), i), name, v)) return false;
    if (v > 255) {
      const std::string msg = std::string("argument '") + name + "': 원소 " + std::to_string(v) +
                              " 은 0..255 범위를 벗어납니다";
      PyErr_SetString(PyExc_OverflowError, msg.c_str());
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// One term of a Pauli sum, built from a (pauli string, real part, imaginary part) tuple.
struct Term {
  std::string pauli;
  Complex coef;
};

// Terms are appended to `out` without clearing it, and each item must be a 3-tuple. A failure
// part-way leaves the earlier terms in `out` with the Python error set.
bool to_terms(PyObject* obj, const char* name, std::vector<Term>& out) {
  Ref items = sequence_tuple(obj, name);
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyTuple_GET_ITEM(items.get(), i);
    if (!check_tuple(t, name, 3)) return false;
    Term term;
    double re = 0, im = 0;
    if (!to_str(PyTuple_GET_ITEM(t, 0), name, term.pauli) || !to_f64(PyTuple_GET_ITEM(t, 1), name, re) ||
        !to_f64(PyTuple_GET_ITEM(t, 2), name, im)) {
      return false;
    }
    term.coef = Complex(re, im);
    out.push_back(std::move(term));
  }
  return true;
}

// The character starting at byte i of `s` in quoted form ('x').
std::string quoted_char(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the UTF-8 lead byte. For example, 'é' starts with 0xC3, which is below
  // 0xE0, so two bytes are taken; substr stops at the end of the string.
  const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  const std::string ch = s.substr(i, len);
  // Quote characters are handled first, so the result always reads as one single-quoted character.
  if (ch == "'") return "'\\''";
  if (ch == "\"") return "'\"'";
  const std::string text = kivo_common::debug_str(ch);  // "…" with escapes
  std::string out(1, '\'');
  // The surrounding double quotes from debug_str are dropped, keeping its escapes between the
  // single quotes.
  if (text.size() >= 2) out.append(text.begin() + 1, text.end() - 1);
  out.push_back('\'');
  return out;
}

// x and z bits of a Pauli string whose rightmost character is qubit 0.
std::optional<std::string> parse_pauli(const std::string& s, size_t n, std::vector<uint8_t>& x,
                                       std::vector<uint8_t>& z) {
  // Length is checked before any character. With n = 3, "XZ" is refused with both lengths in the
  // message.
  if (s.size() != n) {
    return kivo_common::fill("pauli 문자열 길이 {} != n_qubits {}", {std::to_string(s.size()), std::to_string(n)});
  }
  x.assign(n, 0);
  z.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // Characters run from the highest qubit down. For "XIZ" with n = 3: i = 0 sets x[2], and i = 2
    // sets z[0].
    const size_t q = n - 1 - i;
    switch (s[i]) {
      case 'I': break;
      case 'X': x[q] = 1; break;
      case 'Z': z[q] = 1; break;
      // Y sets both bits at the same qubit.
      case 'Y': x[q] = z[q] = 1; break;
      default: return kivo_common::fill("지원하지 않는 Pauli 문자 {} (I/X/Y/Z)", {quoted_char(s, i)});
    }
  }
  return std::nullopt;
}

// Refuses (ValueError) n qubits when the GF(2) data `what` of the engine,
// rows_per_qubit · n rows of n bits, exceeds the machine's physical memory.
bool fits_memory(const char* function, const char* what, uint64_t n, unsigned rows_per_qubit) {
  const uint64_t physical = physical_memory_bytes();
  using kivo_common::Bytes128;
  // Each row is rounded up to whole 64-bit words: n = 100 gives 2 words.
  const Bytes128 words = (Bytes128{n} + 63) / 64;
  // The product saturates in 128 bits. For n = 100 with 2 rows per qubit: 2·100·2·8 = 3200 bytes.
  const Bytes128 need = kivo_common::saturating_mul(rows_per_qubit, n, words, sizeof(uint64_t));
  // A physical size of 0 means unknown, and the request passes.
  if (physical == 0 || need <= physical) return true;
  raise_value_error(kivo_common::fill(
      "{}: n_qubits {} 의 {} 에 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes 입니다",
      {function, std::to_string(n), what, kivo_common::u128_text(need), std::to_string(physical)}));
  return false;
}

// The circuit's ops with its T-count checked against `limit`.
std::optional<ct::CtCircuit> converted(const kivo_simulator::Circuit& circuit, size_t limit, const char* tmpl) {
  // Conversion errors become ValueError as they are. fill receives the T-count and then the limit.
  auto conv = ct::convert_ct_circuit(circuit);
  if (!conv) {
    raise_value_error(conv.error());
    return std::nullopt;
  }
  const size_t t = ct::t_count(conv.value().ops);
  if (t > limit) {
    raise_value_error(kivo_common::fill(tmpl, {std::to_string(t), std::to_string(limit)}));
    return std::nullopt;
  }
  // The result keeps both the ops and the global phase, which the amplitude applies later.
  return std::move(conv).value();
}

// The bitstring length must equal n_qubits. Bytes are normalised to 0 or 1, the T-count limit is
// 30 (50 for low_rank), and only the fast path is memory-checked. The engine's amplitude is
// multiplied by e^{i·phase} from the conversion, so the result includes the global phase.
PyObject* clifford_t_amplitude(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kAmpSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const kivo_simulator::Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    std::vector<uint8_t> bits;
    if (!to_byte_list(arg[1], "bitstring", bits)) return nullptr;
    bool low_rank = false;
    if (arg[2] != nullptr && !to_bool(arg[2], "low_rank", low_rank)) return nullptr;

    const size_t n = circuit->n_qubits;
    if (bits.size() != n) {
      return raise_value_error(
          kivo_common::fill("bitstring 길이 {} != n_qubits {}", {std::to_string(bits.size()), std::to_string(n)}));
    }
    // The engines read a byte equal to 1 as a one; every other value is a
    // zero in both methods alike.
    for (uint8_t& b : bits) b = b == 1 ? 1 : 0;
    auto conv = converted(*circuit, low_rank ? 50 : 30, "T-count={} 이 너무 큽니다 (≤{})");
    if (!conv) return nullptr;
    // The CH-form and the amplitude evaluator made from it: at least two
    // n x n bit matrices.
    if (!low_rank && !fits_memory("clifford_t_amplitude", "CH-form", n, 2)) return nullptr;
    // Inside the unlocked call only C++ data is touched: conv, bits and n are locals captured by
    // reference.
    const Complex amp = call_unlocked([&] {
      const Complex a = low_rank ? ct::clifford_t_amplitude_lowrank(n, conv->ops, bits)
                                 : ct::clifford_t_amplitude_fast(n, conv->ops, bits);
      return kivo_stabilizer::ch_form::cmul(a, Complex(std::cos(conv->phase), std::sin(conv->phase)));
    });
    return complex_tuple(amp);
  });
}

// The T-count limit is 16. Every Pauli string is parsed before any engine work, so a bad string in
// the last term is refused before any computation.
PyObject* clifford_t_expectation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kExpSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const kivo_simulator::Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    std::vector<Term> terms;
    if (!to_terms(arg[1], "terms", terms)) return nullptr;

    const size_t n = circuit->n_qubits;
    auto conv = converted(*circuit, 16, "expectation 은 T-count ≤ 16 만 지원합니다 (입력 {}): 비용 2^(2t)");
    if (!conv) return nullptr;
    std::vector<std::vector<uint8_t>> xs(terms.size()), zs(terms.size());
    for (size_t i = 0; i < terms.size(); ++i)
      if (auto refusal = parse_pauli(terms[i].pauli, n, xs[i], zs[i])) return raise_value_error(*refusal);
    // The engine's tableau (x and z bits of 2n + 1 rows), its four n x n
    // row copies and pair matrix, and the byte-per-bit x and z matrices of
    // the generators read from it: 25 rows of n bits per qubit at the peak,
    // as measured (built for a non-empty sum only).
    if (!terms.empty() && !fits_memory("clifford_t_expectation", "tableau", n, 25)) return nullptr;
    // An empty term list returns 0 without building the engine, which is why the memory check
    // above is skipped for it. Otherwise one engine is built and reused: each term's expectation
    // is multiplied by its coefficient and added to the sum.
    const Complex total = call_unlocked([&] {
      Complex sum(0.0, 0.0);
      if (terms.empty()) return sum;
      const ct::NearCliffordExpect engine = ct::NearCliffordExpect::build(n, conv->ops);
      for (size_t i = 0; i < terms.size(); ++i) sum = ct::add(sum, kivo_stabilizer::ch_form::cmul(engine.expectation(xs[i], zs[i]), terms[i].coef));
      return sum;
    });
    return complex_tuple(total);
  });
}

// A missing seed or None leaves `seed` empty; any other value must convert to a uint64.
bool to_optional_seed(PyObject* obj, std::optional<uint64_t>& seed) {
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t v = 0;
  if (!to_u64(obj, "seed", v)) return false;
  seed = v;
  return true;
}

// Counts of the samples, keyed "qubit n−1 … qubit 0".
PyObject* sample_counts(const ct::SampleDiagnostic& d, size_t n) {
  // Each sample is d.words 64-bit words. Its bytes are used directly as the map key without
  // copying, so the views point into d.samples, which outlives `counts` here.
  const size_t bytes = d.words * sizeof(uint64_t);
  std::unordered_map<std::string_view, uint64_t> counts;
  for (size_t s = 0; s < d.count; ++s)
    ++counts[std::string_view(reinterpret_cast<const char*>(d.samples.data() + s * d.words), bytes)];
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The key buffer is reused; all n positions are rewritten on each pass, so nothing from an
  // earlier sample remains.
  std::string key(n, '0');
  for (const auto& [packed, count] : counts) {
    const auto* words = reinterpret_cast<const uint64_t*>(packed.data());
    // Qubit q goes to position n−1−q. With n = 3, a sample with only qubit 0 set becomes "001".
    for (size_t q = 0; q < n; ++q) key[n - 1 - q] = kivo_stabilizer::gf2::get(words, q) ? '1' : '0';
    Ref k = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(n)));
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(count));
    // On any failure, the Refs release the partial dict and the key and value objects before null
    // is returned.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* clifford_t_sample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kSampleSpec, args, nargs, kwnames, arg)) return nullptr;
    SharedBorrow borrow;
    const kivo_simulator::Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    // The defaults match the docstring signature.
    uint64_t shots = 1024, burn_in = 1000, thin = 2, chains = 4;
    if (arg[1] != nullptr && !to_u64(arg[1], "shots", shots)) return nullptr;
    if (arg[2] != nullptr && !to_u64(arg[2], "burn_in", burn_in)) return nullptr;
    if (arg[3] != nullptr && !to_u64(arg[3], "thin", thin)) return nullptr;
    if (arg[4] != nullptr && !to_u64(arg[4], "chains", chains)) return nullptr;
    std::optional<uint64_t> seed;
    if (!to_optional_seed(arg[5], seed)) return nullptr;

    const size_t n = circuit->n_qubits;
    auto conv = converted(*circuit, 30, "T-count={} 이 너무 큽니다 (≤{})");
    if (!conv) return nullptr;
    // The amplitude evaluator's n x n bit matrix, as many move candidates,
    // and the moves kept from them (measured: 3.6 n x n bit matrices at the
    // peak).
    if (!fits_memory("clifford_t_sample", "CH-form", n, 4)) return nullptr;
    // The shots, burn_in, thin, chains and seed values reach the sampler unchanged.
    const ct::SampleDiagnostic d = call_unlocked(
        [&] { return ct::clifford_t_sample_diagnostic(n, conv->ops, shots, burn_in, thin, chains, seed); });
    // A chain that finds no start string gives no samples: say so instead of
    // returning fewer samples silently.
    if (d.chains_run > 0 && d.chains_failed == d.chains_run) {
      return raise_value_error(
          "clifford_t_sample: 어느 chain 도 진폭이 0 이 아닌 시작 상태를 찾지 못해 샘플을 만들 수 없습니다");
    }
    if (d.chains_failed > 0) {
      const std::string msg = kivo_common::fill(
          "clifford_t_sample: chain {} 개 중 {} 개가 시작 상태를 찾지 못해 샘플이 {} 개뿐입니다",
          {std::to_string(d.chains_run), std::to_string(d.chains_failed), std::to_string(d.count)});
      // Warning filters can turn this warning into an exception; in that case null is returned.
      if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) return nullptr;
    }
    Ref counts = Ref::steal(sample_counts(d, n));
    if (!counts) return nullptr;
    // r_hat is None when the sampler gave no value.
    Ref r_hat = d.r_hat ? Ref::steal(PyFloat_FromDouble(*d.r_hat)) : Ref::borrow(Py_None);
    if (!r_hat) return nullptr;
    // PyTuple_Pack takes its own references, and the Refs drop theirs when they go out of scope.
    return PyTuple_Pack(2, counts.get(), r_hat.get());
  });
}

// These records have static storage, so the pointers returned below stay valid for the program's
// whole run.
PyMethodDef g_amp_def = {
    "clifford_t_amplitude", as_cfunction(&clifford_t_amplitude), METH_FASTCALL | METH_KEYWORDS,
    "clifford_t_amplitude(circuit, bitstring, low_rank=False)\n"
    "--\n\n"
    "Clifford+T 회로의 진폭 <x|C|0…0> 를 전역 위상까지 포함해 정확히 계산하여 (re, im) 튜플로 "
    "돌려줍니다. bitstring 의 원소 q 는 qubit q 의 비트이며 1 인 원소만 1 로 읽습니다. 각 T 게이트를 "
    "a·I + b·Z 로 나누어 진폭을 stabilizer 항들의 간섭 합으로 구하므로 항의 수는 T 게이트마다 두 배가 "
    "됩니다 (2^t). low_rank=True 이면 T 게이트를 magic state 로 바꾸고 두 개씩 전개하는 저계수 분해를 "
    "써서 2^⌈t/2⌉ 개의 분기만 더합니다. T-count 는 30 (low_rank 이면 50) 까지 받지만 약 25 를 넘으면 "
    "실용적이지 않습니다. 계산하는 동안 GIL 을 해제합니다."};

PyMethodDef g_exp_def = {
    "clifford_t_expectation", as_cfunction(&clifford_t_expectation), METH_FASTCALL | METH_KEYWORDS,
    "clifford_t_expectation(circuit, terms)\n"
    "--\n\n"
    "Clifford+T 회로의 상태 |ψ> = C|0…0> 에서 Pauli 합 Σ coef·<ψ|P|ψ> 를 정확히 계산하여 (re, im) "
    "튜플로 돌려줍니다. terms 는 (pauli 문자열, 계수 실수부, 계수 허수부) 튜플의 목록이며, 문자열의 "
    "문자 n-1-q 가 qubit q 의 Pauli (I/X/Y/Z) 입니다 (가장 오른쪽 문자가 qubit 0). 비용은 "
    "O(#terms · 2^{2t} · n²) 이므로 T-count 약 12 까지에 알맞고 16 을 넘으면 거부합니다. 결과는 "
    "전역 위상과 무관합니다. 계산하는 동안 GIL 을 해제합니다."};

PyMethodDef g_sample_def = {
    "clifford_t_sample", as_cfunction(&clifford_t_sample), METH_FASTCALL | METH_KEYWORDS,
    "clifford_t_sample(circuit, shots=1024, burn_in=1000, thin=2, chains=4, seed=None)\n"
    "--\n\n"
    "|<x|ψ>|² 에 비례하는 분포를 정확한 진폭을 쓰는 다중 chain Metropolis–Hastings 로 샘플링하여 "
    "(counts, r_hat) 을 돌려줍니다. 매 단계는 비트 몇 개를 뒤집는 국소 제안과, T 분해 항들의 affine "
    "support 전체에서 새로 뽑는 독립 제안 중 하나를 무작위로 고르므로 chain 은 support 전체를 오가며, "
    "각 chain 은 그 제안에서 뽑은 저마다의 시작 상태에서 출발합니다. counts 는 모든 큐비트를 측정한 "
    "{비트열: 횟수} dict (최상위 qubit 먼저) 이고, r_hat 은 chain 들의 Gelman–Rubin 수렴 진단값으로 "
    "chain 이 하나이거나 샘플이 너무 적으면 None, chain 들이 서로 다른 상태에 머물러 있으면 inf 입니다. "
    "시작 상태를 찾지 못한 chain 이 있으면 RuntimeWarning 을, 어느 chain 도 "
    "시작하지 못하면 ValueError 를 냅니다. 같은 seed 는 스레드 수와 관계없이 같은 결과를 줍니다. "
    "T-count 는 30 까지 받습니다. 계산하는 동안 GIL 을 해제합니다."};

}  // namespace

// Each accessor returns the address of its static record; every call returns the same object.
PyMethodDef* clifford_t_amplitude_method_def() { return &g_amp_def; }
PyMethodDef* clifford_t_expectation_method_def() { return &g_exp_def; }
PyMethodDef* clifford_t_sample_method_def() { return &g_sample_def; }

}  // namespace kivo_python
