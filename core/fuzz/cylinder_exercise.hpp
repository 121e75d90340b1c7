// Runs the reader of the saved cylinder T-matrix over arbitrary bytes and
// checks what must hold for any input: a refused state gives "invalid native
// derivative state" or "invalid cylindrical Mie derivative state"; an
// accepted one has 24 + l (121 + 1304 n) bytes, one record per block with n
// radii, writes back to the same bytes, and its derivatives run to an end.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tmatrix/cylinder/saved.hpp"

namespace quorix_core::tmatrix::cylinder::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "cylinder T-matrix state: error of an unexpected kind";
  if (e.message() != "invalid native derivative state" && e.message() != "invalid cylindrical Mie derivative state")
    return "cylinder T-matrix state: unexpected error message";
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  auto residual = CylinderResidual::from_state(input);
  if (!residual) return check_error(residual.error());
  const std::uint64_t l = residual->blocks.size();
  const std::uint64_t n = residual->layer_count;
  if (l == 0 || residual->records.size() != l || input.size() != 24 + l * (121 + 1304 * n))
    return "cylinder T-matrix state of the wrong length";
  for (std::size_t b = 0; b < l; ++b)
    if (residual->blocks[b].record != b || residual->blocks[b].kz_index >= residual->kz_count ||
        residual->records[b].radii.size() != n)
      return "cylinder T-matrix state with inconsistent blocks";
  auto written = residual->save_state();
  if (!written || written->size() != input.size() || !std::equal(written->begin(), written->end(), input.begin()))
    return "cylinder T-matrix state does not write back";
  const std::vector<double> kz_tangents(residual->kz_count, 0.5);
  const std::vector<double> radius_tangents(n, 1.0);
  const std::vector<Material> material_tangents(n + 1, Material{Complex(1.0), Complex(0.5), Complex(0.25)});
  if (!residual->pushforward(kz_tangents, radius_tangents, material_tangents, -0.5))
    return "cylinder T-matrix pushforward refused matching tangents";
  auto cotangent = numerics::memory::zeros(2 * l, 2 * l);
  if (!cotangent) return nullptr;
  for (std::size_t k = 0; k < cotangent->size(); ++k) cotangent->data()[k] = Complex(1.0, -1.0);
  if (!residual->pullback(*cotangent)) return "cylinder T-matrix pullback refused a finite cotangent";
  return nullptr;
}

}  // namespace quorix_core::tmatrix::cylinder::exercise
