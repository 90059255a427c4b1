// Index checks shared by the Circuit methods, and small value conversions.
#include <algorithm>
#include <optional>
#include <string>

#include "common/fmt.h"
#include "python/py_circuit_internal.h"
#include "python/py_error.h"

namespace kivo_python {

using kivo_common::fill;
using kivo_common::list_u64;
using kivo_simulator::Body;
using kivo_simulator::Circuit;

// Returns true when q names one of the n_qubits qubits. Otherwise it sets a ValueError naming the
// method and returns false, so callers only need to return null. With n_qubits 3, q 2 passes and q
// 3 fails.
bool check_q(uint64_t n_qubits, uint64_t q, const char* method) {
  if (q < n_qubits) return true;
  raise_value_error(fill("{}: qubit 인덱스 {} 가 범위를 벗어남 (n_qubits={})",
                         {method, std::to_string(q), std::to_string(n_qubits)}));
  return false;
}

// Every index is range-checked before any pair is compared, so an out-of-range index is reported
// ahead of a repeat. The pairwise scan then rejects repeats, e.g. [0, 2, 0] with "큐비트 인덱스가 중복됨".
// An empty list passes.
bool check_qs(uint64_t n_qubits, const std::vector<uint64_t>& qs, const char* method) {
  for (uint64_t q : qs) {
    if (!check_q(n_qubits, q, method)) return false;
  }
  for (size_t i = 0; i < qs.size(); ++i) {
    for (size_t j = i + 1; j < qs.size(); ++j) {
      if (qs[i] == qs[j]) {
        raise_value_error(fill("{}: 큐비트 인덱스가 중복됨 ({})", {method, list_u64(qs)}));
        return false;
      }
    }
  }
  return true;
}

// The bound is exclusive, which is why the message reports kMaxClassicalBits - 1 as the largest
// index allowed.
bool check_cbit_limit(uint64_t cbit, const char* method) {
  if (cbit < kivo_simulator::kMaxClassicalBits) return true;
  raise_value_error(fill("{}: cbit 인덱스 {} 가 한계를 넘음 (최대 {})",
                         {method, std::to_string(cbit),
                          std::to_string(kivo_simulator::kMaxClassicalBits - 1)}));
  return false;
}

bool check_cbit_limits(const std::vector<uint64_t>& cbits, const char* method) {
  for (uint64_t c : cbits) {
    if (!check_cbit_limit(c, method)) return false;
  }
  return true;
}

// The scan collects the largest cbit, the largest qubit and the deepest nesting over all bodies
// before testing anything. An error therefore reports the maximum, not the first offending index.
// A body without cbits or qubits leaves its optional empty, so that test is skipped.
bool check_bodies(const Circuit& target, const std::vector<const Body*>& bodies,
                  const char* method) {
  std::optional<uint64_t> max_cbit;
  std::optional<uint64_t> max_qubit;
  size_t depth = 0;
  for (const Body* body : bodies) {
    if (auto c = kivo_simulator::scan_body_max_cbit(*body)) {
      max_cbit = std::max(max_cbit.value_or(0), *c);
    }
    if (auto q = kivo_simulator::scan_body_max_qubit(*body)) {
      max_qubit = std::max(max_qubit.value_or(0), *q);
    }
    depth = std::max(depth, kivo_simulator::body_nesting_depth(*body));
  }
  if (max_cbit && !check_cbit_limit(*max_cbit, method)) return false;
  if (max_qubit && *max_qubit >= target.n_qubits) {
    raise_value_error(fill("{}: body 의 qubit 인덱스 {} 가 범위를 벗어남 (n_qubits={})",
                           {method, std::to_string(*max_qubit), std::to_string(target.n_qubits)}));
    return false;
  }
  // The new block puts the bodies one level deeper, hence depth + 1. A body already nested 2 deep
  // becomes 3, which must not exceed kMaxNestingDepth.
  if (depth + 1 > kivo_simulator::kMaxNestingDepth) {
    raise_value_error(fill("{}: 제어 흐름 중첩 깊이가 한계 {} 를 넘음",
                           {method, std::to_string(kivo_simulator::kMaxNestingDepth)}));
    return false;
  }
  return true;
}

PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// With errors set to nullptr the decoding is strict: bytes that are not valid UTF-8 give null with
// a UnicodeDecodeError set.
PyObject* py_str(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

}  // namespace kivo_python
