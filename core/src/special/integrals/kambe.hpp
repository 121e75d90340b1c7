// Kambe integrals of the Ewald lattice sums,
//   I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt,
// on the path that leaves eta towards +inf along the real direction, for integer
// n and complex z, eta; and two evaluators for many integrals sharing eta or (z, eta).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "numerics/complex.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::special::integrals::kambe {

using gamma::BoundedValue;

// sqrt(pi/8), one unit in the last place above the correctly rounded value.
inline constexpr double sqrt_pi_over_8 = 0.6266570686577502;

// Two orders in one word: the first in the low 32 bits, the second in the high
// 32 bits, each as a two's-complement 32-bit integer.
struct OrderPair {
  std::uint64_t packed = 0;

  static constexpr OrderPair of(std::int32_t first, std::int32_t second) {
    return {static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) |
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(second)) << 32)};
  }
  constexpr std::int32_t first() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(packed)); }
  constexpr std::int32_t second() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(packed >> 32));
  }
};

// Bounded values of two orders m and m + 2, the lower order first.
struct PairRecord {
  BoundedValue first;
  BoundedValue second;
};

// The closed forms of the even orders: I_(-2) = -i c (P - Q), I_0 = c (P + Q)/w,
// c = sqrt(pi/8), with w = z or -z so that Re w >= 0.
struct EvenTerms {
  Complex p;
  Complex q;
  Complex w;
};

enum class Parity { Odd, Even };

// An optional table of series coefficients c_k (entries beyond its end are 0).
using CoefficientTable = std::optional<std::span<const Complex>>;

Complex kambe(std::int32_t n, Complex z, Complex eta);
BoundedValue kambe_with_bound(std::int32_t n, Complex z, Complex eta);

EvenTerms even_terms(Complex z, Complex eta);

// e^E, the integrand's exponential at the lower limit: E = (1/eta^2 - eta^2 z^2)/2.
Complex lower_limit_exponential(Complex z, Complex eta);

// The series over scaled incomplete gamma values,
//   I_n = (eta^(n+1)/2) sum_k c_k g_((n+1)/2 - k)(x),  c_k = h^k/k! (or the table),
// with h = 1/(2 eta^2) and x = eta^2 z^2/2, on one gamma ladder.
BoundedValue kambe_series_with(std::int32_t n, CoefficientTable table, Complex z, Complex eta);
PairRecord kambe_series_with(OrderPair orders, CoefficientTable table, Complex z, Complex eta);

// Upward recurrence z^2 I_k = (k - 1) I_(k-2) - I_(k-4) + eta^(k-1) e^E from the pair
// (m, m + 2), m = -2 or -3, to order n (even n >= 0 or odd n >= 1); `tail_factor`
// scales the bound's share of the inhomogeneous term.
BoundedValue kambe_upward(std::int32_t n, const PairRecord& pair, Complex z, Complex eta, double tail_factor);

// Downward recurrence I_k = (k + 3) I_(k+2) - z^2 I_(k+4) + eta^(k+3) e^E from the
// pair (m, m + 2) to order n <= m.
BoundedValue kambe_downward(std::int32_t n, PairRecord pair, Complex z, Complex eta);

// The pair (-3, -1) by the series (odd) or (-2, 0) by the closed forms (even).
PairRecord base_pair(Parity parity, Complex z, Complex eta);

// Odd n = 2j - 1 through Hankel functions, for z != 0 and Im eta != 0:
//   I_n = C_j(z) - (eta^(n+1)/2) sum_k ((-x)^k/k!) g_(-j-k)(-h),
// with x = eta^2 z^2/2, h = 1/(2 eta^2) and g_s(y) = y^(-s) Gamma(s, y) on the
// principal branch. C_j is the integral from t = 0, leaving 0 where
// exp(1/(2 t^2)) vanishes: (pi i/2) z^(-j) H1_j(z) or -(pi i/2) z^(-j) H2_j(z)
// (Re z >= 0), the one on the continuation that the series takes (for
// |arg(eta^2 z^2)| < pi: H1 for Im eta < 0, H2 for Im eta > 0). The sum, the
// piece from 0 to eta, expands exp(-z^2 t^2/2) where the series expands
// exp(1/(2 t^2)): it cancels by about e^(|x| + Re x) instead of e^(|h| - Re h).
// A failed Hankel evaluation gives NaN with an infinite bound.
BoundedValue kambe_hankel(std::int32_t n, Complex z, Complex eta);

// Evaluator for one small split parameter eta: the series coefficients h^k/k!
// formed in double-double arithmetic and stored rounded. Read-only once built.
class SmallSplitKambe {
 public:
  static SmallSplitKambe create(Complex eta);

  // I_n for odd n >= -3 or even n >= -2 by closed forms and upward recurrence;
  // the series bounds of the odd base pair are multiplied by `scale`.
  BoundedValue closed(std::int32_t n, Complex z, double scale) const;
  // I_lo and I_hi, by the closed forms or, when their bound is poor, by the
  // series over the table; both orders always come from the same route.
  PairRecord get(OrderPair orders, Complex z, double floor_bound) const;

  const std::vector<Complex>& table() const { return table_; }
  Complex eta() const { return eta_; }
  double tail() const { return tail_; }

 private:
  PairRecord closed_base(Parity parity, Complex z, double scale) const;
  BoundedValue closed_from(std::int32_t n, const PairRecord& base, Complex z) const;

  std::vector<Complex> table_;  // c_k = h^k/k!, k = 0..K
  Complex eta_;
  double tail_ = 0.0;  // |h| - Re h
};

// Cache of the even orders I_0, I_(-2), I_(-4), ... for one (z, eta), extended
// downward on demand; one owner at a time.
class EvenKambe {
 public:
  static EvenKambe create(Complex z, Complex eta);

  // I_n for even n <= 2 (n = 2 by one upward step, not cached).
  Complex get(std::int32_t n);

  struct SumBounds {
    double bound;      // rounding-error bound of sum_k weights[k] I_(-2k)
    double magnitude;  // sum_k |weights[k]|_1 |I_(-2k)|_1 over the cached orders
  };
  SumBounds sum_bounds(std::span<const Complex> weights) const;

  const std::vector<Complex>& values() const { return values_; }
  // The two arguments of the cache: x~ (x or -x, Re >= 0) and w.
  Complex argument() const { return w_; }
  Complex lower_limit() const { return eta_; }

 private:
  std::vector<Complex> values_;  // values_[k] = I_(-2k)
  Complex w_;
  Complex z2_;
  Complex eta_;
  Complex exp_e_;
  double abs_p_ = 0.0;
  double abs_q_ = 0.0;
  double exp_e_rounding_ = 1.0;  // error of e^E in units of eps |e^E|
};

}  // namespace quorix_core::special::integrals::kambe
