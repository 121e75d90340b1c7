// Translation coefficients of vector spherical waves across a displacement in
// polar form (x = k r, theta, phi), all three complex:
//
//   T(x, theta, phi) = sum over terms (p, c) of c z_p(x) P_p^q(cos theta) e^{i q phi},
//
// with the coupling terms of the mode pair, q = source order - destination
// order, z_p = j_p (regular) or the outgoing spherical Hankel function h_p
// (singular), and P_p^q the associated Legendre function with the
// Condon-Shortley phase. One coefficient prepared from its modes
// (PolarTranslation), and broadcast arrays of coefficients with forward and
// reverse derivatives in the three arguments (PolarTranslationResidual).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "sw/coupling.hpp"
#include "sw/mode.hpp"

namespace quorix_core::sw::polar {

inline constexpr const char* arguments_text = "translation arguments must be finite";
inline constexpr const char* cotangent_text = "translation cotangent must be finite";
inline constexpr const char* non_finite_text = "non-finite translation or derivative";
inline constexpr const char* lengths_text = "translation arrays must have equal lengths or scalar inputs";
inline constexpr const char* tangents_text = "translation tangents must be finite and match output";
inline constexpr const char* array_cotangent_text = "translation cotangent must be finite and match output";

// Arrays run on the worker pool from this many elements, and the coefficients
// of distinct pairs are prepared there from this many pairs (with at least
// two threads to plan with).
inline constexpr std::size_t parallel_elements = 1024;
inline constexpr std::size_t parallel_pairs = 64;

// (x, theta, phi), or their tangents or gradients, in this order.
using Point = std::array<Complex, 3>;

// One translation coefficient, prepared from its modes once and evaluated at
// any point. Immutable; evaluations may run concurrently.
class PolarTranslation {
 public:
  // Invalid "invalid spherical mode" unless both modes are valid (the
  // destination is checked first).
  static Result<PolarTranslation> create(const Mode& destination, const Mode& source, bool helicity, bool singular);

  // T at the point. Invalid arguments_text for a non-finite argument; exactly
  // 0 without terms; Invalid "outgoing spherical waves are singular at zero"
  // for a singular coefficient at x = 0; the radial functions' errors
  // unchanged; NonFinite non_finite_text for a non-finite value.
  Result<Complex> value(const Point& point) const;

  // The tangent dT of the argument tangents (dx, dtheta, dphi). Invalid
  // arguments_text when an argument or a tangent is not finite; NonFinite
  // for a non-finite value or tangent.
  Result<Complex> pushforward(const Point& point, const Point& tangents) const;

  // conj(dT/da) g for a = x, theta, phi. Invalid cotangent_text for a
  // non-finite g; g = 0 evaluates the value (and fails as it does) and gives
  // zeros; NonFinite for a non-finite value or partial derivative.
  Result<Point> pullback(const Point& point, Complex cotangent) const;

  const std::vector<coupling::CouplingTerm>& terms() const noexcept { return terms_; }
  std::int32_t lowest_degree() const noexcept { return pmin_; }
  std::int32_t highest_degree() const noexcept { return pmax_; }
  std::int32_t order_difference() const noexcept { return q_; }
  bool singular() const noexcept { return singular_; }

 private:
  PolarTranslation(std::vector<coupling::CouplingTerm> terms, std::int32_t q, bool singular);

  // The value and the three partial derivatives.
  Result<std::array<Complex, 4>> partials(const Point& point) const;

  // The sine-reduced Legendre functions L_p = P_p^q(u) / s^|q|, p = |q| ..
  // pmax, from L_|q| = start and L_|q|+1 = first u L_|q|, then
  //   L_p = alpha_p u L_(p-1) - beta_p L_(p-2),
  // the three-term recurrence divided through by p - q once, here.
  struct LegendreStep {
    double alpha;
    double beta;
  };
  struct LegendreRecurrence {
    double start = 1.0;
    double first = 0.0;
    std::vector<LegendreStep> steps;  // p = |q| + 2 .. pmax
  };

  // The sum over the terms of c z_p L_p(u), the radial functions given by
  // degree (index p - pmin); U is double for a real u, else Complex.
  template <class U>
  Complex reduced_sum(U u, const std::vector<Complex>& radial) const;
  // L_p and dL_p/du for p = |q| .. pmax (index p - |q|).
  void reduced_legendre(Complex u, std::vector<Complex>& values, std::vector<Complex>& slopes) const;

  std::vector<coupling::CouplingTerm> terms_;
  // The coefficients by degree p = pmin .. pmax (0 for a degree without a term).
  std::vector<Complex> by_degree_;
  LegendreRecurrence legendre_;
  std::int32_t pmin_;
  std::int32_t pmax_;
  std::int32_t q_;
  bool singular_;
};

// A (destination, source) pair of modes.
struct ModePair {
  Mode destination;
  Mode source;
};

// A pair list as an index into a table of pairs: element i has the pair
// table[index[i]], every index below table.size(). Equal pairs may stand in
// the table more than once; a table pair no element names is not looked at.
// (Bindings build it cheaply from repeated pair objects.)
struct IndexedPairs {
  std::vector<ModePair> table;
  std::vector<std::uint64_t> index;
};

// The argument lists x, theta, phi of an array, each of length 1 (used for
// every element) or the output length.
using ArgumentLists = std::array<std::vector<Complex>, 3>;

// The record of an array of coefficients: one prepared coefficient per
// distinct mode pair (in order of first appearance), the index of every input
// pair among them, the argument lists and the output length. Immutable;
// derivative calls recompute every element from it and may run concurrently.
class PolarTranslationResidual {
 public:
  // Evaluates nothing. Invalid lengths_text unless the pair list and every
  // argument list have length 1 or the output length (0 when any list is
  // empty, else the largest length); then the coefficient of every distinct
  // pair is prepared (Invalid "invalid spherical mode" for an invalid mode,
  // the lowest such distinct pair reported).
  static Result<PolarTranslationResidual> create(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                 bool helicity, bool singular);
  // The same for the pair list table[index[i]] (its length: index.size());
  // Invalid lengths_text also for an index outside the table.
  static Result<PolarTranslationResidual> create(IndexedPairs pairs, ArgumentLists arguments, bool helicity,
                                                 bool singular);

  // Element i < length(): its coefficient and its point.
  struct Element {
    const PolarTranslation* translation;
    Point point;
  };
  Element element(std::size_t i) const noexcept;

  // Output tangents from the tangents of x, theta and phi, each of length 1
  // or the output length with finite parts (else Invalid tangents_text).
  Result<std::vector<Complex>> pushforward(std::span<const Complex> dx, std::span<const Complex> dtheta,
                                           std::span<const Complex> dphi) const;

  // Gradients of x, theta and phi from a cotangent of exactly the output
  // length with finite parts (else Invalid array_cotangent_text); an argument
  // recorded with length 1 gets the sum over the elements in element order.
  Result<ArgumentLists> pullback(std::span<const Complex> cotangent) const;

  const std::vector<PolarTranslation>& translations() const noexcept { return translations_; }
  const std::vector<std::uint64_t>& pair_index() const noexcept { return pair_index_; }
  const ArgumentLists& arguments() const noexcept { return arguments_; }
  std::size_t length() const noexcept { return length_; }

 private:
  PolarTranslationResidual(std::vector<PolarTranslation> translations, std::vector<std::uint64_t> pair_index,
                           ArgumentLists arguments, std::size_t length)
      : translations_(std::move(translations)),
        pair_index_(std::move(pair_index)),
        arguments_(std::move(arguments)),
        length_(length) {}

  // Prepares the coefficients of the distinct pairs for the grouped list.
  static Result<PolarTranslationResidual> prepared(const std::vector<ModePair>& distinct,
                                                   std::vector<std::uint64_t> pair_index, ArgumentLists arguments,
                                                   std::size_t length, bool helicity, bool singular);

  std::vector<PolarTranslation> translations_;
  std::vector<std::uint64_t> pair_index_;
  ArgumentLists arguments_;
  std::size_t length_;
};

struct PolarTranslationArray {
  std::vector<Complex> values;
  PolarTranslationResidual residual;
};

// The coefficient of every element, in element order, with the record; the
// errors of the record, then those of the lowest failing element.
Result<PolarTranslationArray> polar_translation_array(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                      bool helicity, bool singular);
Result<PolarTranslationArray> polar_translation_array(IndexedPairs pairs, ArgumentLists arguments, bool helicity,
                                                      bool singular);

}  // namespace quorix_core::sw::polar
