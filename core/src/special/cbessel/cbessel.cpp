#include "special/cbessel/cbessel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "numerics/scaled.hpp"
#include "special/cbessel/recurrence.hpp"
#include "special/gamma_function.hpp"

namespace quorix_core::special::cbessel {

using numerics::complex_sqrt;
using numerics::max_part;
using numerics::ratio;
using numerics::times_pow2;

namespace {

using std::numbers::pi;
// Unit roundoff; series and continued fractions stop below it.
constexpr double unit_roundoff = 0x1p-53;
// |z| or an order from here on leaves no significant digit (2^30, the
// argument-reduction limit of a double phase).
constexpr double precision_limit = 0x1p30;
// Upper bound on the steps of one recurrence or continued fraction.
constexpr std::int64_t max_work = std::int64_t{1} << 23;
// The Hankel asymptotic expansion is tried from this |z| on (its smallest
// term, about e^{-2|z|}, is then below the unit roundoff).
constexpr double asymptotic_min_abs = 17.0;
// Below this |z| every J of the run comes from its power series.
constexpr double tiny_abs = 0x1p-400;
// Recurrences rescale their values by 2^-rescale_bits past 2^rescale_bits,
// which keeps stored mantissas inside the unnormalised range of Scaled.
constexpr int rescale_bits = 300;
constexpr double rescale_above = 0x1p300;
constexpr double rescale_factor = 0x1p-300;
// Steps beyond twice the continued fraction's length for Miller's start.
constexpr std::int64_t miller_margin = 16;

const Complex imag_unit{0.0, 1.0};

// ---------------------------------------------------------------------------
// Complex numbers with a separate binary exponent: values that over- or
// underflow a double on their own (J at large Im z, Y at large orders) stay
// exact until the final conversion.
using Scaled = numerics::Scaled<Complex>;

// 1/d: the plain conj(d)/|d|^2 where |d|^2 cannot leave the double range,
// else the scaled quotient.
inline Complex reciprocal(Complex d) {
  const double s = max_part(d);
  if (s > 0x1p-500 && s < 0x1p500) {
    const double q = 1.0 / (d.re * d.re + d.im * d.im);
    return {d.re * q, -d.im * q};
  }
  return ratio(Complex{1.0, 0.0}, d);
}

// Mantissas are only rescaled outside [2^-400, 2^400]: products and
// quotients of two of them stay well inside the double range. Zeros (also
// beside a dropped NaN part) become the zero Scaled{}.
inline Scaled normalized(Complex m, std::int64_t e) {
  const double s = max_part(m);
  if (s >= 0x1p-400 && s <= 0x1p400) return {m, e};
  if (s == 0.0) return {};
  return Scaled::normalise(m, e);
}

inline Scaled scaled(Complex m) { return normalized(m, 0); }

inline bool is_zero(const Scaled& a) { return a.mantissa.re == 0.0 && a.mantissa.im == 0.0; }

inline Scaled operator*(const Scaled& a, const Scaled& b) {
  if (is_zero(a) || is_zero(b)) return {};
  return normalized(a.mantissa * b.mantissa, a.exponent + b.exponent);
}
inline Scaled operator*(const Scaled& a, Complex b) { return a * scaled(b); }
// a p for |p| <= 2 (phases, small real factors): the mantissa stays within
// a factor 4 of a normalised one, so no rescaling is needed.
inline Scaled times_small(const Scaled& a, Complex p) { return {a.mantissa * p, a.exponent}; }
inline Complex times_small(Complex a, Complex p) { return a * p; }
Scaled operator/(const Scaled& a, const Scaled& b) {
  return normalized(ratio(a.mantissa, b.mantissa), a.exponent - b.exponent);
}

inline Complex shifted(Complex m, std::int64_t by) {
  if (by == 0) return m;
  if (by < -2200) return {0.0, 0.0};
  return times_pow2(m, by);
}

inline Scaled operator+(const Scaled& a, const Scaled& b) {
  // Equal exponents (the common case along a run): a plain sum.
  if (a.exponent == b.exponent) return normalized(a.mantissa + b.mantissa, a.exponent);
  if (is_zero(a)) return b;
  if (is_zero(b)) return a;
  const std::int64_t e = std::max(a.exponent, b.exponent);
  return normalized(shifted(a.mantissa, a.exponent - e) + shifted(b.mantissa, b.exponent - e), e);
}
inline Scaled operator-(const Scaled& a) { return {-a.mantissa, a.exponent}; }
inline Scaled operator-(const Scaled& a, const Scaled& b) { return a + (-b); }

// e^t as a scaled value; the real part is split with a two-piece ln 2 so that
// large exponents keep full relative accuracy.
Scaled scaled_exp(Complex t) {
  const Complex phase{std::cos(t.im), std::sin(t.im)};
  if (std::fabs(t.re) < 700.0) return scaled(phase * std::exp(t.re));
  // Checked before the exponent becomes an integer: e^t is 0 far below, and
  // overflows (or is NaN) far above any scaled value that can be formed.
  if (t.re < -0x1p40) return {};
  if (!(t.re < 0x1p40)) return {phase * std::exp(t.re), 0};
  constexpr double ln2_hi = 0x1.62e42fee00000p-1;
  constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
  const double k = std::floor(t.re / 0x1.62e42fefa39efp-1);
  const double r = (t.re - k * ln2_hi) - k * ln2_lo;
  return normalized(phase * std::exp(r), static_cast<std::int64_t>(k));
}

Complex cis_pi(double t) {
  const CosSinPi cs = cos_sin_pi(t);
  return {cs.cos, cs.sin};
}

// ---------------------------------------------------------------------------
// sinh(s)/s
Complex sinhc(Complex s) {
  if (abs(s) < 0.5) {
    // sum s^{2k}/(2k+1)!
    const Complex s2 = s * s;
    Complex term{1.0, 0.0};
    Complex sum{1.0, 0.0};
    for (int k = 1; k < 12; ++k) {
      term = term * s2 / (static_cast<double>(2 * k) * static_cast<double>(2 * k + 1));
      sum += term;
    }
    return sum;
  }
  return ratio((exp(s) - exp(-s)) * 0.5, s);
}

// ---------------------------------------------------------------------------
// K_mu(w) and K_{mu+1}(w), |mu| <= 1/2, 0 < |w| <= 2, Re w >= 0, by Temme's
// series (N. M. Temme, J. Comput. Phys. 19 (1975) 324).
Condition temme_k(double mu, Complex w, Scaled& k0, Scaled& k1) {
  const Complex half_w = w * 0.5;
  const Complex ln_2_over_w = Complex{std::numbers::ln2, 0.0} - log(w);
  const Complex sigma = ln_2_over_w * mu;
  const double pi_mu = pi * mu;
  const double fact = (mu == 0.0) ? 1.0 : pi_mu / std::sin(pi_mu);
  const RgammaParts g = rgamma_parts(mu);
  const double rgamma_plus = g.even - mu * g.odd;   // 1/Gamma(1 + mu)
  const double rgamma_minus = g.even + mu * g.odd;  // 1/Gamma(1 - mu)
  const Complex e_sigma = exp(sigma);               // (w/2)^{-mu}
  const Complex e_minus_sigma = exp(-sigma);
  const Complex cosh_sigma = (e_sigma + e_minus_sigma) * 0.5;
  Complex f = (cosh_sigma * g.odd + sinhc(sigma) * ln_2_over_w * g.even) * fact;
  Complex p = e_sigma * (0.5 / rgamma_plus);    // (1/2)(w/2)^{-mu} Gamma(1 + mu)
  Complex q = e_minus_sigma * (0.5 / rgamma_minus);  // (1/2)(w/2)^{mu} Gamma(1 - mu)
  const Complex quarter_w2 = half_w * half_w;
  Complex c{1.0, 0.0};
  Complex sum = f;
  Complex sum1 = p;
  for (int i = 1; i < 500; ++i) {
    const double di = static_cast<double>(i);
    f = (f * di + p + q) * (1.0 / (di * di - mu * mu));
    c = c * quarter_w2 * (1.0 / di);
    p = p * (1.0 / (di - mu));
    q = q * (1.0 / (di + mu));
    const Complex term = c * f;
    const Complex term1 = c * (p - f * di);
    sum += term;
    sum1 += term1;
    if (max_part(term) <= 0.5 * unit_roundoff * max_part(sum) &&
        max_part(term1) <= 0.5 * unit_roundoff * max_part(sum1)) {
      k0 = scaled(sum);
      k1 = scaled(sum1 * 2.0) / scaled(w);
      return Condition::ok;
    }
  }
  return Condition::no_convergence;
}

// e^w K_mu(w) and e^w K_{mu+1}(w), |mu| <= 1/2, |w| > 2, Re w >= 0, by Steed's
// method on Temme's continued fraction (I. J. Thompson and A. R. Barnett,
// J. Comput. Phys. 64 (1986) 490).
Condition steed_k(double mu, Complex w, Complex& ek0, Complex& ek1) {
  Complex b = (Complex{1.0, 0.0} + w) * 2.0;
  Complex d = ratio(Complex{1.0, 0.0}, b);
  Complex h = d;
  Complex delh = d;
  Complex q1{0.0, 0.0};
  Complex q2{1.0, 0.0};
  const double a1 = 0.25 - mu * mu;
  Complex q{a1, 0.0};
  double c = a1;
  double a = -a1;
  Complex s = Complex{1.0, 0.0} + q * delh;
  for (int i = 1; i < 100000; ++i) {
    const double di = static_cast<double>(i);
    a -= 2.0 * di;
    c = -a * c / (di + 1.0);
    const Complex qnew = (q1 - b * q2) * (1.0 / a);
    q1 = q2;
    q2 = qnew;
    q += qnew * c;
    // (q1, q2) enter linearly, c multiplies them: keep both in range.
    if (std::fabs(c) > 0x1p300) {
      c *= 0x1p-300;
      q1 *= 0x1p300;
      q2 *= 0x1p300;
    }
    b += Complex{2.0, 0.0};
    d = reciprocal(b + d * a);
    delh = (b * d - Complex{1.0, 0.0}) * delh;
    h += delh;
    const Complex dels = q * delh;
    s += dels;
    if (max_part(dels) <= 0.5 * unit_roundoff * max_part(s)) {
      h = h * a1;
      ek0 = ratio(complex_sqrt(ratio(Complex{pi / 2.0, 0.0}, w)), s);
      ek1 = ratio(ek0 * (w + Complex{mu + 0.5, 0.0} - h), w);
      return Condition::ok;
    }
  }
  return Condition::no_convergence;
}

// K_mu(w), K_{mu+1}(w) as scaled values, Re w >= 0, w != 0.
Condition modified_k(double mu, Complex w, Scaled& k0, Scaled& k1) {
  if (abs(w) <= 2.0) return temme_k(mu, w, k0, k1);
  Complex ek0, ek1;
  const Condition c = steed_k(mu, w, ek0, ek1);
  if (c != Condition::ok) return c;
  const Scaled e_minus_w = scaled_exp(-w);
  k0 = e_minus_w * ek0;
  k1 = e_minus_w * ek1;
  return Condition::ok;
}

// ---------------------------------------------------------------------------
// Hankel asymptotic expansion (DLMF 10.17.5-6) for Re z >= 0:
// H1_nu(z) = sqrt(2/(pi z)) e^{i(z - nu pi/2 - pi/4)} sum_k i^k a_k(nu) / z^k,
// H2_nu(z) the same with -i. False unless the terms stay below 1 and reach
// the unit roundoff of the sums.
bool hankel_asymptotic(double nu, Complex z, Scaled& h1, Scaled& h2) {
  const Complex i_over_z = ratio(imag_unit, z);
  const double two_nu = 2.0 * nu;
  // t_k = a_k(nu) (i/z)^k; the second sum takes (-1)^k t_k.
  Complex t{1.0, 0.0};
  Complex s1{1.0, 0.0};
  Complex s2{1.0, 0.0};
  bool converged = false;
  for (int k = 1; k < 200; ++k) {
    const double odd = static_cast<double>(2 * k - 1);
    const double f = (two_nu - odd) * (two_nu + odd) / (8.0 * static_cast<double>(k));
    // A half order ends the series here (also where i/z overflows).
    if (f == 0.0) {
      converged = true;
      break;
    }
    t = t * i_over_z * f;
    const double mag = max_part(t);
    if (mag > 0.7) return false;
    s1 += t;
    s2 += (k % 2 == 0) ? t : -t;
    if (mag <= 0.5 * unit_roundoff * std::fmin(std::fmin(max_part(s1), max_part(s2)), 1.0)) {
      converged = true;
      break;
    }
  }
  if (!converged) return false;
  // sqrt(2/(pi z)); below |z| = 2^-1000 (only the half orders, whose series
  // ends at once, get here) 2/(pi z) itself would overflow: sqrt(2/pi)/sqrt(z).
  const Complex prefactor = max_part(z) >= 0x1p-1000
                                ? complex_sqrt(ratio(Complex{2.0 / pi, 0.0}, z))
                                : ratio(Complex{std::sqrt(2.0 / pi), 0.0}, complex_sqrt(z));
  // e^{-i pi (nu/2 + 1/4)}, reduced exactly: nu mod 8.
  const double reduced = std::fmod(nu, 8.0);
  const Complex phase = cis_pi(-(reduced * 0.5 + 0.25));
  h1 = scaled_exp(Complex{-z.im, z.re}) * (prefactor * phase * s1);
  h2 = scaled_exp(Complex{z.im, -z.re}) * (prefactor * conj(phase) * s2);
  return true;
}

// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// J_{nu+1}/J_nu by the continued fraction 1/(b_1 - 1/(b_2 - ...)),
// b_j = 2(nu + j)/z, modified Lentz method.
Condition ratio_cf(double nu, const TwoOverZ& coefficient, std::int64_t max_iter, Complex& rho,
                   std::int64_t& steps) {
  constexpr double tiny = 1e-300;
  Complex f{tiny, 0.0};
  Complex c = f;
  Complex d{0.0, 0.0};
  for (std::int64_t j = 1; j <= max_iter; ++j) {
    const Complex b = coefficient.at(nu + static_cast<double>(j));
    const double a = (j == 1) ? 1.0 : -1.0;
    d = b + d * a;
    if (d.re == 0.0 && d.im == 0.0) d = Complex{tiny, 0.0};
    c = b + reciprocal(c) * a;
    if (c.re == 0.0 && c.im == 0.0) c = Complex{tiny, 0.0};
    d = reciprocal(d);
    const Complex delta = c * d;
    f = f * delta;
    if (norm_sqr(delta - Complex{1.0, 0.0}) <= 4.0 * unit_roundoff * unit_roundoff) {
      rho = f;
      steps = j;
      return Condition::ok;
    }
  }
  return Condition::no_convergence;
}

// J_nu(z) by its power series, valid and accurate for |z|^2 <= 4 (nu + 1):
// (z/2)^nu / Gamma(nu + 1) sum_k (-z^2/4)^k / (k! (nu + 1)_k).
Scaled j_series(double nu, Complex z) {
  const Complex half_z = z * 0.5;
  const double n_real = std::floor(nu + 0.5);
  const double mu = nu - n_real;  // [-1/2, 1/2)
  Scaled prefactor;
  if (n_real > 4000.0) {
    // Far below the double range for any z of the series region.
    const double log_mag = nu * std::log(abs(half_z)) - log_abs_gamma(nu + 1.0);
    const double phase = nu * arg(half_z);
    prefactor = scaled_exp(Complex{log_mag, phase});
  } else {
    // (z/2)^mu / Gamma(1 + mu) * prod_{j=1}^{n} (z/2)/(mu + j); z/2 is kept
    // as a scaled value so that subnormal arguments lose nothing.
    const Scaled half = normalized(z, -1);
    Complex lead{1.0, 0.0};
    if (mu != 0.0) {
      // |z/2|^mu by pow (correctly rounded in practice, unlike exp(mu log)),
      // the phase mu arg z, 1/Gamma(1 + mu).
      const double modulus = std::pow(abs(z), mu) * std::pow(0.5, mu);
      const double phase = mu * arg(z);
      lead = Complex{std::cos(phase), std::sin(phase)} * (modulus * rgamma_1p(mu));
    }
    const auto n = static_cast<std::int64_t>(n_real);
    Complex acc{1.0, 0.0};
    std::int64_t acc_e = 0;
    for (std::int64_t j = 1; j <= n; ++j) {
      acc = acc * half.mantissa * (1.0 / (mu + static_cast<double>(j)));
      acc_e += half.exponent;
      const double m = max_part(acc);
      if (m < 0x1p-500 || m > 0x1p500) {
        const Scaled s = normalized(acc, acc_e);
        acc = s.mantissa;
        acc_e = s.exponent;
      }
    }
    prefactor = scaled(lead) * normalized(acc, acc_e);
  }
  const Complex minus_quarter_z2 = -(half_z * half_z);
  Complex term{1.0, 0.0};
  Complex sum{1.0, 0.0};
  for (int k = 1; k < 1000; ++k) {
    const double dk = static_cast<double>(k);
    term = term * minus_quarter_z2 * (1.0 / (dk * (nu + dk)));
    sum += term;
    if (norm_sqr(term) <= 0.25 * unit_roundoff * unit_roundoff * norm_sqr(sum)) break;
  }
  return prefactor * sum;
}

bool j_series_region(double nu, Complex z) { return norm_sqr(z) <= 4.0 * (nu + 1.0); }

// ---------------------------------------------------------------------------
// Values in the right half-plane (Re z >= 0, or the imaginary axis): runs of
// J and of the Hankel function that decays there (H1 above the real axis,
// H2 below, H1 on it), or of both Hankel functions from the asymptotic form.
// Members of one run; short runs (the common two or three orders) stay in
// place, so a single value or a short run allocates nothing.
class ScaledRun {
 public:
  void resize(std::size_t count) {
    size_ = count;
    if (count > in_place) heap_.resize(count);
  }
  void assign(std::size_t count, const Scaled& value) {
    resize(count);
    std::fill(begin(), end(), value);
  }
  bool empty() const noexcept { return size_ == 0; }
  Scaled* begin() noexcept { return size_ > in_place ? heap_.data() : local_.data(); }
  Scaled* end() noexcept { return begin() + size_; }
  Scaled& operator[](std::size_t k) noexcept { return begin()[k]; }
  const Scaled& operator[](std::size_t k) const noexcept {
    return size_ > in_place ? heap_[k] : local_[k];
  }

 private:
  static constexpr std::size_t in_place = 8;
  std::array<Scaled, in_place> local_{};
  std::vector<Scaled> heap_;
  std::size_t size_ = 0;
};

struct RightRun {
  ScaledRun j;
  ScaledRun h1;
  ScaledRun h2;
};

// Recurrence step count guard.
bool too_much_work(double steps) { return !(steps <= static_cast<double>(max_work)); }

// Forward recurrence f_{v+1} = (2v/z) f_v - f_{v-1} from (f_start, f_start+1) at
// order start, storing orders first .. first + count - 1 (first - start is a
// non-negative integer offset).
template <class Pair>
Condition forward_run_in(double start, Scaled f0, Scaled f1, const TwoOverZ& coefficient, std::int64_t offset,
                         std::size_t count, ScaledRun& out) {
  out.resize(count);
  const std::int64_t last = offset + static_cast<std::int64_t>(count) - 1;
  // Overflow ends long runs early; what remains is beyond the work bound.
  const std::int64_t end = std::min(last, max_work + 1);
  // The two starting values are stored as given: aligning them to one
  // exponent may cut the smaller one into the subnormal range.
  if (offset == 0) out[0] = f0;
  if (end >= 1 && offset <= 1) out[static_cast<std::size_t>(1 - offset)] = f1;
  std::int64_t e = std::max(f0.exponent, f1.exponent);
  // orders start + k and start + k + 1
  Pair pair(shifted(f0.mantissa, f0.exponent - e), shifted(f1.mantissa, f1.exponent - e));
  for (std::int64_t k = 0; k + 2 <= end; ++k) {
    pair.step(coefficient, start + static_cast<double>(k + 1));  // lead: order start + k + 2
    Complex b = pair.lead();
    // Overflow (or NaN) fails this test; a NaN part that max_part drops
    // reaches the members and fails their finiteness test.
    if (!(max_part(b) <= rescale_above)) {
      if (!is_finite(b)) return Condition::overflow;
      pair.rescale(rescale_factor);
      b = pair.lead();
      e += rescale_bits;
      // Far beyond the double range: every later member overflows as well.
      if (e > 4000) return Condition::overflow;
    }
    if (k + 2 >= offset) out[static_cast<std::size_t>(k + 2 - offset)] = normalized(b, e);
  }
  return last > max_work ? Condition::precision_loss : Condition::ok;
}

Condition forward_run(double start, Scaled f0, Scaled f1, const TwoOverZ& coefficient, std::int64_t offset,
                      std::size_t count, ScaledRun& out) {
  if (coefficient.real) return forward_run_in<RealPair>(start, f0, f1, coefficient, offset, count, out);
  return forward_run_in<PlainPair>(start, f0, f1, coefficient, offset, count, out);
}

// Backward recurrence f_{k-1} = (2(mu + k)/z) f_k - f_{k+1} of unnormalised
// J from (1, rho) at index start down to index low, storing the indices first
// .. top; ends with (cur, next) at indices low and low + 1, exponent e.
template <class Pair>
void backward_run_in(double mu, Complex rho, const TwoOverZ& coefficient, std::int64_t first, std::int64_t start,
                     std::int64_t top, std::int64_t low, ScaledRun& out, Complex& cur, Complex& next,
                     std::int64_t& e) {
  Pair pair(rho, Complex{1.0, 0.0});  // lead: index k, trail: index k + 1
  e = 0;
  for (std::int64_t k = start;; --k) {
    // Stored as they stand: the normalisation rescales them.
    if (k >= first && k <= top) out[static_cast<std::size_t>(k - first)] = Scaled{pair.lead(), e};
    if (k == low) break;
    pair.step(coefficient, mu + static_cast<double>(k));
    if (max_part(pair.lead()) > rescale_above) {
      pair.rescale(rescale_factor);
      e += rescale_bits;
    }
  }
  cur = pair.lead();
  next = pair.trail();
}

// Kinds of values a caller needs from the right half-plane.
struct Needs {
  bool j = false;
  bool decaying = false;  // the Hankel function that decays in the half-plane of z
  bool both_hankel = false;
};

// The decaying Hankel function at mu and mu + 1 (H1 above the real axis, H2
// below), the start of its forward recurrence.
Condition decaying_start(double mu, Complex z, bool upper, double az, Scaled& hs0, Scaled& hs1) {
  Scaled a1, a2, b1, b2;
  // At mu = -1/2 the expansion ends after its first term and is exact for
  // every z: H1_{-1/2}(z) = sqrt(2/(pi z)) e^{iz}, H1_{1/2}(z) = -i H1_{-1/2}(z).
  const bool elementary = mu == -0.5;
  if ((az >= asymptotic_min_abs || elementary) && hankel_asymptotic(mu, z, a1, a2) &&
      hankel_asymptotic(mu + 1.0, z, b1, b2)) {
    hs0 = upper ? a1 : a2;
    hs1 = upper ? b1 : b2;
    return Condition::ok;
  }
  // H1_v(z) = -(2i/pi) e^{-i pi v/2} K_v(-iz), H2_v(z) = (2i/pi) e^{i pi v/2} K_v(iz).
  const Complex w = upper ? Complex{z.im, -z.re} : Complex{-z.im, z.re};
  Scaled k0, k1;
  const Condition c = modified_k(mu, w, k0, k1);
  if (c != Condition::ok) return c;
  const Complex rot = cis_pi(upper ? -0.5 * mu : 0.5 * mu);
  const Complex lead = upper ? Complex{0.0, -2.0 / pi} : Complex{0.0, 2.0 / pi};
  // One more order rotates by -i above, +i below.
  const Complex step = upper ? Complex{0.0, -1.0} : Complex{0.0, 1.0};
  hs0 = k0 * (lead * rot);
  hs1 = k1 * (lead * rot * step);
  return Condition::ok;
}

// Whether a run up to order `top` at z takes both Hankel functions from the
// asymptotic form (right_values' first branch).
bool asymptotic_run(double top, Complex z, double az) {
  return az >= asymptotic_min_abs && top <= 0.5 * az && top * top * std::fabs(z.im) <= 0.7 * az * az;
}

Condition right_values(double nu0, Complex z, std::size_t count, Needs needs, RightRun& out) {
  const bool upper = !(z.im < 0.0);
  const double top = nu0 + static_cast<double>(count - 1);
  const double az = abs(z);
  const Complex z_inv = ratio(Complex{1.0, 0.0}, z);
  const TwoOverZ coefficient = two_over_z(z);
  const bool need_j = needs.j || needs.both_hankel;
  const bool need_decaying = needs.decaying || needs.both_hankel;

  // nu0 = n0 + mu, mu in [-1/2, 1/2); n0 < 2^30 (checked by the caller).
  const double n0_real = std::floor(nu0 + 0.5);
  const double mu = nu0 - n0_real;
  const auto n0 = static_cast<std::int64_t>(n0_real);

  // Large |z|, orders well below |z|: both Hankel functions from the
  // asymptotic form at nu0 and nu0 + 1 (or mu and mu + 1), forward recurrence
  // (stable for both while the growth of |H1/H2| over the run, about
  // exp(top^2 |Im z| / |z|^2), stays small), J = (H1 + H2)/2.
  if (asymptotic_run(top, z, az)) {
    Scaled a1, a2, b1, b2;
    // Start at nu0 when the expansion holds there, else at mu.
    double start = nu0;
    std::int64_t offset = 0;
    // A single member needs no second order to recur from.
    bool ok = hankel_asymptotic(nu0, z, a1, a2) && (count == 1 || hankel_asymptotic(nu0 + 1.0, z, b1, b2));
    if (!ok && !too_much_work(n0_real + static_cast<double>(count))) {
      start = mu;
      offset = n0;
      ok = hankel_asymptotic(mu, z, a1, a2) && hankel_asymptotic(mu + 1.0, z, b1, b2);
    }
    if (ok) {
      // Only the kinds asked for: J needs both.
      if (need_j || (needs.decaying && upper)) {
        const Condition c = forward_run(start, a1, b1, coefficient, offset, count, out.h1);
        if (c != Condition::ok) return c;
      }
      if (need_j || (needs.decaying && !upper)) {
        const Condition c = forward_run(start, a2, b2, coefficient, offset, count, out.h2);
        if (c != Condition::ok) return c;
      }
      if (need_j) {
        out.j.resize(count);
        for (std::size_t k = 0; k < count; ++k) out.j[k] = (out.h1[k] + out.h2[k]) * Complex{0.5, 0.0};
      }
      return Condition::ok;
    }
  }

  const bool normalise_by_series = j_series_region(nu0, z);

  // The decaying Hankel function at mu and mu + 1.
  Scaled hs0, hs1;
  const bool need_hs_start = need_decaying || (need_j && !normalise_by_series);
  if (need_hs_start) {
    const Condition c = decaying_start(mu, z, upper, az, hs0, hs1);
    if (c != Condition::ok) return c;
  }

  if (need_decaying) {
    ScaledRun& target = upper ? out.h1 : out.h2;
    const Condition c = forward_run(mu, hs0, hs1, coefficient, n0, count, target);
    if (c != Condition::ok) return c;
  }

  if (need_j && (az < tiny_abs || (normalise_by_series && count == 1))) {
    // A single member of the series region, or 2/z beyond the double range:
    // each member from its series.
    out.j.resize(count);
    for (std::size_t k = 0; k < count; ++k) out.j[k] = j_series(nu0 + static_cast<double>(k), z);
  } else if (need_j) {
    // Backward recurrence from the top of the run, started from the ratio
    // J_{top+1}/J_top, down to nu0 (series normalisation) or mu (Wronskian).
    const double max_iter = 4.0 * az + 2000.0;
    if (too_much_work(max_iter)) return Condition::precision_loss;
    Complex rho;
    std::int64_t cf_steps = 0;
    Condition c = ratio_cf(top, coefficient, static_cast<std::int64_t>(max_iter), rho, cf_steps);
    if (c != Condition::ok) return c;
    const std::int64_t top_index = n0 + static_cast<std::int64_t>(count) - 1;  // top = mu + top_index
    const std::int64_t low_index = normalise_by_series ? n0 : 0;
    if (too_much_work(static_cast<double>(top_index - low_index))) return Condition::precision_loss;
    out.j.assign(count, Scaled{});
    Complex cur, next;
    std::int64_t e = 0;
    if (coefficient.real) {
      // The rounding of the continued fraction (many ulps where the order is
      // near x) is avoided by Miller's start (1, 0) well above the top: the
      // continued fraction's own length is where the start error has fallen
      // to the roundoff, and as many steps again take it far below. Beyond
      // the work bound the run starts from the fraction's ratio at the top.
      Complex start_value = rho;
      std::int64_t start_index = top_index;
      const std::int64_t miller_index = top_index + 2 * cf_steps + miller_margin;
      if (!too_much_work(static_cast<double>(miller_index - low_index))) {
        start_value = Complex{0.0, 0.0};
        start_index = miller_index;
      }
      backward_run_in<RealPair>(mu, start_value, coefficient, n0, start_index, top_index, low_index, out.j, cur,
                                next, e);
    } else {
      backward_run_in<PlainPair>(mu, rho, coefficient, n0, top_index, top_index, low_index, out.j, cur, next, e);
    }
    // Normalisation constant C with J = C p.
    Scaled norm;
    if (normalise_by_series) {
      norm = j_series(nu0, z) / normalized(cur, e);
    } else {
      // J_{mu+1} H_mu - J_mu H_{mu+1} = +-2i/(pi z) (H1 above, H2 below).
      const Scaled w = normalized(next, e) * hs0 - normalized(cur, e) * hs1;
      const Complex wronskian = z_inv * (upper ? 2.0 / pi : -2.0 / pi) * imag_unit;
      norm = scaled(wronskian) / w;
    }
    // Mantissas of the recurrence are at most 2^300 in magnitude and norm's
    // lie in [2^-400, 2^400]: the products cannot overflow.
    for (Scaled& v : out.j) v = normalized(v.mantissa * norm.mantissa, v.exponent + norm.exponent);
  }
  return Condition::ok;
}

// The double value of a, when a is zero or its value and the sums of a few
// small multiples of it stay normal doubles: plain arithmetic on it then gives
// what the scaled arithmetic gives, at a fraction of the cost.
inline bool plain_value(const Scaled& a, Complex& v) {
  if (is_zero(a)) {
    v = Complex{0.0, 0.0};
    return true;
  }
  if (a.exponent < -1022 || a.exponent > 1023) return false;
  const double f = std::bit_cast<double>(static_cast<std::uint64_t>(a.exponent + 1023) << 52);  // 2^e
  v = Complex{a.mantissa.re * f, a.mantissa.im * f};
  const double re = std::fabs(v.re);
  const double im = std::fabs(v.im);
  return re <= 0x1p1000 && im <= 0x1p1000 && (re >= 0x1p-900 || im >= 0x1p-900);
}

// Member values at z from J, H1 and H2 at zeta (z = zeta on the right, z =
// zeta e^{i pi s} on the left), in plain (T = Complex) or scaled arithmetic.
// H_growing = 2J - H_decaying where only the decaying one was computed.
struct Continuation {
  Kind f;
  bool left;
  double s;
  Complex e_plus;   // e^{i pi nu} at this member's order
  Complex e_minus;  // e^{-i pi nu}
  double cos_nu;
};

template <class T>
T y_from_hankel(const T& h1, const T& h2) {
  // (H1 - H2)/(2i)
  return times_small(h1 - h2, Complex{0.0, -0.5});
}

template <class T>
T member_value(const Continuation& c, const T& j, const T& h1, const T& h2) {
  if (!c.left) {
    switch (c.f) {
      case Kind::j: return j;
      case Kind::h1: return h1;
      case Kind::h2: return h2;
      case Kind::y: break;
    }
    return y_from_hankel(h1, h2);
  }
  // J(z) = e^{i pi s nu} J(zeta)
  // Y(z) = e^{-i pi s nu} Y(zeta) + 2 i s cos(pi nu) J(zeta)
  // s = +1: H1(z) = -e^{-i pi nu} H2(zeta), H2(z) = e^{i pi nu} H1(zeta) + 2 cos(pi nu) H2(zeta)
  // s = -1: H2(z) = -e^{i pi nu} H1(zeta), H1(z) = e^{-i pi nu} H2(zeta) + 2 cos(pi nu) H1(zeta)
  const bool above = c.s > 0;
  const Complex e_s = above ? c.e_plus : c.e_minus;   // e^{i pi s nu}
  const Complex e_ms = above ? c.e_minus : c.e_plus;  // e^{-i pi s nu}
  switch (c.f) {
    case Kind::j: return times_small(j, e_s);
    case Kind::y:
      return times_small(y_from_hankel(h1, h2), e_ms) + times_small(j, Complex{0.0, 2.0 * c.s * c.cos_nu});
    case Kind::h1:
      return above ? -times_small(h2, c.e_minus)
                   : times_small(h2, c.e_minus) + times_small(h1, Complex{2.0 * c.cos_nu, 0.0});
    case Kind::h2: break;
  }
  return above ? times_small(h1, c.e_plus) + times_small(h2, Complex{2.0 * c.cos_nu, 0.0}) : -times_small(h1, c.e_plus);
}

Condition run_nonzero(Kind f, double nu, Complex z, std::size_t count, Complex* out) {
  const bool left = z.re < 0.0;
  // Continuation z = zeta e^{i pi s}, s = +1 on and above the real axis.
  const Complex zeta = left ? -z : z;
  const bool zeta_upper = !(zeta.im < 0.0);
  const double s = (z.im < 0.0) ? -1.0 : 1.0;

  // Which functions at zeta are needed.
  bool need_j = false, need_h1 = false, need_h2 = false;
  if (!left) {
    need_j = f == Kind::j || f == Kind::y;
    need_h1 = f == Kind::h1 || f == Kind::y;
    need_h2 = f == Kind::h2 || f == Kind::y;
  } else {
    need_j = f == Kind::j || f == Kind::y;
    need_h1 = f == Kind::y || (s > 0 ? f == Kind::h2 : true);
    need_h2 = f == Kind::y || (s > 0 ? true : f == Kind::h1);
    if (f == Kind::j) need_h1 = need_h2 = false;
  }
  Needs needs;
  const bool h1_decays = zeta_upper;
  const bool need_growing = (need_h1 && !h1_decays) || (need_h2 && h1_decays);
  needs.decaying = (need_h1 && h1_decays) || (need_h2 && !h1_decays);
  needs.j = need_j || need_growing;
  needs.both_hankel = need_growing;

  RightRun r;
  Condition c = right_values(nu, zeta, count, needs, r);
  if (c != Condition::ok) return c;
  // J of real order is real on the positive real axis: an imaginary part is
  // rounding noise, which the continuation to the negative axis would carry
  // into J(-x) and into the real part of Y(-x).
  if (zeta.im == 0.0) {
    for (Scaled& v : r.j) v.mantissa.im = 0.0;
  }
  const bool use_j = !r.j.empty();
  // The growing Hankel function, when the run holds only J and the decaying one.
  const bool fill_h1 = need_h1 && r.h1.empty();
  const bool fill_h2 = need_h2 && r.h2.empty();
  const bool use_h1 = !r.h1.empty() && (need_h1 || fill_h2);
  const bool use_h2 = !r.h2.empty() && (need_h2 || fill_h1);

  // J and Y of real order are real on the positive real axis.
  const bool real_valued = !left && z.im == 0.0 && (f == Kind::j || f == Kind::y);
  // Phases at nu, alternating in sign along the run.
  const CosSinPi cs = left ? cos_sin_pi(nu) : CosSinPi{1.0, 0.0};
  Continuation cont{f, left, s, {cs.cos, cs.sin}, {cs.cos, -cs.sin}, cs.cos};

  // Members that are one computed function times a phase (J; the decaying
  // Hankel function; on the left H1 above and H2 below the axis).
  const ScaledRun* single = nullptr;
  Complex phase{1.0, 0.0};
  if (f == Kind::j) {
    single = &r.j;
    if (left) phase = s > 0 ? cont.e_plus : cont.e_minus;
  } else if (!left && f == Kind::h1 && !fill_h1) {
    single = &r.h1;
  } else if (!left && f == Kind::h2 && !fill_h2) {
    single = &r.h2;
  } else if (left && f == Kind::h1 && s > 0 && !fill_h2) {
    single = &r.h2;
    phase = -cont.e_minus;
  } else if (left && f == Kind::h2 && s < 0 && !fill_h1) {
    single = &r.h1;
    phase = -cont.e_plus;
  }
  if (single != nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      Complex v = numerics::value(left ? times_small((*single)[k], phase) : (*single)[k]);
      if (real_valued) v.im = 0.0;
      if (!is_finite(v)) return Condition::overflow;
      out[k] = v;
      phase = -phase;
    }
    return Condition::ok;
  }
  for (std::size_t k = 0; k < count; ++k) {
    Complex j, h1, h2;
    bool plain = (!use_j || plain_value(r.j[k], j)) && (!use_h1 || plain_value(r.h1[k], h1)) &&
                 (!use_h2 || plain_value(r.h2[k], h2));
    Complex v;
    if (plain) {
      if (fill_h1) h1 = j * Complex{2.0, 0.0} - h2;
      if (fill_h2) h2 = j * Complex{2.0, 0.0} - h1;
      v = member_value(cont, j, h1, h2);
    } else {
      const Scaled sj = use_j ? r.j[k] : Scaled{};
      Scaled sh1 = use_h1 ? r.h1[k] : Scaled{};
      Scaled sh2 = use_h2 ? r.h2[k] : Scaled{};
      if (fill_h1) sh1 = times_small(sj, Complex{2.0, 0.0}) - sh2;
      if (fill_h2) sh2 = times_small(sj, Complex{2.0, 0.0}) - sh1;
      v = numerics::value(member_value(cont, sj, sh1, sh2));
    }
    if (real_valued) v.im = 0.0;
    if (!is_finite(v)) return Condition::overflow;
    out[k] = v;
    cont.e_plus = -cont.e_plus;
    cont.e_minus = -cont.e_minus;
    cont.cos_nu = -cont.cos_nu;
  }
  return Condition::ok;
}

}  // namespace

CosSinPi cos_sin_pi(double t) {
  const bool negative = t < 0.0;
  const double a = std::fabs(t);
  const double r = a - 2.0 * std::trunc(a / 2.0);  // [0, 2)
  CosSinPi v;
  if (r == 0.0) {
    v = {1.0, 0.0};
  } else if (r == 0.5) {
    v = {0.0, 1.0};
  } else if (r == 1.0) {
    v = {-1.0, 0.0};
  } else if (r == 1.5) {
    v = {0.0, -1.0};
  } else if (r < 0.5) {
    v = {std::cos(pi * r), std::sin(pi * r)};
  } else if (r < 1.0) {
    v = {-std::cos(pi * (1.0 - r)), std::sin(pi * (1.0 - r))};
  } else if (r < 1.5) {
    v = {-std::cos(pi * (r - 1.0)), -std::sin(pi * (r - 1.0))};
  } else {
    v = {std::cos(pi * (2.0 - r)), -std::sin(pi * (2.0 - r))};
  }
  if (negative) v.sin = -v.sin;
  return v;
}

Condition run(Kind f, double nu, Complex z, std::size_t count, Complex* out) {
  if (count == 0 || !std::isfinite(nu) || nu < 0.0 || !is_finite(z)) return Condition::invalid_input;
  if (nu == 0.0) nu = 0.0;  // -0 reads as 0
  const double top = nu + static_cast<double>(count - 1);
  if (!(top < precision_limit) || !(abs(z) < precision_limit)) return Condition::precision_loss;
  if (z.re == 0.0 && z.im == 0.0) {
    if (f != Kind::j) return Condition::invalid_input;
    for (std::size_t k = 0; k < count; ++k) out[k] = Complex{(k == 0 && nu == 0.0) ? 1.0 : 0.0, 0.0};
    return Condition::ok;
  }
  return run_nonzero(f, nu, z, count, out);
}

std::size_t hankel1_orders(Complex z, std::size_t count, Complex* out) {
  // The runs of orders n, n + 1 in the closed upper right quadrant (upper
  // side, no continuation) recur forward from H1_0, H1_1 of decaying_start
  // unless they take the asymptotic branch, which holds for the low orders only.
  if (count == 0 || !is_finite(z) || z.re < 0.0 || z.im < 0.0 || (z.re == 0.0 && z.im == 0.0)) return count;
  const double az = abs(z);
  if (!(static_cast<double>(count) < precision_limit) || !(az < precision_limit)) return count;
  std::size_t first = 0;
  while (first < count && asymptotic_run(static_cast<double>(first + 1), z, az)) ++first;
  if (first == count) return count;
  Scaled h0, h1;
  if (decaying_start(0.0, z, true, az, h0, h1) != Condition::ok) return count;
  ScaledRun run;
  if (forward_run(0.0, h0, h1, two_over_z(z), 0, count + 1, run) != Condition::ok) return count;
  for (std::size_t k = first; k <= count; ++k) out[k] = numerics::value(run[k]);
  return first;
}

Condition hankel_any(Kind f, double nu, Complex z, Complex* out) {
  return hankel_run_any(f, nu, z, 1, out);
}

Condition hankel_run_any(Kind f, double nu, Complex z, std::size_t count, Complex* out) {
  if (f != Kind::h1 && f != Kind::h2) return Condition::invalid_input;
  if (count == 0 || !std::isfinite(nu) || !is_finite(z)) return Condition::invalid_input;
  if (!(nu < 0.0)) return run(f, nu, z, count, out);
  const double magnitude = -nu;
  if (!(magnitude + static_cast<double>(count) < precision_limit)) return Condition::precision_loss;
  // Members k < m have negative orders.
  const auto m = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(magnitude)), count);
  const double lowest = magnitude - static_cast<double>(m - 1);
  std::vector<Complex> reflected(m);
  Condition c = run(f, lowest, z, m, reflected.data());
  if (c != Condition::ok) return c;
  if (m < count) {
    c = run(f, nu + static_cast<double>(m), z, count - m, out + m);
    if (c != Condition::ok) return c;
  }
  // H1_{-v} = e^{i pi v} H1_v, H2_{-v} = e^{-i pi v} H2_v.
  for (std::size_t k = 0; k < m; ++k) {
    const double v = magnitude - static_cast<double>(k);
    const CosSinPi cs = cos_sin_pi(v);
    const Complex phase{cs.cos, f == Kind::h1 ? cs.sin : -cs.sin};
    out[k] = reflected[m - 1 - k] * phase;
  }
  return Condition::ok;
}

}  // namespace quorix_core::special::cbessel
