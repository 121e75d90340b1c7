// Translation plans: every translation coefficient between a destination and a
// source list of spherical modes, prepared once as short sums of coupling terms
// over a table indexed by harmonic slot l(l + 1) + q:
//
//   T(d, s) = sum over the terms (c, slot) of pair s D + d of c H[slot],
//   H[l(l + 1) + q] = z_l(k r) S_lq(u),
//
// with z_l = j_l (regular) or the outgoing spherical Hankel function h_l
// (singular) and S_lq the regular solid harmonic at the unit direction u of the
// displacement r (destination position minus source position). The D S
// coefficients form a D x S column-major matrix: rows destination modes,
// columns source modes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/sum_gradient.hpp"
#include "lattice/sum_tangent.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "special/bessel_radial.hpp"
#include "special/harmonics.hpp"
#include "sw/mode.hpp"

namespace quorix_core::sw::plan {

inline constexpr const char* invalid_slot_text = "invalid harmonic index";
inline constexpr const char* invalid_lmax_text = "invalid lmax";
inline constexpr const char* radial_value_overflow_text = "radial function overflow";

// One coupling term of a pair: coefficient times the table entry at slot.
struct Term {
  Complex coefficient;
  std::uint64_t slot = 0;

  bool operator==(const Term&) const = default;
};

// The owned term storage of a plan, reserved uninitialized so that its pages
// are first written by the parallel fill. The storage is a block of the cache
// of warm blocks (numerics/memory.hpp) and goes back to it with the plan:
// building a plan of about the same size again then finds written pages
// instead of faulting in and clearing fresh ones. The reserve beyond the
// terms kept stays allocated.
class TermBuffer {
 public:
  TermBuffer() = default;
  TermBuffer(TermBuffer&& other) noexcept
      : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}
  TermBuffer& operator=(TermBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  // Room for `count` terms, or OutOfMemory.
  static Result<TermBuffer> reserve(std::uint64_t count);
  // Complex storage is aligned for Term and holds whole terms.
  Term* data() noexcept { return reinterpret_cast<Term*>(storage_.data()); }
  const Term* data() const noexcept { return reinterpret_cast<const Term*>(storage_.data()); }
  std::size_t size() const noexcept { return size_; }
  // Keeps the first `count` terms (count <= size).
  void truncate(std::size_t count) noexcept;

 private:
  numerics::memory::Matrix storage_;
  std::size_t size_ = 0;
};

// A degree and an order, as labels of a mode list.
using DegreeOrder = std::pair<std::int32_t, std::int32_t>;

// The distinct (l, m) of a mode list in order of first appearance.
std::vector<DegreeOrder> degree_orders(std::span<const Mode> modes);

using RadialTriple = special::bessel::RadialTriple;
// H, dH/dx, dH/dy, dH/dz, dH/dk of one slot.
using TableEntry = std::array<Complex, 5>;

// Gradient of a pullback: along r_x, r_y, r_z and along k.
struct PlanGradient {
  std::array<double, 3> displacement{};
  Complex k;

  bool operator==(const PlanGradient&) const = default;
};

// A run of harmonic slots of one degree: l(l + 1) + q for q = first..=last.
// The unit of parallel work of the periodic evaluation: its orders share one
// per-degree lattice-sum cache.
struct HarmonicGroup {
  std::int32_t l = 0;
  std::int32_t first = 0;
  std::int32_t last = 0;

  bool operator==(const HarmonicGroup&) const = default;
};

// Per group, the tangents of its lattice sums divided by N(l, q), one list per
// wavenumber of the pair.
using PeriodicTangents = std::array<std::vector<Complex>, 2>;
// Per wavenumber of the pair, the gradient of a block's lattice sums; the
// shift entry holds the cotangent of the displacement r (the negated shift
// cotangent), the split entry stays 0.
using PeriodicGradient = std::array<lattice::SumGradient, 2>;

class TranslationPlan {
 public:
  // Validates both lists ("invalid spherical mode"), then builds the terms of
  // every pair, in parallel over the source (l, m) groups; the plan is the same
  // term for term on any number of threads. Helicity basis when `helicity`,
  // else the parity basis.
  static Result<TranslationPlan> between(std::span<const Mode> destination, std::span<const Mode> source,
                                         bool helicity);

  std::size_t destinations() const noexcept { return destinations_; }
  std::size_t sources() const noexcept { return sources_; }
  std::size_t pairs() const noexcept { return offsets_.size() - 1; }
  // Largest destination degree plus largest source degree (0 for an empty list).
  std::uint32_t lmax() const noexcept { return lmax_; }
  // (lmax + 1)^2, the table length.
  std::size_t slots() const noexcept { return solid_table_.entries().size(); }
  std::span<const Term> terms() const noexcept { return {terms_.data(), terms_.size()}; }
  std::span<const std::uint64_t> offsets() const noexcept { return offsets_; }
  // The terms of pair s D + d.
  std::span<const Term> pair_terms(std::size_t pair) const noexcept {
    return terms().subspan(offsets_[pair], offsets_[pair + 1] - offsets_[pair]);
  }
  const special::harmonics::SolidTable& solid_table() const noexcept { return solid_table_; }

  // The owner's one rescaling before the plan is shared: every coefficient is
  // divided by factor(l, q) of its slot.
  template <class Factor>
  void divide_by_slot(Factor&& factor);

  // z_l(x), z_l'(x), z_l''(x) for l = 0..=degree.
  static Result<std::vector<RadialTriple>> radials(std::uint64_t degree, bool singular, Complex x);

  // H for every slot at displacement r and wavenumber k.
  Result<std::vector<Complex>> values(const std::array<double, 3>& r, bool singular, Complex k) const;
  // H with its derivatives along r_x, r_y, r_z and k for every slot.
  Result<std::vector<TableEntry>> table(const std::array<double, 3>& r, bool singular, Complex k) const;

  // The pair sums of per-slot data (values or their tangents), one per pair.
  // Slots beyond the data count as 0 (a short table is a caller's fault).
  std::vector<Complex> evaluate_table(std::span<const Complex> data) const;
  // The same pair sums written into out, which holds pairs() entries.
  void evaluate_table(std::span<const Complex> data, std::span<Complex> out) const;
  // The pair sums of pairs first .. last - 1, in order, each handed to
  // put(pair, sum) as soon as it is formed; data holds at least slots() entries.
  template <class Put>
  void evaluate_pairs(std::span<const Complex> data, std::size_t first, std::size_t last, Put&& put) const;
  // Y += T X (adjoint: Y += T^H X) with T the matrix of evaluate_table(data),
  // column by column of X, without forming T. X has S rows and Y D rows (D and
  // S swapped for the adjoint), both the same column count; other shapes are a
  // caller's fault and add nothing.
  void apply_table(std::span<const Complex> data, ConstMatrixView x, MatrixView y, bool adjoint) const;

  // Tangent of every coefficient along dr and dk.
  Result<std::vector<Complex>> pushforward(const std::array<double, 3>& r, bool singular, Complex k,
                                           const std::array<double, 3>& dr, Complex dk) const;
  // Re <g, dT> as gradients along r and, for k, the conjugate-linear part.
  Result<PlanGradient> pullback(const std::array<double, 3>& r, bool singular, Complex k,
                                std::span<const Complex> cotangent) const;
  // slots[term.slot] += conj(c) g[pair] for the pairs g covers.
  void pullback_table(std::span<const Complex> cotangent, std::span<Complex> slots) const;

  // Periodic evaluation: the harmonic value of slot (l, q) replaced by the
  // Ewald lattice sum S(l, q) of outgoing spherical waves at the shift -r,
  // r being the block's displacement. `parts` is the caller's thread share;
  // the groups run in parallel on the pool and come back in slot order, the
  // same on any number of threads. Of several failing groups the lowest is
  // reported.
  //
  // The slots of degrees 0..=lmax (n >= 1 of them) in groups of one degree;
  // a degree is cut into chunks of ceil(n / parts) orders only when parts
  // exceeds the degree count lmax + 1.
  static std::vector<HarmonicGroup> harmonic_groups(std::uint64_t n, std::uint32_t lmax, std::uint64_t parts);
  // The chunks of consecutive groups that the reverse fold maps: at most 64.
  static std::size_t periodic_fold_chunk(std::size_t groups) noexcept;
  // The raw sums S(l, q) per group, one per order, at wavenumber k and split eta.
  Result<std::vector<std::vector<Complex>>> evaluate_periodic(std::uint64_t parts, Complex k,
                                                              const lattice::cell::BlochLattice& lattice,
                                                              const std::array<double, 3>& r, Complex eta) const;
  // Per group, dS(l, q) / N(l, q) along tangents[p] at ks[p] for p = 0, 1;
  // one derivative evaluation per degree run serves both when ks are equal.
  Result<std::vector<PeriodicTangents>> pushforward_periodic(std::uint64_t parts, const std::array<Complex, 2>& ks,
                                                             const lattice::cell::BlochLattice& lattice,
                                                             const std::array<double, 3>& r, Complex eta,
                                                             const std::array<lattice::SumTangent, 2>& tangents) const;
  // The gradients of a block whose pair cotangents are g0 (columns of ks[0])
  // and g1 (columns of ks[1]), summed over every slot. Derivatives are taken
  // only for the orders whose slot cotangent is not zero, so a channel without
  // cotangent is never evaluated.
  Result<PeriodicGradient> pullback_periodic(std::span<const Complex> g0, std::span<const Complex> g1,
                                             const std::array<Complex, 2>& ks,
                                             const lattice::cell::BlochLattice& lattice,
                                             const std::array<double, 3>& r, Complex eta, std::uint64_t parts) const;

 private:
  TranslationPlan(TermBuffer terms, std::vector<std::uint64_t> offsets, special::harmonics::SolidTable table,
                  std::uint32_t lmax, std::size_t destinations, std::size_t sources)
      : terms_(std::move(terms)), offsets_(std::move(offsets)), solid_table_(std::move(table)), lmax_(lmax),
        destinations_(destinations), sources_(sources) {}

  TermBuffer terms_;
  std::vector<std::uint64_t> offsets_;
  special::harmonics::SolidTable solid_table_;
  std::uint32_t lmax_ = 0;
  std::size_t destinations_ = 0;
  std::size_t sources_ = 0;
};

// Plans are shared read-only between blocks and clusters.
using SharedPlan = std::shared_ptr<const TranslationPlan>;

template <class Put>
void TranslationPlan::evaluate_pairs(std::span<const Complex> data, std::size_t first, std::size_t last,
                                     Put&& put) const {
  const Term* const terms = terms_.data();
  const std::uint64_t* const offsets = offsets_.data();
  const Complex* const values = data.data();
  for (std::size_t p = first; p < last; ++p) {
    Complex sum;
    for (std::uint64_t t = offsets[p], end = offsets[p + 1]; t < end; ++t)
      sum += terms[t].coefficient * values[terms[t].slot];
    put(p, sum);
  }
}

template <class Factor>
void TranslationPlan::divide_by_slot(Factor&& factor) {
  for (Term* term_at = terms_.data(), *end = term_at + terms_.size(); term_at != end; ++term_at) {
    Term& term = *term_at;
    // slot = l(l + 1) + q with |q| <= l.
    auto l = static_cast<std::int64_t>(std::sqrt(static_cast<double>(term.slot)));
    while (static_cast<std::uint64_t>((l + 1) * (l + 1)) <= term.slot) ++l;
    while (static_cast<std::uint64_t>(l * l) > term.slot) --l;
    const std::int64_t q = static_cast<std::int64_t>(term.slot) - l * (l + 1);
    term.coefficient = term.coefficient / factor(static_cast<std::int32_t>(l), static_cast<std::int32_t>(q));
  }
}

}  // namespace quorix_core::sw::plan
