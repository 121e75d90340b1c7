// Runs the state readers of the linear-algebra records (solve, eigensystem,
// singular values) over arbitrary bytes and checks what must hold for any
// input: a refused state gives the framing error, and an accepted one is
// written back to exactly the bytes it was read from, except that the
// factorisation following factor kind 1 of an eigensystem is written as the
// identity placeholder.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "linalg/eig.hpp"
#include "linalg/lu.hpp"
#include "linalg/solve.hpp"
#include "linalg/saved.hpp"
#include "linalg/svd.hpp"

namespace quorix_core::linalg::exercise {

inline const char* check_error(const Error& e) {
  if (e.kind() != ErrorKind::Invalid) return "linear-algebra state: error of an unexpected kind";
  if (e.message() != "invalid native derivative state") return "linear-algebra state: unexpected error message";
  return nullptr;
}

inline bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Reads input as a Record, and writes an accepted record back.
template <class Record>
const char* round_trip(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& written) {
  written.clear();
  auto record = Record::from_state(input);
  if (!record) return check_error(record.error());
  auto state = record->save_state();
  if (!state) return "accepted linear-algebra state cannot be saved";
  written = std::move(*state);
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> written;
  if (auto e = round_trip<SolveResidual>(input, written)) return e;
  if (!written.empty() && !same(input, written)) return "solve state does not write back";

  if (auto e = round_trip<SvdvalsResidual>(input, written)) return e;
  if (!written.empty() && !same(input, written)) return "singular-value state does not write back";

  if (auto e = round_trip<EigResidual>(input, written)) return e;
  if (!written.empty()) {
    if (written.size() != input.size()) return "eigensystem state changes length";
    // n at the front; the factor-kind byte at 16 + 24 n + 16 n².
    std::uint64_t n = 0;
    for (int k = 0; k < 8; ++k) n |= std::uint64_t{input[k]} << (8 * k);
    const std::size_t kind = static_cast<std::size_t>(16 + 24 * n + 16 * n * n);
    const std::size_t compared = input[kind] == 1 ? kind + 1 : input.size();
    if (std::memcmp(input.data(), written.data(), compared) != 0) return "eigensystem state does not write back";
    if (input[kind] == 1) {
      auto identity = numerics::memory::zeros(n, n);
      if (!identity) return "identity cannot be allocated";
      for (std::size_t i = 0; i < n; ++i) (*identity)(i, i) = 1.0;
      auto lu = Lu::create(std::move(*identity));
      if (!lu) return "identity cannot be factored";
      std::vector<std::uint8_t> placeholder;
      lu->write_state(placeholder);
      if (!same(std::span<const std::uint8_t>(written).subspan(kind + 1), placeholder)) {
        return "singular eigensystem state is not written with the identity placeholder";
      }
    }
  }
  return nullptr;
}

}  // namespace quorix_core::linalg::exercise
