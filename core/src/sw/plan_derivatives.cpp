// Forward and reverse derivatives of translation plans along the displacement
// and the wavenumber, through the derivative table.
#include <algorithm>
#include <cassert>

#include "sw/plan.hpp"

namespace quorix_core::sw::plan {

// Each table entry holds a slot's value, then its derivatives along the three displacement
// components and along k. The dot product with (dr, dk) is therefore the slot's directional
// derivative. Because the plan maps slots to pairs linearly, evaluate_table turns these into the
// pairs' tangents.
Result<std::vector<Complex>> TranslationPlan::pushforward(const std::array<double, 3>& r, bool singular, Complex k,
                                                          const std::array<double, 3>& dr, Complex dk) const {
  Result<std::vector<TableEntry>> entries = table(r, singular, k);
  if (!entries) return std::move(entries).error();
  std::vector<Complex> tangents;
  tangents.reserve(entries->size());
  for (const TableEntry& e : *entries)
    tangents.push_back(((e[1] * dr[0] + e[2] * dr[1]) + e[3] * dr[2]) + e[4] * dk);
  return evaluate_table(tangents);
}

Result<PlanGradient> TranslationPlan::pullback(const std::array<double, 3>& r, bool singular, Complex k,
                                               std::span<const Complex> cotangent) const {
  Result<std::vector<TableEntry>> entries = table(r, singular, k);
  if (!entries) return std::move(entries).error();
  // Zero-initialised because pullback_table only adds into it.
  std::vector<Complex> weights(entries->size());
  pullback_table(cotangent, weights);
  PlanGradient gradient;
  for (std::size_t slot = 0; slot < weights.size(); ++slot) {
    const TableEntry& e = (*entries)[slot];
    const Complex c = weights[slot];
    // The displacement is real, so only the real part of its cotangent is kept; k is complex and
    // keeps the full product.
    for (int j = 0; j < 3; ++j) gradient.displacement[j] += (conj(e[1 + j]) * c).re;
    gradient.k += conj(e[4]) * c;
  }
  return gradient;
}

// Adjoint of evaluate_table: each pair's cotangent, times conj(coefficient), is added into that
// term's slot. Cotangents past pairs() are ignored, and a short cotangent list leaves the
// remaining pairs out.
void TranslationPlan::pullback_table(std::span<const Complex> cotangent, std::span<Complex> slots) const {
  const std::size_t count = std::min(cotangent.size(), pairs());
  const bool covered = slots.size() >= this->slots();
  assert(covered && "pullback_table: per-slot list shorter than the plan's slots");
  for (std::size_t p = 0; p < count; ++p) {
    const Complex g = cotangent[p];
    // A zero cotangent adds only signed zeros: at most the sign of a zero
    // slot could change, never a value.
    if (is_zero(g)) continue;
    for (const Term& term : pair_terms(p)) {
      if (!covered && term.slot >= slots.size()) continue;
      slots[term.slot] += conj(term.coefficient) * g;
    }
  }
}

}  // namespace quorix_core::sw::plan
