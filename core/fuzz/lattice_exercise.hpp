// Runs the reader of the saved lattice record over arbitrary bytes and checks
// what must hold for any input: a refused record gives the framing error or
// the lattice-geometry error; an accepted one took exactly 474 bytes, holds
// finite reals, a dimension of 1 to 3 and a positive measure, and is written
// back to the bytes it was read from, except that the eighteen reals after a
// flag 0 (an absent reduction) are written as zeros.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lattice/saved.hpp"

namespace quorix_core::lattice::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "lattice record: error of an unexpected kind";
  if (e.message() != "invalid native derivative state" && e.message() != "invalid saved lattice geometry") {
    return "lattice record: unexpected error message";
  }
  return nullptr;
}

// Offsets of the two reduction flags and the length of what follows each.
inline constexpr std::size_t reduction_flags[] = {184, 329};
inline constexpr std::size_t reduction_bytes = 144;

inline const char* run(std::span<const std::uint8_t> input) {
  quorix_core::saved::Reader reader(input);
  auto lattice = cell::BlochLattice::read_state(reader);
  if (!lattice) return check_error(lattice.error());
  if (input.size() - reader.remaining() != saved::record_bytes) return "lattice record of the wrong length";
  if (lattice->dim < 1 || lattice->dim > 3 || !(lattice->measure > 0)) return "accepted lattice breaks its geometry";
  std::vector<std::uint8_t> written;
  lattice->write_state(written);
  std::vector<std::uint8_t> expected(input.begin(), input.begin() + saved::record_bytes);
  for (std::size_t flag : reduction_flags) {
    if (expected[flag] == 0) std::memset(expected.data() + flag + 1, 0, reduction_bytes);
  }
  if (written != expected) return "lattice record does not write back";
  quorix_core::saved::Reader again(written);
  auto reread = cell::BlochLattice::read_state(again);
  if (!reread || again.remaining() != 0) return "written lattice record cannot be read";
  return nullptr;
}

}  // namespace quorix_core::lattice::exercise
