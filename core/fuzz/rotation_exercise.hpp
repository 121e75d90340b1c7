// Runs the reader of the saved rotation record over arbitrary bytes and checks
// what must hold for any input: a refused state gives "invalid native
// derivative state"; an accepted one writes back to exactly the bytes it was
// read from, and its derivatives run to an end on whatever values it holds
// (matrix, phases and tables are read unchecked, NaN included).
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "rotation/residual.hpp"

namespace quorix_core::rotation::exercise {

inline const char* run(std::span<const std::uint8_t> input) {
  auto record = RotationResidual::from_state(input);
  if (!record) {
    if (record.error().kind() != ErrorKind::Invalid || record.error().message() != "invalid native derivative state")
      return "rotation state: unexpected error";
    return nullptr;
  }
  auto written = record->save_state();
  if (!written) return "accepted rotation state cannot be saved";
  if (written->size() != input.size() ||
      (!input.empty() && std::memcmp(written->data(), input.data(), input.size()) != 0))
    return "rotation state does not write back";
  if (!record->pushforward({1.0, -0.5, 0.25})) return "rotation pushforward refused a finite tangent";
  auto zero = numerics::memory::zeros(record->matrix().rows(), record->matrix().cols());
  if (!zero) return nullptr;  // too large to test the pullback with
  if (!record->pullback(zero->view())) return "rotation pullback refused a zero cotangent";
  return nullptr;
}

}  // namespace quorix_core::rotation::exercise
