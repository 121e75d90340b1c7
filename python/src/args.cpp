/*
 * Reads binding arguments into owned core values. Names map to small codes by exact comparison.
 * One-dimensional strided views are copied element by element into vectors, and `zip` joins three
 * complex views into one `Material` per layer. Storage comes from `convert::owned_vector`, and its
 * error is returned before any element is read. `materials` compares the three lengths before
 * zipping, while `layer_tangents` zips without comparing them. `spheres` fills its three fields in
 * order and returns the first error it meets.
 */
#include "args.hpp"

#include <utility>

namespace quorix_native::args {

using quorix_core::Error;

namespace {

// Element i of a one-dimensional view, through its stride.
template <class T>
const T& at(const ArrayView<T>& view, std::size_t i) {
  // The index goes through a signed product, so a negative stride walks backward from `data`; the
  // stride counts elements of T, not bytes.
  return view.data[std::ptrdiff_t(i) * view.strides[0]];
}

// The elements of a one-dimensional view in order.
template <class T>
Result<std::vector<T>> copy_vector(const ArrayView<T>& view) {
  // The length is `shape[0]`; an allocation error goes back unchanged, and an empty view gives an
  // empty vector.
  Result<std::vector<T>> out = convert::owned_vector<T>(view.shape[0]);
  if (!out) return out;
  for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] = at(view, i);
  return out;
}

Result<std::vector<Material>> zip(const ArrayView<Complex>& epsilon, const ArrayView<Complex>& mu,
                                  const ArrayView<Complex>& kappa) {
  // The count comes from `epsilon` alone, so `mu` and `kappa` are read at the same indices and
  // need at least as many elements.
  Result<std::vector<Material>> out = convert::owned_vector<Material>(epsilon.shape[0]);
  if (!out) return out;
  for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] = Material{at(epsilon, i), at(mu, i), at(kappa, i)};
  return out;
}

}  // namespace

Result<std::uint8_t> angular_function(std::string_view name) {
  // Each name must match its whole text exactly, so "Pi" or " pi" falls through to the error.
  if (name == "pi") return std::uint8_t{1};
  if (name == "tau") return std::uint8_t{2};
  if (name == "legendre") return std::uint8_t{0};
  return Error::invalid(angular_function_text);
}

Result<std::uint8_t> transform(std::string_view name) {
  // Every entry of `transform_names` has seven characters, so any other length cannot match and
  // goes straight to the error; the index is the code, e.g. "cyl2car" gives 2.
  if (name.size() == 7) {
    for (std::size_t code = 0; code < transform_names.size(); ++code) {
      if (name == transform_names[code]) return std::uint8_t(code);
    }
  }
  return Error::invalid(transform_text);
}

Result<std::vector<Material>> materials(const ArrayView<Complex>& epsilon, const ArrayView<Complex>& mu,
                                        const ArrayView<Complex>& kappa) {
  // Only lengths are compared; three empty arrays pass and give an empty vector.
  if (epsilon.shape[0] != mu.shape[0] || epsilon.shape[0] != kappa.shape[0]) return Error::invalid(materials_text);
  return zip(epsilon, mu, kappa);
}

Result<Spheres> spheres(const ArrayView<double>& radii, const ArrayView<Complex>& permittivities,
                        StridedView<const double> positions) {
  Spheres out;
  Result<std::vector<double>> r = copy_vector(radii);
  // The first failing array ends the read, and the arrays after it are not touched.
  if (!r) return std::move(r).error();
  out.radii = std::move(*r);
  Result<std::vector<Complex>> p = copy_vector(permittivities);
  if (!p) return std::move(p).error();
  out.permittivities = std::move(*p);
  // Row count is not compared with the radii or permittivities.
  Result<std::vector<std::array<double, 3>>> rows = convert::read_rows<double, 3>(positions, "positions");
  if (!rows) return std::move(rows).error();
  out.positions = std::move(*rows);
  return out;
}

Result<LayerTangents> layer_tangents(std::vector<double> sizes, const ArrayView<Complex>& epsilon,
                                     const ArrayView<Complex>& mu, const ArrayView<Complex>& kappa) {
  // No lengths are compared here; the count is `epsilon`'s.
  Result<std::vector<Material>> zipped = zip(epsilon, mu, kappa);
  if (!zipped) return std::move(zipped).error();
  return LayerTangents{std::move(sizes), std::move(*zipped)};
}

}  // namespace quorix_native::args
