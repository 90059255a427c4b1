/*
 * Builds the Python classes NoiseChannel and NoiseChannel2 as heap types from slot tables, each
 * instance owning one heap-allocated core channel value. A static constructor binds its arguments,
 * converts them to doubles or to nested complex lists, calls the core factory, and `finish` either
 * raises the factory's refusal as ValueError or hands the value to `wrap`, which allocates the
 * instance. The class objects are created lazily and kept in globals, and each constructor asks
 * for its class on every call. repr formats the wrapped value, and
 * `as_noise_channel`/`as_noise_channel2` type-check an argument before handing out the owned
 * pointer.
 */
#include "python/py_noise.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/fmt.h"
#include "python/py_args.h"
#include "python/py_class.h"
#include "python/py_error.h"

namespace kivo_python {

using kivo_common::display_f64;
using kivo_common::fill;
using kivo_core::C64;
using kivo_core::NoiseChannel;
using kivo_core::NoiseChannel2;

namespace {

// ---- instances -------------------------------------------------------------

template <class Obj, class Value>
PyObject* wrap(PyTypeObject* type, Value&& value) {
  // A null type means the class could not be created and an exception is already set.
  if (type == nullptr) return nullptr;
  // The value is moved to the heap before the instance exists, so a failed tp_alloc below frees it
  // through the unique_ptr.
  auto owned = std::make_unique<std::decay_t<Value>>(std::forward<Value>(value));
  auto* self = reinterpret_cast<Obj*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Ownership passes to the instance only once allocation succeeded; `dealloc` deletes it.
  self->channel = owned.release();
  return reinterpret_cast<PyObject*>(self);
}

template <class Obj>
void dealloc(PyObject* self) {
  // The type is read before tp_free releases the object, then released last, because each instance
  // of a heap type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Obj*>(self)->channel;
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns the ValueError for a refused construction, or the new instance.
template <class Obj, class Value>
PyObject* finish(PyTypeObject* type, kivo_common::Result<Value> made) {
  // The construction's refusal text becomes the ValueError message.
  if (!made.ok()) return raise_value_error(made.error());
  return wrap<Obj>(type, std::move(made).value());
}

// ---- parameter constructors ------------------------------------------------

using OneParam = kivo_common::Result<NoiseChannel> (*)(double);

struct OneParamRow {
  ParamSpec spec;
  OneParam make;
};

constexpr OneParamRow kOneParam[] = {
    {make_spec("NoiseChannel", "bit_flip", {"p"}), &NoiseChannel::bit_flip},
    {make_spec("NoiseChannel", "phase_flip", {"p"}), &NoiseChannel::phase_flip},
    {make_spec("NoiseChannel", "depolarizing", {"p"}), &NoiseChannel::depolarizing},
    {make_spec("NoiseChannel", "amplitude_damping", {"gamma"}), &NoiseChannel::amplitude_damping},
    {make_spec("NoiseChannel", "phase_damping", {"gamma"}), &NoiseChannel::phase_damping},
};

template <size_t I>
PyObject* one_param(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const OneParamRow& row = kOneParam[I];
    // One slot, matching the single name in every row's spec.
    PyObject* bound[1];
    if (!bind_fast(row.spec, args, nargs, kwnames, bound)) return nullptr;
    double x = 0;
    // The spec's parameter name (p or gamma) goes into the conversion error message.
    if (!to_f64(bound[0], row.spec.names[0], x)) return nullptr;
    return finish<PyNoiseChannel>(noise_channel_type(), row.make(x));
  });
}

constexpr ParamSpec kGadSpec =
    make_spec("NoiseChannel", "generalized_amplitude_damping", {"gamma", "p"});

PyObject* generalized_amplitude_damping(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* bound[2];
    // Binds positionally or by keyword in spec order, so bound[0] is gamma and bound[1] is p.
    if (!bind_fast(kGadSpec, args, nargs, kwnames, bound)) return nullptr;
    double gamma = 0, p = 0;
    if (!to_f64(bound[0], "gamma", gamma) || !to_f64(bound[1], "p", p)) return nullptr;
    return finish<PyNoiseChannel>(noise_channel_type(),
                                  NoiseChannel::generalized_amplitude_damping(gamma, p));
  });
}

// ---- custom channels ---------------------------------------------------------

// Nested Python form: operators, each a list of rows, each a list of entries.
using NestedOps = std::vector<std::vector<std::vector<C64>>>;

// Each level is read through `sequence_tuple`, and each entry must be a (re, im) pair. For
// example, [[[(1,0),(0,0)],[(0,0),(1,0)]]] gives one operator with two rows of two entries. Ragged
// rows pass here; `pack_ops` checks the shape.
bool to_nested_ops(PyObject* obj, NestedOps& out) {
  static constexpr const char* kName = "kraus_ops";
  Ref ops = sequence_tuple(obj, kName);
  if (!ops) return false;
  NestedOps result(static_cast<size_t>(PyTuple_GET_SIZE(ops.get())));
  for (size_t k = 0; k < result.size(); ++k) {
    Ref rows = sequence_tuple(PyTuple_GET_ITEM(ops.get(), k), kName);
    if (!rows) return false;
    auto& op = result[k];
    op.resize(static_cast<size_t>(PyTuple_GET_SIZE(rows.get())));
    for (size_t r = 0; r < op.size(); ++r) {
      Ref entries = sequence_tuple(PyTuple_GET_ITEM(rows.get(), r), kName);
      if (!entries) return false;
      auto& row = op[r];
      row.reserve(static_cast<size_t>(PyTuple_GET_SIZE(entries.get())));
      for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(entries.get()); ++c) {
        PyObject* pair = PyTuple_GET_ITEM(entries.get(), c);
        // An entry that is not a 2-tuple fails before its parts are read.
        if (!check_tuple(pair, kName, 2)) return false;
        double re = 0, im = 0;
        if (!to_f64(PyTuple_GET_ITEM(pair, 0), kName, re) ||
            !to_f64(PyTuple_GET_ITEM(pair, 1), kName, im)) {
          return false;
        }
        row.emplace_back(re, im);
      }
    }
  }
  // `out` is assigned only on success, so a failure leaves it unchanged.
  out = std::move(result);
  return true;
}

// Packs N x N operators row-major; raises the shape ValueError naming the
// first operator of another shape.
template <size_t N>
bool pack_ops(const NestedOps& nested, const char* shape_text,
              std::vector<std::array<C64, N * N>>& out) {
  // An empty list of operators packs to an empty vector; accepting or refusing it is left to the
  // core factory.
  out.reserve(nested.size());
  for (size_t k = 0; k < nested.size(); ++k) {
    const auto& op = nested[k];
    // Both the row count and every row length must equal N. With N = 2, an operator whose rows
    // hold 2 and 3 entries fails and is reported by its index k.
    bool square = op.size() == N;
    for (const auto& row : op) square = square && row.size() == N;
    if (!square) {
      raise_value_error(
          fill("custom: Kraus 연산자 {} 가 {} 가 아닙니다", {std::to_string(k), shape_text}));
      return false;
    }
    std::array<C64, N * N> packed{};
    // Row-major: with N = 2, entry (r=1, c=0) lands at index 2.
    for (size_t r = 0; r < N; ++r) {
      for (size_t c = 0; c < N; ++c) packed[r * N + c] = op[r][c];
    }
    out.push_back(packed);
  }
  return true;
}

constexpr ParamSpec kCustomSpec = make_spec("NoiseChannel", "custom", {"kraus_ops"});
constexpr ParamSpec kCustom2Spec = make_spec("NoiseChannel2", "custom", {"kraus_ops"});

// Both custom constructors share the same nested parsing and differ only in the packed size (2×2
// or 4×4) and the class they wrap.
PyObject* custom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kCustomSpec, args, nargs, kwnames, bound)) return nullptr;
    NestedOps nested;
    if (!to_nested_ops(bound[0], nested)) return nullptr;
    std::vector<kivo_core::Kraus2> ops;
    // pack_ops<2> compiles only if Kraus2 is std::array<C64, 4>; pack_ops<4> requires Kraus4 to be
    // a 16-entry array.
    if (!pack_ops<2>(nested, "2×2", ops)) return nullptr;
    return finish<PyNoiseChannel>(noise_channel_type(), NoiseChannel::custom(std::move(ops)));
  });
}

PyObject* custom2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kCustom2Spec, args, nargs, kwnames, bound)) return nullptr;
    NestedOps nested;
    if (!to_nested_ops(bound[0], nested)) return nullptr;
    std::vector<kivo_core::Kraus4> ops;
    if (!pack_ops<4>(nested, "4×4", ops)) return nullptr;
    return finish<PyNoiseChannel2>(noise_channel2_type(), NoiseChannel2::custom(std::move(ops)));
  });
}

// ---- representation ----------------------------------------------------------

std::string repr_text(const NoiseChannel& ch) {
  using NC = NoiseChannel;
  // Any alternative not matched by the branches above reaches the last branch, which needs a
  // `kraus_ops` member with size(); the custom form shows only the operator count.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NC::BitFlip>) {
          return fill("NoiseChannel.bit_flip(p={})", {display_f64(v.p)});
        } else if constexpr (std::is_same_v<T, NC::PhaseFlip>) {
          return fill("NoiseChannel.phase_flip(p={})", {display_f64(v.p)});
        } else if constexpr (std::is_same_v<T, NC::Depolarizing>) {
          return fill("NoiseChannel.depolarizing(p={})", {display_f64(v.p)});
        } else if constexpr (std::is_same_v<T, NC::AmplitudeDamping>) {
          return fill("NoiseChannel.amplitude_damping(gamma={})", {display_f64(v.gamma)});
        } else if constexpr (std::is_same_v<T, NC::PhaseDamping>) {
          return fill("NoiseChannel.phase_damping(gamma={})", {display_f64(v.gamma)});
        } else if constexpr (std::is_same_v<T, NC::GeneralizedAmplitudeDamping>) {
          return fill("NoiseChannel.generalized_amplitude_damping(gamma={}, p={})",
                      {display_f64(v.gamma), display_f64(v.p)});
        } else {
          return fill("NoiseChannel.custom({} Kraus ops)",
                      {std::to_string(v.kraus_ops->size())});
        }
      },
      ch.variant());
}

// Decoding failure returns null with the Python exception set, which the callers return unchanged.
PyObject* unicode(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// The cast relies on this slot being installed only on the NoiseChannel class.
PyObject* repr1(PyObject* self) {
  return guard([&]() -> PyObject* {
    return unicode(repr_text(*reinterpret_cast<PyNoiseChannel*>(self)->channel));
  });
}

PyObject* repr2(PyObject* self) {
  return guard([&]() -> PyObject* {
    const auto& ch = *reinterpret_cast<PyNoiseChannel2*>(self)->channel;
    return unicode(fill("NoiseChannel2.custom({} Kraus ops)", {std::to_string(ch.kraus_ops().size())}));
  });
}

// ---- class objects -----------------------------------------------------------

constexpr int kStaticFast = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

// Each entry is a static fastcall method accepting keywords. The docstrings begin
// "name(args)\n--\n\n", the form CPython turns into the text signature.
PyMethodDef kNoiseMethods[] = {
    {"bit_flip", as_cfunction(&one_param<0>), kStaticFast,
     "bit_flip(p)\n--\n\n비트 플립 채널: 확률 p 로 X 를 적용합니다."},
    {"phase_flip", as_cfunction(&one_param<1>), kStaticFast,
     "phase_flip(p)\n--\n\n위상 플립 채널: 확률 p 로 Z 를 적용합니다."},
    {"depolarizing", as_cfunction(&one_param<2>), kStaticFast,
     "depolarizing(p)\n--\n\n탈분극 채널: X, Y, Z 를 각각 확률 p/4 로 적용하고 확률 1 - 3p/4 로 그대로 둡니다 "
     "(p = 1 이면 상태가 완전히 섞입니다)."},
    {"amplitude_damping", as_cfunction(&one_param<3>), kStaticFast,
     "amplitude_damping(gamma)\n--\n\n진폭 감쇠 채널: 에너지 손실 (T1) 을 나타냅니다."},
    {"phase_damping", as_cfunction(&one_param<4>), kStaticFast,
     "phase_damping(gamma)\n--\n\n위상 감쇠 채널: 결맞음 손실 (T2) 을 나타냅니다."},
    {"generalized_amplitude_damping", as_cfunction(&generalized_amplitude_damping), kStaticFast,
     "generalized_amplitude_damping(gamma, p)\n--\n\n"
     "일반화 진폭 감쇠 채널: 유한 온도의 T1 과정을 나타내며, p = 1 이면 일반 진폭 감쇠와 같습니다."},
    {"custom", as_cfunction(&custom), kStaticFast,
     "custom(kraus_ops)\n--\n\n"
     "사용자 정의 채널: 2×2 Kraus 연산자들이 trace-preserving (Σ K_i† K_i = I) 인지 검사합니다."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kNoise2Methods[] = {
    {"custom", as_cfunction(&custom2), kStaticFast,
     "custom(kraus_ops)\n--\n\n"
     "사용자 정의 2-큐비트 채널: 4×4 Kraus 연산자들이 trace-preserving (Σ K_i† K_i = I₄) 인지 "
     "검사합니다."},
    {nullptr, nullptr, 0, nullptr},
};

// Instances come only from the static methods; direct calls to the class go to `no_constructor`.
PyType_Slot kNoiseSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "단일 큐비트 노이즈 채널. 인스턴스는 파라미터 범위 (p ∈ [0, 1]) 를 검사하는 정적 "
                    "생성자로만 만들어지며, 범위를 벗어나면 ValueError 를 일으키고 그렇지 않으면 "
                    "인스턴스를 돌려줍니다. 이 모듈을 가져오는 Python 패키지가 이 객체를 게이트·큐비트 "
                    "필터와 조합합니다.")},
    {Py_tp_new, as_slot(&no_constructor)},
    {Py_tp_dealloc, as_slot(&dealloc<PyNoiseChannel>)},
    {Py_tp_repr, as_slot(&repr1)},
    {Py_tp_methods, kNoiseMethods},
    {0, nullptr},
};

PyType_Slot kNoise2Slots[] = {
    {Py_tp_doc, const_cast<char*>("상관된 2-큐비트 노이즈 채널.")},
    {Py_tp_new, as_slot(&no_constructor)},
    {Py_tp_dealloc, as_slot(&dealloc<PyNoiseChannel2>)},
    {Py_tp_repr, as_slot(&repr2)},
    {Py_tp_methods, kNoise2Methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed, so the type check below only ever
// sees these exact classes.
PyType_Spec kNoiseSpec = {"kivo_python.NoiseChannel", sizeof(PyNoiseChannel), 0,
                          Py_TPFLAGS_DEFAULT, kNoiseSlots};
PyType_Spec kNoise2Spec = {"kivo_python.NoiseChannel2", sizeof(PyNoiseChannel2), 0,
                           Py_TPFLAGS_DEFAULT, kNoise2Slots};

PyTypeObject* g_noise = nullptr;
PyTypeObject* g_noise2 = nullptr;

}  // namespace

// A failed creation leaves the global null, so the next call tries again.
PyTypeObject* noise_channel_type() {
  if (g_noise == nullptr) g_noise = make_type(&kNoiseSpec, "NoiseChannel");
  return g_noise;
}

PyTypeObject* noise_channel2_type() {
  if (g_noise2 == nullptr) g_noise2 = make_type(&kNoise2Spec, "NoiseChannel2");
  return g_noise2;
}

const NoiseChannel* as_noise_channel(PyObject* obj, const char* name) {
  PyTypeObject* type = noise_channel_type();
  if (type == nullptr) return nullptr;
  // On a mismatch the TypeError names the argument; otherwise the returned pointer is borrowed and
  // lives as long as `obj`.
  if (!PyObject_TypeCheck(obj, type)) {
    raise_wrong_type(name, obj, "an instance of 'NoiseChannel'");
    return nullptr;
  }
  return reinterpret_cast<PyNoiseChannel*>(obj)->channel;
}

const NoiseChannel2* as_noise_channel2(PyObject* obj, const char* name) {
  PyTypeObject* type = noise_channel2_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    raise_wrong_type(name, obj, "an instance of 'NoiseChannel2'");
    return nullptr;
  }
  return reinterpret_cast<PyNoiseChannel2*>(obj)->channel;
}

}  // namespace kivo_python
