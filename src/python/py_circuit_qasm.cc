// Circuit members that connect it to the OpenQASM front end: the static
// reader `from_qasm` and the writer `to_qasm`.
#include <optional>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/fmt.h"
#include "python/py_circuit_internal.h"
#include "python/py_class.h"
#include "python/py_error.h"
#include "python/py_run_checks.h"
#include "qasm/qasm_export.h"
#include "qasm/qasm_lower.h"

namespace kivo_python {

namespace {

// These are the same fastcall-with-keywords flags used by the other Circuit method files.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

constexpr ParamSpec kFromQasmSpec = make_spec("Circuit", "from_qasm", {"qasm"});

// This is registered as a static method, so its first parameter is unused. No existing circuit is
// touched, so no borrow is taken. A parse failure raises ValueError with the front end's display
// text, and a success is wrapped as a new Python Circuit.
PyObject* from_qasm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1];
    if (!bind_fast(kFromQasmSpec, args, nargs, kwnames, arg)) return nullptr;
    std::string text;
    if (!to_str(arg[0], "qasm", text)) return nullptr;
    auto circuit = kivo_qasm::parse_qasm(text);
    if (!circuit) return raise_value_error(circuit.error().display());
    return wrap_circuit(std::move(circuit).value());
  });
}

// A measure_all is written as one measurement line per qubit, of at least
// 21 bytes each: refused before writing when those lines alone exceed
// `physical` bytes (0: unknown, not checked).
std::optional<std::string> export_size_refusal(const kivo_simulator::Circuit& c, uint64_t physical) {
  uint64_t measure_alls = 0;
  // The callback always returns false, so the search never stops early and counts every
  // instruction find_in_body visits.
  kivo_simulator::find_in_body(c.instructions, [&](const kivo_simulator::Instruction& ins) {
    measure_alls += ins.is<kivo_simulator::MeasureAll>();
    return false;
  });
  // The product saturates in 128 bits instead of wrapping. For example, 2 measure_alls over 1000
  // qubits need 2·1000·21 = 42000 bytes.
  const kivo_common::Bytes128 need = kivo_common::saturating_mul(measure_alls, c.n_qubits, 21);
  // A physical size of 0 means the size is unknown, and nothing is refused.
  if (physical == 0 || need <= physical) return std::nullopt;
  return kivo_common::fill(
      "to_qasm: measure_all {} 개를 n_qubits {} 의 측정 줄로 쓰는 데 {} bytes 가 필요하지만 이 머신의 물리 "
      "메모리는 {} bytes 입니다",
      {std::to_string(measure_alls), std::to_string(c.n_qubits), kivo_common::u128_text(need),
       std::to_string(physical)});
}

constexpr ParamSpec kToQasmSpec = make_spec("Circuit", "to_qasm", {"version"}, 0);

// Arguments are bound before the shared borrow is taken. The version is then validated, and the
// size refusal runs before the writer, so an oversized text is never built.
PyObject* to_qasm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* arg[1] = {};
    if (!bind_fast(kToQasmSpec, args, nargs, kwnames, arg)) return nullptr;
    ReadingCall call;
    if (!call.begin(self)) return nullptr;
    // This is the default when version is omitted. Only "2.0", "2", "3.0" and "3" are accepted.
    std::string version = "2.0";
    if (arg[0] != nullptr && !to_str(arg[0], "version", version)) return nullptr;
    bool v3 = false;
    if (version == "3.0" || version == "3") {
      v3 = true;
    } else if (version != "2.0" && version != "2") {
      return raise_value_error(kivo_common::fill("to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: {})",
                                                 {kivo_common::debug_str(version)}));
    }
    if (auto refusal = export_size_refusal(*call.circuit, physical_memory_bytes())) {
      return raise_value_error(*refusal);
    }
    // The writer can still fail on constructs the chosen version cannot express; its error text is
    // given the "to_qasm: " prefix.
    auto text = kivo_qasm::try_circuit_to_qasm(*call.circuit, v3);
    if (!text) return raise_value_error("to_qasm: " + text.error().display());
    return py_str(text.value());
  });
}

}  // namespace

void add_qasm_methods(std::vector<PyMethodDef>& out) {
  // METH_STATIC makes this callable on the class without an instance.
  out.push_back({"from_qasm", as_cfunction(&from_qasm), kFast | METH_STATIC,
                 "from_qasm(qasm)\n--\n\n"
                 "OpenQASM 2.0 또는 3.0 부분집합 텍스트를 읽어 새 Circuit 을 돌려줍니다. 버전은 헤더에서 "
                 "정해집니다. 사용자 gate 정의와 def 호출은 펼쳐지고, qelib1.inc / stdgates.inc 의 "
                 "게이트는 include 없이도 쓸 수 있습니다. 식 안에서 64 bit 를 넘는 정수 리터럴은 "
                 "가장 가까운 실수로 읽습니다. 읽을 수 없는 텍스트와 한계(중첩, 레지스터, 명령 수, "
                 "작업량, 구문 트리 크기)를 넘는 텍스트는 ValueError 가 되며 메시지는 front end 의 "
                 "오류 텍스트 그대로입니다. 다른 도구가 쓰는 물리 큐비트 ($0, $1, …), 한 비트 조건 "
                 "if (c[0]) / while (c[0]) (c[0] == 1 도), delay 는 읽지 않습니다: qubit 레지스터를 "
                 "선언해 (qubit[n] q;) $i 대신 q[i] 를, 조건 비트는 그 비트만의 레지스터 (bit[1] m; / "
                 "creg m[1];) 에 측정해 if (m == 1) / while (m == 1) 을 쓰고, delay 줄은 지우세요 "
                 "(이 시뮬레이션에서 delay 는 아무것도 하지 않습니다)."});
  out.push_back({"to_qasm", as_cfunction(&to_qasm), kFast,
                 "to_qasm($self, version=\"2.0\")\n--\n\n"
                 "회로를 OpenQASM 텍스트로 돌려줍니다. version 은 \"2.0\"/\"2\" 또는 \"3.0\"/\"3\" "
                 "입니다. 노이즈와 임의 unitary 는 주석 줄이 되고, 2.0 으로 쓸 수 없는 제어 흐름, "
                 "전체 classical register 를 비교하지 않거나 register 가 담을 수 없는 값과 비교하는 "
                 "조건, NaN 이나 무한대 파라미터, from_qasm 이 선언을 허용하는 것보다 많은 큐비트, "
                 "from_qasm 의 한계(명령 수, 작업량, 구문 트리 크기)를 넘을 텍스트는 \"to_qasm: \" 로 "
                 "시작하는 ValueError 가 됩니다. 조건 안의 cy, ch, crx, cry, crz, cp, cu3, cu 는 "
                 "라이브러리가 읽는 게이트들로 풀어 각각 같은 조건으로 씁니다. 쓴 텍스트는 "
                 "from_qasm 으로 다시 읽을 수 있으며 같은 회로 (3.0 은 전역 위상까지) 가 되지만, 형식이 "
                 "나타낼 수 없는 것은 예외입니다: 2.0 의 전역 위상은 주석이고, 3.0 의 전역 위상 -0 은 "
                 "0 으로, while 의 반복 상한은 256 으로, measure_all 은 큐비트마다의 measure 로 읽히며, "
                 "반복 0 번인 for 는 쓰지 않습니다. sx, sxdg, p, u2, cy, ch, crx, cry, crz, cp, cu3, cu "
                 "는 같은 unitary 의 라이브러리 형태로 읽히는데, 조건이나 제어 흐름 body 안의 sx / sxdg "
                 "는 전역 위상 (e^{±iπ/4}) 없이 읽힙니다. 회로는 바뀌지 않습니다."});
}

}  // namespace kivo_python
