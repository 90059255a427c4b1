// Circuit methods of the transpiler: the peephole optimiser in place, and
// the CX-basis and rz/sx/x-basis rebasings into new circuits.
#include <vector>

#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "transpiler/basis.h"
#include "transpiler/peephole.h"

namespace kivo_python {

namespace {

// These are the same flags as in the other Circuit method files.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

constexpr ParamSpec kTranspileSpec = make_spec("Circuit", "transpile", {"max_iters"}, 0);

// The optimiser rewrites the circuit in place, so the borrow is exclusive. max_iters defaults to
// 16, and the number of passes actually run is returned as a Python int.
PyObject* transpile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    MutatingCall call;
    if (!call.begin(kTranspileSpec, self, args, nargs, kwnames)) return nullptr;
    uint64_t max_iters = 16;
    if (call.arg[0] != nullptr && !to_u64(call.arg[0], "max_iters", max_iters)) return nullptr;
    const auto stats = kivo_transpiler::peephole::peephole_optimize(*call.circuit, max_iters);
    return py_u64(stats.passes);
  });
}

// A new Circuit from `rebase` of this one, or ValueError with the
// TranspileError text; this circuit is only read.
template <class Rebase>
PyObject* rebased(PyObject* self, Rebase rebase) {
  return guard([&]() -> PyObject* {
    // The shared borrow is held only for the call to `rebase`. The result is moved into a fresh
    // Python Circuit object and shares no state with this one.
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    kivo_transpiler::basis::TranspileResult r = rebase(*call.circuit);
    if (!r.ok()) return raise_value_error(r.error().text());
    return wrap_circuit(std::move(r).value());
  });
}

// The two basis methods differ only in the transpiler function passed to rebased.
PyObject* transpile_cx_basis(PyObject* self, PyObject*) {
  return rebased(self, &kivo_transpiler::basis::transpile_to_cx_basis);
}

PyObject* transpile_ibm_basis(PyObject* self, PyObject*) {
  return rebased(self, &kivo_transpiler::basis::transpile_to_ibm_basis);
}

}  // namespace

// The in-place optimiser takes fastcall arguments; the two rebasings take none and use
// METH_NOARGS.
void add_transpile_methods(std::vector<PyMethodDef>& out) {
  out.push_back({"transpile", as_cfunction(&transpile), kFast,
                 "transpile($self, max_iters=16)\n--\n\n"
                 "인접한 단일 큐비트 게이트를 국소 규칙으로 줄여 회로를 제자리에서 최적화합니다 "
                 "(항등 게이트 제거, 역원 쌍 상쇄, S·S → Z 같은 병합, 같은 축 회전 병합, H·X·H → Z "
                 "와 H·Z·H → X). 한 패스가 아무것도 바꾸지 않거나 max_iters 패스에 이르면 멈추고, "
                 "실행한 패스 수를 돌려줍니다. 회전 제거로 생기는 위상은 global_phase 에 더해지므로 "
                 "회로의 유니터리는 전역 위상까지 그대로입니다. 제어 흐름 본문은 바꾸지 않습니다."});
  out.push_back({"transpile_cx_basis", &transpile_cx_basis, METH_NOARGS,
                 "transpile_cx_basis($self)\n--\n\n"
                 "다중 큐비트 게이트를 cx 와 단일 큐비트 게이트로 분해한 새 회로를 돌려줍니다. 원본 "
                 "회로는 바뀌지 않으며, 전역 위상까지 같은 유니터리를 가집니다. 최상위 instruction "
                 "만 다시 쓰고 제어 흐름 본문은 그대로 복사합니다. cu3, cu, ecr, xx_plus_yy, "
                 "xx_minus_yy 는 직접 분해가 없어 ValueError 를 일으킵니다."});
  out.push_back({"transpile_ibm_basis", &transpile_ibm_basis, METH_NOARGS,
                 "transpile_ibm_basis($self)\n--\n\n"
                 "transpile_cx_basis 의 결과에서 단일 큐비트 게이트와 단일 큐비트 unitary 를 rz, "
                 "sx, x 로 다시 써서, rz, sx, x, cx 만 쓰는 새 회로를 돌려줍니다. 분해에서 생기는 "
                 "위상은 global_phase 에 더해지고, 새 회로의 유니터리는 전역 위상까지 같습니다 (1e-12 "
                 "이하의 회전은 생략됩니다). 원본 회로는 바뀌지 않습니다. transpile_cx_basis 와 같은 "
                 "경우에 ValueError 를 일으키고, 행렬이 허용 오차 1e-10 안에서 유니터리가 아닌 "
                 "단일 큐비트 unitary 도 ValueError 로 거부하며 그 instruction 을 알려 줍니다. "
                 "두 큐비트 이상의 unitary 는 그대로 복사합니다."});
}

}  // namespace kivo_python
