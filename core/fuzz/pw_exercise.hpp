// Runs the readers of the saved plane-wave records (field, phases, expansion,
// permutation) over arbitrary bytes and checks what must hold for any input:
// a refused state gives "invalid native derivative state" (a basis rule for
// the expansion record); an accepted one writes back to exactly the bytes it
// was read from, and its derivatives run to an end (their own errors allowed:
// a restored wavevector may have zero norm or lie on an axis).
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pw/expand.hpp"
#include "pw/field.hpp"
#include "pw/permute.hpp"
#include "pw/saved.hpp"
#include "saved_exercise.hpp"

namespace quorix_core::pw::exercise {

inline bool framing(const Error& e) {
  return e.kind() == ErrorKind::Invalid && e.message() == "invalid native derivative state";
}

inline bool writes_back(std::span<const std::uint8_t> input, const Result<std::vector<std::uint8_t>>& written) {
  return written && written->size() == input.size() &&
         (input.empty() || std::memcmp(written->data(), input.data(), input.size()) == 0);
}

// nullptr when every property holds, else a description of the first that fails.
inline const char* run(std::span<const std::uint8_t> input) {
  using basis::Position;
  using polarization::Vector;
  if (auto r = field::FieldResidual::from_state(input); !r) {
    if (!framing(r.error())) return "field state: unexpected error";
  } else {
    if (!writes_back(input, r->save_state())) return "field state does not write back";
    const std::vector<Complex> dw(r->weighted() ? r->wave_count() : 0);
    (void)r->pushforward(dw, std::vector<Position>(r->point_count()), std::vector<Vector>(r->wave_count()));
  }
  if (auto r = field::PhasesResidual::from_state(input); !r) {
    if (!framing(r.error())) return "phases state: unexpected error";
  } else {
    if (!writes_back(input, r->save_state())) return "phases state does not write back";
    (void)r->pushforward(std::vector<Position>(r->point_count()), std::vector<Vector>(r->wave_count()));
  }
  if (auto r = expand::ExpansionResidual::from_state(input); !r) {
    if (quorix_core::saved::exercise::check_error(r.error()) != nullptr) return "expansion state: unexpected error";
  } else {
    if (!writes_back(input, r->save_state())) return "expansion state does not write back";
    (void)r->pushforward(std::vector<Position>(r->basis().positions().size()), std::vector<Vector>(r->wave_count()));
    if (auto g = numerics::memory::zeros(r->basis().mode_count(), r->wave_count())) (void)r->pullback(*g);
  }
  if (auto r = permute::PermutationResidual::from_state(input); !r) {
    if (!framing(r.error())) return "permutation state: unexpected error";
  } else {
    if (!writes_back(input, r->save_state())) return "permutation state does not write back";
    if (r->turns() > 2) return "permutation state keeps unreduced turns";
    (void)r->pushforward(std::vector<Vector>(r->wave_count()));
    if (auto g = numerics::memory::zeros(2, r->wave_count())) (void)r->pullback(*g);
  }
  return nullptr;
}

}  // namespace quorix_core::pw::exercise
