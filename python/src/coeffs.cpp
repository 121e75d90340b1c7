/*
 * Exposes the core's Mie coefficients of layered spheres and layered cylinders to Python. Each
 * particle has a family struct of static record, pushforward and pullback functions, which
 * family::Context pairs with the core's residual type. A record call parses its arguments, copies
 * the sizes or radii, zips the three material arrays and runs the core with the interpreter lock
 * released. It then hands the 2 x 2 coefficient block and the residual to the context. The
 * derivative methods read that residual back from self, so tangent lengths follow the recorded
 * particle and a cotangent must be a finite 2 x 2 array.
 */
#include "coeffs.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "args.hpp"
#include "coeffs/mie/residual.hpp"
#include "coeffs/mie/saved.hpp"
#include "coeffs/mie_cyl/residual.hpp"
#include "coeffs/mie_cyl/saved.hpp"
#include "family.hpp"

namespace quorix_native::coeffs {

namespace mie_core = quorix_core::coeffs::mie;
namespace mie_cyl_core = quorix_core::coeffs::mie_cyl;
using mie_core::Block;
using mie_core::MieResidual;

namespace {

// Layer order is kept, so out[i] is the material of argument layer i; reserving first means one
// allocation.
std::vector<Material> core_materials(const std::vector<args::Material>& layers) {
  std::vector<Material> out;
  out.reserve(layers.size());
  for (const args::Material& m : layers) out.push_back({m.epsilon, m.mu, m.kappa});
  return out;
}

}  // namespace

// Each array is viewed, and copied if its alignment or strides do not suit, before args::materials
// zips them. The first failure returns an empty Maybe with its Python exception already raised.
py::Maybe<std::vector<Material>> materials(numpy::Array<Complex, 1>& epsilon, numpy::Array<Complex, 1>& mu,
                                           numpy::Array<Complex, 1>& kappa) {
  auto e = convert::array_view(epsilon);
  if (!e) return {};
  auto m = convert::array_view(mu);
  if (!m) return {};
  auto k = convert::array_view(kappa);
  if (!k) return {};
  auto zipped = context::value(args::materials(*e, *m, *k));
  if (!zipped) return {};
  return core_materials(*zipped);
}

// b is the number of sizes the particle was recorded with; the layer materials have one more
// entry. For example, b = 2 needs two size tangents and three entries in each of epsilon, mu and
// kappa.
py::Maybe<LayerTangents> layer_tangents(std::size_t b, convert::RealTangent& sizes, convert::Cotangent& epsilon,
                                        convert::Cotangent& mu, convert::Cotangent& kappa) {
  auto ds = convert::vector_tangent(sizes, b);
  if (!ds) return {};
  // A one-axis shape of length b + 1, shared by the three material checks.
  const std::array layers{std::uint64_t(b) + 1};
  auto de = convert::finite_tangent(epsilon, layers);
  if (!de) return {};
  auto dm = convert::finite_tangent(mu, layers);
  if (!dm) return {};
  auto dk = convert::finite_tangent(kappa, layers);
  if (!dk) return {};
  // Errors from zipping the tangents become Python exceptions through context::value.
  auto zipped = context::value(args::layer_tangents(std::move(*ds), *de, *dm, *dk));
  if (!zipped) return {};
  return LayerTangents{std::move(zipped->sizes), core_materials(zipped->materials)};
}

namespace {

// A 2 x 2 block (column-major) as a new C-ordered array: element [p, q] = M(p, q).
py::Ref block_array(const Block& m) {
  // Block is column-major: m[0] = M(0,0), m[1] = M(1,0), m[2] = M(0,1), m[3] = M(1,1). Listing
  // m[0], m[2], m[1], m[3] gives the row-major order a C-ordered 2 x 2 array expects.
  std::vector<Complex> rows{m[0], m[2], m[1], m[3]};
  return convert::to_array(std::move(rows), std::array<std::uint64_t, 2>{2, 2});
}

template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  // The shape is built from the vector's own length, so to_array's length check matches by
  // construction.
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// ---- mie -------------------------------------------------------------------------------------

struct MieFamily {
  // The static members of this struct are what family::Context receives as its first template
  // argument.
  static constexpr const char* context_name = "MieContext";
  static constexpr py::Text record_doc =
      "mie(l, sizes, epsilon, mu, kappa)\n--\n\nRecord the Mie coefficients of a layered sphere: `coeffs::mie`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  // The two methods of the context class, bound to pushforward and pullback with their Python
  // signatures.
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, sizes, epsilon, mu, kappa)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  // 184 + 1048 boundaries; 0 or an overflow is the Mie state's own error.
  static constexpr py::Text state_spec_doc = "_state_spec(boundaries)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t boundaries) {
    return mie_core::saved::state_size(boundaries);
  }
};

using Mie = family::Context<MieFamily, MieResidual>;

// Arguments are parsed in the order l, sizes, epsilon, mu, kappa. sizes is copied into C order so
// that the detached work owns plain vectors and touches no Python object.
py::Ref MieFamily::record(py::Call& call) {
  std::uint32_t l = 0;
  numpy::Array<double, 1> sizes_array;
  numpy::Array<Complex, 1> epsilon, mu, kappa;
  if (!call.parse(l, sizes_array, epsilon, mu, kappa)) return {};
  auto sizes_view = convert::array_view(sizes_array);
  if (!sizes_view) return {};
  auto sizes = context::value(convert::c_order_copy(*sizes_view));
  if (!sizes) return {};
  auto layers = materials(epsilon, mu, kappa);
  if (!layers) return {};
  // The inputs are moved into the lambda, which context::detached runs with the lock released. mie
  // returns a pair of the coefficient block and its residual.
  auto evaluated = context::detached([l, sizes = std::move(*sizes), layers = std::move(*layers)] {
    return mie_core::mie(l, sizes, layers);
  });
  if (!evaluated) return {};
  // The block array is made before the residual is moved into the context object.
  py::Ref value = block_array(evaluated->first);
  return Mie::recorded(std::move(value), std::move(evaluated->second));
}

py::Ref MieFamily::pushforward(py::Call& call) {
  // The residual stored in self by record; self stays referenced for the duration of the call, so
  // a reference is enough.
  const MieResidual& record = py::payload<MieResidual>(call.self());
  convert::RealTangent sizes;
  convert::Cotangent epsilon, mu, kappa;
  if (!call.parse(sizes, epsilon, mu, kappa)) return {};
  // The tangent lengths come from the recorded sizes, so a tangent for a different particle is
  // rejected.
  auto tangents = layer_tangents(record.sizes.size(), sizes, epsilon, mu, kappa);
  if (!tangents) return {};
  auto dt = context::detached(
      [&record, t = std::move(*tangents)] { return record.pushforward(t.sizes, t.materials); });
  if (!dt) return {};
  return block_array(*dt);
}

py::Ref MieFamily::pullback(py::Call& call) {
  const MieResidual& record = py::payload<MieResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must be finite with shape (2, 2). at() reads element [p, q] through the view's
  // element strides, so transposed or strided arrays are read correctly.
  constexpr std::array<std::uint64_t, 2> shape{2, 2};
  auto c = convert::finite_cotangent(cotangent, shape);
  if (!c) return {};
  const auto at = [&](std::ptrdiff_t p, std::ptrdiff_t q) { return c->data[p * c->strides[0] + q * c->strides[1]]; };
  // Filled column-major, the inverse of block_array: [0,0], [1,0], [0,1], [1,1].
  const Block block{at(0, 0), at(1, 0), at(0, 1), at(1, 1)};
  auto g = context::detached([&record, block] { return record.pullback(block); });
  if (!g) return {};
  // The gradients come back as one tuple in the record's argument order: sizes, epsilon, mu,
  // kappa.
  return py::tuple(vector_array(std::move(g->sizes)), vector_array(std::move(g->epsilon)),
                   vector_array(std::move(g->mu)), vector_array(std::move(g->kappa)));
}

// ---- mie_cyl ---------------------------------------------------------------------------------

using mie_cyl_core::MieCylResidual;

// Same layout as MieFamily, for a cylinder recorded at one kz, m and k0.
struct MieCylFamily {
  static constexpr const char* context_name = "MieCylContext";
  static constexpr py::Text record_doc =
      "mie_cyl(kz, m, k0, radii, epsilon, mu, kappa)\n--\n\nRecord the Mie coefficients of a layered cylinder: "
      "`coeffs::mie_cyl`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, kz, k0, radii, epsilon, mu, kappa)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  // 112 + 1304 boundaries; 0 or an overflow is the cylindrical Mie state's own error.
  static constexpr py::Text state_spec_doc = "_state_spec(boundaries)\n--\n\n";
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t boundaries) {
    return mie_cyl_core::saved::state_size(boundaries);
  }
};

using MieCyl = family::Context<MieCylFamily, MieCylResidual>;

// Python passes kz, m, k0 in that order, while the core takes m, radii, layers, kz, k0.
py::Ref MieCylFamily::record(py::Call& call) {
  double kz = 0.0, k0 = 0.0;
  std::int32_t m = 0;
  numpy::Array<double, 1> radii_array;
  numpy::Array<Complex, 1> epsilon, mu, kappa;
  if (!call.parse(kz, m, k0, radii_array, epsilon, mu, kappa)) return {};
  auto radii_view = convert::array_view(radii_array);
  if (!radii_view) return {};
  auto radii = context::value(convert::c_order_copy(*radii_view));
  if (!radii) return {};
  auto layers = materials(epsilon, mu, kappa);
  if (!layers) return {};
  auto record = context::detached([m, kz, k0, radii = std::move(*radii), layers = std::move(*layers)] {
    return mie_cyl_core::mie_cyl(m, radii, layers, kz, k0);
  });
  if (!record) return {};
  // The coefficients are converted before the whole record is moved into the context object.
  py::Ref value = block_array(record->coefficients);
  return MieCyl::recorded(std::move(value), std::move(*record));
}

py::Ref MieCylFamily::pushforward(py::Call& call) {
  const MieCylResidual& record = py::payload<MieCylResidual>(call.self());
  convert::RealTangent kz, k0, radii;
  convert::Cotangent epsilon, mu, kappa;
  if (!call.parse(kz, k0, radii, epsilon, mu, kappa)) return {};
  // kz and k0 tangents must each be a finite 0-D array; they are checked before the radii and
  // materials.
  auto dkz = convert::scalar_tangent(kz);
  if (!dkz) return {};
  auto dk0 = convert::scalar_tangent(k0);
  if (!dk0) return {};
  // The radii tangent length comes from the recorded radii.
  auto tangents = layer_tangents(record.radii.size(), radii, epsilon, mu, kappa);
  if (!tangents) return {};
  auto dt = context::detached([&record, t = std::move(*tangents), dkz = *dkz, dk0 = *dk0] {
    return record.pushforward(t.sizes, t.materials, dkz, dk0);
  });
  if (!dt) return {};
  return block_array(*dt);
}

py::Ref MieCylFamily::pullback(py::Call& call) {
  const MieCylResidual& record = py::payload<MieCylResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  constexpr std::array<std::uint64_t, 2> shape{2, 2};
  auto c = convert::finite_cotangent(cotangent, shape);
  if (!c) return {};
  const auto at = [&](std::ptrdiff_t p, std::ptrdiff_t q) { return c->data[p * c->strides[0] + q * c->strides[1]]; };
  const Block block{at(0, 0), at(1, 0), at(0, 1), at(1, 1)};
  auto g = context::detached([&record, block] { return record.pullback(block); });
  if (!g) return {};
  // The tuple follows the pushforward argument order: kz, k0, radii, epsilon, mu, kappa.
  return py::tuple(py::to_python(g->kz), py::to_python(g->k0), vector_array(std::move(g->layers.radii)),
                   vector_array(std::move(g->layers.epsilon)), vector_array(std::move(g->layers.mu)),
                   vector_array(std::move(g->layers.kappa)));
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {Mie::record_function(), MieCyl::record_function()};

// The two context types, registered with the group alongside the two record functions.
py::ClassBase* const classes[] = {&Mie::type, &MieCyl::type};


}  // namespace

// The group named "coeffs", made of the record functions and context classes above.
const Group group{"coeffs", classes, functions};

}  // namespace quorix_native::coeffs
