/*
 * Binds the three expansion records (spherical, cylindrical, and cylindrical into spherical) and
 * their shared ExpansionContext class. Each module function parses modes, positions, ks and flags,
 * builds both bases, and runs the core without the lock. finish_expansion then wraps the matrix
 * and an Expansion record into (matrix, context). The context methods recover the Expansion
 * through call.self() and reach the residual it holds with std::visit; the axial variants accept
 * only the cylindrical residual. state_spec picks the family's state size and adds one byte for
 * the family marker. The position, wavenumber and gradient helpers are exported for the periodic
 * conversion listed in the same group.
 */
#include "expansion.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "family.hpp"

namespace quorix_native::expansion {

namespace sw_expansion = quorix_core::sw::expansion;
namespace cw_expansion = quorix_core::cw::expansion;
namespace to_sw = quorix_core::cw::to_sw;
using quorix_core::Complex;
using quorix_core::Error;
using quorix_core::Matrix;
using quorix_core::Result;
using quorix_core::basis::ExpansionGradient;
using quorix_core::basis::Position;
using quorix_core::basis::Wavenumbers;

namespace {

constexpr const char* empty_state_text = "empty expansion state";
constexpr const char* family_text = "invalid expansion family";
constexpr const char* axial_family_text = "axial expansion derivatives require two cylindrical bases";
constexpr const char* size_overflow_text = "saved expansion size overflow";

// These values are the family bytes compared against record.family() and switched on in
// state_spec.
enum Family : std::uint8_t { spherical = 0, cylindrical = 1, cylindrical_to_spherical = 2 };
constexpr std::uint8_t family_count = 3;

}  // namespace

// ---- The record --------------------------------------------------------------------------------

Result<Expansion> Expansion::from_state(std::span<const std::uint8_t> state) {
  // Per the declaration, an empty span reports empty_state_text and an unknown family byte reports
  // family_text; other errors come from the family record itself.
  return restore<Expansion>(state, empty_state_text, family_text);
}

// ---- Shared inner operations -------------------------------------------------------------------

namespace {

// The context class, described here because finish_expansion makes its
// instances; the method bodies follow the module functions.
struct ExpansionFamily {
  static constexpr const char* context_name = "ExpansionContext";
  // Each public pair shares one body, and the flag selects the axial signature and rules.
  static py::Ref pushforward(py::Call& call) { return forward(call, false); }
  static py::Ref pushforward_axial(py::Call& call) { return forward(call, true); }
  static py::Ref pullback(py::Call& call) { return reverse(call, false); }
  static py::Ref pullback_axial(py::Call& call) { return reverse(call, true); }
  static auto derivatives() {
    return std::array{
        py::method<pushforward, "pushforward($self, destination_positions, source_positions, ks)\n--\n\n">(),
        py::method<pushforward_axial,
                   "pushforward_axial($self, destination_positions, source_positions, ks, kz)\n--\n\n">(),
        py::method<pullback, "pullback($self, cotangent)\n--\n\n">(),
        py::method<pullback_axial,
                   "pullback_axial($self, cotangent)\n--\n\n"
                   "Gradients of positions, medium ks and sorted distinct shared axial wavenumbers.">()};
  }
  static constexpr py::Text state_spec_doc =
      "_state_spec(destination_modes, destination_positions, source_modes, source_positions, family)\n--\n\n";
  // This is a py::Body rather than a size function because the family byte chooses which
  // state_size to call, so it parses its own arguments.
  static py::Ref state_spec(py::Call& call);

  static py::Ref forward(py::Call& call, bool axial);
  static py::Ref reverse(py::Call& call, bool axial);
};

using Context = family::Context<ExpansionFamily, Expansion>;

}  // namespace

py::Ref finish_expansion(Matrix&& matrix, Expansion&& record) {
  // If adopting the matrix fails, recorded returns empty with the exception pending and the
  // Expansion is dropped without making a context.
  py::Ref value = convert::owned_matrix(std::move(matrix));
  return Context::recorded(std::move(value), std::move(record));
}

py::Maybe<std::vector<Position>> position_tangent(convert::RealTangent& tangent) {
  // n comes from the tangent itself, so a (5, 3) tangent expects shape [5, 3] and a (5, 2) one
  // fails; a 0-d tangent expects [0, 3].
  const std::uint64_t n = tangent.ndim() == 0 ? 0 : std::uint64_t(tangent.shape(0));
  const std::array<std::uint64_t, 2> shape{n, 3};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  // Each validated row is copied into a Position, and a read failure is reported as a Python error
  // labelled "position tangent".
  return context::value(convert::read_rows<double, 3>(view->matrix(), "position tangent"));
}

py::Maybe<Wavenumbers> wavenumber_tangent(convert::Cotangent& tangent) {
  constexpr std::array<std::uint64_t, 1> shape{2};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  // Reads the two entries one element stride apart, so a strided (2,) view works.
  return Wavenumbers{view->data[0], view->data[view->strides[0]]};
}

namespace {

// n rows of three as a new C-ordered (n, 3) float64 array.
py::Ref rows_array(const std::vector<Position>& rows) {
  // Room for n rows of three doubles; a failed allocation leaves the exception pending.
  auto flat = context::value(convert::owned_vector<double>(std::uint64_t(rows.size()) * 3));
  if (!flat) return {};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t a = 0; a < 3; ++a) (*flat)[3 * i + a] = rows[i][a];
  return convert::to_array(std::move(*flat), std::array{std::uint64_t(rows.size()), std::uint64_t(3)});
}

}  // namespace

py::Ref expansion_gradient(const ExpansionGradient& gradient) {
  // Each array is built in turn; the first failure returns empty, and the arrays already built are
  // not returned.
  py::Ref destination = rows_array(gradient.destination);
  if (!destination) return {};
  py::Ref source = rows_array(gradient.source);
  if (!source) return {};
  py::Ref ks = convert::to_array(std::vector<Complex>(gradient.ks.begin(), gradient.ks.end()),
                                 std::array{std::uint64_t(2)});
  if (!ks) return {};
  return py::tuple(std::move(destination), std::move(source), std::move(ks));
}

namespace {

// ---- Module functions --------------------------------------------------------------------------

// The three records: convert in signature order, build both bases, call the
// core without the lock, then (matrix, context).
py::Ref spherical_function(py::Call& call) {
  convert::SwModes destination, source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  bool helicity = false, singular = false;
  if (!call.parse(destination, source, destination_positions, source_positions, ks, helicity, singular)) return {};
  // Init-captures are evaluated when the lambda is created, so both bases are built while the lock
  // is still held, before detached runs the core.
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      helicity, singular]() mutable {
    return sw_expansion::expansion(std::move(d), std::move(s), ks, helicity, singular);
  });
  if (!evaluated) return {};
  // evaluated->value is the matrix; wrapping the residual in Expansion selects the variant
  // alternative that becomes the family byte.
  return finish_expansion(std::move(evaluated->value), Expansion(std::move(evaluated->residual)));
}

py::Ref cylindrical_function(py::Call& call) {
  convert::CwModes destination, source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  bool singular = false;
  if (!call.parse(destination, source, destination_positions, source_positions, ks, singular)) return {};
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      singular]() mutable {
    return cw_expansion::expansion(std::move(d), std::move(s), ks, singular);
  });
  if (!evaluated) return {};
  return finish_expansion(std::move(evaluated->value), Expansion(std::move(evaluated->residual)));
}

py::Ref cw_to_sw_function(py::Call& call) {
  convert::SwModes destination;
  convert::CwModes source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  bool helicity = false;
  if (!call.parse(destination, source, destination_positions, source_positions, ks, helicity)) return {};
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      helicity]() mutable {
    return to_sw::to_sw_matrix(std::move(d), std::move(s), ks, helicity);
  });
  if (!evaluated) return {};
  return finish_expansion(std::move(evaluated->value), Expansion(std::move(evaluated->residual)));
}

constexpr py::Text spherical_doc =
    "expansion(destination, source, destination_positions, source_positions, ks, helicity, singular)\n--\n\n"
    "Record the expansion matrix between two spherical bases: `sw::expansion`.";
constexpr py::Text cylindrical_doc =
    "cylindrical_expansion(destination, source, destination_positions, source_positions, ks, singular)\n--\n\n"
    "Record the expansion matrix between two cylindrical bases: `cw::expansion`.";
constexpr py::Text cw_to_sw_doc =
    "cw_to_sw(destination, source, destination_positions, source_positions, ks, helicity)\n--\n\n"
    "Record the expansion of a cylindrical basis in a spherical one: `cw::to_sw_matrix`.";

// ---- The context methods -----------------------------------------------------------------------

// The kz tangent: one-dimensional of any length (no axes: one entry), finite;
// else the tangent error with its own element count.
py::Maybe<std::vector<double>> axial_tangent(convert::RealTangent& tangent) {
  // The element count is the product of all extents, so the length passed to vector_tangent always
  // equals the tangent's own size. A (4,) tangent gives 4, and a 0-d one gives 1.
  std::size_t count = 1;
  for (int axis = 0; axis < tangent.ndim(); ++axis) count *= std::size_t(tangent.shape(axis));
  return convert::vector_tangent(tangent, count);
}

py::Ref ExpansionFamily::state_spec(py::Call& call) {
  std::uint64_t destination_modes = 0, destination_positions = 0, source_modes = 0, source_positions = 0;
  std::uint8_t family = 0;  // an integer 0 to 255
  if (!call.parse(destination_modes, destination_positions, source_modes, source_positions, family)) return {};
  // Starts as the invalid-family error, so a byte above 2 falls through the switch and raises
  // family_text.
  Result<std::uint64_t> size = Error::invalid(family_text);
  switch (family) {
    case spherical:
      size = sw_expansion::ExpansionResidual::state_size(destination_modes, destination_positions, source_modes,
                                                         source_positions);
      break;
    case cylindrical:
      size = cw_expansion::ExpansionResidual::state_size(destination_modes, destination_positions, source_modes,
                                                         source_positions);
      break;
    case cylindrical_to_spherical:
      size = to_sw::ToSwResidual::state_size(destination_modes, destination_positions, source_modes,
                                             source_positions);
      break;
    default: break;
  }
  // An error from the chosen state_size becomes a pending Python exception here.
  auto record_size = context::value(std::move(size));
  if (!record_size) return {};
  // The family byte must still fit.
  if (*record_size == std::numeric_limits<std::uint64_t>::max())
    return py::raise(PyExc_ValueError, size_overflow_text);
  // The reported length is the record's bytes plus the leading family byte.
  return py::to_python(std::uint64_t(*record_size + 1));
}

py::Ref ExpansionFamily::forward(py::Call& call, bool axial) {
  const Expansion& record = py::payload<Expansion>(call.self());
  convert::RealTangent destination, source, kz;
  convert::Cotangent ks;
  // The axial form takes kz as a fourth parameter; the plain form leaves kz unparsed and unused.
  if (axial ? !call.parse(destination, source, ks, kz) : !call.parse(destination, source, ks)) return {};
  auto dd = position_tangent(destination);
  if (!dd) return {};
  auto ds = position_tangent(source);
  if (!ds) return {};
  auto dks = wavenumber_tangent(ks);
  if (!dks) return {};
  std::optional<std::vector<double>> dkz;
  if (axial) {
    auto read = axial_tangent(kz);
    if (!read) return {};
    dkz.emplace(std::move(*read));
    // The kz tangent is read before the family is checked, so a malformed kz reports its tangent
    // error even on a spherical record.
    if (record.family() != cylindrical) return py::raise(PyExc_ValueError, axial_family_text);
  }
  // The lambda runs on the calling thread within detached, so capturing these locals by reference
  // is enough.
  auto tangent = context::detached([&record, &dd, &ds, &dks, &dkz]() -> Result<Matrix> {
    return std::visit(
        [&](const auto& residual) -> Result<Matrix> {
          using R = std::decay_t<decltype(residual)>;
          // Only the cylindrical residual takes the optional axial tangent; a non-axial call
          // passes it an empty optional.
          if constexpr (std::is_same_v<R, cw_expansion::ExpansionResidual>) {
            std::optional<std::span<const double>> axial_tangent;
            if (dkz) axial_tangent.emplace(*dkz);
            return residual.pushforward_impl(*dd, *ds, *dks, axial_tangent);
          } else {
            // The other two families never see kz, because the axial form has already rejected
            // them.
            return residual.pushforward(*dd, *ds, *dks);
          }
        },
        record.record());
  });
  if (!tangent) return {};
  return convert::owned_matrix(std::move(*tangent));
}

py::Ref ExpansionFamily::reverse(py::Call& call, bool axial) {
  const Expansion& record = py::payload<Expansion>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must match the recorded matrix: destination modes by source modes.
  const auto [rows, cols] = record.modes();
  auto matrix = convert::matrix_cotangent(cotangent, rows, cols);
  if (!matrix) return {};
  if (axial) {
    // Null for the spherical and cylinder-to-sphere records, which have no axial pullback.
    const auto* residual = std::get_if<cw_expansion::ExpansionResidual>(&record.record());
    if (residual == nullptr) return py::raise(PyExc_ValueError, axial_family_text);
    auto gradient = context::detached([residual, &matrix] { return residual->pullback_axial(std::as_const(*matrix).view()); });
    if (!gradient) return {};
    py::Ref arrays = expansion_gradient(gradient->gradient);
    if (!arrays) return {};
    // The number of axial gradient entries becomes the length of the kz array.
    const std::uint64_t groups = gradient->axial.size();
    py::Ref kz = convert::to_array(std::move(gradient->axial), std::array{groups});
    if (!kz) return {};
    // PyTuple_GET_ITEM gives borrowed references, so each one is borrowed into a new Ref before
    // the three arrays are repacked with kz into a 4-tuple.
    return py::tuple(py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 0)),
                     py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 1)),
                     py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 2)), std::move(kz));
  }
  auto gradient = context::detached([&record, &matrix] {
    // The plain pullback works for all three families and returns the shared (destination, source,
    // ks) gradient.
    return std::visit([&](const auto& residual) { return residual.pullback(std::as_const(*matrix).view()); }, record.record());
  });
  if (!gradient) return {};
  return expansion_gradient(*gradient);
}

// ---- The group ---------------------------------------------------------------------------------

PyMethodDef functions[] = {py::function<cw_to_sw_function, cw_to_sw_doc>(),
                           py::function<cylindrical_function, cylindrical_doc>(),
                           py::function<spherical_function, spherical_doc>(), periodic_to_cw_function()};

// The periodic conversion's class is registered here beside ExpansionContext, as its function is
// in the function table.
py::ClassBase* const classes[] = {&Context::type, periodic_to_cw_class()};

}  // namespace

// Registers this module group under the name "expansion".
const Group group{"expansion", classes, functions};

}  // namespace quorix_native::expansion
