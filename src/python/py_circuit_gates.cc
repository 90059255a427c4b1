// The 39 gate methods of Circuit, one table row each and one shared
// implementation: bind, take the circuit exclusively, convert (angles as
// reals, qubits as unsigned integers), check the qubits, append one gate.
#include <array>
#include <utility>

#include "common/error.h"
#include "core/gates.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"

namespace kivo_python {

using kivo_core::Gate;
using kivo_core::GateKind;

namespace {

// One row per gate method, holding the argument names, how many of them are angles and the
// docstring.
struct GateRow {
  GateKind kind;
  size_t n_angles;  // the first n_angles parameters are angles, the rest qubits
  ParamSpec spec;
  const char* doc;
};

// Builds a row at compile time, with the spec's class fixed to "Circuit".
constexpr GateRow row(GateKind kind, size_t n_angles, const char* name,
                      std::initializer_list<const char*> params, const char* doc) {
  return {kind, n_angles, make_spec("Circuit", name, params), doc};
}

using K = GateKind;

// Registration order of the methods on the class.
constexpr std::array kGates = {
    row(K::H, 0, "h", {"qubit"}, "h($self, qubit)\n--\n\n"),
    row(K::X, 0, "x", {"qubit"}, "x($self, qubit)\n--\n\n"),
    row(K::Y, 0, "y", {"qubit"}, "y($self, qubit)\n--\n\n"),
    row(K::Z, 0, "z", {"qubit"}, "z($self, qubit)\n--\n\n"),
    row(K::S, 0, "s", {"qubit"}, "s($self, qubit)\n--\n\n"),
    row(K::Sdg, 0, "sdg", {"qubit"}, "sdg($self, qubit)\n--\n\n"),
    row(K::T, 0, "t", {"qubit"}, "t($self, qubit)\n--\n\n"),
    row(K::Tdg, 0, "tdg", {"qubit"}, "tdg($self, qubit)\n--\n\n"),
    row(K::Sx, 0, "sx", {"qubit"}, "sx($self, qubit)\n--\n\n"),
    row(K::Sxdg, 0, "sxdg", {"qubit"}, "sxdg($self, qubit)\n--\n\n"),
    row(K::P, 1, "p", {"lambda", "qubit"}, "p($self, lambda, qubit)\n--\n\n"),
    row(K::U2, 2, "u2", {"phi", "lambda", "qubit"}, "u2($self, phi, lambda, qubit)\n--\n\n"),
    row(K::U, 3, "u", {"theta", "phi", "lambda", "qubit"},
        "u($self, theta, phi, lambda, qubit)\n--\n\n"),
    row(K::Rx, 1, "rx", {"theta", "qubit"}, "rx($self, theta, qubit)\n--\n\n"),
    row(K::Ry, 1, "ry", {"theta", "qubit"}, "ry($self, theta, qubit)\n--\n\n"),
    row(K::Rz, 1, "rz", {"theta", "qubit"}, "rz($self, theta, qubit)\n--\n\n"),
    row(K::Id, 0, "id", {"qubit"}, "id($self, qubit)\n--\n\n"),
    row(K::CNOT, 0, "cx", {"control", "target"}, "cx($self, control, target)\n--\n\n"),
    row(K::CZ, 0, "cz", {"qubit0", "qubit1"}, "cz($self, qubit0, qubit1)\n--\n\n"),
    row(K::SWAP, 0, "swap", {"qubit0", "qubit1"}, "swap($self, qubit0, qubit1)\n--\n\n"),
    row(K::ISwap, 0, "iswap", {"qubit0", "qubit1"}, "iswap($self, qubit0, qubit1)\n--\n\n"),
    row(K::Rxx, 1, "rxx", {"theta", "qubit0", "qubit1"}, "rxx($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::Ryy, 1, "ryy", {"theta", "qubit0", "qubit1"}, "ryy($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::Rzz, 1, "rzz", {"theta", "qubit0", "qubit1"}, "rzz($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::Dcx, 0, "dcx", {"qubit0", "qubit1"}, "dcx($self, qubit0, qubit1)\n--\n\n"),
    row(K::Ecr, 0, "ecr", {"qubit0", "qubit1"}, "ecr($self, qubit0, qubit1)\n--\n\n"),
    row(K::Rzx, 1, "rzx", {"theta", "qubit0", "qubit1"}, "rzx($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::XxPlusYy, 1, "xx_plus_yy", {"theta", "qubit0", "qubit1"},
        "xx_plus_yy($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::XxMinusYy, 1, "xx_minus_yy", {"theta", "qubit0", "qubit1"},
        "xx_minus_yy($self, theta, qubit0, qubit1)\n--\n\n"),
    row(K::CY, 0, "cy", {"control", "target"}, "cy($self, control, target)\n--\n\n"),
    row(K::CH, 0, "ch", {"control", "target"}, "ch($self, control, target)\n--\n\n"),
    row(K::CRx, 1, "crx", {"theta", "control", "target"},
        "crx($self, theta, control, target)\n--\n\n"),
    row(K::CRy, 1, "cry", {"theta", "control", "target"},
        "cry($self, theta, control, target)\n--\n\n"),
    row(K::CRz, 1, "crz", {"theta", "control", "target"},
        "crz($self, theta, control, target)\n--\n\n"),
    row(K::CP, 1, "cp", {"lambda", "control", "target"}, "cp($self, lambda, control, target)\n--\n\n"),
    row(K::CU3, 3, "cu3", {"theta", "phi", "lambda", "control", "target"},
        "cu3($self, theta, phi, lambda, control, target)\n--\n\n"),
    row(K::CU, 4, "cu", {"theta", "phi", "lambda", "gamma", "control", "target"},
        "cu($self, theta, phi, lambda, gamma, control, target)\n--\n\n"),
    row(K::Toffoli, 0, "ccx", {"ctrl1", "ctrl2", "target"}, "ccx($self, ctrl1, ctrl2, target)\n--\n\n"),
    row(K::Fredkin, 0, "cswap", {"control", "target1", "target2"},
        "cswap($self, control, target1, target2)\n--\n\n"),
};
// The table must have exactly one row per gate kind. This only compares counts; per-row agreement
// is checked at registration.
static_assert(kGates.size() == kivo_core::kGateKindCount);

// For example, rzz(0.5, 0, 1) has n_angles 1, so params[0] is 0.5 and qubits is [0, 1], which goes
// through check_qs. Any conversion or check failure returns null before the circuit is touched.
PyObject* gate_call(const GateRow& g, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  MutatingCall call;
  if (!call.begin(g.spec, self, args, nargs, kwnames)) return nullptr;
  Gate gate;
  gate.kind = g.kind;
  std::vector<uint64_t> qubits;
  // The qubit count is the spec's parameter count minus the angle count.
  qubits.reserve(g.spec.n - g.n_angles);
  for (size_t i = 0; i < g.spec.n; ++i) {
    if (i < g.n_angles) {
      if (!to_f64(call.arg[i], g.spec.names[i], gate.params[i])) return nullptr;
    } else {
      uint64_t q = 0;
      if (!to_u64(call.arg[i], g.spec.names[i], q)) return nullptr;
      qubits.push_back(q);
    }
  }
  // A single qubit needs only the range check. Two or more also get the duplicate scan, so cx(1,
  // 1) fails.
  bool ok = qubits.size() == 1 ? check_q(call.circuit->n_qubits, qubits[0], g.spec.func)
                               : check_qs(call.circuit->n_qubits, qubits, g.spec.func);
  if (!ok) return nullptr;
  call.circuit->add_gate(gate, std::move(qubits));
  Py_RETURN_NONE;
}

// One instantiation per row. The row index is a template argument, so each plain function pointer
// finds its row without any stored state.
template <size_t I>
PyObject* gate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return gate_call(kGates[I], self, args, nargs, kwnames); });
}

// The fold pushes one method per row in table order, so the methods are registered in the order of
// kGates.
template <size_t... I>
void append_rows(std::vector<PyMethodDef>& out, std::index_sequence<I...>) {
  (out.push_back({kGates[I].spec.func, as_cfunction(&gate_method<I>),
                  METH_FASTCALL | METH_KEYWORDS, kGates[I].doc}),
   ...);
}

}  // namespace

void add_gate_methods(std::vector<PyMethodDef>& out) {
  // The table must agree with the gate vocabulary; a mismatch is a build
  // defect and fails the import loudly.
  for (const GateRow& g : kGates) {
    // Each row must match the gate vocabulary. For example, the u row needs gate_param_count(U) ==
    // 3 and gate_qubit_count(U) == 1.
    if (g.n_angles != kivo_core::gate_param_count(g.kind) ||
        g.spec.n - g.n_angles != kivo_core::gate_qubit_count(g.kind)) {
      kivo_common::fatal(std::string("gate method table disagrees with gate kind: ") + g.spec.func);
    }
  }
  append_rows(out, std::make_index_sequence<kGates.size()>());
}

}  // namespace kivo_python
