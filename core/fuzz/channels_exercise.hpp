// Runs the readers of the saved channel records over arbitrary bytes and
// checks what must hold for any input: a refused state gives the framing
// error, a channel-validation text or a basis rule; an accepted one has the
// exact size 65 + R M + 24 P + 17 C, writes back to the same bytes, and its
// derivatives run to an end on zero tangents and a zero cotangent.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "channels/arrays.hpp"
#include "channels/channel.hpp"

namespace quorix_core::channels::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "channel state: error of an unexpected kind";
  const std::string& m = e.message();
  if (m != "invalid native derivative state" && m != channels_text && m != parity_text &&
      m != "basis must be nonempty with finite positions" && m != "invalid spherical mode" &&
      m != "require finite kz, |m| <= 128 and polarization 0 or 1" && m != "basis position index outside positions")
    return "channel state: unexpected error message";
  return nullptr;
}

// A channel error a valid record may meet when it re-evaluates its channels.
inline bool channel_error(const Error& e) {
  const std::string& m = e.message();
  return e.kind() == ErrorKind::Invalid && (m == sphere_threshold_text || m == normal_incidence_text ||
                                            m == cutoff_text || m == plane_threshold_text);
}

template <class Record>
const char* exercise(std::span<const std::uint8_t> input, std::uint64_t mode_bytes) {
  auto record = Record::from_state(input);
  if (!record) return check_error(record.error());
  const std::uint64_t size =
      65 + mode_bytes * record->basis.modes.size() + 24 * record->basis.positions.size() + 17 * record->q.size();
  if (size != input.size()) return "channel state of the wrong length";
  auto written = record->save_state();
  if (!written || written->size() != input.size() ||
      std::memcmp(written->data(), input.data(), input.size()) != 0)
    return "channel state does not write back";
  const std::vector<basis::Position> dpos(record->basis.positions.size());
  const std::vector<Transverse> dq(record->q.size());
  auto pushed = record->pushforward(dpos, basis::Wavenumbers{}, dq, 0.0);
  if (!pushed && !channel_error(pushed.error())) return "channel pushforward refused zero tangents";
  auto cot = numerics::memory::zeros(4 * record->basis.modes.size(), record->q.size());
  if (!cot) return nullptr;
  auto pulled = record->pullback(*cot);
  if (!pulled && !channel_error(pulled.error())) return "channel pullback refused a zero cotangent";
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  if (const char* f = exercise<SphericalChannelsResidual>(input, 17)) return f;
  return exercise<CylindricalChannelsResidual>(input, 21);
}

}  // namespace quorix_core::channels::exercise
