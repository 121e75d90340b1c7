// Mutated states through every reader: the properties the fuzz target checks,
// over a fixed pseudo-random set of inputs so that the run is repeatable.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "../../fuzz/saved_exercise.hpp"

namespace quorix_core::saved {
namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // The seeds include the extremes degree 128 and order -128, so mutations start from inputs at
  // the limits.
  const basis::SwBasis sw{{{0, 1, -1, 1}, {1, 3, 2, 0}, {0, 128, -128, 1}}, {{0, 1, 2}, {-1, 0.5, 3}}};
  const basis::CwBasis cw{{{0, 0.5, 3, 0}, {0, -2.0, -128, 1}}, {{4, 5, 6}}};
  Bytes b;
  write_sw_basis(b, sw);
  out.push_back(b);
  b.clear();
  write_cw_basis(b, cw);
  out.push_back(b);
  b.clear();
  write_basis(b, basis::MultipoleBasis(sw));
  out.push_back(b);
  b.clear();
  write_basis(b, basis::MultipoleBasis(cw));
  out.push_back(b);
  b.clear();
  // Two sizes followed by six complex values, one seed for the complex-array reader.
  write_usize(b, 2);
  write_usize(b, 3);
  for (int k = 0; k < 6; ++k) write_complex(b, {0.5 * k, -1.0 * k});
  out.push_back(b);
  return out;
}

Bytes mutate(Bytes state, std::mt19937_64& rng) {
  // Boundary words written whole, so that sizes and counts reach overflow-prone values and doubles
  // become NaN or infinity.
  static const std::uint64_t words[] = {
      0, 1, 2, 17, 21, 24, std::uint64_t{1} << 32, std::uint64_t{1} << 59, std::uint64_t{1} << 60,
      std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(),
      std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()),
      std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()),
  };
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = state.empty() ? 0 : rng() % state.size();
    switch (rng() % 5) {
      case 0:  // flip a bit
        if (!state.empty()) state[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {  // overwrite a word with a boundary value
        const std::uint64_t w = words[rng() % std::size(words)];
        // The word is clipped at the end of the state rather than growing it.
        for (int k = 0; k < 8 && at + k < state.size(); ++k) state[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
        break;
      }
      case 2:  // truncate
        // Truncating at a random offset may leave the state empty.
        state.resize(at);
        break;
      case 3:  // insert a byte
        state.insert(state.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:  // random byte
        if (!state.empty()) state[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return state;
}

TEST(SavedMutation, ReadersHoldTheirPropertiesOnMutatedStates) {
  // The fixed seed makes the 20000 inputs repeatable. Inputs take the five seeds in turn.
  std::mt19937_64 rng(20261212);
  const auto base = seeds();
  for (const Bytes& seed : base) {
    ASSERT_EQ(exercise::run(seed), nullptr);
  }
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
  }
}

}  // namespace
}  // namespace quorix_core::saved
