#include "ufunc/registry.hpp"

#include "module.hpp"

#include <array>
#include <string>

namespace quorix_native::ufunc::registry {

namespace {

// Rows join the table in table order as their loops are built. A row of an
// elementwise kernel, e.g. Result<Complex> kernel(double v, Complex z):
//   constexpr ffi::LoopSpec jv_loops[] = {{std::nullopt,
//       &ffi::kernel_loop<&kernel, ffi::Settings{true, 64, true}, double, Complex>, 2,
//       {ffi::type_number::float64, ffi::type_number::complex128, ffi::type_number::complex128}}};
//   {"jv", "jv", jv_loops, "jv(v, z, /, out=None, *, where=True)\n\n...", std::nullopt}
constexpr std::array<UfuncSpec, 0> rows{};

}  // namespace

std::span<const UfuncSpec> table() noexcept { return rows; }

int register_ufuncs(PyObject* module) {
  if (ffi::load_ufunc_api() < 0) return -1;
  for (const UfuncSpec& row : table()) {
    PyObject* ufunc = ffi::create(row.ufunc_name, row.loops, row.signature, row.doc);
    if (ufunc == nullptr) return -1;
    const bool added = add_to_module(module, std::string(row.name).c_str(), ufunc);
    Py_DECREF(ufunc);
    if (!added) return -1;
  }
  return 0;
}

}  // namespace quorix_native::ufunc::registry
