// Circuit methods that append measurements, resets, noise channels and
// arbitrary unitaries.
#include <array>
#include <string>
#include <vector>

#include "common/fmt.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_noise.h"
#include "python/py_numpy.h"
#include "transpiler/decompose.h"
#include "transpiler/validate.h"

namespace kivo_python {

using kivo_common::fill;
using kivo_common::list_u64;
using kivo_core::C64;

namespace {

// Flags for methods that receive a C array of positional arguments, their count and a tuple of
// keyword names; bind_fast reads the arguments in that layout.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Decimal text of a count, because fill takes its arguments as strings.
std::string num(uint64_t v) { return std::to_string(v); }

// Only the first two dimensions are read; list_u64 prints them in the shape error messages.
std::vector<uint64_t> shape_list(const ComplexMatrixView& m) {
  return {static_cast<uint64_t>(m.shape[0]), static_cast<uint64_t>(m.shape[1])};
}

// Python code run by the conversions after the matrix (__index__, __float__)
// may have resized the array, releasing the buffer the view points into, or
// changed its dtype in place: take the view again once nothing else runs.
bool refresh_matrix(PyObject* obj, Ref& holder, ComplexMatrixView& m) {
  // This repeats the same conversion on the current state of the object, so it must be the last
  // step of each conversion chain, after every to_u64 or to_bool call that could run Python code.
  return to_complex_matrix(obj, "matrix", holder, m);
}

// ---- measurement -------------------------------------------------------------

constexpr ParamSpec kMeasureSpec = make_spec("Circuit", "measure", {"qubit", "cbit"});

// The arguments are bound and the circuit is borrowed exclusively before any conversion runs. The
// qubit is checked against this circuit's n_qubits, but the cbit is checked only against the fixed
// classical-bit limit, not against anything in the circuit.
PyObject* measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kMeasureSpec, self, args, nargs, kwnames)) return nullptr;
    uint64_t qubit = 0, cbit = 0;
    if (!to_u64(call.arg[0], "qubit", qubit) || !to_u64(call.arg[1], "cbit", cbit)) return nullptr;
    if (!check_q(call.circuit->n_qubits, qubit, "measure")) return nullptr;
    if (!check_cbit_limit(cbit, "measure")) return nullptr;
    call.circuit->measure(qubit, cbit);
    Py_RETURN_NONE;
  });
}

// This is a METH_NOARGS method, so nothing is bound. The exclusive borrow is its only
// precondition, and a failed acquire returns null at once.
PyObject* measure_all(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    ExclusiveBorrow borrow;
    if (!borrow.acquire(state_of(self).borrow)) return nullptr;
    state_of(self).circuit.measure_all();
    Py_RETURN_NONE;
  });
}

// ---- unitaries ---------------------------------------------------------------

constexpr ParamSpec kUnitarySpec =
    make_spec("Circuit", "unitary", {"matrix", "qubit", "validate"}, 2);

// The order of steps is fixed. The matrix view is taken first, then qubit and validate are
// converted, and then the view is taken again before any element is read. After that come the
// shape check, the optional unitarity check and the qubit range check, so a wrong shape is
// reported before a bad qubit.
PyObject* unitary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kUnitarySpec, self, args, nargs, kwnames)) return nullptr;
    Ref holder;
    ComplexMatrixView m;
    uint64_t qubit = 0;
    // The spec requires two arguments, so arg[2] is null when validate is omitted and this default
    // applies.
    bool validate = true;
    if (!to_complex_matrix(call.arg[0], "matrix", holder, m) ||
        !to_u64(call.arg[1], "qubit", qubit) ||
        (call.arg[2] != nullptr && !to_bool(call.arg[2], "validate", validate)) ||
        !refresh_matrix(call.arg[0], holder, m)) {
      return nullptr;
    }
    if (m.shape[0] != 2 || m.shape[1] != 2) {
      return raise_value_error(
          fill("unitary: matrix 는 2×2 여야 합니다 (입력 shape={})", {list_u64(shape_list(m))}));
    }
    // The elements are copied row-major: u = {m00, m01, m10, m11}. The validator and
    // append_unitary both receive this order.
    const std::array<C64, 4> u = {m.at(0, 0), m.at(0, 1), m.at(1, 0), m.at(1, 1)};
    if (validate) {
      // The tolerance is 1e-10. With validate=False this check is skipped, and any 2×2 matrix
      // reaches append_unitary.
      if (auto err = kivo_transpiler::validate::is_unitary_2x2(u, 1e-10)) {
        return raise_value_error("unitary: " + err->text());
      }
    }
    if (!check_q(call.circuit->n_qubits, qubit, "unitary")) return nullptr;
    // The matrix is decomposed into gates on `qubit`, so the circuit never stores the matrix
    // itself.
    kivo_transpiler::decompose::append_unitary(*call.circuit, u, qubit);
    Py_RETURN_NONE;
  });
}

constexpr ParamSpec kApplyUnitarySpec =
    make_spec("Circuit", "apply_unitary", {"matrix", "targets"});

// This checks, in order: non-empty targets, a square 2^k × 2^k shape, every target in range, then
// distinct targets. Only after all four pass is the matrix copied out of the view and stored
// unchanged.
PyObject* apply_unitary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kApplyUnitarySpec, self, args, nargs, kwnames)) return nullptr;
    Ref holder;
    ComplexMatrixView m;
    std::vector<uint64_t> targets;
    if (!to_complex_matrix(call.arg[0], "matrix", holder, m) ||
        !to_u64_list(call.arg[1], "targets", targets) || !refresh_matrix(call.arg[0], holder, m)) {
      return nullptr;
    }
    const size_t k = targets.size();
    // An empty target list is refused before the shape is looked at.
    if (k == 0) return raise_value_error("unitary: targets 는 비어 있을 수 없음");
    // 2^k only exists as a number below 64 targets; no array can match beyond.
    const bool representable = k < 63;
    // For k = 3, dim = 8, so only an 8×8 array matches. For k of 63 or more, dim stays 0 and every
    // shape is reported as a mismatch.
    const uint64_t dim = representable ? uint64_t{1} << k : 0;
    const bool matches = representable && static_cast<uint64_t>(m.shape[0]) == dim &&
                         static_cast<uint64_t>(m.shape[1]) == dim;
    if (!matches) {
      // For k below 64 the message prints the exact power (k = 40 gives 1099511627776); above that
      // it prints the "2^k" form, because shifting by 64 or more is undefined.
      std::string dim_text = k < 64 ? num(uint64_t{1} << k) : "2^" + num(k);
      return raise_value_error(fill("unitary: matrix shape {} 가 targets 수 {} (2^k = {}) 와 불일치",
                                    {list_u64(shape_list(m)), num(k), dim_text}));
    }
    // Every target is range-checked before duplicates are searched for, so an out-of-range index
    // is reported first.
    for (uint64_t q : targets) {
      if (!check_q(call.circuit->n_qubits, q, "unitary")) return nullptr;
    }
    // By this point k is below 63, so the pairwise scan stays small.
    for (size_t i = 0; i < k; ++i) {
      for (size_t j = i + 1; j < k; ++j) {
        if (targets[i] == targets[j]) {
          return raise_value_error(
              fill("unitary: targets 중복 {} (distinct 해야 함)", {list_u64(targets)}));
        }
      }
    }
    // The elements are flattened row-major; dim·dim equals the element count checked above.
    std::vector<C64> matrix;
    matrix.reserve(static_cast<size_t>(dim * dim));
    for (Py_ssize_t r = 0; r < m.shape[0]; ++r) {
      for (Py_ssize_t c = 0; c < m.shape[1]; ++c) matrix.push_back(m.at(r, c));
    }
    // The target order is kept as given. Per the docstring, targets[0] is the least significant
    // bit of the matrix index.
    call.circuit->unitary(std::move(matrix), std::move(targets));
    Py_RETURN_NONE;
  });
}

// ---- noise and reset -----------------------------------------------------------

constexpr ParamSpec kNoiseSpec = make_spec("Circuit", "add_noise", {"channel", "qubit"});

// The channel is converted first. A null result means as_noise_channel has already set the Python
// error, which the shared early return passes on.
PyObject* add_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kNoiseSpec, self, args, nargs, kwnames)) return nullptr;
    const kivo_core::NoiseChannel* channel = as_noise_channel(call.arg[0], "channel");
    uint64_t qubit = 0;
    if (channel == nullptr || !to_u64(call.arg[1], "qubit", qubit)) return nullptr;
    // The range check is written inline here rather than through check_q, so the message has its
    // own wording.
    if (qubit >= call.circuit->n_qubits) {
      return raise_value_error(fill("add_noise: qubit {} 가 범위를 벗어남 (n_qubits={})",
                                    {num(qubit), num(call.circuit->n_qubits)}));
    }
    call.circuit->add_noise(*channel, qubit);
    Py_RETURN_NONE;
  });
}

constexpr ParamSpec kNoise2Spec = make_spec("Circuit", "add_noise_2q", {"channel", "q0", "q1"});

PyObject* add_noise_2q(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kNoise2Spec, self, args, nargs, kwnames)) return nullptr;
    const kivo_core::NoiseChannel2* channel = as_noise_channel2(call.arg[0], "channel");
    uint64_t q0 = 0, q1 = 0;
    if (channel == nullptr || !to_u64(call.arg[1], "q0", q0) || !to_u64(call.arg[2], "q1", q1)) {
      return nullptr;
    }
    const uint64_t n = call.circuit->n_qubits;
    // Range is checked before equality. With n_qubits = 3, q0 = q1 = 5 reports the range error,
    // not the duplicate.
    if (q0 >= n || q1 >= n) {
      return raise_value_error(fill("add_noise_2q: qubit ({},{}) 가 범위를 벗어남 (n_qubits={})",
                                    {num(q0), num(q1), num(n)}));
    }
    if (q0 == q1) return raise_value_error(fill("add_noise_2q: q0 == q1 ({})", {num(q0)}));
    call.circuit->add_noise_2q(*channel, q0, q1);
    Py_RETURN_NONE;
  });
}

constexpr ParamSpec kResetSpec = make_spec("Circuit", "reset", {"qubit"});

// Only the qubit index is validated; the reset itself is the circuit's job.
PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kResetSpec, self, args, nargs, kwnames)) return nullptr;
    uint64_t qubit = 0;
    if (!to_u64(call.arg[0], "qubit", qubit)) return nullptr;
    if (qubit >= call.circuit->n_qubits) {
      return raise_value_error(fill("reset: qubit {} 가 범위를 벗어남 (n_qubits={})",
                                    {num(qubit), num(call.circuit->n_qubits)}));
    }
    call.circuit->reset(qubit);
    Py_RETURN_NONE;
  });
}

}  // namespace

// Each docstring begins with "name(signature)\n--\n\n", the form CPython reads as
// __text_signature__.
void add_measure_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"measure", as_cfunction(&measure), kFast, "measure($self, qubit, cbit)\n--\n\n"});
  // A METH_NOARGS function already has the PyCFunction signature, so unlike the fastcall entries
  // it needs no cast.
  out.push_back({"measure_all", &measure_all, METH_NOARGS, "measure_all($self)\n--\n\n"});
}

void add_unitary_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"unitary", as_cfunction(&unitary), kFast,
                 "unitary($self, matrix, qubit, validate=True)\n--\n\n"
                 "2×2 유니터리 행렬을 Z-Y-Z 분해하여 \"Rz(δ); Ry(γ); Rz(β)\" 세 게이트로 qubit 에 "
                 "추가합니다. 전역 위상 α 는 회로의 global_phase 에 더해집니다. validate=True 이면 "
                 "허용오차 1e-10 으로 유니터리인지 먼저 검사합니다."});
  out.push_back({"apply_unitary", as_cfunction(&apply_unitary), kFast,
                 "apply_unitary($self, matrix, targets)\n--\n\n"
                 "2^k × 2^k 행렬을 k 개의 targets 큐비트에 적용합니다. targets[0] 이 행렬 인덱스의 "
                 "최하위 비트입니다. 행렬은 분해하지 않고 그대로 저장되며, 여기서는 유니터리인지 "
                 "검사하지 않습니다."});
}

void add_noise_reset_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"add_noise", as_cfunction(&add_noise), kFast,
                 "add_noise($self, channel, qubit)\n--\n\n단일 큐비트 노이즈 채널을 qubit 에 추가합니다."});
  out.push_back({"add_noise_2q", as_cfunction(&add_noise_2q), kFast,
                 "add_noise_2q($self, channel, q0, q1)\n--\n\n"
                 "2-큐비트 노이즈 채널을 (q0, q1) 에 추가합니다. q0 가 Kraus 연산자 인덱스의 하위 "
                 "비트입니다."});
  out.push_back({"reset", as_cfunction(&reset), kFast,
                 "reset($self, qubit)\n--\n\nqubit 을 |0> 상태로 되돌립니다."});
}

}  // namespace kivo_python
