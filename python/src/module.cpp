// Entry points of the extension module quorix_rs._native: the module
// definition, the export slot table and the exec function that fills the
// module group by group.
#include "module.hpp"

#include <cstdint>

#include "channels.hpp"
#include "cluster/group.hpp"
#include "coeffs.hpp"
#include "coordinates.hpp"
#include "ebcm.hpp"
#include "expansion.hpp"
#include "fast_paths.hpp"
#include "fields.hpp"
#include "integrals.hpp"
#include "iterative/group.hpp"
#include "lattice.hpp"
#include "linalg.hpp"
#include "plane.hpp"
#include "rotation.hpp"
#include "smatrix/bindings.hpp"
#include "special.hpp"
#include "testing.hpp"
#include "tmatrix.hpp"
#include "translation.hpp"
#include "vectorwaves.hpp"
#include "ufunc/registry.hpp"

namespace quorix_native {

namespace {

// The 21 groups in the order the module adds them.
const Group* const groups[] = {
    &linalg::group,     &threads::group,    &coordinates::group, &integrals::group, &special::group,
    &lattice::group,    &channels::group,   &expansion::group,   &fields::group,     &plane::group,
    &rotation::group,   &translation::group, &vectorwaves::group, &cluster::group,    &coeffs::group,
    &ebcm::group,       &iterative::group,  &tmatrix::group,     &smatrix::group,     &testing::group,
    &ufunc::fast_paths::group,
};
static_assert(std::size(groups) == 21);

py::Ref fill_module(PyObject* module) {
  if (module == nullptr) return {};
  if (!PyModule_Check(module)) return py::type_error(module, "module");
  py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return {};
  for (const Group* group : groups) {
    for (py::ClassBase* description : group->classes) {
      const py::Maybe<PyTypeObject*> type = py::class_object(*description);
      if (!type || !add_to_module(module, description->name, reinterpret_cast<PyObject*>(*type))) return {};
    }
    for (PyMethodDef& definition : group->functions) {
      py::Ref function = py::Ref::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
      if (!function || !add_to_module(module, definition.ml_name, function.get())) return {};
    }
  }
  if (!ufunc::registry::register_ufuncs(module)) return {};
  return py::none();
}

// The exec slot: 0 when the module is complete, -1 with the first failure
// pending (the interpreter then discards the half-filled module).
int exec_module(PyObject* module) noexcept {
  PyObject* done = py::guarded([&] { return fill_module(module); });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// ---- The export slot table of the newer export hook ----------------------------------
//
// Each entry: a 16-bit slot identifier, 16-bit flags, 32 reserved bits, a
// pointer-sized value. The identifiers are those of the interpreter's headers:
// 0x55 exec, 0x6D ABI record, 0x57 a flag slot (here 0), 0x64 name, 0x65 doc.

struct ExportSlot {
  std::uint16_t id;
  std::uint16_t flags;
  std::uint32_t reserved;
  const void* value;
};
static_assert(sizeof(ExportSlot) == 16);

// The interpreter ABI record: version 1.0, flags 0x0002, build version 0, ABI version 0.
struct AbiInfo {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t flags;
  std::uint32_t build_version;
  std::uint32_t abi_version;
};
static_assert(sizeof(AbiInfo) == 12);

constexpr AbiInfo abi_info{1, 0, 0x0002, 0, 0};
constexpr char module_name[] = "_native";
constexpr char module_doc[] = "";

const ExportSlot export_slots[] = {
    {0x55, 0x0000, 0, reinterpret_cast<const void*>(&exec_module)},
    {0x6D, 0x0002, 0, &abi_info},
    {0x57, 0x0004, 0, nullptr},
    {0x64, 0x0002, 0, module_name},
    {0x65, 0x0002, 0, module_doc},
    {0, 0, 0, nullptr},
};

// ---- The classic multi-phase definition --------------------------------------------------

#if PY_VERSION_HEX >= 0x030F0000
// Interpreters that know the export table reach it through slot 0x5C.
PyModuleDef_Slot module_slots[] = {
    {0x5C, const_cast<ExportSlot*>(export_slots)},
    {0, nullptr},
};
#else
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Class objects are process-wide, so they cannot serve several interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};
#endif

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, module_name, module_doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

py::Maybe<> add_to_module(PyObject* module, const char* name, PyObject* object) {
  py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    all = py::Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return {};
  }
  if (!PyList_Check(all.get())) return py::type_error(all.get(), "list");
  py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) return {};
  if (PyObject_SetAttr(module, text.get(), object) != 0) return {};
  return py::ok;
}

}  // namespace quorix_native

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quorix_native::module_def); }

// The export hook of newer interpreters: the slot table, nothing else.
extern "C" __attribute__((visibility("default"))) const void* PyModExport__native() {
  return quorix_native::export_slots;
}
