// Runs the reader of the saved layered-cylinder body over arbitrary bytes and
// checks what must hold for any input: a refused body gives "invalid native
// derivative state" or "invalid cylindrical Mie derivative state"; an
// accepted one took exactly 112 + 1304 n bytes, writes back to the bytes it
// was read from, and its derivatives run to an end on whatever values it
// holds (they are read unchecked, NaN included).
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coeffs/mie_cyl/saved.hpp"

namespace quorix_core::coeffs::mie_cyl::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "cylinder Mie body: error of an unexpected kind";
  if (e.message() != "invalid native derivative state" && e.message() != saved::invalid_text)
    return "cylinder Mie body: unexpected error message";
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  quorix_core::saved::Reader reader(input);
  auto residual = MieCylResidual::read_state(reader);
  if (!residual) return check_error(residual.error());
  const std::size_t n = residual->interfaces.size();
  const std::size_t taken = input.size() - reader.remaining();
  if (n == 0 || taken != saved::fixed_bytes + saved::interface_bytes * n) return "cylinder Mie body of the wrong length";
  if (residual->radii.size() != n || residual->materials.size() != n + 1 || residual->m < -128 || residual->m > 128)
    return "cylinder Mie body with inconsistent counts";
  std::vector<std::uint8_t> written;
  residual->write_state(written);
  if (written.size() != taken || !std::equal(written.begin(), written.end(), input.begin()))
    return "cylinder Mie body does not write back";
  if (!MieCylResidual::from_state(input.first(taken))) return "written cylinder Mie body cannot be read alone";
  const std::vector<double> radius_tangents(n, 1.0);
  const std::vector<Material> material_tangents(n + 1, Material{Complex(1.0), Complex(0.5), Complex(0.25)});
  if (!residual->pushforward(radius_tangents, material_tangents, 0.5, -0.5))
    return "cylinder Mie pushforward refused matching tangents";
  if (!residual->pullback(Block{Complex(1.0), Complex(0.0, 1.0), Complex(), Complex(-1.0)}))
    return "cylinder Mie pullback refused a finite cotangent";
  return nullptr;
}

}  // namespace quorix_core::coeffs::mie_cyl::exercise
