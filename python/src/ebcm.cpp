/*
 * Binds the EBCM Q matrix to Python through one description, QmatFamily, from which
 * family::Context builds the module function and the context class. record converts the (N, 4)
 * surface table and the (2, 2) wavenumbers and splits the table into four column vectors. It then
 * calls the core without the lock and returns (Q, context), with the core's QmatResidual as the
 * payload. pushforward and pullback read that payload through call.self() and check their tangents
 * against its sample and mode counts. state_spec forwards its sizes to QmatResidual::state_size,
 * which also gives the class `_state_spec`, `_state` and `_from_state`.
 */
#include "ebcm.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ebcm/qmat.hpp"
#include "family.hpp"

namespace quorix_native::ebcm {

namespace {

namespace core = quorix_core::ebcm;
using core::QmatResidual;
using quorix_core::Complex;
using convert::Flag;

// Raised when the samples table's second extent is not 4, or when ks is not exactly 2 by 2.
inline constexpr const char* shape_text = "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers";

// ---- Arguments ----------------------------------------------------------------------------

// A list of (l, m, polarization) tuples, read as (i32, i32, u8). A negative l
// becomes a degree that no valid mode has.
struct Modes {
  std::vector<core::ModeTriple> modes;
};

py::Maybe<> convert_mode(PyObject* item, core::ModeTriple& out) {
  auto fields = convert::tuple_items(item, 3);
  if (!fields) return {};
  std::int32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;
  if (!py::convert((*fields)[0], l) || !py::convert((*fields)[1], m) || !py::convert((*fields)[2], polarization))
    return {};
  // The first field of the triple is always 0. A negative l maps to UINT32_MAX instead of
  // wrapping, so (-1, 0, 1) becomes {0, UINT32_MAX, 0, 1}.
  out = {0, l < 0 ? UINT32_MAX : std::uint32_t(l), m, polarization};
  return py::ok;
}

// Each list item goes through convert_mode, and the first item that fails stops the conversion
// with its error pending.
py::Maybe<> convert(PyObject* object, Modes& out) { return convert::list_items(object, out.modes, convert_mode); }

// Any sequence of exactly two numbers convertible to complex.
struct ImpedancePair {
  core::Impedances values{};
};

py::Maybe<> convert(PyObject* object, ImpedancePair& out) { return convert::fixed_items(object, out.values); }

// The four wavenumbers of a (2, 2) view, row by row.
core::MediumWavenumbers row_by_row(const convert::ArrayView<Complex>& view) {
  // The strides are added to the typed data pointer as element counts, so a transposed or
  // non-contiguous (2, 2) view yields the same logical entries.
  const auto at = [&](std::size_t i, std::size_t j) { return view.data[std::ptrdiff_t(i) * view.strides[0] +
                                                                        std::ptrdiff_t(j) * view.strides[1]]; };
  return {at(0, 0), at(0, 1), at(1, 0), at(1, 1)};
}

// ---- The family -----------------------------------------------------------------------------

struct QmatFamily {
  static constexpr const char* context_name = "EbcmQmatContext";
  static constexpr py::Text record_doc =
      "ebcm_qmat(samples, destination, source, ks, zs, singular, radial_area_factor)\n--\n\nRecord the EBCM Q "
      "matrix of an axisymmetric surface: `ebcm::qmat`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{
        py::method<pushforward,
                   "pushforward($self, radii, slopes, ks, zs)\n--\n\nDirectional derivative in `(radii, slopes, ks, "
                   "zs)` input order.">(),
        py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(samples, destinations, sources)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t samples, std::uint64_t destinations,
                                                       std::uint64_t sources) {
    // family::Context parses the three integers in this order and returns this length as a Python
    // int, or raises the Result's error.
    return QmatResidual::state_size(samples, destinations, sources);
  }
};

using Qmat = family::Context<QmatFamily, QmatResidual>;

py::Ref QmatFamily::record(py::Call& call) {
  numpy::Array<double, 2> samples_array;
  Modes destination, source;
  numpy::Array<Complex, 2> ks_array;
  ImpedancePair zs;
  Flag singular, radial_area_factor;
  if (!call.parse(samples_array, destination, source, ks_array, zs, singular, radial_area_factor)) return {};
  // Only the extents are checked here; the row count N is not, so a (0, 4) table gets past this
  // point.
  if (samples_array.shape(1) != 4 || ks_array.shape(0) != 2 || ks_array.shape(1) != 2)
    return py::raise(PyExc_ValueError, shape_text);
  auto samples_view = convert::array_view(samples_array);
  if (!samples_view) return {};
  auto ks_view = convert::array_view(ks_array);
  if (!ks_view) return {};
  const auto table = samples_view->matrix();
  core::Surface surface;
  // Table column c fills columns[c]: 0 polar angles, 1 weights, 2 radii, 3 slopes.
  std::array<std::vector<double>*, 4> columns{&surface.polar_angles, &surface.weights, &surface.radii,
                                              &surface.slopes};
  for (std::size_t c = 0; c < 4; ++c) {
    // A failed allocation becomes a pending Python exception through context::value, and record
    // returns empty.
    auto column = context::value(quorix_core::numerics::memory::try_vector<double>(table.rows));
    if (!column) return {};
    for (std::size_t s = 0; s < table.rows; ++s) (*column)[s] = table(s, c);
    *columns[c] = std::move(*column);
  }
  // Every capture is moved or copied in, so the lock-free work touches no Python object; mutable
  // lets the lambda move them on into core::qmat.
  auto made = context::detached([destination = std::move(destination.modes), source = std::move(source.modes),
                                 surface = std::move(surface), ks = row_by_row(*ks_view), zs = zs.values,
                                 singular = singular.value, factor = radial_area_factor.value]() mutable {
    return core::qmat(std::move(destination), std::move(source), std::move(surface), ks, zs, singular, factor);
  });
  if (!made) return {};
  // made->first is Q and made->second the residual; if shaping Q fails, recorded makes no context
  // and the residual is dropped.
  py::Ref value = convert::owned_matrix(std::move(made->first));
  return Qmat::recorded(std::move(value), std::move(made->second));
}

py::Ref QmatFamily::pushforward(py::Call& call) {
  const QmatResidual& record = py::payload<QmatResidual>(call.self());
  convert::RealTangent radii, slopes;
  convert::Cotangent ks, zs;
  if (!call.parse(radii, slopes, ks, zs)) return {};
  // The radii and slopes tangents must each hold exactly the record's sample count.
  const std::size_t n = record.sample_count();
  auto dradii = convert::vector_tangent(radii, n);
  if (!dradii) return {};
  auto dslopes = convert::vector_tangent(slopes, n);
  if (!dslopes) return {};
  auto dks = convert::finite_tangent(ks, std::array<std::uint64_t, 2>{2, 2});
  if (!dks) return {};
  auto dzs = convert::finite_tangent(zs, std::array<std::uint64_t, 1>{2});
  if (!dzs) return {};
  // The second impedance tangent sits one stride (in elements) past the first, whatever the view's
  // layout.
  const core::Impedances zs_tangents{dzs->data[0], dzs->data[dzs->strides[0]]};
  auto dq = context::detached([&record, dradii = std::move(*dradii), dslopes = std::move(*dslopes),
                               dks = row_by_row(*dks), zs_tangents] {
    return record.pushforward(dradii, dslopes, dks, zs_tangents);
  });
  if (!dq) return {};
  return convert::owned_matrix(std::move(*dq));
}

template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

py::Ref QmatFamily::pullback(py::Call& call) {
  const QmatResidual& record = py::payload<QmatResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must have the shape of Q: destination modes by source modes.
  auto c = convert::matrix_cotangent(cotangent, record.destination.size(), record.source.size());
  if (!c) return {};
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c); });
  if (!g) return {};
  // The fixed-size ks and zs gradients are copied into vectors because to_array takes ownership of
  // a vector.
  std::vector<Complex> ks(g->ks.begin(), g->ks.end());
  std::vector<Complex> zs(g->zs.begin(), g->zs.end());
  const std::array<std::uint64_t, 2> ks_shape{2, 2};
  // The gradient tuple follows pushforward's input order: radii (N,), slopes (N,), ks (2, 2), zs
  // (2,).
  return py::tuple(vector_array(std::move(g->radii)), vector_array(std::move(g->slopes)),
                   convert::to_array(std::move(ks), ks_shape), vector_array(std::move(zs)));
}

// ---- The group -------------------------------------------------------------------------------

PyMethodDef functions[] = {Qmat::record_function()};

py::ClassBase* const classes[] = {&Qmat::type};

}  // namespace

const Group group{"ebcm", classes, functions};

}  // namespace quorix_native::ebcm
