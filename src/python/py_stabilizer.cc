/*
 * Exposes the module function stabilizer_counts. It binds and converts the Python arguments,
 * checks the depolarizing probability, converts the circuit to stabilizer operations and tests
 * tableau memory, then samples shot counts with the interpreter lock released. The circuit stays
 * borrowed shared for the whole call. The sampler's OutcomeCounts become a dict whose keys are bit
 * strings with the highest qubit leftmost, filled eight characters at a time from a precomputed
 * table.
 */
#include "python/py_stabilizer.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "common/checked.h"
#include "common/fmt.h"
#include "python/py_args.h"
#include "python/py_circuit.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_run_checks.h"
#include "python/py_unlocked.h"
#include "stabilizer/stab_convert.h"
#include "stabilizer/stab_sampler.h"

namespace kivo_python {

using kivo_stabilizer::OutcomeCounts;

namespace {

constexpr ParamSpec kSpec =
    make_spec(nullptr, "stabilizer_counts", {"circuit", "shots", "seed", "depolarizing"}, 1);

// Refuses a circuit whose stabilizer data would not fit the machine: about
// 80 bytes per qubit and 64 qubits of generator bits (columns, rows and
// their reduction held at once).
std::optional<std::string> memory_refusal(uint64_t n, uint64_t physical) {
  // The word count is n rounded up to whole 64-bit words. For n = 100 that is 2 words, so need =
  // 100 · 2 · 80 = 16000 bytes.
  const kivo_common::Bytes128 words = (kivo_common::Bytes128{n} + 63) / 64;
  const kivo_common::Bytes128 need = kivo_common::saturating_mul(n, words, 80);
  // A physical size of 0 means the size could not be read, so nothing is refused.
  if (physical == 0 || need <= physical) return std::nullopt;
  return kivo_common::fill(
      "stabilizer_counts: n_qubits {} 의 tableau 에 {} bytes 가 필요하지만 이 머신의 물리 메모리는 "
      "{} bytes 입니다",
      {std::to_string(n), kivo_common::u128_text(need), std::to_string(physical)});
}

// Eight key characters per byte of an outcome: character i is bit 7 − i,
// so that the highest qubit comes first.
constexpr std::array<std::array<char, 8>, 256> kByteChars = [] {
  // Row b spells byte b most significant bit first; for example, byte 5 gives "00000101".
  std::array<std::array<char, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0; i < 8; ++i) t[b][i] = ((b >> (7 - i)) & 1) ? '1' : '0';
  return t;
}();

// The count key of outcome e as a new str (qubit n−1 leftmost).
PyObject* key_text(const OutcomeCounts& counts, size_t e) {
  const size_t n = counts.n_qubits;
  // Max char 127 makes a one-byte ASCII string, so its buffer can be written as chars; every one
  // of the n positions is written below before the string is returned.
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (text == nullptr) return nullptr;
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
  const uint64_t* key = counts.key(e);
  size_t q = 0;
  // Qubit q sits at bit q & 63 of word q >> 6. Since q is a multiple of 8 here, each byte lies
  // inside one word. A full byte of qubits q..q+7 fills out[n−q−8 .. n−q−1], so higher qubits land
  // further left. For n = 10, qubits 0–7 fill out[2..9], and the tail loop puts qubit 8 at out[1]
  // and qubit 9 at out[0].
  for (; q + 8 <= n; q += 8) {
    const unsigned byte = static_cast<unsigned>((key[q >> 6] >> (q & 63)) & 0xFF);
    std::memcpy(out + n - q - 8, kByteChars[byte].data(), 8);
  }
  for (; q < n; ++q) out[n - 1 - q] = ((key[q >> 6] >> (q & 63)) & 1) ? '1' : '0';
  return text;
}

PyObject* counts_dict(const OutcomeCounts& counts) {
  // On any failure the function returns nullptr with the Python error from the failing call. The
  // Refs then drop the dict and the pending key and value; PyDict_SetItem takes its own
  // references.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t e = 0; e < counts.size(); ++e) {
    Ref key = Ref::steal(key_text(counts, e));
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(counts.counts[e]));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* stabilizer_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[kMaxParams];
    if (!bind_fast(kSpec, args, nargs, kwnames, arg)) return nullptr;
    // Held shared until the call returns.
    SharedBorrow borrow;
    const kivo_simulator::Circuit* circuit = to_circuit_shared(arg[0], "circuit", borrow);
    if (circuit == nullptr) return nullptr;
    uint64_t shots = 1024;
    if (arg[1] != nullptr && !to_u64(arg[1], "shots", shots)) return nullptr;
    std::optional<uint64_t> seed;
    if (arg[2] != nullptr && arg[2] != Py_None) {
      uint64_t value = 0;
      if (!to_u64(arg[2], "seed", value)) return nullptr;
      seed = value;
    }
    double p = 0.0;
    if (arg[3] != nullptr && !to_f64(arg[3], "depolarizing", p)) return nullptr;

    // Written as a negated range test so that NaN is refused along with values outside [0, 1].
    if (!(p >= 0.0 && p <= 1.0)) return raise_value_error("depolarizing 은 [0,1] 범위여야 합니다");
    // Conversion comes before the memory test, so an unsupported gate is reported with the
    // converter's message even for a large circuit.
    auto ops = kivo_stabilizer::convert_circuit(*circuit);
    if (!ops) return raise_value_error(ops.error());
    const uint64_t n = circuit->n_qubits;
    if (auto refusal = memory_refusal(n, physical_memory_bytes())) return raise_value_error(*refusal);

    // The sampler runs without the interpreter lock. The shared borrow keeps the circuit from
    // changing meanwhile, and ops, shots, seed and p are captured by reference.
    const OutcomeCounts counts = call_unlocked([&] {
      return kivo_stabilizer::sample_counts_depolarizing(n, ops.value(), shots, seed, p);
    });
    // The dict is built after call_unlocked returns, with the lock held again.
    return counts_dict(counts);
  });
}

PyMethodDef g_def = {
    "stabilizer_counts", as_cfunction(&stabilizer_counts), METH_FASTCALL | METH_KEYWORDS,
    "stabilizer_counts(circuit, shots=1024, seed=None, depolarizing=0.0)\n"
    "--\n\n"
    "stabilizer (Clifford) 백엔드로 회로를 샘플링하여 {비트열: 횟수} dict 를 돌려줍니다. "
    "H/S/CNOT 로 생성되는 Clifford 게이트 (h, x, y, z, s, sdg, sx, sxdg, cx, cz, cy, swap, iswap, "
    "dcx, id) 와 π/2 의 배수 회전 (rx, rz, p; ry 는 0 또는 π, rzz 는 π 의 배수) 만 다룹니다. "
    "Aaronson–Gottesman tableau 를 쓰므로 비용이 큐비트 수의 다항식이고 수천 큐비트까지 "
    "시뮬레이션할 수 있습니다. 모든 shot 은 마지막 게이트 뒤에 모든 큐비트를 Z 기저로 측정하며, "
    "키는 다른 backend 와 같은 최상위 비트 우선 비트열 ({qubit n-1 … qubit 0}) 입니다. "
    "depolarizing 이 0 보다 크면 변환된 각 연산 뒤에 그 연산이 작용한 각 큐비트에 X, Y, Z 를 "
    "각각 depolarizing/4 확률로 적용합니다. seed 가 None 이면 OS 엔트로피로 난수를 초기화하며, "
    "같은 seed 는 스레드 수와 관계없이 같은 결과를 줍니다. 계산하는 동안 GIL 을 해제합니다. "
    "비-Clifford 게이트, noise / reset / control-flow / 임의 unitary, 그리고 측정한 큐비트에 다시 "
    "작용하는 게이트는 ValueError 로 거부됩니다."};

}  // namespace

// Returns the address of the static method description, which lives for the process.
PyMethodDef* stabilizer_counts_method_def() { return &g_def; }

}  // namespace kivo_python
