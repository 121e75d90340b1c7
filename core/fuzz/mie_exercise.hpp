// Runs the reader of the saved Mie body over arbitrary bytes and checks what
// must hold for any input: a refused body gives "invalid native derivative
// state" or "invalid Mie derivative state"; an accepted one took exactly
// 184 + 1048 n bytes, writes back to the bytes it was read from, and its
// derivatives run to an end on whatever values it holds (they are read
// unchecked, NaN included).
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "coeffs/mie/saved.hpp"

namespace quorix_core::coeffs::mie::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "Mie body: error of an unexpected kind";
  if (e.message() != "invalid native derivative state" && e.message() != "invalid Mie derivative state") {
    return "Mie body: unexpected error message";
  }
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  quorix_core::saved::Reader reader(input);
  auto residual = saved::read_state(reader);
  if (!residual) return check_error(residual.error());
  const std::size_t n = residual->interfaces.size();
  const std::size_t taken = input.size() - reader.remaining();
  if (n == 0 || taken != saved::fixed_bytes + saved::interface_bytes * n) return "Mie body of the wrong length";
  if (residual->sizes.size() != n || residual->materials.size() != n + 1) return "Mie body with inconsistent counts";
  std::vector<std::uint8_t> written;
  saved::write_state(*residual, written);
  if (!std::equal(written.begin(), written.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken)) ||
      written.size() != taken)
    return "Mie body does not write back";
  auto whole = saved::from_state(input.first(taken));
  if (!whole) return "written Mie body cannot be read alone";
  const std::vector<double> size_tangents(n, 1.0);
  const std::vector<Material> material_tangents(n + 1, Material{Complex(1.0), Complex(0.5), Complex(0.25)});
  if (!residual->pushforward(size_tangents, material_tangents)) return "Mie pushforward refused matching tangents";
  if (!residual->pullback(Block{Complex(1.0), Complex(0.0, 1.0), Complex(), Complex(-1.0)}))
    return "Mie pullback refused a finite cotangent";
  return nullptr;
}

}  // namespace quorix_core::coeffs::mie::exercise
