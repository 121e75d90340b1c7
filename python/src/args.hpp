// Argument readers that several bindings share, so that a name or a group of
// arrays is read the same way everywhere: the angular-function name, the
// coordinate-transform name, the layered materials, the sphere arguments and
// the material tangents of layered particles. Nothing here includes Python:
// the bindings convert their arguments to texts and views and call these; an
// error's text is the ValueError's text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "views.hpp"

namespace quorix_native::args {

using quorix_core::Complex;
using quorix_core::Result;
using quorix_native::convert::ArrayView;
using quorix_core::StridedView;

inline constexpr const char* angular_function_text = "invalid angular function";
inline constexpr const char* transform_text = "unknown coordinate transform";
inline constexpr const char* materials_text = "epsilon, mu and kappa must have equal lengths";

// Transform codes, in code order.
inline constexpr std::array<std::string_view, 8> transform_names = {
    "car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"};

// One layer: permittivity, permeability and chirality parameter (or their tangents).
struct Material {
  Complex epsilon;
  Complex mu;
  Complex kappa;
};

struct Spheres {
  std::vector<double> radii;
  std::vector<Complex> permittivities;
  std::vector<std::array<double, 3>> positions;
};

struct LayerTangents {
  std::vector<double> sizes;
  std::vector<Material> materials;
};

// "legendre" 0, "pi" 1, "tau" 2: whole text, case-sensitive, no trimming.
Result<std::uint8_t> angular_function(std::string_view name);

// The code 0..7 of a transform name of exactly seven characters.
Result<std::uint8_t> transform(std::string_view name);

// The three one-dimensional arrays zipped element by element (any strides)
// into one triple per layer; the lengths must agree (n = 0 included).
Result<std::vector<Material>> materials(const ArrayView<Complex>& epsilon, const ArrayView<Complex>& mu,
                                        const ArrayView<Complex>& kappa);

// Owned copies of the radii and permittivities, and the positions as rows of
// three ("positions must have shape (N, 3)" otherwise). The three lengths are
// not compared here.
Result<Spheres> spheres(const ArrayView<double>& radii, const ArrayView<Complex>& permittivities,
                        StridedView<const double> positions);

// The checked size tangent with the three material tangents (each already
// checked for the shape [n + 1] and finiteness) zipped into n + 1 triples.
Result<LayerTangents> layer_tangents(std::vector<double> sizes, const ArrayView<Complex>& epsilon,
                                     const ArrayView<Complex>& mu, const ArrayView<Complex>& kappa);

}  // namespace quorix_native::args
