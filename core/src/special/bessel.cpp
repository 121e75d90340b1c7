#include "special/bessel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "special/cbessel/cbessel.hpp"

namespace quorix_core::special::bessel {

namespace {

using cbessel::Condition;

using std::numbers::pi;
// Integer orders below this magnitude are converted to 64-bit integers.
constexpr double integer_order_limit = 0x1p63;
// Orders from 2^30 on fail in the kernels with total precision loss; runs that
// would reach them are refused before anything is allocated.
constexpr double kernel_order_limit = 0x1p30;

Error failure(Condition c) {
  switch (c) {
    case Condition::invalid_input: return Error::special_function(invalid_input_text);
    case Condition::overflow: return Error::special_function(overflow_text);
    case Condition::precision_loss: return Error::special_function(precision_loss_text);
    case Condition::no_convergence: return Error::special_function(convergence_text);
    case Condition::ok: break;
  }
  return Error::special_function(convergence_text);
}

bool is_integer_below_limit(double a) { return std::trunc(a) == a && a < integer_order_limit; }

// One J or Y value of order >= 0.
Result<Complex> single(Kind kind, double order, Complex z) {
  Complex v;
  const Condition c = cbessel::run(kind, order, z, 1, &v);
  if (c != Condition::ok) return failure(c);
  return v;
}

// One kernel run into a fresh vector.
Result<std::vector<Complex>> kernel_run(Kind kind, double start, Complex z, std::size_t count) {
  std::vector<Complex> out(count);
  const Condition c = cbessel::run(kind, start, z, count, out.data());
  if (c != Condition::ok) return failure(c);
  return out;
}

// J_{-v} = cos(pi v) J_v - sin(pi v) Y_v, Y_{-v} = sin(pi v) J_v + cos(pi v) Y_v.
Complex reflect(bool is_j, double v, Complex jv, Complex yv) {
  const Reflection t = reflection_trig(v);
  return is_j ? jv * t.cos - yv * t.sin : jv * t.sin + yv * t.cos;
}

// At half-integer orders cos(pi v) = 0 exactly: J_{-v} = -sin(pi v) Y_v needs
// no J_v and Y_{-v} = sin(pi v) J_v no Y_v. A failure of the run whose factor
// is exactly 0 (Y_v overflowing while Y_{-v} = +-J_v is tiny) must not fail
// the result.
bool is_half_integer(double v) { return reflection_trig(v).cos == 0.0; }

// Runs of J and Y for a reflection, in this order; the one that the kind does
// not need at half-integer orders may fail and is then taken as zeros.
Result<std::pair<std::vector<Complex>, std::vector<Complex>>> reflection_runs(bool is_j, double start, Complex z,
                                                                            std::size_t count) {
  const bool half = is_half_integer(start);
  const bool need_j = !(half && is_j);
  const bool need_y = !(half && !is_j);
  Result<std::vector<Complex>> jr = kernel_run(Kind::j, start, z, count);
  if (!jr && need_j) return jr.error();
  Result<std::vector<Complex>> yr = kernel_run(Kind::y, start, z, count);
  if (!yr && need_y) return yr.error();
  std::vector<Complex> jv = jr ? std::move(*jr) : std::vector<Complex>(count);
  std::vector<Complex> yv = yr ? std::move(*yr) : std::vector<Complex>(count);
  return std::pair<std::vector<Complex>, std::vector<Complex>>{std::move(jv), std::move(yv)};
}

}  // namespace

Reflection reflection_trig(double nu) {
  const cbessel::CosSinPi cs = cbessel::cos_sin_pi(nu);
  return {cs.cos, cs.sin};
}

Complex spherical_factor(Complex z) {
  const double x2 = 2.0 * z.re;
  const double y2 = 2.0 * z.im;
  const double q = x2 * x2 + y2 * y2;
  double im = 0.0 - pi * y2 / q;
  if (z.im == 0.0 && z.re < 0.0) im = -0.0;
  return numerics::complex_sqrt(Complex{pi * x2 / q, im});
}

Result<Complex> bessel_raw(Kind kind, bool spherical, double order, Complex z) {
  const double mu = spherical ? order + 0.5 : order;
  Complex value;
  if (is_hankel(kind)) {
    const Condition c = cbessel::hankel_any(kind, mu, z, &value);
    if (c != Condition::ok) return failure(c);
  } else {
    // J or Y
    if (mu >= 0.0) {
      Result<Complex> r = single(kind, mu, z);
      if (!r) return r;
      value = *r;
    } else if (is_integer_below_limit(-mu)) {
      // F_{-n} = (-1)^n F_n
      const auto n = static_cast<std::int64_t>(-mu);
      Result<Complex> r = single(kind, -mu, z);
      if (!r) return r;
      value = (n % 2 != 0) ? -*r : *r;
    } else {
      const double v = std::fabs(mu);
      auto runs = reflection_runs(kind == Kind::j, v, z, 1);
      if (!runs) return runs.error();
      value = reflect(kind == Kind::j, v, runs->first[0], runs->second[0]);
    }
  }
  if (spherical) value = value * spherical_factor(z);
  return value;
}

Status sequence_into(Kind kind, double start, Complex z, std::span<Complex> out) {
  const std::size_t count = out.size();
  if (count == 0) return failure(Condition::invalid_input);
  if (static_cast<double>(count) > 2.0 * kernel_order_limit + 2.0) return failure(Condition::precision_loss);
  if (is_hankel(kind) || !(start < 0.0) || !std::isfinite(start)) {
    const Condition c = is_hankel(kind) ? cbessel::hankel_run_any(kind, start, z, count, out.data())
                                        : cbessel::run(kind, start, z, count, out.data());
    if (c != Condition::ok) return failure(c);
    return {};
  }
  Result<std::vector<Complex>> run = sequence(kind, count, start, z);
  if (!run) return std::move(run).error();
  std::copy(run->begin(), run->end(), out.begin());
  return {};
}

Result<std::vector<Complex>> sequence(Kind kind, std::size_t count, double start, Complex z) {
  if (count == 0) return failure(Condition::invalid_input);
  // A run that long reaches orders without significant digits; refuse it
  // before allocating.
  if (static_cast<double>(count) > 2.0 * kernel_order_limit + 2.0) return failure(Condition::precision_loss);

  if (is_hankel(kind)) {
    std::vector<Complex> out(count);
    const Condition c = cbessel::hankel_run_any(kind, start, z, count, out.data());
    if (c != Condition::ok) return failure(c);
    return out;
  }

  // J or Y
  const bool is_j = kind == Kind::j;
  // Non-negative starts and non-finite ones (the kernel reports the latter).
  if (!(start < 0.0) || !std::isfinite(start)) return kernel_run(kind, start, z, count);

  const double magnitude = -start;
  if (!(magnitude < kernel_order_limit)) return failure(Condition::precision_loss);
  const auto n_count = static_cast<std::int64_t>(count);

  if (is_integer_below_limit(magnitude)) {
    // One run R from order 0 to K = max(|v0|, v0 + N - 1); F_{-i} = (-1)^i F_i.
    const auto n = static_cast<std::int64_t>(magnitude);
    const std::int64_t highest = std::max(n, n_count - 1 - n);
    Result<std::vector<Complex>> r = kernel_run(kind, 0.0, z, static_cast<std::size_t>(highest + 1));
    if (!r) return r;
    std::vector<Complex> out(count);
    for (std::int64_t k = 0; k < n_count; ++k) {
      const std::int64_t o = k - n;
      const std::int64_t i = o < 0 ? -o : o;
      const Complex v = (*r)[static_cast<std::size_t>(i)];
      out[static_cast<std::size_t>(k)] = (o < 0 && i % 2 != 0) ? -v : v;
    }
    return out;
  }

  // Non-integer negative start: m members have negative orders.
  const auto ceil_magnitude = static_cast<std::int64_t>(std::ceil(magnitude));
  const std::int64_t m = std::min(ceil_magnitude, n_count);
  std::vector<Complex> out(count);
  if (m == n_count) {
    // All orders negative: runs from lambda = |v0| - (N - 1).
    const double lambda = magnitude - static_cast<double>(n_count - 1);
    auto runs = reflection_runs(is_j, lambda, z, count);
    if (!runs) return runs.error();
    for (std::int64_t k = 0; k < n_count; ++k) {
      const double v = magnitude - static_cast<double>(k);
      const auto at = static_cast<std::size_t>(n_count - 1 - k);
      out[static_cast<std::size_t>(k)] = reflect(is_j, v, runs->first[at], runs->second[at]);
    }
    return out;
  }
  // Some orders non-negative: runs of m members from phi = |v0| - floor(|v0|),
  // then one run of the kind from v0 + m.
  const double phi = magnitude - std::floor(magnitude);
  auto runs = reflection_runs(is_j, phi, z, static_cast<std::size_t>(m));
  if (!runs) return runs.error();
  for (std::int64_t k = 0; k < m; ++k) {
    const double v = magnitude - static_cast<double>(k);
    const auto at = static_cast<std::size_t>(std::floor(v));
    out[static_cast<std::size_t>(k)] = reflect(is_j, v, runs->first[at], runs->second[at]);
  }
  Result<std::vector<Complex>> tail =
      kernel_run(kind, start + static_cast<double>(m), z, static_cast<std::size_t>(n_count - m));
  if (!tail) return tail;
  for (std::int64_t k = m; k < n_count; ++k)
    out[static_cast<std::size_t>(k)] = (*tail)[static_cast<std::size_t>(k - m)];
  return out;
}

Result<std::pair<Complex, Complex>> hankel_below(std::uint32_t m, Complex z) {
  const double start = m > 0 ? static_cast<double>(m) - 1.0 : 0.0;
  Result<std::vector<Complex>> r = sequence(Kind::h1, 2, start, z);
  if (!r) return r.error();
  if (r->size() != 2) return Error::special_function(sequence_length_text);
  const std::vector<Complex>& v = *r;
  if (m > 0) return std::pair<Complex, Complex>{v[0], v[1]};
  return std::pair<Complex, Complex>{-v[1], v[0]};
}

}  // namespace quorix_core::special::bessel
