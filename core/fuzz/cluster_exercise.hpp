// Runs the state readers of the interaction records (interacting matrix and
// illuminations) over arbitrary bytes and checks what must hold for any
// input: a refused state gives the cluster or the framing error, and an
// accepted one is written back to exactly the bytes it was read from.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cluster/interaction/residuals.hpp"
#include "cluster/interaction/state.hpp"

namespace quorix_core::cluster::interaction::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "interaction state: error of an unexpected kind";
  if (e.message() != "invalid native derivative state" && e.message() != "invalid cluster derivative state") {
    return "interaction state: unexpected error message";
  }
  return nullptr;
}

template <class Record>
const char* round_trip(std::span<const std::uint8_t> input) {
  auto record = Record::from_state(input);
  if (!record) return check_error(record.error());
  auto state = record->save_state();
  if (!state) return "accepted interaction state cannot be saved";
  if (state->size() != input.size() || (!input.empty() && std::memcmp(state->data(), input.data(), input.size()) != 0)) {
    return "interaction state does not write back";
  }
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  if (auto e = round_trip<InteractionResidual>(input)) return e;
  return round_trip<IlluminateResidual>(input);
}

}  // namespace quorix_core::cluster::interaction::exercise
