// The lattice group: its function and class tables, and the geometry
// functions (convert, check, call the core without the lock, shape).
#include "lattice.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "context.hpp"
#include "convert.hpp"
#include "lattice/geometry/brillouin.hpp"
#include "lattice/geometry/cube.hpp"
#include "lattice/geometry/diffraction.hpp"
#include "numpy.hpp"

namespace quorix_native::lattice {

namespace {

namespace geometry = quorix_core::lattice::geometry;

// ---- Geometry ------------------------------------------------------------------------------

py::Ref lattice_cube(py::Call& call) {
  std::uint64_t dim = 0;
  std::int64_t n = 0;
  bool edge = false;
  if (!call.parse(dim, n, edge)) return {};
  auto points = context::detached([=] { return geometry::cube(dim, n, edge); });
  if (!points) return {};
  // cube refuses dim outside 1 to 3, so the division is safe.
  const std::uint64_t count = points->size() / dim;
  return convert::to_array(std::move(*points), std::array{count, dim});
}

py::Ref first_brillouin(py::Call& call) {
  numpy::Array<double, 1> k;
  numpy::Array<double, 2> b;
  std::uint64_t dim = 0;
  std::uint64_t n = 0;
  if (!call.parse(k, b, dim, n)) return {};
  if ((dim != 2 && dim != 3) || std::uint64_t(k.shape(0)) != dim || std::uint64_t(b.shape(0)) != dim ||
      std::uint64_t(b.shape(1)) != dim) {
    return py::raise(PyExc_ValueError, dimension_text);
  }
  const auto k_view = convert::array_view(k);
  if (!k_view) return {};
  const auto b_view = convert::matrix_view(b);
  if (!b_view) return {};
  // Zero-padded records; the caller's arrays are only read.
  geometry::Vector3 wavevector{};
  geometry::Matrix3 basis{};
  for (std::size_t i = 0; i < dim; ++i) {
    wavevector[i] = k_view->data[std::ptrdiff_t(i) * k_view->strides[0]];
    for (std::size_t j = 0; j < dim; ++j) basis[i][j] = (*b_view)(i, j);
  }
  auto reduced = context::detached(
      [=]() mutable { return geometry::first_brillouin(wavevector, basis, dim, n); });
  if (!reduced) return {};
  return convert::to_array(std::vector<double>(reduced->begin(), reduced->begin() + std::ptrdiff_t(dim)),
                           std::array{dim});
}

py::Ref diffraction_orders(py::Call& call) {
  numpy::Array<double, 2> b;
  double radius = 0.0;
  if (!call.parse(b, radius)) return {};
  if (b.shape(0) != 2 || b.shape(1) != 2) return py::raise(PyExc_ValueError, reciprocal_shape_text);
  const auto view = convert::matrix_view(b);
  if (!view) return {};
  const geometry::Basis2 basis{{{(*view)(0, 0), (*view)(0, 1)}, {(*view)(1, 0), (*view)(1, 1)}}};
  auto orders = context::detached([=] { return geometry::diffraction_orders(basis, radius); });
  if (!orders) return {};
  const std::uint64_t count = orders->size() / 2;
  return convert::to_array(std::move(*orders), std::array{count, std::uint64_t{2}});
}

// ---- The group -----------------------------------------------------------------------------

PyMethodDef functions[] = {
    py::function<diffraction_orders,
                 "diffraction_orders(b, radius)\n--\n\n"
                 "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.">(),
    py::function<first_brillouin,
                 "first_brillouin(k, b, dim, n)\n--\n\n"
                 "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.">(),
    py::function<lattice_cube,
                 "lattice_cube(dim, n, edge)\n--\n\n"
                 "All integer points of a cube, or its boundary only: `lattice::cube`.">(),
};

}  // namespace

const Group group{"lattice", {}, functions};

}  // namespace quorix_native::lattice
