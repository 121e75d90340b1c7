#include "sw/polar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "basis.hpp"
#include "special/bessel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::sw::polar {

namespace bessel = special::bessel;
using coupling::CouplingTerm;
using numerics::times_i;

namespace {

// The degree bounds of a coefficient without terms.
constexpr std::int32_t no_lowest_degree = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t no_highest_degree = 0;

// Below this |x| the regular radial derivatives come from the power series
// of spherical_radial, one term at a time.
constexpr double series_radius = 0.5;

std::int32_t magnitude(std::int32_t q) { return q < 0 ? -q : q; }

bool all_finite(const Point& point) {
  return is_finite(point[0]) && is_finite(point[1]) && is_finite(point[2]);
}

// The angular quantities of one point for the order difference q. With
// theta = a + ib:
//   cos theta = cos a cosh b - i sin a sinh b,  sin theta = sin a cosh b + i cos a sinh b;
// the reduced Legendre functions use s = sin theta turned to Re s >= 0 (this
// flips odd-|q| values for real theta in (pi, 2 pi)) and exactly 0 on the
// polar axis, with ds/dtheta = cos theta negated where the sine was.
struct Angular {
  Complex u;            // cos theta
  Complex du;           // du/dtheta = -sin theta, the unflipped sine
  Complex power;        // s^|q|
  Complex power_theta;  // d(s^|q|)/dtheta = |q| s^(|q|-1) ds/dtheta, 0 for q = 0
  Complex phase;        // e^{i q phi}

  Complex factor() const { return power * phase; }                // A
  Complex factor_theta() const { return power_theta * phase; }    // dA/dtheta
};

Angular angular(std::int32_t q, Complex theta, Complex phi) {
  const double a = theta.re, b = theta.im;
  const double sin_a = std::sin(a), cos_a = std::cos(a);
  // cosh 0 = 1 and sinh(+-0) = +-0 exactly: a real theta skips both.
  const double cosh_b = b == 0.0 ? 1.0 : std::cosh(b), sinh_b = b == 0.0 ? b : std::sinh(b);
  const Complex u{cos_a * cosh_b, -(sin_a * sinh_b)};
  const Complex sine{sin_a * cosh_b, cos_a * sinh_b};
  const bool flip = sine.re < 0.0;
  Complex s = flip ? -sine : sine;
  if (b == 0.0 && std::fmod(a, std::numbers::pi) == 0.0) s = Complex{};
  const Complex s_theta = flip ? -u : u;

  const auto order = static_cast<std::uint32_t>(magnitude(q));
  Angular result;
  result.u = u;
  result.du = -sine;
  result.power = numerics::powu(s, order);
  if (order != 0) result.power_theta = (static_cast<double>(order) * numerics::powu(s, order - 1)) * s_theta;
  // e^{i q phi} = e^{-q Im phi} (cos(q Re phi) + i sin(q Re phi))
  const auto qd = static_cast<double>(q);
  const double modulus = phi.im == 0.0 ? 1.0 : std::exp(-qd * phi.im);
  const double angle = qd * phi.re;
  result.phase = Complex{modulus * std::cos(angle), modulus * std::sin(angle)};
  return result;
}

// p / x formed as p conj(x) / |x|^2.
Complex degree_over(std::int32_t p, Complex x) { return (static_cast<double>(p) * conj(x)) / norm_sqr(x); }

// j_p(x) from the spherical Bessel function.
Result<Complex> regular_radial(std::int32_t p, Complex x) {
  return bessel::bessel(bessel::Kind::j, true, 0, static_cast<double>(p), x);
}

Status singular_at_zero(Complex x) {
  if (norm_sqr(x) == 0.0) return Error::invalid(bessel::spherical_singular_text);
  return {};
}

// A radial value and its x-derivative.
struct Radial {
  Complex value;
  Complex slope;
};

}  // namespace

PolarTranslation::PolarTranslation(std::vector<CouplingTerm> terms, std::int32_t q, bool singular)
    : terms_(std::move(terms)), pmin_(no_lowest_degree), pmax_(no_highest_degree), q_(q), singular_(singular) {
  for (const CouplingTerm& term : terms_) {
    pmin_ = std::min(pmin_, term.p);
    pmax_ = std::max(pmax_, term.p);
  }
  if (terms_.empty()) return;
  by_degree_.assign(static_cast<std::size_t>(pmax_ - pmin_) + 1, Complex{});
  for (const CouplingTerm& term : terms_) by_degree_[static_cast<std::size_t>(term.p - pmin_)] += term.coefficient;

  // L_|q| = (-1)^q (2q - 1)!! (q >= 0), 1 / (2^n n!) (q = -n < 0);
  // L_|q|+1 = (2|q| + 1) / (|q| - q + 1) u L_|q|;
  // L_p = ((2p - 1) u L_(p-1) - (p - 1 + q) L_(p-2)) / (p - q).
  const std::int32_t n = magnitude(q_);
  if (q_ >= 0) {
    for (std::int32_t i = 1; i <= q_; ++i) legendre_.start *= -(2.0 * i - 1.0);
  } else {
    for (std::int32_t i = 1; i <= n; ++i) legendre_.start *= 1.0 / (2.0 * i);
  }
  legendre_.first = (2.0 * n + 1.0) / (static_cast<double>(n) - q_ + 1.0);
  for (std::int32_t p = n + 2; p <= pmax_; ++p) {
    const auto pd = static_cast<double>(p);
    const double d = pd - q_;
    legendre_.steps.push_back({(2.0 * pd - 1.0) / d, (pd - 1.0 + q_) / d});
  }
}

template <class U>
Complex PolarTranslation::reduced_sum(U u, const std::vector<Complex>& radial) const {
  // One upward pass over p: L_p, and the term of degree p where there is one.
  const std::int32_t n = magnitude(q_);
  Complex sum{};
  const auto add = [&](std::int32_t p, U legendre) {
    if (p < pmin_) return;
    const auto k = static_cast<std::size_t>(p - pmin_);
    const Complex c = by_degree_[k];
    if (!is_zero(c)) sum += c * (radial[k] * legendre);
  };
  U before = U(legendre_.start);
  add(n, before);
  if (pmax_ == n) return sum;
  U current = (legendre_.first * u) * before;
  add(n + 1, current);
  std::int32_t p = n + 2;
  for (const LegendreStep& step : legendre_.steps) {
    const U next = (step.alpha * u) * current - step.beta * before;
    before = current;
    current = next;
    add(p++, current);
  }
  return sum;
}

void PolarTranslation::reduced_legendre(Complex u, std::vector<Complex>& values, std::vector<Complex>& slopes) const {
  const std::int32_t n = magnitude(q_);
  if (pmax_ < n) return;
  const auto count = static_cast<std::size_t>(pmax_ - n) + 1;
  values.resize(count);
  slopes.assign(count, Complex{});
  values[0] = Complex{legendre_.start, 0.0};
  if (count == 1) return;
  values[1] = (legendre_.first * u) * values[0];
  slopes[1] = legendre_.first * values[0];
  for (std::size_t k = 2; k < count; ++k) {
    const LegendreStep& step = legendre_.steps[k - 2];
    values[k] = (step.alpha * u) * values[k - 1] - step.beta * values[k - 2];
    slopes[k] = step.alpha * (values[k - 1] + u * slopes[k - 1]) - step.beta * slopes[k - 2];
  }
}

Result<PolarTranslation> PolarTranslation::create(const Mode& destination, const Mode& source, bool helicity,
                                                  bool singular) {
  if (auto status = basis::validate_mode(destination); !status) return std::move(status).error();
  if (auto status = basis::validate_mode(source); !status) return std::move(status).error();
  return PolarTranslation(coupling::terms(destination, source, helicity), source.m - destination.m, singular);
}

Result<Complex> PolarTranslation::value(const Point& point) const {
  const auto& [x, theta, phi] = point;
  if (!all_finite(point)) return Error::invalid(arguments_text);
  if (terms_.empty()) return Complex{};
  const Angular a = angular(q_, theta, phi);

  // z_p by degree (index p - pmin): one Hankel run, or j_p for every term.
  std::vector<Complex> radial;
  if (singular_) {
    if (auto status = singular_at_zero(x); !status) return std::move(status).error();
    auto run = bessel::spherical_hankels(static_cast<std::uint32_t>(pmin_), static_cast<std::uint32_t>(pmax_), x);
    if (!run) return std::move(run).error();
    radial = std::move(*run);
  } else {
    radial.resize(by_degree_.size());
    for (std::size_t k = 0; k < by_degree_.size(); ++k) {
      if (is_zero(by_degree_[k])) continue;
      Result<Complex> j = regular_radial(pmin_ + static_cast<std::int32_t>(k), x);
      if (!j) return std::move(j).error();
      radial[k] = *j;
    }
  }
  // The factor s^|q| e^{iq phi} common to all terms multiplies the sum; a real
  // theta keeps the Legendre recurrence real.
  Complex sum = theta.im == 0.0 ? reduced_sum(a.u.re, radial) : reduced_sum(a.u, radial);
  sum = sum * a.factor();
  if (!is_finite(sum)) return Error::non_finite(non_finite_text);
  return sum;
}

Result<std::array<Complex, 4>> PolarTranslation::partials(const Point& point) const {
  const auto& [x, theta, phi] = point;
  const Angular a = angular(q_, theta, phi);
  const Complex factor = a.factor();
  const Complex factor_theta = a.factor_theta();
  const Complex factor_phi = times_i(static_cast<double>(q_) * factor);
  std::vector<Complex> legendre, slopes;
  reduced_legendre(a.u, legendre, slopes);

  // z_p and z_p' for every term degree (index p - pmin):
  //   z_p' = (p / x) z_p - z_(p+1),
  // except for regular waves below |x| = 0.5, where the series gives both.
  const auto span = static_cast<std::size_t>(pmax_ - pmin_) + 2;
  std::vector<Radial> radial(span - 1);
  if (singular_) {
    if (auto status = singular_at_zero(x); !status) return std::move(status).error();
    auto h = bessel::spherical_hankels(static_cast<std::uint32_t>(pmin_), static_cast<std::uint32_t>(pmax_) + 1, x);
    if (!h) return std::move(h).error();
    for (const CouplingTerm& term : terms_) {
      const auto k = static_cast<std::size_t>(term.p - pmin_);
      radial[k] = {(*h)[k], degree_over(term.p, x) * (*h)[k] - (*h)[k + 1]};
    }
  } else if (std::hypot(x.re, x.im) < series_radius) {
    for (const CouplingTerm& term : terms_) {
      auto r = bessel::spherical_radial(static_cast<std::uint32_t>(term.p), false, x);
      if (!r) return std::move(r).error();
      radial[static_cast<std::size_t>(term.p - pmin_)] = {r->value, r->first};
    }
  } else {
    // Each j_p evaluated once, for the terms of degree p and p - 1.
    std::vector<Complex> j(span);
    for (const CouplingTerm& term : terms_) {
      const auto k = static_cast<std::size_t>(term.p - pmin_);
      for (std::size_t at : {k, k + 1}) {
        if (!is_zero(j[at])) continue;
        Result<Complex> value = regular_radial(pmin_ + static_cast<std::int32_t>(at), x);
        if (!value) return std::move(value).error();
        j[at] = *value;
      }
      radial[k] = {j[k], degree_over(term.p, x) * j[k] - j[k + 1]};
    }
  }

  const std::int32_t n = magnitude(q_);
  std::array<Complex, 4> sums{};
  for (const CouplingTerm& term : terms_) {
    const Radial& z = radial[static_cast<std::size_t>(term.p - pmin_)];
    const auto k = static_cast<std::size_t>(term.p - n);
    const Complex l = legendre[k];
    const Complex l_theta = slopes[k] * a.du;
    const Complex cz = term.coefficient * z.value;
    sums[0] += cz * (factor * l);
    sums[1] += (term.coefficient * z.slope) * (factor * l);
    sums[2] += cz * (factor_theta * l + factor * l_theta);
    sums[3] += cz * (factor_phi * l);
  }
  return sums;
}

Result<Complex> PolarTranslation::pushforward(const Point& point, const Point& tangents) const {
  if (!all_finite(point) || !all_finite(tangents)) return Error::invalid(arguments_text);
  if (terms_.empty()) return Complex{};
  Result<std::array<Complex, 4>> d = partials(point);
  if (!d) return std::move(d).error();
  const auto& [value, dx, dtheta, dphi] = *d;
  const Complex tangent = dx * tangents[0] + dtheta * tangents[1] + dphi * tangents[2];
  if (!is_finite(value) || !is_finite(tangent)) return Error::non_finite(non_finite_text);
  return tangent;
}

Result<Point> PolarTranslation::pullback(const Point& point, Complex cotangent) const {
  if (!is_finite(cotangent)) return Error::invalid(cotangent_text);
  if (is_zero(cotangent)) {
    Result<Complex> v = value(point);
    if (!v) return std::move(v).error();
    return Point{};
  }
  if (!all_finite(point)) return Error::invalid(arguments_text);
  if (terms_.empty()) return Point{};
  Result<std::array<Complex, 4>> d = partials(point);
  if (!d) return std::move(d).error();
  for (const Complex& c : *d)
    if (!is_finite(c)) return Error::non_finite(non_finite_text);
  return Point{conj((*d)[1]) * cotangent, conj((*d)[2]) * cotangent, conj((*d)[3]) * cotangent};
}

}  // namespace quorix_core::sw::polar
