/*
 * Puts three differentiable T-matrix computations in front of Python: a layered sphere, a layered
 * cylinder over axial wavenumbers, and a helicity metric of a given operator. Each family struct
 * parses its arguments, runs the core function away from the calling Python code, and passes the
 * resulting value together with the core's residual record to family::Context, whose type is the
 * family's context class. That context's pushforward and pullback methods read the stored record
 * through py::payload and validate tangents against its sizes. state_spec reports the residual's
 * size for given dimensions, and the group registers the three record functions with their three
 * context types.
 */
#include "tmatrix.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coeffs.hpp"
#include "family.hpp"
#include "numerics/parallel.hpp"
#include "tmatrix/cylinder/residual.hpp"
#include "tmatrix/metric.hpp"
#include "tmatrix/sphere.hpp"

namespace quorix_native::tmatrix {

namespace {

namespace sphere_core = quorix_core::tmatrix::sphere;
using quorix_core::Complex;
using sphere_core::SphereResidual;

// ---- sphere ----------------------------------------------------------------------------------

struct SphereFamily {
  static constexpr const char* context_name = "SphereContext";
  static constexpr py::Text record_doc =
      "sphere(lmax, k0, radii, epsilon, mu, kappa)\n--\n\nRecord the T-matrix of a layered sphere: `tmatrix::sphere`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  // Both methods registered here run on a context object and take their sizes from the record that
  // record() stored there, not from their own arguments.
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, k0, radii, epsilon, mu, kappa)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(lmax, boundaries)\n--\n\n";
  // The size comes from SphereResidual::state_size as a Result, so a failure there is carried back
  // as an error rather than a number.
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t lmax, std::uint64_t boundaries) {
    return SphereResidual::state_size(lmax, boundaries);
  }
};

using Sphere = family::Context<SphereFamily, SphereResidual>;

// T as a new C-ordered array: zero-filled by the allocator, then the 2 x 2
// diagonal blocks (of (l, m), or of (kz, m) for a cylinder) written, which hold every entry that can be nonzero. A copy of the
// whole matrix would touch every page of both for a matrix that is mostly zero.
py::Ref c_ordered_value(const quorix_core::Matrix& t) {
  // When NumPy is not ready the function returns null before the matrix is read.
  if (!numpy::ready()) return {};
  npy_intp dims[2] = {npy_intp(t.rows()), npy_intp(t.cols())};
  py::Ref array = py::Ref::steal(PyArray_ZEROS(2, dims, NPY_COMPLEX128, 0));
  if (!array) {
    // Only a MemoryError is replaced, by the core's out-of-memory error sized as t.size() elements
    // of sizeof(Complex) bytes each. Every other allocation error passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return {};
    PyErr_Clear();
    return context::error(quorix_core::Error::out_of_memory(t.size(), sizeof(Complex)));
  }
  auto* out = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  // The loop steps down the diagonal two at a time and takes the column count as the row count, so
  // T is treated as square with an even size. For n = 4 it writes out[0], out[1], out[4], out[5]
  // and out[10], out[11], out[14], out[15]: 8 of the 16 entries.
  const std::size_t n = t.cols();
  for (std::size_t i = 0; i < n; i += 2) {
    out[i * n + i] = t(i, i);
    out[i * n + i + 1] = t(i, i + 1);
    out[(i + 1) * n + i] = t(i + 1, i);
    out[(i + 1) * n + i + 1] = t(i + 1, i + 1);
  }
  return array;
}

// The core's column-major buffer of a cylinder's T becomes that of T^T: each
// 2 x 2 diagonal block is transposed in place (T is zero off them), on the
// pool, with the lock released. NumPy then adopts the buffer in Fortran order,
// and the transpose of that array is T, C-ordered, without a second N x N
// buffer whose diagonal would fault in a page per column once more.
constexpr std::size_t blocks_per_transpose_task = 64;

void transpose_blocks(quorix_core::Matrix& t) {
  // Swapping the two off-diagonal entries of block b is that block's whole transpose, because the
  // diagonal entries stay in place. With 1000 columns there are 500 blocks, handed out 64 per
  // task. The lambda never reports a failure.
  const std::size_t blocks = t.cols() / 2;
  (void)quorix_core::numerics::parallel::try_for_each(blocks, blocks_per_transpose_task, true, [&](std::size_t b) {
    std::swap(t(2 * b, 2 * b + 1), t(2 * b + 1, 2 * b));
    return quorix_core::Status{};
  });
}

// numpy::adopt takes ownership of the buffer as a Fortran-ordered array. After transpose_blocks,
// that array's entry (i, j) is T(j, i), so reversing the axes gives T.
py::Ref c_ordered_blocks(quorix_core::Matrix&& t) {
  py::Ref fortran = numpy::adopt(std::move(t));
  if (!fortran) return {};
  // PyArray_Transpose with no permutation reverses the axes and returns a new reference, which is
  // stolen here. A null result leaves NumPy's error set.
  return py::Ref::steal(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(fortran.get()), nullptr));
}

// The radii are copied into a contiguous vector and the three material arrays are combined into
// layers before any computation. A failure at any step returns null with the error already set.
py::Ref SphereFamily::record(py::Call& call) {
  std::uint32_t lmax = 0;
  double k0 = 0.0;
  numpy::Array<double, 1> radii_array;
  numpy::Array<Complex, 1> epsilon, mu, kappa;
  if (!call.parse(lmax, k0, radii_array, epsilon, mu, kappa)) return {};
  auto radii_view = convert::array_view(radii_array);
  if (!radii_view) return {};
  auto radii = context::value(convert::c_order_copy(*radii_view));
  if (!radii) return {};
  auto layers = coeffs::materials(epsilon, mu, kappa);
  if (!layers) return {};
  // The lambda owns moved copies of every input, so nothing borrowed from the parsed NumPy arrays
  // is read inside it. The core returns the pair of T and its residual record.
  auto made = context::detached([lmax, k0, radii = std::move(*radii), layers = std::move(*layers)] {
    return sphere_core::sphere(lmax, k0, radii, layers);
  });
  if (!made) return {};
  // The sphere's T is copied into a fresh zero-filled array instead of being adopted like the
  // cylinder's.
  py::Ref value = c_ordered_value(made->first);
  return Sphere::recorded(std::move(value), std::move(made->second));
}

// The lambda captures the record by reference; it lives in the context object, which the call's
// self keeps alive for the duration of the call.
py::Ref SphereFamily::pushforward(py::Call& call) {
  const SphereResidual& record = py::payload<SphereResidual>(call.self());
  convert::RealTangent k0, radii;
  convert::Cotangent epsilon, mu, kappa;
  if (!call.parse(k0, radii, epsilon, mu, kappa)) return {};
  auto dk0 = convert::scalar_tangent(k0);
  if (!dk0) return {};
  // The radius and material tangents are checked against the layer count of the stored record,
  // taken as record.radii.size(), not against the lengths passed in.
  auto tangents = coeffs::layer_tangents(record.radii.size(), radii, epsilon, mu, kappa);
  if (!tangents) return {};
  auto dt = context::detached([&record, t = std::move(*tangents), dk0 = *dk0] {
    return record.pushforward(t.sizes, t.materials, dk0);
  });
  if (!dt) return {};
  return convert::owned_matrix(std::move(*dt));
}

// Moves the vector into a one-dimensional array of its own length, so a vector of 3 values becomes
// an array of shape (3,).
template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// The cotangent must be an n × n matrix, with n the record's dimension. The gradients come back in
// the order of sphere()'s differentiable arguments: k0 as a float, then arrays for the radii,
// epsilon, mu and kappa.
py::Ref SphereFamily::pullback(py::Call& call) {
  const SphereResidual& record = py::payload<SphereResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::size_t n = record.dimension();
  auto c = convert::matrix_cotangent(cotangent, n, n);
  if (!c) return {};
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c); });
  if (!g) return {};
  return py::tuple(py::to_python(g->k0), vector_array(std::move(g->radii)), vector_array(std::move(g->epsilon)),
                   vector_array(std::move(g->mu)), vector_array(std::move(g->kappa)));
}

// ---- cylinder --------------------------------------------------------------------------------

namespace cylinder_core = quorix_core::tmatrix::cylinder;
using cylinder_core::CylinderResidual;

struct CylinderFamily {
  static constexpr const char* context_name = "CylinderContext";
  static constexpr py::Text record_doc =
      "cylinder(kzs, mmax, k0, radii, epsilon, mu, kappa)\n--\n\nRecord the T-matrix of a layered cylinder: "
      "`tmatrix::cylinder`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, kzs, k0, radii, epsilon, mu, kappa)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(kz_count, mmax, boundaries)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t kz_count, std::uint64_t mmax,
                                                       std::uint64_t boundaries) {
    return CylinderResidual::state_size(kz_count, mmax, boundaries);
  }
};

using Cylinder = family::Context<CylinderFamily, CylinderResidual>;

// kzs and radii are each copied into contiguous vectors, as in the sphere's record, before the
// materials are built.
py::Ref CylinderFamily::record(py::Call& call) {
  numpy::Array<double, 1> kzs_array;
  std::uint32_t mmax = 0;
  double k0 = 0.0;
  numpy::Array<double, 1> radii_array;
  numpy::Array<Complex, 1> epsilon, mu, kappa;
  if (!call.parse(kzs_array, mmax, k0, radii_array, epsilon, mu, kappa)) return {};
  auto kzs_view = convert::array_view(kzs_array);
  if (!kzs_view) return {};
  auto kzs = context::value(convert::c_order_copy(*kzs_view));
  if (!kzs) return {};
  auto radii_view = convert::array_view(radii_array);
  if (!radii_view) return {};
  auto radii = context::value(convert::c_order_copy(*radii_view));
  if (!radii) return {};
  auto layers = coeffs::materials(epsilon, mu, kappa);
  if (!layers) return {};
  auto made = context::detached(
      [kzs = std::move(*kzs), mmax, k0, radii = std::move(*radii), layers = std::move(*layers)] {
        // The core takes k0 last, unlike the Python signature, where it follows mmax.
        auto made = cylinder_core::cylinder(kzs, mmax, radii, layers, k0);
        // The block transpose runs inside the same detached computation and only when the core
        // succeeded, so a failed result is returned untouched.
        if (made) transpose_blocks(made->first);
        return made;
      });
  if (!made) return {};
  py::Ref value = c_ordered_blocks(std::move(made->first));
  return Cylinder::recorded(std::move(value), std::move(made->second));
}

// The kz tangent must have record.kz_count entries and the layer tangents must match
// record.layer_count; k0's tangent is a single scalar.
py::Ref CylinderFamily::pushforward(py::Call& call) {
  const CylinderResidual& record = py::payload<CylinderResidual>(call.self());
  convert::RealTangent kzs, k0, radii;
  convert::Cotangent epsilon, mu, kappa;
  if (!call.parse(kzs, k0, radii, epsilon, mu, kappa)) return {};
  auto dkzs = convert::vector_tangent(kzs, record.kz_count);
  if (!dkzs) return {};
  auto dk0 = convert::scalar_tangent(k0);
  if (!dk0) return {};
  auto tangents = coeffs::layer_tangents(record.layer_count, radii, epsilon, mu, kappa);
  if (!tangents) return {};
  auto dt = context::detached([&record, dkzs = std::move(*dkzs), t = std::move(*tangents), dk0 = *dk0] {
    return record.pushforward(dkzs, t.sizes, t.materials, dk0);
  });
  if (!dt) return {};
  return convert::owned_matrix(std::move(*dt));
}

// The cotangent is lent to the core, not copied: of an N x N cotangent only
// the diagonal blocks are read, and the core's finiteness scan is the one
// pass over the whole of it (a non-finite entry is the cotangent error).
py::Ref CylinderFamily::pullback(py::Call& call) {
  const CylinderResidual& record = py::payload<CylinderResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // Each block is 2 × 2, so a record with 10 blocks expects a 20 × 20 cotangent.
  const std::uint64_t n = 2 * record.blocks.size();
  const std::array shape{n, n};
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  // py::without_lock is used here rather than context::detached so that the core's error can be
  // inspected before it becomes a Python exception. An Invalid error with exactly cotangent_text
  // is reported as a cotangent error naming the expected shape.
  auto g = py::without_lock([&record, c = view->matrix()] { return record.pullback(c); });
  if (!g.ok()) {
    if (g.error().kind() == quorix_core::ErrorKind::Invalid && g.error().message() == cylinder_core::cotangent_text)
      return context::cotangent_error(shape);
    return context::error(std::move(g).error());
  }
  // The tuple follows the Python argument order of pushforward: kzs, k0, radii, epsilon, mu,
  // kappa.
  return py::tuple(vector_array(std::move(g->kzs)), py::to_python(g->k0), vector_array(std::move(g->layers.radii)),
                   vector_array(std::move(g->layers.epsilon)), vector_array(std::move(g->layers.mu)),
                   vector_array(std::move(g->layers.kappa)));
}

// ---- tmatrix_metric ---------------------------------------------------------------------------

namespace metric_core = quorix_core::tmatrix::metric;
using metric_core::MetricResidual;

inline constexpr const char* kind_text = "T-matrix metric must be cd, db or chi";

// One helicity byte per mode: integers 0 to 255 (OverflowError "out of range
// integral type conversion attempted" otherwise), a bytes object as it stands.
struct Polarizations {
  std::vector<std::uint8_t> values;
};
// A bytes object is copied byte for byte, so b"\x00\x01" gives {0, 1}. Any other object goes
// through list_items element by element.
py::Maybe<> convert(PyObject* object, Polarizations& out) {
  if (PyBytes_Check(object)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.values.assign(bytes, bytes + PyBytes_GET_SIZE(object));
    return py::ok;
  }
  return convert::list_items(object, out.values);
}

// The wavenumbers of the two helicities: any sequence of exactly two floats.
struct WavenumberPair {
  std::array<double, 2> values{};
};
// fixed_items fills both slots or fails, so a sequence of any length other than two is refused.
py::Maybe<> convert(PyObject* object, WavenumberPair& out) { return convert::fixed_items(object, out.values); }

struct MetricFamily {
  static constexpr const char* context_name = "TMatrixMetricContext";
  static constexpr py::Text record_doc =
      "tmatrix_metric(operator, polarizations, ks, kind)\n--\n\nRecord the helicity metric cd, db or chi of a "
      "T-matrix: `tmatrix::metric`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, operator, ks)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(dimension)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t dimension) {
    return MetricResidual::state_size(dimension);
  }
};

using Metric = family::Context<MetricFamily, MetricResidual>;

// The match is exact and case-sensitive: "CD" or "Chi" raises ValueError with kind_text.
py::Maybe<std::uint8_t> metric_kind(const std::string& kind) {
  if (kind == "cd") return metric_core::circular_dichroism;
  if (kind == "db") return metric_core::duality_breaking;
  if (kind == "chi") return metric_core::chirality;
  return py::raise(PyExc_ValueError, kind_text);
}

py::Ref MetricFamily::record(py::Call& call) {
  numpy::Array<Complex, 2> operator_array;
  Polarizations polarizations;
  WavenumberPair ks;
  std::string kind_name;
  if (!call.parse(operator_array, polarizations, ks, kind_name)) return {};
  const auto kind = metric_kind(kind_name);
  if (!kind) return {};
  // The operator's memory is lent to the core as it lies (any strides): no copy.
  auto t = convert::matrix_view(operator_array);
  if (!t) return {};
  // The polarizations are captured by reference because they live in this frame, which outlasts
  // the call. The operator view points into the array held by operator_array.
  auto made = py::without_lock([t = *t, &polarizations, ks = ks.values, kind = *kind] {
    return metric_core::metric(t, polarizations.values, ks, kind);
  });
  if (!made) {
    // The core's argument test covers finiteness, so a non-finite operator
    // fails it first; its own text, which precedes that test, is told then.
    if (made.error().kind() == quorix_core::ErrorKind::Invalid &&
        made.error().message() == metric_core::arguments_text && !convert::all_finite(*t))
      return py::raise(PyExc_ValueError, "operator must be finite");
    return context::error(std::move(made).error());
  }
  // The metric's value is returned as a Python number, and the core's record becomes the context's
  // payload.
  return Metric::recorded(py::to_python(made->first), std::move(made->second));
}

// Unlike record(), the operator tangent is copied into an owned matrix after its finiteness and n
// × n shape are checked, with n taken from record.order.
py::Ref MetricFamily::pushforward(py::Call& call) {
  const MetricResidual& record = py::payload<MetricResidual>(call.self());
  convert::Cotangent operator_tangent;
  convert::RealTangent ks_tangent;
  if (!call.parse(operator_tangent, ks_tangent)) return {};
  const std::uint64_t n = record.order;
  auto dt_view = convert::finite_tangent(operator_tangent, std::array{n, n});
  if (!dt_view) return {};
  auto dt = context::value(convert::matrix_from_view(dt_view->matrix()));
  if (!dt) return {};
  auto dks_view = convert::finite_tangent(ks_tangent, std::array{std::uint64_t{2}});
  if (!dks_view) return {};
  // strides[0] is added to the data pointer as an element offset, so a view of every other entry
  // of a length-4 array yields elements 0 and 2.
  const std::array<double, 2> dks{dks_view->data[0], dks_view->data[dks_view->strides[0]]};
  auto tangent = context::detached(
      [&record, dt = std::move(*dt), dks] { return record.pushforward(dt, std::span<const double, 2>(dks)); });
  if (!tangent) return {};
  return py::to_python(*tangent);
}

// The cotangent must have no axes and must be finite; either failure is reported as a cotangent
// error for the scalar shape. The result is the operator's gradient matrix and a two-element array
// for ks.
py::Ref MetricFamily::pullback(py::Call& call) {
  const MetricResidual& record = py::payload<MetricResidual>(call.self());
  convert::RealCotangent cotangent;
  if (!call.parse(cotangent)) return {};
  constexpr std::span<const std::uint64_t> scalar{};
  if (!convert::has_axes(cotangent.get(), scalar)) return context::cotangent_error(scalar);
  auto view = convert::array_view(cotangent);
  if (!view) return {};
  if (!std::isfinite(*view->data)) return context::cotangent_error(scalar);
  auto gradient = context::detached([&record, c = *view->data] { return record.pullback(c); });
  if (!gradient) return {};
  // The gradient's ks is copied into a vector so that vector_array can take ownership of it.
  std::vector<double> ks(gradient->ks.begin(), gradient->ks.end());
  return py::tuple(convert::owned_matrix(std::move(gradient->operator_gradient)), vector_array(std::move(ks)));
}

// ---- The group -------------------------------------------------------------------------------------

// In name order, as every group.
PyMethodDef functions[] = {Cylinder::record_function(), Sphere::record_function(), Metric::record_function()};

// The context types are listed in the same name order as their record functions.
py::ClassBase* const classes[] = {&Cylinder::type, &Sphere::type, &Metric::type};



}  // namespace

// The group pairs the three record functions with the three context types under the name
// "tmatrix".
const Group group{"tmatrix", classes, functions};

}  // namespace quorix_native::tmatrix
