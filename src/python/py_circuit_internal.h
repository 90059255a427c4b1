// Shared pieces of the Circuit method files: the call prologues, the index
// checks and the method-table fragments, listed in registration order.
#pragma once

#include "python/py_args.h"
#include "python/py_circuit.h"

#include <string>
#include <vector>

namespace kivo_python {

inline CircuitState& state_of(PyObject* self) { return *reinterpret_cast<PyCircuit*>(self)->state; }

// A changing method's call: binds the arguments, then takes the circuit
// exclusively until the object goes out of scope.
struct MutatingCall {
  PyObject* arg[kMaxParams] = {};
  ExclusiveBorrow borrow;
  kivo_simulator::Circuit* circuit = nullptr;

  bool begin(const ParamSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames) {
    if (!bind_fast(spec, args, nargs, kwnames, arg)) return false;
    if (!borrow.acquire(state_of(self).borrow)) return false;
    circuit = &state_of(self).circuit;
    return true;
  }
};

// A reading method's call: takes the circuit shared.
struct ReadingCall {
  SharedBorrow borrow;
  const kivo_simulator::Circuit* circuit = nullptr;

  bool begin(PyObject* self) {
    if (!borrow.acquire(state_of(self).borrow)) return false;
    circuit = &state_of(self).circuit;
    return true;
  }
};

// ---- checks; each sets ValueError and returns false on failure ----

// "{method}: qubit 인덱스 {q} 가 범위를 벗어남 (n_qubits={n})"
bool check_q(uint64_t n_qubits, uint64_t q, const char* method);
// Range of every index first (argument order), then pairwise distinctness.
bool check_qs(uint64_t n_qubits, const std::vector<uint64_t>& qs, const char* method);
// Every classical-bit index below kMaxClassicalBits.
bool check_cbit_limit(uint64_t cbit, const char* method);
bool check_cbit_limits(const std::vector<uint64_t>& cbits, const char* method);
// Bodies copied into a control-flow instruction: classical bits below the
// limit, qubits below this circuit's qubit count, nesting within the bound.
bool check_bodies(const kivo_simulator::Circuit& target,
                  const std::vector<const kivo_simulator::Body*>& bodies, const char* method);

// Python int / float / str from C++ values; null on failure.
PyObject* py_u64(uint64_t v);
PyObject* py_str(const std::string& s);

// ---- method-table fragments, appended in registration order ----
void add_gate_methods(std::vector<PyMethodDef>& out);
void add_measure_methods(std::vector<PyMethodDef>& out);
void add_qasm_methods(std::vector<PyMethodDef>& out);
void add_unitary_methods(std::vector<PyMethodDef>& out);
void add_export_methods(std::vector<PyMethodDef>& out);
void add_noise_reset_methods(std::vector<PyMethodDef>& out);
void add_control_flow_methods(std::vector<PyMethodDef>& out);
void add_scan_methods(std::vector<PyMethodDef>& out);
void add_transpile_methods(std::vector<PyMethodDef>& out);

}  // namespace kivo_python
