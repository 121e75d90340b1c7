// The lattice group: its function and class tables, the geometry functions
// (convert, check, call the core without the lock, shape) and the lattice sums
// with their derivative context.
#include "lattice.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "broadcast.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "lattice/batch/sum_residual.hpp"
#include "lattice/geometry/brillouin.hpp"
#include "lattice/geometry/cube.hpp"
#include "lattice/geometry/diffraction.hpp"
#include "lattice_expansion.hpp"
#include "numpy.hpp"

namespace quorix_native::lattice {

namespace {

namespace geometry = quorix_core::lattice::geometry;

// ---- Geometry ------------------------------------------------------------------------------

py::Ref lattice_cube(py::Call& call) {
  // Parses dim, n and edge, builds the points with the lock released, then shapes the flat
  // coordinates as one row per point.
  std::uint64_t dim = 0;
  std::int64_t n = 0;
  bool edge = false;
  if (!call.parse(dim, n, edge)) return {};
  // Capturing by value copies the three scalars, so the core call needs nothing owned by Python.
  auto points = context::detached([=] { return geometry::cube(dim, n, edge); });
  if (!points) return {};
  // cube refuses dim outside 1 to 3, so the division is safe.
  const std::uint64_t count = points->size() / dim;
  // Example: dim 2 and 18 flat values give shape (9, 2).
  return convert::to_array(std::move(*points), std::array{count, dim});
}

// Accepts only dim 2 or 3, with k of length dim and b of shape (dim, dim); any mismatch raises
// ValueError with dimension_text.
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
    // k is read through its first stride, so a strided array need not be copied; basis row i takes
    // row i of b.
    wavevector[i] = k_view->data[std::ptrdiff_t(i) * k_view->strides[0]];
    for (std::size_t j = 0; j < dim; ++j) basis[i][j] = (*b_view)(i, j);
  }
  auto reduced = context::detached(
      [=]() mutable { return geometry::first_brillouin(wavevector, basis, dim, n); });
  if (!reduced) return {};
  // The core returns three components; only the first dim are kept, so dim 2 yields shape (2,).
  return convert::to_array(std::vector<double>(reduced->begin(), reduced->begin() + std::ptrdiff_t(dim)),
                           std::array{dim});
}

// b must be exactly 2 by 2; the core's flat pairs become rows of two.
py::Ref diffraction_orders(py::Call& call) {
  numpy::Array<double, 2> b;
  double radius = 0.0;
  if (!call.parse(b, radius)) return {};
  if (b.shape(0) != 2 || b.shape(1) != 2) return py::raise(PyExc_ValueError, reciprocal_shape_text);
  const auto view = convert::matrix_view(b);
  if (!view) return {};
  // Row i of b becomes basis vector i.
  const geometry::Basis2 basis{{{(*view)(0, 0), (*view)(0, 1)}, {(*view)(1, 0), (*view)(1, 1)}}};
  auto orders = context::detached([=] { return geometry::diffraction_orders(basis, radius); });
  if (!orders) return {};
  // Example: 14 flat values give 7 orders, shape (7, 2).
  const std::uint64_t count = orders->size() / 2;
  return convert::to_array(std::move(*orders), std::array{count, std::uint64_t{2}});
}

// ---- Lattice sums --------------------------------------------------------------------------

namespace sums = quorix_core::lattice;
using quorix_core::Complex;
using sums::batch::SumResidual;

constexpr const char* sum_arguments_text = "invalid lattice dimensions or sum component";
constexpr const char* geometry_lengths_text = "geometry batch lengths must agree";

// One wave index of `modes`: a tuple of exactly two ints (i32). Spherical
// (l, m); cylindrical (ignored, m).
struct WaveIndex {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// Accepts only a tuple of exactly two items, each converted to i32; a list raises a type error,
// and (1, 2, 3) raises a ValueError naming the length.
py::Maybe<> convert(PyObject* object, WaveIndex& out) {
  if (!PyTuple_Check(object)) return py::type_error(object, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 2)
    return py::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(length));
  if (!py::convert(PyTuple_GET_ITEM(object, 0), out.first) || !py::convert(PyTuple_GET_ITEM(object, 1), out.second))
    return {};
  return py::ok;
}

// The twelve arguments of `lattice_sum_record` and `lattice_sum_context`; the
// arrays are borrowed for the call.
struct SumArguments {
  bool spherical = false;
  std::uint64_t dim = 0;
  std::vector<WaveIndex> modes;
  numpy::Array<Complex, 1> k;
  numpy::Array<double, 2> kpar;
  numpy::Array<double, 3> a;
  numpy::Array<double, 2> r;
  numpy::Array<Complex, 1> eta;
  std::uint8_t part = 0;  // an integer 0 to 255; the sum checks allow 0 to 3
  std::vector<std::int64_t> shells;
  broadcast::Shape shape;
  // The shapes of k, kpar, a, r and eta in Argument order; each must broadcast to the output shape
  // extended by its core axes.
  std::array<broadcast::Shape, 5> argument_shapes;

  // Parses in the order of the twelve-argument docstrings.
  py::Maybe<> parse(py::Call& call) {
    return call.parse(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes);
  }
};

// The differentiable arguments in the order k, kpar, a, r, eta.
enum Argument : std::size_t { k_argument, kpar_argument, a_argument, r_argument, eta_argument };

// The payload of a LatticeSumContext.
struct LatticeSums {
  // The core batch that values, pushforward and pullback evaluate.
  SumResidual residual;
  broadcast::Shape shape;
  // Argument shapes, kept for broadcasting tangents in and reducing gradients back.
  std::array<broadcast::Shape, 5> arguments;
  std::uint64_t dim = 0;
  // Shift columns: 3 for spherical, 2 for cylindrical sums.
  std::uint64_t width = 0;

  // The output shape followed by the core axes of argument i.
  broadcast::Shape full_shape(std::size_t i) const { return with_core_axes(shape, i, dim, width); }

  // Example with shape (4,), d 2 and w 3: kpar gives (4, 2), a gives (4, 2, 2), r gives (4, 3),
  // and k and eta stay (4,).
  static broadcast::Shape with_core_axes(const broadcast::Shape& shape, std::size_t i, std::uint64_t d,
                                         std::uint64_t w) {
    broadcast::Shape full = shape;
    if (i == kpar_argument) full.push_back(d);
    if (i == a_argument) full.insert(full.end(), {d, d});
    if (i == r_argument) full.push_back(w);
    return full;
  }
};

// The flat C-order copy of a borrowed array.
template <class T, int D>
py::Maybe<std::vector<T>> flat_copy(numpy::Array<T, D>& array) {
  // Views the array, then copies it in C order; either failure leaves the result empty.
  auto view = convert::array_view(array);
  if (!view) return {};
  return context::value(convert::c_order_copy(*view));
}

// Steps 1 to 8 of building a context: dimensions, argument shapes, lattices,
// core inputs, the flat length, and the batch built without the lock.
py::Maybe<LatticeSums> sum_context(SumArguments& in) {
  // Shift width is 3 for spherical and 2 for cylindrical sums, and d may not exceed it, so a
  // cylindrical sum with d 3 is refused.
  const std::uint64_t w = in.spherical ? 3 : 2;
  const std::uint64_t d = in.dim;
  // kpar must have d columns, a must have d by d blocks, r must have w columns, and part must be
  // at most 3.
  const bool dimensions = d >= 1 && d <= w && std::uint64_t(in.kpar.shape(1)) == d &&
                          std::uint64_t(in.a.shape(1)) == d && std::uint64_t(in.a.shape(2)) == d &&
                          std::uint64_t(in.r.shape(1)) == w && in.part <= 3;
  if (!dimensions) return py::raise(PyExc_ValueError, sum_arguments_text);
  // For each argument, both its own shape and the output shape with its core axes must have a
  // countable length, and the former must broadcast to the latter.
  for (std::size_t i = 0; i < 5; ++i) {
    const broadcast::Shape full = LatticeSums::with_core_axes(in.shape, i, d, w);
    if (!broadcast::length(full) || !broadcast::length(in.argument_shapes[i]))
      return py::raise(PyExc_ValueError, broadcast::too_large_message);
    if (!broadcast::broadcasts_to(in.argument_shapes[i], full))
      return py::raise(PyExc_ValueError, broadcast::argument_shapes_message);
  }
  // Lattices: one per row of kpar and block of a, a single one serving all.
  const std::uint64_t p = std::uint64_t(in.kpar.shape(0));
  const std::uint64_t q = std::uint64_t(in.a.shape(0));
  // Example: p 1 and q 5 give five lattices sharing the one kpar row; p 3 and q 5 raise; p 0 gives
  // none, and then q must be 0 or 1.
  const std::uint64_t n = p == 0 || q == 0 ? 0 : std::max(p, q);
  if ((p != 1 && p != n) || (q != 1 && q != n)) return py::raise(PyExc_ValueError, geometry_lengths_text);
  auto kpar = flat_copy(in.kpar);
  if (!kpar) return {};
  auto a = flat_copy(in.a);
  if (!a) return {};
  std::vector<sums::cell::BlochLattice> lattices;
  lattices.reserve(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t row = p == 1 ? 0 : j;
    const std::uint64_t block = q == 1 ? 0 : j;
    // Zero-padded three-component records; only the first d entries of each are filled.
    sums::geometry::Vector3 bloch{};
    sums::geometry::Matrix3 vectors{};
    for (std::uint64_t c = 0; c < d; ++c) {
      bloch[c] = (*kpar)[row * d + c];
      // a is flat in C order as (q, d, d), so entry (block, c, e) sits at (block*d + c)*d + e; row
      // c becomes lattice vector c.
      for (std::uint64_t e = 0; e < d; ++e) vectors[c][e] = (*a)[(block * d + c) * d + e];
    }
    auto lattice = context::value(sums::cell::BlochLattice::from_array(vectors, bloch, d));
    if (!lattice) return {};
    lattices.push_back(*lattice);
  }
  // Shifts, waves, parts, k and eta.
  auto r = flat_copy(in.r);
  if (!r) return {};
  // The flat copy of r is split into rows of w; for example, 6 values with w 3 give two shifts.
  std::vector<std::array<double, 3>> shifts(r->size() / w);
  for (std::size_t i = 0; i < shifts.size(); ++i) {
    for (std::uint64_t c = 0; c < w; ++c) shifts[i][c] = (*r)[i * w + c];
  }
  std::vector<sums::WaveLabels> waves;
  waves.reserve(in.modes.size());
  for (const WaveIndex& mode : in.modes) {
    if (in.spherical) {
      // The first label field is 0 for spherical and 1 for cylindrical waves; a cylindrical wave
      // keeps only its second index, with 0 last.
      waves.push_back({0, std::uint32_t(mode.first), mode.second});
    } else {
      waves.push_back({1, std::uint32_t(mode.second), 0});
    }
  }
  std::vector<sums::batch::PartRequest> parts;
  const auto part = sums::SumPart(in.part);
  // The shell part makes one request per listed shell; any other part makes a single request with
  // 0 and ignores shells.
  if (part == sums::SumPart::shell) {
    parts.reserve(in.shells.size());
    for (const std::int64_t shell : in.shells) parts.push_back({part, std::uint64_t(shell)});
  } else {
    parts.push_back({part, 0});
  }
  auto k = flat_copy(in.k);
  if (!k) return {};
  auto eta = flat_copy(in.eta);
  if (!eta) return {};
  // The six input lengths, in the core's argument order, are checked against the output shape
  // before anything is built.
  const std::uint64_t lengths[] = {waves.size(), k->size(), lattices.size(), shifts.size(), eta->size(), parts.size()};
  if (!broadcast::checked_flat_shape(in.shape, lengths)) return {};
  // All six inputs are moved into the lambda, so the batch is built with the lock released.
  auto residual = context::detached([waves = std::move(waves), k = std::move(*k), lattices = std::move(lattices),
                                     shifts = std::move(shifts), eta = std::move(*eta),
                                     parts = std::move(parts)]() mutable {
    return SumResidual::create(std::move(waves), std::move(k), std::move(lattices), std::move(shifts),
                               std::move(eta), std::move(parts));
  });
  if (!residual) return {};
  // The output and argument shapes are moved out of the parsed arguments into the payload.
  return LatticeSums{std::move(*residual), std::move(in.shape), std::move(in.argument_shapes), d, w};
}

// Description for family::Context with LatticeSums as payload; besides the two derivatives, it
// supplies record and rebuild entry points.
struct LatticeSumFamily {
  static constexpr const char* context_name = "LatticeSumContext";
  static constexpr py::Text record_doc =
      "lattice_sum_record(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)\n--\n\n"
      "Record lattice sums, their Ewald parts or direct shells: `lattice::sum_array`.";
  static constexpr py::Text rebuild_doc =
      "lattice_sum_context(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)\n--\n\n"
      "Restore an input-only sum context without evaluating any Ewald sums.";

  static py::Ref record(py::Call& call);
  static py::Ref rebuild(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, k, kpar, a, r, eta)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
};

using LatticeSum = family::Context<LatticeSumFamily, LatticeSums>;

// Builds the context from the inputs without computing any sum values.
py::Ref LatticeSumFamily::rebuild(py::Call& call) {
  py::Maybe<LatticeSums> sums;
  {
    SumArguments in;
    if (!in.parse(call)) return {};
    sums = sum_context(in);
  }
  if (!sums) return {};
  return LatticeSum::make(std::move(*sums));
}

// Builds the context, evaluates every sum with the lock released, and hands the values, shaped to
// the output shape, to recorded together with the context.
py::Ref LatticeSumFamily::record(py::Call& call) {
  py::Maybe<LatticeSums> sums;
  {
    SumArguments in;
    if (!in.parse(call)) return {};
    sums = sum_context(in);
  }
  if (!sums) return {};
  auto values = context::detached([&residual = sums->residual] { return residual.values(); });
  if (!values) return {};
  py::Ref array = broadcast::shaped(std::move(*values), sums->shape);
  return LatticeSum::recorded(std::move(array), std::move(*sums));
}

py::Ref LatticeSumFamily::pushforward(py::Call& call) {
  const LatticeSums& sums = py::payload<LatticeSums>(call.self());
  convert::Cotangent k, eta;
  convert::RealTangent kpar, a, r;
  if (!call.parse(k, kpar, a, r, eta)) return {};
  // Each tangent of its argument's shape, spread over the output with its core axes.
  auto k_flat = broadcast::tangent(k, sums.arguments[k_argument], sums.full_shape(k_argument));
  if (!k_flat) return {};
  auto eta_flat = broadcast::tangent(eta, sums.arguments[eta_argument], sums.full_shape(eta_argument));
  if (!eta_flat) return {};
  auto kpar_flat = broadcast::tangent(kpar, sums.arguments[kpar_argument], sums.full_shape(kpar_argument));
  if (!kpar_flat) return {};
  auto a_flat = broadcast::tangent(a, sums.arguments[a_argument], sums.full_shape(a_argument));
  if (!a_flat) return {};
  auto r_flat = broadcast::tangent(r, sums.arguments[r_argument], sums.full_shape(r_argument));
  if (!r_flat) return {};
  const std::size_t d = sums.dim;
  const std::size_t w = sums.width;
  // One SumTangent per output element; k_flat has the full output length.
  auto tangents = context::value(convert::owned_vector<sums::SumTangent>(k_flat->size()));
  if (!tangents) return {};
  for (std::size_t e = 0; e < tangents->size(); ++e) {
    sums::SumTangent& t = (*tangents)[e];
    t.k = (*k_flat)[e];
    t.eta = (*eta_flat)[e];
    // Each tangent's components are interleaved per element: with w 3, element 2 takes r_flat
    // entries 6 to 8.
    for (std::size_t c = 0; c < w; ++c) t.shift[c] = (*r_flat)[e * w + c];
    for (std::size_t i = 0; i < d; ++i) {
      t.bloch[i] = (*kpar_flat)[e * d + i];
      // Row-major d x d block: row i is lattice vector a_i.
      for (std::size_t j = 0; j < d; ++j) t.lattice[i][j] = (*a_flat)[(e * d + i) * d + j];
    }
  }
  // The tangent list is moved in, and the batch is taken by reference from the payload.
  auto values = context::detached(
      [&residual = sums.residual, tangents = std::move(*tangents)] { return residual.pushforward(tangents); });
  if (!values) return {};
  return broadcast::shaped(std::move(*values), sums.shape);
}

// Spreads the cotangent over the output shape, gets one gradient record per element with the lock
// released, then brings each component back to its argument's shape.
py::Ref LatticeSumFamily::pullback(py::Call& call) {
  const LatticeSums& sums = py::payload<LatticeSums>(call.self());
  convert::Cotangent given;
  if (!call.parse(given)) return {};
  auto flat = broadcast::cotangent(given, sums.shape);
  if (!flat) return {};
  auto records = context::detached(
      [&residual = sums.residual, flat = std::move(*flat)] { return residual.pullback(flat); });
  if (!records) return {};
  const std::size_t count = records->size();
  const std::size_t d = sums.dim;
  const std::size_t w = sums.width;
  // Flat buffers sized per element: one entry each for k and eta, d for kpar, d*d for a, and w for
  // r.
  auto k = context::value(convert::owned_vector<Complex>(count));
  auto eta = context::value(convert::owned_vector<Complex>(count));
  auto kpar = context::value(convert::owned_vector<double>(count * d));
  auto a = context::value(convert::owned_vector<double>(count * d * d));
  auto r = context::value(convert::owned_vector<double>(count * w));
  if (!k || !eta || !kpar || !a || !r) return {};
  for (std::size_t e = 0; e < count; ++e) {
    const sums::SumGradient& g = (*records)[e];
    (*k)[e] = g.k;
    (*eta)[e] = g.eta;
    for (std::size_t c = 0; c < w; ++c) (*r)[e * w + c] = g.shift[c];
    for (std::size_t i = 0; i < d; ++i) {
      (*kpar)[e * d + i] = g.bloch[i];
      // Written in the same layout in which pushforward reads a.
      for (std::size_t j = 0; j < d; ++j) (*a)[(e * d + i) * d + j] = g.lattice[i][j];
    }
  }
  // broadcast::gradient brings each full-shape array back to the shape the argument was given
  // with.
  py::Ref k_gradient = broadcast::gradient(std::move(*k), sums.full_shape(k_argument), sums.arguments[k_argument]);
  if (!k_gradient) return {};
  py::Ref kpar_gradient =
      broadcast::gradient(std::move(*kpar), sums.full_shape(kpar_argument), sums.arguments[kpar_argument]);
  if (!kpar_gradient) return {};
  py::Ref a_gradient = broadcast::gradient(std::move(*a), sums.full_shape(a_argument), sums.arguments[a_argument]);
  if (!a_gradient) return {};
  py::Ref r_gradient = broadcast::gradient(std::move(*r), sums.full_shape(r_argument), sums.arguments[r_argument]);
  if (!r_gradient) return {};
  py::Ref eta_gradient =
      broadcast::gradient(std::move(*eta), sums.full_shape(eta_argument), sums.arguments[eta_argument]);
  if (!eta_gradient) return {};
  // Returned in Argument order: k, kpar, a, r, eta.
  return py::tuple(std::move(k_gradient), std::move(kpar_gradient), std::move(a_gradient), std::move(r_gradient),
                   std::move(eta_gradient));
}

// ---- The group -----------------------------------------------------------------------------

PyMethodDef functions[] = {
    cylindrical_lattice_expansion_function(),
    py::function<diffraction_orders,
                 "diffraction_orders(b, radius)\n--\n\n"
                 "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.">(),
    py::function<first_brillouin,
                 "first_brillouin(k, b, dim, n)\n--\n\n"
                 "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.">(),
    py::function<lattice_cube,
                 "lattice_cube(dim, n, edge)\n--\n\n"
                 "All integer points of a cube, or its boundary only: `lattice::cube`.">(),
    lattice_expansion_function(),
    lattice_expansion_from_table_function(),
    py::function<LatticeSumFamily::rebuild, LatticeSumFamily::rebuild_doc>(),
    LatticeSum::record_function(),
};

py::ClassBase* const classes[] = {lattice_expansion_class(), lattice_expansion_from_table_class(), &LatticeSum::type};

}  // namespace

// Registers the tables under the group name "lattice".
const Group group{"lattice", classes, functions};

}  // namespace quorix_native::lattice
