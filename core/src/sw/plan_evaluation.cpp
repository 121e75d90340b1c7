// Evaluation of translation plans: the harmonic table of one displacement and
// wavenumber, and its contraction with the plan's terms.
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "special/bessel.hpp"
#include "sw/cartesian.hpp"
#include "sw/plan.hpp"

namespace quorix_core::sw::plan {

namespace {

namespace bessel = special::bessel;

// The displacement as distance and unit direction, scaled by its largest
// |component| h; `origin` when h is below the smallest normal double. A
// non-finite component gives a NaN distance, which the radial functions
// refuse.
struct Placement {
  // Set when every component is below DBL_MIN; d and u then stay zero.
  bool origin = false;
  double d = 0.0;
  std::array<double, 3> u{};
};

// Dividing by h before squaring keeps the sum of squares from overflowing or underflowing. For r =
// (3e200, 4e200, 0): h = 4e200, (x, y, z) = (0.75, 1, 0), t = 1.25, d = 5e200 and u = (0.6, 0.8,
// 0).
Placement place(const std::array<double, 3>& r) {
  if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]))
    return Placement{false, std::numeric_limits<double>::quiet_NaN(), {}};
  double h = 0.0;
  for (double v : r) h = std::fmax(h, std::fabs(v));
  if (h < DBL_MIN) return Placement{true, 0.0, {}};
  const double x = r[0] / h, y = r[1] / h, z = r[2] / h;
  const double t = std::sqrt(x * x + y * y + z * z);
  return Placement{false, h * t, {x / t, y / t, z / t}};
}

bool finite_triple(const RadialTriple& t) { return is_finite(t.value) && is_finite(t.first) && is_finite(t.second); }

}  // namespace

// For degrees 0..degree, the radial function at x with its first and second x-derivatives. The
// first comes from z_l' = (l/x) z_l - z_(l+1), which needs one degree beyond the last. The second
// comes from the spherical Bessel equation, z'' = (l(l+1)/x^2 - 1) z - (2/x) z'.
Result<std::vector<RadialTriple>> TranslationPlan::radials(std::uint64_t degree, bool singular, Complex x) {
  // Checked first so the cast below fits and this error takes precedence over the radial-order
  // one.
  if (degree > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return Error::invalid(invalid_lmax_text);
  if (degree > bessel::max_radial_order || !is_finite(x)) return Error::invalid(bessel::spherical_radial_range_text);
  const auto n = static_cast<std::uint32_t>(degree);
  std::vector<Complex> run;
  if (singular) {
    if (x.re == 0.0 && x.im == 0.0) return Error::invalid(bessel::spherical_singular_text);
    Result<std::vector<Complex>> h = bessel::spherical_hankels(0, n + 1, x);
    if (!h) return std::move(h).error();
    run = std::move(*h);
  } else if (numerics::abs(x) < 0.5) {
    std::vector<RadialTriple> out;
    out.reserve(n + 1);
    for (std::uint32_t l = 0; l <= n; ++l) {
      Result<RadialTriple> t = bessel::spherical_radial(l, false, x);
      if (!t) return std::move(t).error();
      out.push_back(*t);
    }
    return out;
  } else {
    // j_l = sqrt(pi / (2x)) J_{l+1/2}(x), below the cut for negative real x.
    const Complex s = bessel::spherical_factor(x);
    // n + 2 values starting at order 1/2 cover degrees 0..n + 1; the extra degree feeds the
    // first-derivative recurrence.
    Result<std::vector<Complex>> j = bessel::sequence(bessel::Kind::j, n + 2, 0.5, x);
    if (!j) return std::move(j).error();
    run = std::move(*j);
    for (Complex& v : run) v = s * v;
  }
  // x is nonzero here: the singular branch refused zero and the regular branch has |x| >= 0.5.
  const Complex inverse = numerics::ratio(Complex{1.0, 0.0}, x);
  std::vector<RadialTriple> out;
  out.reserve(n + 1);
  for (std::uint32_t l = 0; l <= n; ++l) {
    const double dl = static_cast<double>(l);
    RadialTriple t;
    t.value = run[l];
    t.first = (dl * inverse) * t.value - run[l + 1];
    t.second = ((dl * (dl + 1.0)) * (inverse * inverse)) * t.value - (2.0 * inverse) * t.first - t.value;
    if (!finite_triple(t)) return Error::special_function(bessel::radial_overflow_text);
    out.push_back(t);
  }
  return out;
}

// Per-slot values only, without derivatives. At zero displacement the singular table is all zeros,
// and the regular one keeps only slot 0, the degree-0 radial value at zero argument.
Result<std::vector<Complex>> TranslationPlan::values(const std::array<double, 3>& r, bool singular, Complex k) const {
  const std::size_t n = slots();
  std::vector<Complex> out(n);
  const Placement at = place(r);
  if (at.origin) {
    if (singular) return out;
    Result<RadialTriple> j0 = bessel::spherical_radial(0, false, k * 0.0);
    if (!j0) return std::move(j0).error();
    out[0] = j0->value;
    return out;
  }
  const Complex x = k * at.d;
  std::vector<Complex> radial;
  if (singular) {
    if (!is_finite(x)) return Error::invalid(bessel::spherical_radial_range_text);
    if (x.re == 0.0 && x.im == 0.0) return Error::invalid(bessel::spherical_singular_text);
    // Only values are needed here, so the Hankel run stops at lmax_ rather than one degree beyond.
    Result<std::vector<Complex>> h = bessel::spherical_hankels(0, lmax_, x);
    if (!h) return std::move(h).error();
    for (const Complex& v : *h)
      if (!is_finite(v)) return Error::special_function(radial_value_overflow_text);
    radial = std::move(*h);
  } else {
    // The regular case goes through radials for its small-|x| series and overflow checks, keeping
    // only the value.
    Result<std::vector<RadialTriple>> triples = radials(lmax_, false, x);
    if (!triples) return std::move(triples).error();
    radial.reserve(triples->size());
    for (const RadialTriple& t : *triples) radial.push_back(t.value);
  }
  // Each slot is its solid-harmonic value in direction u times the radial value of its degree.
  solid_table_.visit(at.u, [&](std::size_t index, std::uint32_t l, const special::harmonics::SolidVisit& s) {
    assert(index < n && l < radial.size());
    out[index] = s.value * radial[l];
  });
  return out;
}

// Entries are laid out as value, then derivatives along the three displacement components and
// along k, the order pushforward and pullback read them in. At zero displacement a singular table
// is all zeros; a regular one passes x = 0 to radials, which takes its series branch.
Result<std::vector<TableEntry>> TranslationPlan::table(const std::array<double, 3>& r, bool singular,
                                                       Complex k) const {
  const std::size_t n = slots();
  std::vector<TableEntry> out(n);
  const Placement at = place(r);
  if (at.origin && singular) return out;
  Result<std::vector<RadialTriple>> triples = radials(lmax_, singular, k * at.d);
  if (!triples) return std::move(triples).error();
  if (at.origin) {
    // The limits at zero displacement: only degrees 0 and 1 survive.
    const cartesian::Geometry none{};
    for (std::uint32_t l = 0; l <= std::min<std::uint32_t>(lmax_, 1); ++l) {
      for (std::int32_t q = -static_cast<std::int32_t>(l); q <= static_cast<std::int32_t>(l); ++q) {
        const cartesian::Translation h = cartesian::harmonic(l, q, none, (*triples)[l], k);
        // Slot l(l + 1) + q puts degrees in order with orders ascending within each: (0, 0) -> 0,
        // (1, -1) -> 1, (1, 1) -> 3.
        TableEntry& e = out[static_cast<std::size_t>(l * (l + 1) + q)];
        e = {h.value, h.tangents[0], h.tangents[1], h.tangents[2], h.tangents[3]};
      }
    }
    return out;
  }
  // Each degree's triple is flattened into six reals: the real and imaginary parts of the value,
  // first and second derivative.
  std::vector<std::array<double, 6>> rows;
  rows.reserve(triples->size());
  for (const RadialTriple& t : *triples)
    rows.push_back({t.value.re, t.value.im, t.first.re, t.first.im, t.second.re, t.second.im});
  solid_table_.visit(at.u, [&](std::size_t index, std::uint32_t l, const special::harmonics::SolidVisit& s) {
    [[maybe_unused]] const bool written = special::harmonics::translation_entry(out, rows, at.u, at.d, k, index, l, s);
    assert(written);
  });
  return out;
}

std::vector<Complex> TranslationPlan::evaluate_table(std::span<const Complex> data) const {
  std::vector<Complex> out(pairs());
  evaluate_table(data, out);
  return out;
}

// Pair p sums coefficient times slot value over its terms offsets[p]..offsets[p+1]. A short output
// writes nothing. A short table, once past the debug assert, drops terms whose slot lies outside
// it.
void TranslationPlan::evaluate_table(std::span<const Complex> data, std::span<Complex> out) const {
  const std::size_t count = pairs();
  assert(out.size() >= count && "evaluate_table: output shorter than the plan's pairs");
  if (out.size() < count) return;
  if (data.size() >= slots()) {
    evaluate_pairs(data, 0, count, [out](std::size_t p, Complex sum) { out[p] = sum; });
    return;
  }
  assert(false && "harmonic table shorter than the plan's slots");
  const Term* const terms = terms_.data();
  const std::uint64_t* const offsets = offsets_.data();
  const Complex* const values = data.data();
  for (std::size_t p = 0; p < count; ++p) {
    Complex sum;
    for (std::uint64_t t = offsets[p], end = offsets[p + 1]; t < end; ++t)
      if (terms[t].slot < data.size()) sum += terms[t].coefficient * values[terms[t].slot];
    out[p] = sum;
  }
}

// Pair p = j * d_count + i couples source j to destination i. Forward adds c x(j, :) into y(i, :);
// adjoint adds conj(c) x(i, :) into y(j, :). y is accumulated, not overwritten. c is formed once
// per pair and reused for every column, and pairs without terms are skipped.
void TranslationPlan::apply_table(std::span<const Complex> data, ConstMatrixView x, MatrixView y,
                                  bool adjoint) const {
  const std::size_t d_count = destinations_, s_count = sources_;
  const std::size_t x_rows = adjoint ? d_count : s_count;
  const std::size_t y_rows = adjoint ? s_count : d_count;
  const bool shaped = x.rows == x_rows && y.rows == y_rows && x.cols == y.cols && data.size() >= slots();
  assert(shaped && "apply_table: shapes do not match the plan");
  if (!shaped) return;
  const std::size_t columns = x.cols;
  if (columns == 0) return;
  const Term* const terms = terms_.data();
  const std::uint64_t* const offsets = offsets_.data();
  const Complex* const values = data.data();
  for (std::size_t j = 0; j < s_count; ++j) {
    for (std::size_t i = 0; i < d_count; ++i) {
      // With three destinations, source 1 and destination 2 give p = 5.
      const std::size_t p = j * d_count + i;
      const std::uint64_t first = offsets[p], end = offsets[p + 1];
      if (first == end) continue;
      Complex c;
      for (std::uint64_t t = first; t < end; ++t) c += terms[t].coefficient * values[terms[t].slot];
      if (adjoint) {
        const Complex cc = conj(c);
        for (std::size_t l = 0; l < columns; ++l) y(j, l) += cc * x(i, l);
      } else {
        for (std::size_t l = 0; l < columns; ++l) y(i, l) += c * x(j, l);
      }
    }
  }
}

}  // namespace quorix_core::sw::plan
