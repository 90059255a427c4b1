#include "python/py_result.h"

#include "python/py_class.h"

namespace kivo_python {

namespace {

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "시뮬레이션 결과 클래스. statevector(), probabilities(), density_matrix() 가 "
                    "돌려주는 NumPy 배열의 dtype 은 결과의 precision 을 따릅니다.")},
    {Py_tp_new, as_slot(&no_constructor)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kivo_python.SimulationResult", sizeof(PySimulationResult), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* simulation_result_type() {
  if (g_type == nullptr) g_type = make_type(&kSpec, "SimulationResult");
  return g_type;
}

}  // namespace kivo_python
