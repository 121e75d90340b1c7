#include "lattice/geometry/diffraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "numerics/finite.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::lattice::geometry {

namespace {

// 2^63: the first double beyond the signed 64-bit range.
constexpr double int64_end = 9223372036854775808.0;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// x clamped to [-bound, bound] as an integer; NaN gives `nan_side` times bound.
std::int64_t clamp_to(double x, std::int64_t bound, std::int64_t nan_side) {
  if (std::isnan(x)) return nan_side * bound;
  if (x <= -static_cast<double>(bound)) return -bound;
  if (x >= static_cast<double>(bound)) return bound;
  return static_cast<std::int64_t>(x);
}

// Appends (m, n) and (-m, -n), growing the list amortised.
Status append_pair(std::vector<std::int64_t>& orders, std::int64_t m, std::int64_t n) {
  const std::uint64_t needed = orders.size() + 4;
  if (needed > orders.capacity()) {
    const std::uint64_t grown = std::max<std::uint64_t>(needed, 2 * std::uint64_t(orders.capacity()));
    if (grown >= numerics::memory::max_elements) return Error::out_of_memory(needed, sizeof(std::int64_t));
    try {
      orders.reserve(static_cast<std::size_t>(grown));
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(needed, sizeof(std::int64_t));
    } catch (const std::length_error&) {
      return Error::out_of_memory(needed, sizeof(std::int64_t));
    }
  }
  orders.insert(orders.end(), {m, n, -m, -n});
  return {};
}

}  // namespace

Result<std::vector<std::int64_t>> diffraction_orders(const Basis2& b, double radius) {
  const double b1x = b[0][0], b1y = b[0][1], b2x = b[1][0], b2y = b[1][1];
  if (!numerics::is_finite(radius) || !numerics::is_finite(b1x) || !numerics::is_finite(b1y) ||
      !numerics::is_finite(b2x) || !numerics::is_finite(b2y)) {
    return Error::invalid("diffraction geometry must be finite");
  }
  const double det = b1x * b2y - b1y * b2x;
  const double b2_length = std::hypot(b2x, b2y);
  if (det == 0.0 || !numerics::is_finite(std::fabs(det)) || !numerics::is_finite(b2_length)) {
    return Error::invalid("lattice vectors must be independent");
  }
  if (radius < 0.0) return std::vector<std::int64_t>{};

  // Row m of the lattice, {m b_1 + n b_2}, lies at distance |det m| / |b_2| from
  // the origin, so rows beyond m_max miss the disc. Any order in the disc has
  // |n| = |b_1 x (m b_1 + n b_2)| / |det| <= radius |b_1| / |det| = n_bound.
  const double b1_length = std::hypot(b1x, b1y);
  const double m_max = std::ceil(radius * b2_length / std::fabs(det));
  const double n_bound = radius * b1_length / std::fabs(det);
  if (!numerics::is_finite(m_max) || m_max >= int64_end || !numerics::is_finite(n_bound) || n_bound >= int64_end) {
    return Error::invalid("diffraction order bounds overflow");
  }
  // No candidate beyond one past the bound can be accepted; the bound keeps
  // the scan of a row finite and its ends representable when the row window
  // below overflows or lies outside the integers.
  const std::int64_t n_limit = clamp_to(std::ceil(n_bound) + 1.0, int64_max, 1);

  std::vector<std::int64_t> orders{0, 0};
  // The component of b_1 along b_2: row m is centred at n = -m s / |b_2|.
  const double s = b1x * (b2x / b2_length) + b1y * (b2y / b2_length);

  const auto test = [&](std::int64_t m, std::int64_t n) -> Status {
    if (m == 0 && n <= 0) return {};
    const double dm = static_cast<double>(m), dn = static_cast<double>(n);
    if (std::hypot(dm * b1x + dn * b2x, dm * b1y + dn * b2y) <= radius) return append_pair(orders, m, n);
    return {};
  };

  const auto rows = static_cast<std::int64_t>(m_max);
  for (std::int64_t m = 0;; ++m) {
    const double dm = static_cast<double>(m);
    const double h = std::fabs(det * dm / b2_length);
    const double centre = -(dm * s) / b2_length;
    const double half_width = std::sqrt(std::max((radius - h) * (radius + h), 0.0)) / b2_length;
    // One extra candidate on each side against rounding.
    const std::int64_t n_lo = clamp_to(std::floor(centre - half_width) - 1.0, n_limit, -1);
    const std::int64_t n_hi = clamp_to(std::ceil(centre + half_width) + 1.0, n_limit, 1);
    // Ascending from max(n_lo, 0), then descending from min(n_hi, -1); the exit
    // tests sit before the steps, so that the ends of the range do not overflow.
    for (std::int64_t n = std::max<std::int64_t>(n_lo, 0); n <= n_hi; ++n) {
      if (Status added = test(m, n); !added) return std::move(added).error();
      if (n == n_hi) break;
    }
    for (std::int64_t n = std::min<std::int64_t>(n_hi, -1); n >= n_lo; --n) {
      if (Status added = test(m, n); !added) return std::move(added).error();
      if (n == n_lo) break;
    }
    if (m == rows) break;
  }
  return orders;
}

}  // namespace quorix_core::lattice::geometry
