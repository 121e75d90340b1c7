// The spherical lattice expansion from sums the caller tabulated, and its
// context: linear in the table, it differentiates with respect to the table
// alone and saves only the geometry.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "lattice_expansion.hpp"
#include "numpy.hpp"

namespace quorix_native::lattice {

namespace sw_expansion = quorix_core::sw::expansion;
using quorix_core::Complex;
using quorix_core::Result;
using sw_expansion::LatticeExpansionFromTableResidual;

namespace {

// The table extents of a record: destination positions, source positions,
// channels, harmonics.
std::array<std::uint64_t, 4> table_shape(const LatticeExpansionFromTableResidual& record) {
  // The order matches the table's axes, so the same array checks a pushforward tangent, shapes a
  // pullback gradient and is compared with the caller's table after evaluation.
  return {record.destination_positions(), record.source_positions(), record.channels(), record.harmonics()};
}

// The values of a lent table or tangent in C order: its own memory when it is
// C-contiguous, else a copy. The holder keeps the array alive.
struct CValues {
  // Empty unless the lent array had to be copied into C order.
  std::vector<Complex> copy;
  // Points into the array's memory or into `copy`; a vector keeps its buffer when moved, so the
  // span stays valid when the holder moves.
  std::span<const Complex> values;
};

// Any failure, whether in `view.size()` or in the copy, comes back as an empty Maybe, and callers
// return at once.
py::Maybe<CValues> c_values(const convert::ArrayView<Complex>& view) {
  CValues out;
  if (view.c_contiguous()) {
    out.values = std::span<const Complex>(view.data, view.size());
    return out;
  }
  auto copy = context::value(convert::c_order_copy(view));
  if (!copy) return {};
  out.copy = std::move(*copy);
  out.values = out.copy;
  return out;
}

// The hooks family::Context reads for LatticeExpansionFromTableContext. It has no record hook,
// because the free function `lattice_expansion_from_table` makes the record. `state_spec` sizes
// the saved geometry from basis and position counts plus the table tail.
struct TableFamily {
  static constexpr const char* context_name = "LatticeExpansionFromTableContext";
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, tangent)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc =
      "_state_spec(destination_count, source_count, destination_positions, source_positions)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t destination_count, std::uint64_t source_count,
                                          std::uint64_t destination_positions, std::uint64_t source_positions) {
    return sw_expansion::lattice_state::basis_pair_size(destination_count, destination_positions, source_count,
                                                        source_positions, sw_expansion::lattice_state::table_tail);
  }
};

using Context = family::Context<TableFamily, LatticeExpansionFromTableResidual>;

// The expansion is linear in the table, so the tangent must have exactly the table's four extents.
// It maps through the record to a matrix of the same form as the recorded value.
py::Ref TableFamily::pushforward(py::Call& call) {
  const auto& record = py::payload<LatticeExpansionFromTableResidual>(call.self());
  convert::Cotangent tangent;
  if (!call.parse(tangent)) return {};
  const auto shape = table_shape(record);
  // The shape first, with its own text; then the entries.
  auto finite = convert::exact_tangent(tangent, shape);
  if (!finite) return {};
  auto values = c_values(*finite);
  if (!values) return {};
  // The span is captured by value and the record by reference; the array or copy it views lives in
  // `values` until this method returns.
  auto value = context::detached([&record, values = values->values] { return record.pushforward(values); });
  if (!value) return {};
  return convert::owned_matrix(std::move(*value));
}

// The cotangent has the expansion matrix's shape, destination modes by source modes. The gradient
// with respect to the table is returned shaped like the table.
py::Ref TableFamily::pullback(py::Call& call) {
  const auto& record = py::payload<LatticeExpansionFromTableResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  auto matrix = convert::matrix_cotangent(cotangent, record.destination().modes.size(), record.source().modes.size());
  if (!matrix) return {};
  auto gradient = context::detached([&record, &matrix] { return record.pullback(std::as_const(*matrix).view()); });
  if (!gradient) return {};
  return convert::to_array(std::move(*gradient), table_shape(record));
}

py::Ref lattice_expansion_from_table(py::Call& call) {
  convert::SwModes destination, source;
  convert::Positions destination_positions, source_positions;
  bool helicity = false;
  numpy::Array<Complex, 4> table;  // borrowed, and so kept alive, until the call returns
  if (!call.parse(destination, source, destination_positions, source_positions, helicity, table)) return {};
  // Only the position axes can be checked before evaluation; the channel and harmonic axes are
  // checked against the record afterwards.
  const std::array<std::uint64_t, 4> shape{std::uint64_t(table.shape(0)), std::uint64_t(table.shape(1)),
                                           std::uint64_t(table.shape(2)), std::uint64_t(table.shape(3))};
  // For example, a table of 4x3xCxH with 4 destination and 2 source positions fails here before
  // any copy is made.
  if (shape[0] != destination_positions.positions.size() || shape[1] != source_positions.positions.size())
    return py::raise(PyExc_ValueError, table_positions_text);
  auto view = convert::array_view(table);
  if (!view) return {};
  auto values = c_values(*view);
  if (!values) return {};
  // The bases are built inside the capture from the moved modes and positions, so the lambda owns
  // them while it runs without the lock.
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)),
                                      helicity, channels = shape[2], values = values->values] {
    return sw_expansion::lattice_expansion_from_table(d, s, helicity, channels, values);
  });
  if (!evaluated) return {};
  // The record's extents must equal the table's. If, for instance, the record reports 5 harmonics
  // for a table whose last axis is 6, this raises the axis-order text.
  if (table_shape(evaluated->residual) != shape) return py::raise(PyExc_ValueError, table_axes_text);
  py::Ref matrix = convert::owned_matrix(std::move(evaluated->value));
  // The matrix is converted before the residual moves into the context that owns it.
  return Context::recorded(std::move(matrix), std::move(evaluated->residual));
}

}  // namespace

PyMethodDef lattice_expansion_from_table_function() {
  return py::function<lattice_expansion_from_table,
                      "lattice_expansion_from_table(destination, source, destination_positions, source_positions, "
                      "helicity, table)\n--\n\n"
                      "Record a spherical lattice expansion from tabulated sums: `sw::lattice_expansion_from_table`.">();
}

// The context class of this family, listed in the lattice group.
py::ClassBase* lattice_expansion_from_table_class() { return &Context::type; }

}  // namespace quorix_native::lattice
