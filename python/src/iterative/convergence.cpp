/*
 * Turns GMRES convergence records into a new list of (iterations, residual, rhs_norm) tuples, in
 * record order.
 */
#include "iterative/convergence.hpp"

namespace quorix_native::iterative {

py::Ref convergence_tuples(std::span<const quorix_core::linalg::gmres::Convergence> records) {
  py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(records.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    py::Ref item = py::tuple(py::to_python(record.iterations), py::to_python(record.residual),
                             py::to_python(record.rhs_norm));
    if (!item) return {};
    // SET_ITEM steals the reference, so release() hands ownership of the tuple to the list.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item.release());
  }
  return list;
}

}  // namespace quorix_native::iterative
