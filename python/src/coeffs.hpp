// Mie coefficients from Python (group "coeffs"): `mie` (one degree of a
// layered, possibly chiral sphere) and its context class `MieContext`, which
// owns the core's Mie record, saves it as bytes and differentiates the 2 x 2
// coefficients by the size parameters and the layer materials; `mie_cyl` (one
// axial wavenumber and order of a layered cylinder) and `MieCylContext`, which
// differentiates by kz, k0, the radii and the layer materials.
//
// The readers of layered-particle arguments live here too, for every binding
// of layered spheres and cylinders: the materials of three complex arrays and
// the layer tangents of a recorded particle.
#pragma once

#include <cstddef>
#include <vector>

#include "coeffs/material.hpp"
#include "convert.hpp"
#include "module.hpp"

namespace quorix_native::coeffs {

using quorix_core::Complex;
using quorix_core::coeffs::material::Material;

extern const Group group;

// Material i = (epsilon[i], mu[i], kappa[i]); ValueError "epsilon, mu and kappa
// must have equal lengths" otherwise. Any strides.
py::Maybe<std::vector<Material>> materials(numpy::Array<Complex, 1>& epsilon, numpy::Array<Complex, 1>& mu,
                                           numpy::Array<Complex, 1>& kappa);

// The tangents of b radii (or size parameters) and of the b + 1 layers.
struct LayerTangents {
  std::vector<double> sizes;
  std::vector<Material> materials;
};

// The radii tangent (b finite entries; 0-D as well when b is 1), then each
// material tangent (b + 1 finite entries), tested in this order with the
// tangent message of the first that fails.
py::Maybe<LayerTangents> layer_tangents(std::size_t b, convert::RealTangent& sizes, convert::Cotangent& epsilon,
                                        convert::Cotangent& mu, convert::Cotangent& kappa);

}  // namespace quorix_native::coeffs
