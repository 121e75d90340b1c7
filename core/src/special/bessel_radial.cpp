#include "special/bessel_radial.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>

#include "numerics/integers.hpp"
#include "special/cbessel/cbessel.hpp"
#include "special/factorial.hpp"

namespace quorix_core::special::bessel {

namespace {

// Regular waves below this |z| are summed as a power series.
constexpr double series_radius = 0.5;
// Terms of the power series: at |z| < 1/2 the ratio of consecutive terms is
// below 1/24, so sixteen terms exhaust double precision.
constexpr int series_terms = 16;
// The recurrence of spherical_hankels serves real arguments in this range and
// degrees up to this bound; everything else takes one platform run.
constexpr double recurrence_min_argument = 0.5;
constexpr double recurrence_max_argument = 10000.0;
constexpr std::uint32_t recurrence_max_degree = 64;


// w / z on the scaled argument: with s = max(|x|, |y|) and zh = z/s,
// w/z = (w/s) conj(zh) / |zh|^2, which neither overflows nor underflows in |zh|^2.
Complex divide_by_z(Complex w, Complex z) {
  const double s = numerics::max_ignore_nan(std::fabs(z.re), std::fabs(z.im));
  const Complex zh = z / s;
  return ((w / s) * conj(zh)) / norm_sqr(zh);
}

// Sixteen terms T_0 .. T_15 with T_0 = lead z^n and T_k = c_k z^2 T_{k-1}, and
// their first and second derivatives, summed in order from T_0. The leading
// derivatives are lead_first z^(n-1) and lead_second z^(n-2).
template <class Ratio>
RadialTriple power_series(std::uint32_t n, double lead, double lead_first, double lead_second, Complex z,
                          Ratio ratio) {
  const auto power = static_cast<std::int32_t>(n);
  Complex t = n == 0 ? Complex{lead, 0.0} : lead * numerics::powi(z, power);
  Complex t1 = n >= 1 ? lead_first * numerics::powi(z, power - 1) : Complex{};
  Complex t2 = n >= 2 ? lead_second * numerics::powi(z, power - 2) : Complex{};
  const Complex z2 = z * z;
  const Complex two_z = 2.0 * z;
  const Complex four_z = 4.0 * z;
  RadialTriple sum{t, t1, t2};
  for (int k = 1; k < series_terms; ++k) {
    const double c = ratio(static_cast<double>(k));
    // (z^2 T)' = 2z T + z^2 T',  (z^2 T)'' = 2T + 4z T' + z^2 T''
    const Complex next = c * (z2 * t);
    const Complex next1 = c * (two_z * t + z2 * t1);
    const Complex next2 = c * (2.0 * t + four_z * t1 + z2 * t2);
    t = next;
    t1 = next1;
    t2 = next2;
    sum.value = sum.value + t;
    sum.first = sum.first + t1;
    sum.second = sum.second + t2;
  }
  return sum;
}

// j_l(z) = sum_k (-1)^k z^(l+2k) / (2^k k! (2l+2k+1)!!).
RadialTriple spherical_series(std::uint32_t l, Complex z) {
  // (2l+1)!! = 1 * 3 * ... * (2l-1), then times 2l+1; infinite from l = 150 on,
  // where the leading coefficients become 0.
  double double_factorial = 1.0;
  for (std::uint32_t i = 1; i < l; ++i) double_factorial *= static_cast<double>(2 * i + 1);
  if (l > 0) double_factorial *= static_cast<double>(2 * l + 1);
  const double dl = static_cast<double>(l);
  const auto ratio = [dl](double k) { return -1.0 / ((2.0 * (dl + k) + 1.0) * (2.0 * k)); };
  return power_series(l, 1.0 / double_factorial, dl / double_factorial, dl * (dl - 1.0) / double_factorial, z,
                      ratio);
}

// J_n(z) = sum_k (-1)^k (z/2)^(n+2k) / (k! (n+k)!), times the sign of J_{-n}.
RadialTriple cylindrical_series(std::uint32_t n, double sign, Complex z) {
  const double a = sign * std::exp(-log_factorial(static_cast<std::int32_t>(n))) / std::exp2(static_cast<double>(n));
  const double dn = static_cast<double>(n);
  const auto ratio = [dn](double k) { return -1.0 / ((dn + k) * (4.0 * k)); };
  return power_series(n, a, a * dn, a * dn * (dn - 1.0), z, ratio);
}

// f' = (l/z) f - g and f'' = (l(l+1)/z^2 - 1) f - (2/z) f' for the pair
// (f, g) = (f_l, f_{l+1}) of spherical functions, with scaled divisions.
RadialTriple spherical_derivatives(double l, Complex f, Complex g, Complex z) {
  const Complex f_over_z = divide_by_z(f, z);
  const Complex first = l * f_over_z - g;
  const Complex f_over_z2 = divide_by_z(f_over_z, z);
  const Complex second = (l * (l + 1.0)) * f_over_z2 - f - 2.0 * divide_by_z(first, z);
  return {f, first, second};
}

bool all_finite(const RadialTriple& t) { return is_finite(t.value) && is_finite(t.first) && is_finite(t.second); }

// The checks of spherical_radial: degree and argument, then the outgoing wave
// at z = 0.
Status spherical_radial_inputs(std::uint32_t l, bool outgoing, Complex z) {
  if (l > max_radial_order || !is_finite(z)) return Error::invalid(spherical_radial_range_text);
  if (outgoing && is_zero(z)) return Error::invalid(spherical_singular_text);
  return {};
}

// The checks of cylindrical_radial: order and argument, then the outgoing wave
// at z = 0.
Status cylindrical_radial_inputs(std::int32_t m, bool outgoing, Complex z) {
  if (numerics::order_magnitude(m) > max_radial_order || !is_finite(z))
    return Error::invalid(cylindrical_radial_range_text);
  if (outgoing && is_zero(z)) return Error::invalid(cylindrical_singular_text);
  return {};
}

}  // namespace

Result<std::pair<Complex, Complex>> spherical_pair(Kind kind, double l, Complex z) {
  Complex f;
  Complex g;
  if (is_hankel(kind)) {
    std::array<Complex, 2> run;
    if (Status s = sequence_into(kind, l + 0.5, z, run); !s) return std::move(s).error();
    f = run[0];
    g = run[1];
  } else {
    Result<Complex> lower = bessel_raw(kind, false, l + 0.5, z);
    if (!lower) return std::move(lower).error();
    Result<Complex> upper = bessel_raw(kind, false, (l + 1.0) + 0.5, z);
    if (!upper) return std::move(upper).error();
    f = *lower;
    g = *upper;
  }
  const Complex s = spherical_factor(z);
  return std::pair<Complex, Complex>{f * s, g * s};
}

Result<RadialTriple> spherical_radial(std::uint32_t l, bool outgoing, Complex z) {
  if (Status s = spherical_radial_inputs(l, outgoing, z); !s) return std::move(s).error();
  if (!outgoing && std::hypot(z.re, z.im) < series_radius) return spherical_series(l, z);

  Result<std::pair<Complex, Complex>> pair = spherical_pair(outgoing ? Kind::h1 : Kind::j, static_cast<double>(l), z);
  if (!pair) return std::move(pair).error();
  const RadialTriple t = spherical_derivatives(static_cast<double>(l), pair->first, pair->second, z);
  if (!all_finite(t)) return Error::special_function(radial_overflow_text);
  return t;
}

Result<Complex> spherical_radial_value(std::uint32_t l, bool outgoing, Complex z) {
  if (Status s = spherical_radial_inputs(l, outgoing, z); !s) return std::move(s).error();
  return bessel(outgoing ? Kind::h1 : Kind::j, true, 0, static_cast<double>(l), z);
}

Result<std::vector<Complex>> spherical_hankels(std::uint32_t lmin, std::uint32_t lmax, Complex z) {
  const bool ascending = lmin <= lmax;
  const std::size_t count = ascending ? static_cast<std::size_t>(lmax - lmin) + 1 : 1;

  const double x = z.re;
  if (ascending && lmax <= recurrence_max_degree && z.im == 0.0 && x >= recurrence_min_argument &&
      x <= recurrence_max_argument) {
    // h_{-1} = e^{ix}/x, h_0 = -i e^{ix}/x, h_{n+1} = ((2n+1)/x) h_n - h_{n-1}.
    const double u = 1.0 / x;
    const double sin_x = std::sin(x);
    const double cos_x = std::cos(x);
    Complex below{cos_x * u, sin_x * u};
    Complex current{sin_x * u, -cos_x * u};
    // Indexed stores keep the recurrence in registers.
    std::vector<Complex> out(count);
    for (std::uint32_t n = 0;; ++n) {
      if (n >= lmin) out[n - lmin] = current;
      if (n >= lmax) break;
      const Complex next = (u * static_cast<double>(2 * n + 1)) * current - below;
      below = current;
      current = next;
    }
    return out;
  }

  const Complex s = spherical_factor(z);
  Result<std::vector<Complex>> run = sequence(Kind::h1, count, static_cast<double>(lmin) + 0.5, z);
  if (!run) return run;
  for (Complex& h : *run) h = h * s;
  return run;
}

namespace {

// The triple of order n (sign applied last) from F_n and F_{n+1} at z != 0.
RadialTriple cylindrical_triple(std::uint32_t n, double sign, Complex value, Complex above, Complex z) {
  // v' = (n/z) v - F_{n+1},  v'' = (n^2/z^2 - 1) v - v'/z  (Bessel's equation),
  // for order |m|; the sign of F_{-n} is applied last, which negates exactly
  // (also where a part is a signed zero).
  const double dn = static_cast<double>(n);
  const auto with_sign = [sign](const RadialTriple& t) {
    return RadialTriple{sign * t.value, sign * t.first, sign * t.second};
  };
  const double abs2 = z.re * z.re + z.im * z.im;
  const Complex first = ((dn * value) * conj(z)) / abs2 - above;
  const Complex z2{z.re * z.re - z.im * z.im, 2.0 * z.re * z.im};
  const double abs2_z2 = z2.re * z2.re + z2.im * z2.im;
  const Complex inverse_square_term = ((dn * dn) * conj(z2)) / abs2_z2;
  const Complex second = value * (inverse_square_term - 1.0) - (first * conj(z)) / abs2;
  const RadialTriple t{value, first, second};
  if (all_finite(t)) return with_sign(t);
  // Below |z| ~ 1e-77 the unscaled |z|^2 and |z^2|^2 underflow and give NaN
  // (0 * v / 0 at n = 0) where the derivatives are finite: redo the divisions
  // on the scaled argument; what remains non-finite overflows.
  const Complex v_over_z = divide_by_z(value, z);
  const Complex scaled_first = dn * v_over_z - above;
  const Complex n2_term = n == 0 ? Complex{} : (dn * dn) * divide_by_z(v_over_z, z);
  const Complex scaled_second = n2_term - value - divide_by_z(scaled_first, z);
  return with_sign(RadialTriple{value, scaled_first, scaled_second});
}

}  // namespace

Result<RadialTriple> cylindrical_radial(std::int32_t m, bool outgoing, Complex z) {
  if (Status s = cylindrical_radial_inputs(m, outgoing, z); !s) return std::move(s).error();
  const std::uint32_t n = numerics::order_magnitude(m);
  // J_{-n} = (-1)^n J_n, and the same for H1.
  const double sign = (m < 0 && n % 2 != 0) ? -1.0 : 1.0;

  if (is_zero(z)) {
    const double value = n == 0 ? 1.0 : 0.0;
    const double first = n == 1 ? sign * 0.5 : 0.0;
    const double second = n == 0 ? -0.5 : (n == 2 ? 0.25 : 0.0);
    return RadialTriple{{value, 0.0}, {first, 0.0}, {second, 0.0}};
  }
  if (!outgoing && std::hypot(z.re, z.im) < series_radius) return cylindrical_series(n, sign, z);

  std::array<Complex, 2> run;
  if (Status s = sequence_into(outgoing ? Kind::h1 : Kind::j, static_cast<double>(n), z, run); !s)
    return std::move(s).error();
  return cylindrical_triple(n, sign, run[0], run[1], z);
}

Result<Complex> cylindrical_radial_value(std::int32_t m, bool outgoing, Complex z) {
  if (Status s = cylindrical_radial_inputs(m, outgoing, z); !s) return std::move(s).error();
  return bessel(outgoing ? Kind::h1 : Kind::j, false, 0, static_cast<double>(m), z);
}

std::pair<std::uint32_t, std::uint32_t> outgoing_radial_orders(Complex z, std::span<RadialTriple> out) {
  const std::size_t count = out.size();
  if (count == 0 || count > max_radial_order + 1 || !is_finite(z) || is_zero(z)) return {0, 0};
  // H1_0 .. H1_count
  std::array<Complex, max_radial_order + 2> h;
  const std::size_t first = cbessel::hankel1_orders(z, count, h.data());
  std::size_t n = first;
  for (; n < count; ++n) {
    if (!is_finite(h[n]) || !is_finite(h[n + 1])) break;
    out[n] = cylindrical_triple(static_cast<std::uint32_t>(n), 1.0, h[n], h[n + 1], z);
  }
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(n)};
}

Result<Complex> bessel(Kind kind, bool spherical, std::uint8_t derivative, double order, Complex z) {
  if (!std::isfinite(order) || !is_finite(z) || derivative > 2) return Error::invalid(bessel_input_text);
  // Subnormal orders count as +0; -0 stays.
  if (order != 0.0 && std::fabs(order) < DBL_MIN) order = 0.0;

  Complex result;
  if (spherical && kind == Kind::j && std::hypot(z.re, z.im) < series_radius && order >= 0.0 &&
      order <= static_cast<double>(max_radial_order) && std::trunc(order) == order) {
    Result<RadialTriple> t = spherical_radial(static_cast<std::uint32_t>(order), false, z);
    if (!t) return std::move(t).error();
    result = derivative == 0 ? t->value : (derivative == 1 ? t->first : t->second);
  } else if (derivative == 0) {
    Result<Complex> value = bessel_raw(kind, spherical, order, z);
    if (!value) return value;
    result = *value;
  } else if (spherical) {
    Result<std::pair<Complex, Complex>> pair = spherical_pair(kind, order, z);
    if (!pair) return std::move(pair).error();
    const RadialTriple t = spherical_derivatives(order, pair->first, pair->second, z);
    result = derivative == 1 ? t.first : t.second;
  } else if (!is_hankel(kind)) {
    if (derivative == 1 && order == 0.0) {
      // J_0' = -J_1, Y_0' = -Y_1
      Result<Complex> f1 = bessel_raw(kind, false, 1.0, z);
      if (!f1) return f1;
      result = -*f1;
    } else if (derivative == 1) {
      // F' = (F_{v-1} - F_{v+1}) / 2
      Result<Complex> below = bessel_raw(kind, false, order - 1.0, z);
      if (!below) return below;
      Result<Complex> above = bessel_raw(kind, false, order + 1.0, z);
      if (!above) return above;
      result = (*below - *above) / 2.0;
    } else {
      // F'' = (F_{v-2} - 2 F_v + F_{v+2}) / 4
      Result<Complex> below = bessel_raw(kind, false, order - 2.0, z);
      if (!below) return below;
      Result<Complex> middle = bessel_raw(kind, false, order, z);
      if (!middle) return middle;
      Result<Complex> above = bessel_raw(kind, false, order + 2.0, z);
      if (!above) return above;
      result = (*below - 2.0 * *middle + *above) / 4.0;
    }
  } else if (derivative == 1 && order == 0.0) {
    // H_0' = -H_1
    Result<Complex> h1 = bessel_raw(kind, false, 1.0, z);
    if (!h1) return h1;
    result = -*h1;
  } else {
    // One run H_{v-d} .. H_{v+d}.
    std::array<Complex, 5> h;
    const std::size_t count = 2 * static_cast<std::size_t>(derivative) + 1;
    if (Status s = sequence_into(kind, order - static_cast<double>(derivative), z, std::span(h).first(count)); !s)
      return std::move(s).error();
    result = derivative == 1 ? (h[0] - h[2]) / 2.0 : (h[0] - 2.0 * h[2] + h[4]) / 4.0;
  }
  if (!is_finite(result)) return Error::special_function(non_finite_bessel_text);
  return result;
}

}  // namespace quorix_core::special::bessel
