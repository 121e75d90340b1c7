// Runs every reader of the saved-state codec over arbitrary bytes and checks
// what must hold for any input: errors are framing errors or basis rules, an
// accepted basis or matrix is written back to exactly the bytes it was read
// from, and nothing is allocated beyond what the input could fill.
// Shared by the libFuzzer target and the mutation test of the C++ suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "saved.hpp"

namespace quorix_core::saved::exercise {

// nullptr when every property holds, else a description of the first that fails.
inline const char* check_error(const Error& e) {
  static const char* const known[] = {
      "invalid native derivative state",
      "basis must be nonempty with finite positions",
      "invalid spherical mode",
      "require finite kz, |m| <= 128 and polarization 0 or 1",
      "basis position index outside positions",
  };
  if (e.kind() != ErrorKind::Invalid) return "error of an unexpected kind";
  for (const char* text : known) {
    if (e.message() == text) return nullptr;
  }
  return "unexpected error message";
}

// The bytes a reader took since start.
inline std::span<const std::uint8_t> consumed(std::span<const std::uint8_t> input, const Reader& r) {
  return input.first(input.size() - r.remaining());
}

inline bool same(std::span<const std::uint8_t> a, const Bytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

template <class Basis>
const char* check_basis(std::span<const std::uint8_t> input, const Reader& r, const Result<Basis>& basis,
                        std::uint64_t mode_size, void (*write)(Bytes&, const Basis&)) {
  if (!basis) return check_error(basis.error());
  if (!basis->validate()) return "accepted basis fails validation";
  Bytes written;
  write(written, *basis);
  if (!same(consumed(input, r), written)) return "basis does not write back to its bytes";
  Reader counts(input);
  auto c = read_basis_counts(counts, mode_size);
  if (!c || c->modes != basis->modes.size() || c->positions != basis->positions.size() ||
      counts.remaining() != r.remaining()) {
    return "basis counts disagree with the basis";
  }
  return nullptr;
}

inline const char* run(std::span<const std::uint8_t> input) {
  {
    Reader r(input);
    if (auto e = check_basis(input, r, read_sw_basis(r), sw_mode_bytes, write_sw_basis)) return e;
  }
  {
    Reader r(input);
    if (auto e = check_basis(input, r, read_cw_basis(r), cw_mode_bytes, write_cw_basis)) return e;
  }
  {
    Reader r(input);
    auto b = read_basis(r);
    if (!b) {
      if (auto e = check_error(b.error())) return e;
    } else {
      Bytes written;
      write_basis(written, *b);
      if (!same(consumed(input, r), written)) return "tagged basis does not write back to its bytes";
    }
  }
  for (std::uint64_t mode_size : {std::uint64_t{0}, sw_mode_bytes, cw_mode_bytes}) {
    Reader r(input);
    auto c = read_basis_counts(r, mode_size);
    if (!c) {
      if (auto e = check_error(c.error())) return e;
      continue;
    }
    auto size = basis_size(mode_size, c->modes, c->positions);
    if (!size || *size != input.size() - r.remaining()) return "basis counts skip the wrong length";
  }
  {
    // Matrix dimensions from the first 16 bytes, elements from the rest.
    Reader r(input);
    auto rows = r.usize();
    auto cols = r.usize();
    if (rows && cols) {
      const Reader start = r;
      auto m = read_matrix(r, *rows, *cols);
      if (!m) {
        if (auto e = check_error(m.error())) return e;
      } else {
        if (m->rows() != *rows || m->cols() != *cols) return "matrix has the wrong dimensions";
        if (m->size() * complex_bytes > start.remaining()) return "matrix larger than its bytes";
        Bytes written;
        write_matrix(written, *m);
        if (!same(consumed(input.subspan(16), r), written)) return "matrix does not write back";
      }
    }
  }
  {
    Reader r(input);
    auto p = read_positions(r);
    if (!p) {
      if (auto e = check_error(p.error())) return e;
    } else {
      Bytes written;
      write_positions(written, *p);
      if (!same(consumed(input, r), written)) return "positions do not write back";
    }
  }
  {
    // A sequence of finite complex numbers with a count from the input.
    Reader r(input);
    auto n = r.usize();
    if (n) {
      auto values = read_sequence<element::FiniteComplex>(r, *n);
      if (!values) {
        if (auto e = check_error(values.error())) return e;
      } else if (values->size() != *n) {
        return "sequence has the wrong length";
      }
    }
  }
  return nullptr;
}

}  // namespace quorix_core::saved::exercise
