// The lattice expansions of two spherical or two cylindrical bases and their
// derivative context: convert, build the lattice with the lock held, call the
// core without it, shape.
#include "lattice_expansion.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "numpy.hpp"

namespace quorix_native::lattice {

namespace sw_expansion = quorix_core::sw::expansion;
namespace cw_expansion = quorix_core::cw::expansion;
using quorix_core::Complex;
using quorix_core::Error;
using quorix_core::Matrix;
using quorix_core::Result;
using quorix_core::basis::LatticeExpansionGradient;
using quorix_core::basis::Position;
using quorix_core::basis::Wavenumbers;
using quorix_core::lattice::cell::BlochLattice;

namespace {

// The family byte of two cylindrical bases.
constexpr std::uint8_t cylindrical = 1;

}  // namespace

// ---- The record --------------------------------------------------------------------------------

Result<Periodic> Periodic::from_state(std::span<const std::uint8_t> state) {
  // Restores a Periodic from saved bytes, giving invalid_state_text for either kind of failure.
  return restore<Periodic>(state, invalid_state_text, invalid_state_text);
}

namespace {

// ---- Tangents and gradients --------------------------------------------------------------------

// The validated tangents of one pushforward, in argument order.
struct PeriodicTangent {
  // Position tangents of the destination and source, three components per row.
  std::vector<Position> destination;
  std::vector<Position> source;
  // The tangents of the two wavenumbers.
  Wavenumbers ks{};
  // The Bloch vector tangent, copied in C order.
  std::vector<double> bloch;
  // The lattice tangent's rows; row i moves lattice vector a_i.
  std::vector<std::vector<double>> lattice;

  static py::Maybe<PeriodicTangent> create(convert::RealTangent& destination, convert::RealTangent& source,
                                           convert::Cotangent& ks, convert::RealTangent& kpar,
                                           convert::RealTangent& vectors);
};

// Validates the tangents in argument order and stops at the first failure with an empty result;
// lengths are not compared with the recorded lattice here.
py::Maybe<PeriodicTangent> PeriodicTangent::create(convert::RealTangent& destination, convert::RealTangent& source,
                                                   convert::Cotangent& ks, convert::RealTangent& kpar,
                                                   convert::RealTangent& vectors) {
  // Filled field by field; the caller gets it only if every check passes.
  PeriodicTangent tangent;
  auto dd = convert::tangent_rows<3>(destination, "destination tangent");
  if (!dd) return {};
  tangent.destination = std::move(*dd);
  auto ds = convert::tangent_rows<3>(source, "source tangent");
  if (!ds) return {};
  tangent.source = std::move(*ds);
  // ks: the shape first, with its own text; then the entries.
  constexpr std::array<std::uint64_t, 1> ks_shape{2};
  // ks must have shape (2,); its second entry is read through the stride, so it need not be
  // contiguous.
  auto finite = convert::exact_tangent(ks, ks_shape);
  if (!finite) return {};
  tangent.ks = {finite->data[0], finite->data[finite->strides[0]]};
  // Only ranks are checked, kpar 1-D and vectors 2-D; any other rank raises the incompatible-shape
  // layout error.
  if (kpar.ndim() != 1 || vectors.ndim() != 2) return convert::layout_error(convert::ShapeError::IncompatibleShape);
  auto bloch = convert::array_view(kpar);
  if (!bloch) return {};
  auto lattice = convert::array_view(vectors);
  if (!lattice) return {};
  auto bloch_values = context::value(convert::c_order_copy(*bloch));
  if (!bloch_values) return {};
  tangent.bloch = std::move(*bloch_values);
  // Column by column, entry (i, j) moving component j of a_i.
  const auto matrix = lattice->matrix();
  // Example: a 2 by 2 vectors tangent gives two rows of two, with lattice[i][j] equal to
  // vectors[i, j].
  tangent.lattice.assign(matrix.rows, std::vector<double>(matrix.cols));
  for (std::size_t j = 0; j < matrix.cols; ++j)
    for (std::size_t i = 0; i < matrix.rows; ++i) tangent.lattice[i][j] = matrix(i, j);
  return tangent;
}

// n rows of three as a new C-ordered (n, 3) float64 array.
py::Ref rows_array(const std::vector<Position>& rows) {
  // Example: two rows give six doubles, shape (2, 3).
  auto flat = context::value(convert::owned_vector<double>(std::uint64_t(rows.size()) * 3));
  if (!flat) return {};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t a = 0; a < 3; ++a) (*flat)[3 * i + a] = rows[i][a];
  return convert::to_array(std::move(*flat), std::array{std::uint64_t(rows.size()), std::uint64_t(3)});
}

// The five gradient arrays: positions (C order), ks, kpar and the lattice
// (d, d) in Fortran order over the gradient's column-major entries.
py::Maybe<std::array<py::Ref, 5>> periodic_gradient(LatticeExpansionGradient&& gradient) {
  // Builds the arrays in the order destination, source, ks, kpar, lattice; any failure drops the
  // arrays already made.
  std::array<py::Ref, 5> arrays;
  arrays[0] = rows_array(gradient.destination);
  if (!arrays[0]) return {};
  arrays[1] = rows_array(gradient.source);
  if (!arrays[1]) return {};
  arrays[2] = convert::to_array(std::vector<Complex>(gradient.ks.begin(), gradient.ks.end()),
                                std::array{std::uint64_t(2)});
  if (!arrays[2]) return {};
  // d is the gradient's lattice dimension, which sizes both the kpar and the lattice arrays.
  const std::uint64_t d = gradient.dimension;
  arrays[3] = convert::to_array(std::move(gradient.bloch), std::array{d});
  if (!arrays[3]) return {};
  arrays[4] = convert::to_array(std::move(gradient.lattice), std::array{d, d}, true);
  if (!arrays[4]) return {};
  return arrays;
}

// ---- The context -------------------------------------------------------------------------------

struct LatticeExpansionFamily {
  // Description for family::Context with Periodic as payload; each pair of derivative methods
  // shares one implementation, with a flag choosing the axial form.
  static constexpr const char* context_name = "LatticeExpansionContext";
  static py::Ref pushforward(py::Call& call) { return pushforward_axial(call, false); }
  static py::Ref pushforward_axial(py::Call& call) { return pushforward_axial(call, true); }
  static py::Ref pullback(py::Call& call) { return reverse(call, false); }
  static py::Ref pullback_axial(py::Call& call) { return reverse(call, true); }
  // The method table; pushforward and pullback keep their plain forms, and the _axial forms add
  // one tangent or one gradient array.
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, destination, source, ks, kpar, vectors)\n--\n\n">(),
                      py::method<pushforward_axial,
                                 "pushforward_axial($self, destination, source, ks, kpar, vectors, axial)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">(),
                      py::method<pullback_axial,
                                 "pullback_axial($self, cotangent)\n--\n\n"
                                 "Also return gradients of sorted distinct shared axial wavenumbers.">()};
  }
  static constexpr py::Text state_spec_doc =
      "_state_spec(destination_count, source_count, destination_positions, source_positions, cylindrical)\n--\n\n";
  // Returns the state size plus one byte for the family; cylindrical picks the cw sizing, and
  // otherwise the sw sizing with lattice_tail is used.
  static Result<std::uint64_t> state_spec(std::uint64_t destination_count, std::uint64_t source_count,
                                          std::uint64_t destination_positions, std::uint64_t source_positions,
                                          bool cylindrical);

  static py::Ref pushforward_axial(py::Call& call, bool axial);
  static py::Ref reverse(py::Call& call, bool axial);
};

using Context = family::Context<LatticeExpansionFamily, Periodic>;

Result<std::uint64_t> LatticeExpansionFamily::state_spec(std::uint64_t destination_count, std::uint64_t source_count,
                                                         std::uint64_t destination_positions,
                                                         std::uint64_t source_positions, bool cylindrical) {
  // Both core sizes take the destination count and positions before the source pair, unlike this
  // method's argument order.
  auto size = cylindrical ? cw_expansion::lattice_state::state_size(destination_count, destination_positions,
                                                                    source_count, source_positions)
                          : sw_expansion::lattice_state::basis_pair_size(destination_count, destination_positions,
                                                                         source_count, source_positions,
                                                                         sw_expansion::lattice_state::lattice_tail);
  if (!size.ok()) return size;
  // The family byte must still fit.
  if (*size == std::numeric_limits<std::uint64_t>::max()) return Error::invalid(invalid_state_text);
  return *size + 1;
}

// Parses five tangents, or six when axial, builds the tangent record, and runs the record's
// pushforward with the lock released.
py::Ref LatticeExpansionFamily::pushforward_axial(py::Call& call, bool axial) {
  const Periodic& record = py::payload<Periodic>(call.self());
  convert::RealTangent destination, source, kpar, vectors, axial_tangent;
  convert::Cotangent ks;
  if (axial ? !call.parse(destination, source, ks, kpar, vectors, axial_tangent)
            : !call.parse(destination, source, ks, kpar, vectors)) {
    return {};
  }
  auto tangent = PeriodicTangent::create(destination, source, ks, kpar, vectors);
  if (!tangent) return {};
  std::optional<std::vector<double>> axial_values;
  if (axial) {
    // The axial tangent must be 1-D; it is copied before the family check, so a wrong family is
    // reported only after a valid copy.
    if (axial_tangent.ndim() != 1) return convert::layout_error(convert::ShapeError::IncompatibleShape);
    auto view = convert::array_view(axial_tangent);
    if (!view) return {};
    auto values = context::value(convert::c_order_copy(*view));
    if (!values) return {};
    axial_values.emplace(std::move(*values));
    // Axial tangents are accepted only for a record whose family byte is cylindrical.
    if (record.family() != cylindrical) return py::raise(PyExc_ValueError, axial_family_text);
  }
  // The tangent and the axial copy are captured by reference; both live in this frame until the
  // detached call returns.
  auto value = context::detached([&record, &tangent, &axial_values]() -> Result<Matrix> {
    const PeriodicTangent& t = *tangent;
    return std::visit(
        [&](const auto& residual) -> Result<Matrix> {
          using R = std::decay_t<decltype(residual)>;
          // The cylindrical residual takes the optional axial span, which is empty unless axial;
          // the spherical one has no axial input.
          if constexpr (std::is_same_v<R, cw_expansion::LatticeExpansionResidual>) {
            std::optional<std::span<const double>> axial_span;
            if (axial_values) axial_span.emplace(*axial_values);
            return residual.pushforward_impl(t.destination, t.source, t.ks, t.bloch, t.lattice, axial_span);
          } else {
            return residual.pushforward(t.destination, t.source, t.ks, t.bloch, t.lattice);
          }
        },
        record.record());
  });
  if (!value) return {};
  return convert::owned_matrix(std::move(*value));
}

py::Ref LatticeExpansionFamily::reverse(py::Call& call, bool axial) {
  const Periodic& record = py::payload<Periodic>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must match the record's mode counts, rows by columns.
  const auto [rows, cols] = record.modes();
  // matrix stays in this frame and is read by reference in the lambdas below.
  auto matrix = convert::matrix_cotangent(cotangent, rows, cols);
  if (!matrix) return {};
  if (axial) {
    // The axial pullback exists only on the cylindrical residual held in the record's variant.
    const auto* residual = std::get_if<cw_expansion::LatticeExpansionResidual>(&record.record());
    if (residual == nullptr) return py::raise(PyExc_ValueError, axial_family_text);
    auto gradient =
        context::detached([residual, &matrix] { return residual->pullback_axial(std::as_const(*matrix).view()); });
    if (!gradient) return {};
    auto arrays = periodic_gradient(std::move(gradient->gradient));
    if (!arrays) return {};
    // kz gets one entry per axial value the core returns.
    const std::uint64_t groups = gradient->axial.size();
    py::Ref kz = convert::to_array(std::move(gradient->axial), std::array{groups});
    if (!kz) return {};
    auto& a = *arrays;
    // The axial form returns the five gradients followed by kz.
    return py::tuple(std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3]), std::move(a[4]),
                     std::move(kz));
  }
  // Both residual types share the pullback call, so visit dispatches on whichever one the record
  // holds.
  auto gradient = context::detached([&record, &matrix] {
    return std::visit([&](const auto& residual) { return residual.pullback(std::as_const(*matrix).view()); },
                      record.record());
  });
  if (!gradient) return {};
  auto arrays = periodic_gradient(std::move(*gradient));
  if (!arrays) return {};
  auto& a = *arrays;
  return py::tuple(std::move(a[0]), std::move(a[1]), std::move(a[2]), std::move(a[3]), std::move(a[4]));
}

// ---- Module functions --------------------------------------------------------------------------

// The lattice of `a` (d rows) and `kpar` (d entries), with the lock held.
py::Maybe<BlochLattice> bloch_lattice(const std::vector<std::vector<double>>& a, const std::vector<double>& kpar) {
  // Built before the lock is released; a failed Result becomes a raised exception and an empty
  // result.
  return context::value(BlochLattice::create(a, kpar));
}

// Converts the evaluated value to an array and records it, with the residual wrapped in a Periodic
// as the context payload.
template <class Evaluated>
py::Ref finish(Evaluated&& evaluated) {
  py::Ref matrix = convert::matrix(evaluated.value);
  return Context::recorded(std::move(matrix), Periodic(std::move(evaluated.residual)));
}

// Parses nine arguments, builds the Bloch lattice, then forms both bases and the expansion with
// the lock released.
py::Ref lattice_expansion(py::Call& call) {
  convert::SwModes destination, source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  bool helicity = false;
  std::vector<double> kpar;
  std::vector<std::vector<double>> a;
  Complex eta{};
  if (!call.parse(destination, source, destination_positions, source_positions, ks, helicity, kpar, a, eta))
    return {};
  auto lattice = bloch_lattice(a, kpar);
  if (!lattice) return {};
  // The modes and positions are moved into each basis at capture time, so the lambda owns all its
  // inputs.
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      helicity, lattice = std::move(*lattice), eta]() mutable {
    return sw_expansion::lattice_expansion(std::move(d), std::move(s), ks, helicity, std::move(lattice), eta);
  });
  if (!evaluated) return {};
  return finish(std::move(*evaluated));
}

// Same path as lattice_expansion, but for cylindrical bases and without the helicity argument.
py::Ref cylindrical_lattice_expansion(py::Call& call) {
  convert::CwModes destination, source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  std::vector<double> kpar;
  std::vector<std::vector<double>> a;
  Complex eta{};
  if (!call.parse(destination, source, destination_positions, source_positions, ks, kpar, a, eta)) return {};
  auto lattice = bloch_lattice(a, kpar);
  if (!lattice) return {};
  // Here the lattice is passed to the core without std::move, unlike in lattice_expansion.
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      lattice = std::move(*lattice), eta]() mutable {
    return cw_expansion::lattice_expansion(std::move(d), std::move(s), ks, lattice, eta);
  });
  if (!evaluated) return {};
  return finish(std::move(*evaluated));
}

}  // namespace

// Method table entry for lattice_expansion.
PyMethodDef lattice_expansion_function() {
  return py::function<lattice_expansion,
                      "lattice_expansion(destination, source, destination_positions, source_positions, ks, helicity, "
                      "kpar, a, eta)\n--\n\n"
                      "Record the lattice expansion between two spherical bases: `sw::lattice_expansion`.">();
}

// Method table entry for cylindrical_lattice_expansion.
PyMethodDef cylindrical_lattice_expansion_function() {
  return py::function<cylindrical_lattice_expansion,
                      "cylindrical_lattice_expansion(destination, source, destination_positions, source_positions, "
                      "ks, kpar, a, eta)\n--\n\n"
                      "Record the lattice expansion between two cylindrical bases: `cw::lattice_expansion`.">();
}

// The context type of both expansion functions.
py::ClassBase* lattice_expansion_class() { return &Context::type; }

}  // namespace quorix_native::lattice
