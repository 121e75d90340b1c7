#include "tmatrix.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "coeffs.hpp"
#include "family.hpp"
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
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, k0, radii, epsilon, mu, kappa)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(lmax, boundaries)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t lmax, std::uint64_t boundaries) {
    return SphereResidual::state_size(lmax, boundaries);
  }
};

using Sphere = family::Context<SphereFamily, SphereResidual>;

// T as a new C-ordered array: zero-filled by the allocator, then the (l, m)
// blocks written, which hold every entry that can be nonzero. A copy of the
// whole matrix would touch every page of both for a matrix that is mostly zero.
py::Ref c_ordered_value(const quorix_core::Matrix& t) {
  if (!numpy::ready()) return {};
  npy_intp dims[2] = {npy_intp(t.rows()), npy_intp(t.cols())};
  py::Ref array = py::Ref::steal(PyArray_ZEROS(2, dims, NPY_COMPLEX128, 0));
  if (!array) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return {};
    PyErr_Clear();
    return context::error(quorix_core::Error::out_of_memory(t.size(), sizeof(Complex)));
  }
  auto* out = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  const std::size_t n = t.cols();
  for (std::size_t i = 0; i < n; i += 2) {
    out[i * n + i] = t(i, i);
    out[i * n + i + 1] = t(i, i + 1);
    out[(i + 1) * n + i] = t(i + 1, i);
    out[(i + 1) * n + i + 1] = t(i + 1, i + 1);
  }
  return array;
}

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
  auto made = context::detached([lmax, k0, radii = std::move(*radii), layers = std::move(*layers)] {
    return sphere_core::sphere(lmax, k0, radii, layers);
  });
  if (!made) return {};
  py::Ref value = c_ordered_value(made->first);
  return Sphere::recorded(std::move(value), std::move(made->second));
}

py::Ref SphereFamily::pushforward(py::Call& call) {
  const SphereResidual& record = py::payload<SphereResidual>(call.self());
  convert::RealTangent k0, radii;
  convert::Cotangent epsilon, mu, kappa;
  if (!call.parse(k0, radii, epsilon, mu, kappa)) return {};
  auto dk0 = convert::scalar_tangent(k0);
  if (!dk0) return {};
  auto tangents = coeffs::layer_tangents(record.radii.size(), radii, epsilon, mu, kappa);
  if (!tangents) return {};
  auto dt = context::detached([&record, t = std::move(*tangents), dk0 = *dk0] {
    return record.pushforward(t.sizes, t.materials, dk0);
  });
  if (!dt) return {};
  return convert::owned_matrix(std::move(*dt));
}

template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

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

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {Sphere::record_function()};

py::ClassBase* const classes[] = {&Sphere::type};

}  // namespace

const Group group{"tmatrix", classes, functions};

}  // namespace quorix_native::tmatrix
