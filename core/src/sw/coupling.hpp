// Coupling coefficients of vector spherical wave translations: every
// translation coefficient is a finite sum over degrees p of a constant
// coefficient times a scalar wave z_p(kr) P_p^q(cos theta) e^{iq phi} at the
// displacement.
//
// For the source pair (l1, m1) and the destination pair (l2, m2), q = m1 - m2,
// kind k = 0 (A, same parity) or k = 1 (B, opposite parity), degree p:
//
//   c = s0 F i^(l2 - l1 + p) (2p + 1) R(p, q) W(l1 l2 p; m1, -m2, -q) W(l1 l2 p-k; 0 0 0),
//   s0 = (-1)^m1 / 2 sqrt((2 l1 + 1)(2 l2 + 1) / (l1 (l1 + 1) l2 (l2 + 1))),
//   R(p, q) = sqrt((p - q)! / (p + q)!),
//   F = l1 (l1 + 1) + l2 (l2 + 1) - p (p + 1)                         (A),
//   F = sqrt((l1 + l2 + 1 + p)(l1 + l2 + 1 - p)(p + l2 - l1)(p + l1 - l2))  (B),
//
// with W the Wigner 3j symbol (rows of coupling_rows.hpp); the A degrees run p = l1 + l2, l1 + l2 - 2, ...
// down to max(|l1 - l2|, |q|), the B degrees from l1 + l2 - 1 down to
// max(|l1 - l2| + 1, |q|).
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/complex.hpp"
#include "sw/coupling_rows.hpp"
#include "sw/mode.hpp"

namespace quorix_core::sw::coupling {

// The degrees of one kind: top, top - 2, ..., top - 2 (count - 1); start is 0.
struct DegreeRange {
  std::int32_t start = 0;
  std::int32_t count = 0;
  std::int32_t top = 0;

  bool operator==(const DegreeRange&) const = default;
};

// Kind 0 (A) or 1 (B) for the pairs (l1, m1) and (l2, m2).
DegreeRange degrees(std::uint32_t l1, std::int32_t m1, std::uint32_t l2, std::int32_t m2, std::int32_t kind);

// One coefficient of a list: degree p and its value.
struct CouplingEntry {
  std::int32_t p = 0;
  Complex coefficient;

  bool operator==(const CouplingEntry&) const = default;
};

// The A (same_parity) and B (opposite_parity) lists of a source pair and a
// destination pair, each in descending degree without exact zeros; a list
// that was not asked for is empty.
struct Coupling {
  std::vector<CouplingEntry> same_parity;
  std::vector<CouplingEntry> opposite_parity;

  // zero_row is W(l1 l2 j; 0 0 0) over j. Labels must be those of valid modes
  // (degrees 1 to 128, |m| at most the degree); they are not checked.
  static Coupling create(std::uint32_t l1, std::int32_t m1, std::uint32_t l2, std::int32_t m2,
                         const SymbolRow& zero_row, bool same_parity, bool opposite_parity);
};

// One term of a translation coefficient: degree p, order difference q = m - mu
// (source order minus destination order) and the coefficient.
struct CouplingTerm {
  std::int32_t p = 0;
  std::int32_t q = 0;
  Complex coefficient;

  bool operator==(const CouplingTerm&) const = default;
};

// The terms of the translation of the source wave (l, m, qol) into the
// destination wave (lambda, mu, pol). Helicity basis: nothing for unlike
// polarizations, else the A terms and then the B terms times (2 qol - 1).
// Parity basis: the A terms for like polarizations, the B terms for unlike.
// The modes must be valid; they are not checked.
std::vector<CouplingTerm> terms(const Mode& destination, const Mode& source, bool helicity);

}  // namespace quorix_core::sw::coupling
