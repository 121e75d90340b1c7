// The inner loops of the coordinate-transform fallback ufuncs: for each of
// the eight transforms a point loop (d->d) and the vector loops (dd->d, then
// Dd->D) over core axes of d = 3 values (2 for the polar pair). The
// arithmetic is the core's `point` and `vector`, whose planar length is the
// one norm of every coordinate path. Sequential, no constant-input shortcut;
// NumPy's floating-point flags are cleared only after a failed run, so an
// overflow of a successful run reaches NumPy's error state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "numerics/finite.hpp"
#include "special/coordinates.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

namespace coordinate_transforms = quorix_core::special::coordinates;

inline constexpr const char* vector_components_text = "vector components must be finite";

inline constexpr ffi::Settings coordinate_settings{
    .constant_shortcut = false, .parallel_threshold = ffi::sequential_only, .clear_on_success = false};

namespace coordinate_detail {

// The d values of element i of input (or output) k along its core axis; the
// core steps follow the nin + 1 outer steps.
template <class T>
std::array<T, 3> read_core(const ffi::Call& call, std::size_t k, std::size_t i, std::size_t d) {
  const char* at = call.input(k, i);
  const ffi::Step core = call.steps[call.nin + 1 + k];
  std::array<T, 3> values{};
  for (std::size_t c = 0; c < d; ++c) values[c] = ffi::load<T>(at + static_cast<ffi::Step>(c) * core);
  return values;
}

template <class T>
void write_core(const ffi::Call& call, std::size_t i, std::size_t d, const std::array<T, 3>& values) {
  char* at = call.output(i);
  const ffi::Step core = call.steps[2 * call.nin + 1];
  for (std::size_t c = 0; c < d; ++c) ffi::store_at(at + static_cast<ffi::Step>(c) * core, values[c]);
}

template <class T>
bool finite(const std::array<T, 3>& values) {
  for (const T& value : values) {
    if (!quorix_core::numerics::is_finite(value)) return false;
  }
  return true;
}

}  // namespace coordinate_detail

// One loop: the point loop when `Vector` is void, else the vector loop with
// components of type Vector (double or Complex). Element i checks its point,
// then its vector, then computes; every input is read before its output is
// written, and the first failing element ends the run.
template <coordinate_transforms::Kind kind, class Vector>
void coordinate_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  namespace detail = coordinate_detail;
  constexpr bool point_loop = std::is_void_v<Vector>;
  constexpr std::size_t d = coordinate_transforms::dimension(kind);
  constexpr std::size_t point_input = point_loop ? 0 : 1;
  using Value = std::conditional_t<point_loop, double, Vector>;
  ffi::guard<coordinate_settings.clear_on_success>([&] {
    const ffi::Call call = ffi::make_call(point_loop ? 1 : 2, args, dimensions, steps);
    auto element = [&call](std::size_t i) -> quorix_core::Result<std::array<Value, 3>> {
      const coordinate_transforms::Point point = detail::read_core<double>(call, point_input, i, d);
      if (!detail::finite(point)) return quorix_core::Error::invalid(coordinate_transforms::coordinates_text);
      if constexpr (std::is_void_v<Vector>) {
        return coordinate_transforms::point(point, kind);
      } else {
        const std::array<Vector, 3> v = detail::read_core<Vector>(call, 0, i, d);
        if (!detail::finite(v)) return quorix_core::Error::invalid(vector_components_text);
        return coordinate_transforms::vector(v, point, kind);
      }
    };
    return ffi::run(call, coordinate_settings, element,
                    [&call](std::size_t i, const std::array<Value, 3>& values) {
                      detail::write_core(call, i, d, values);
                    });
  });
}

// The loop records of one transform: the point loop d->d, and the vector
// loops dd->d, then Dd->D. The core length comes from the explicit signature.
template <coordinate_transforms::Kind kind>
inline constexpr ffi::LoopSpec coordinate_point_loops[] = {
    {std::nullopt, &coordinate_loop<kind, void>, 1, {ffi::type_number::float64, ffi::type_number::float64}},
};

template <coordinate_transforms::Kind kind>
inline constexpr ffi::LoopSpec coordinate_vector_loops[] = {
    {std::nullopt, &coordinate_loop<kind, double>, 2,
     {ffi::type_number::float64, ffi::type_number::float64, ffi::type_number::float64}},
    {std::nullopt, &coordinate_loop<kind, ffi::Complex>, 2,
     {ffi::type_number::complex128, ffi::type_number::float64, ffi::type_number::complex128}},
};

}  // namespace quorix_native::ufunc::loops
