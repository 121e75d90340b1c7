/*
 * Plans a WaveSet and supplies its shared helpers: mode normalizations, the scaled radial
 * functions R_l and point checks. For a spherical basis, of_valid_basis sorts modes into groups by
 * position and polarization group, decides per group whether a SolidTable is built and whether its
 * degrees form one close range, and sizes the radial buffer. create and sampled_waves validate
 * before delegating to of_valid_basis.
 */
#include "fields/wave_set.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "numerics/finite.hpp"
#include "special/bessel_radial.hpp"
#include "special/factorial.hpp"

namespace quorix_core::fields {

namespace {

// Terms of the regular radial series.
constexpr int radial_series_terms = 12;

// Modes of one spherical group as sorted, distinct (l, m) pairs.
using DegreeOrder = std::pair<std::uint32_t, std::int32_t>;

}  // namespace

Complex normalization(std::int32_t l, std::int32_t m) {
  const double ld = static_cast<double>(l);
  const double magnitude =
      std::sqrt((2.0 * ld + 1.0) / (four_pi * ld * (ld + 1.0))) * special::factorial_ratio_sqrt(l, m);
  return Complex{0.0 * magnitude, magnitude};
}

Result<Complex> scaled_radial(std::uint32_t l, bool singular, Complex k, double r) {
  const Complex z = k * r;
  const double power = std::pow(r, static_cast<double>(l));
  if (singular) {
    // A zero argument is refused before the Hankel call, which is singular there.
    if (z.re * z.re + z.im * z.im == 0.0) return Error::invalid(special::bessel::spherical_singular_text);
    auto h = special::bessel::bessel(special::bessel::Kind::h1, true, 0, static_cast<double>(l), z);
    if (!h) return h;
    return *h / power;
  }
  // The series carries k^l instead of dividing by r^l, so r = 0 yields k^l/(2l + 1)!! without any
  // division.
  if (std::hypot(z.re, z.im) < radial_series_radius) {
    // R_l = k^l sum_j t_j z^{2j}, t_0 = 1/(2l + 1)!!, t_{j+1} = -t_j / ((2j + 2)(2l + 2j + 3))
    double double_factorial = 1.0;
    // (2l + 1)!! as 1 * 3 * ... * (2l + 1); for l = 2 that is 15.
    for (std::uint32_t i = 0; i <= l; ++i) double_factorial *= static_cast<double>(2 * i + 1);
    double t = 1.0 / double_factorial;
    const double ld = static_cast<double>(l);
    Complex sum{};
    for (int j = 0; j < radial_series_terms; ++j) {
      sum += t * numerics::powu(z, static_cast<std::uint64_t>(2 * j));
      const double jd = static_cast<double>(j);
      // For l = 0 this gives t_1 = -1/6 and t_2 = 1/120, the series of sin z / z.
      t = -t / ((2.0 * jd + 2.0) * (2.0 * ld + 2.0 * jd + 3.0));
    }
    return numerics::powu(k, l) * sum;
  }
  // Reached when |k r| is not below 0.5, so for finite input r is nonzero and the division by r^l
  // is defined.
  auto j = special::bessel::bessel(special::bessel::Kind::j, true, 0, static_cast<double>(l), z);
  if (!j) return j;
  return *j / power;
}

Status validate_points(std::span<const Position> points) {
  for (const Position& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return Error::invalid(points_text);
  }
  return {};
}

std::size_t WaveSet::group(std::size_t i) const noexcept {
  const sw::Mode& mode = basis_.spherical()->modes[i];
  // Each position owns slots 2 p and 2 p + 1; the second is used only when the wavenumbers are
  // split.
  return 2 * static_cast<std::size_t>(mode.index) + polarization_group(mode.polarization);
}

Result<WaveSet> WaveSet::create(MultipoleBasis basis, Wavenumbers ks, bool helicity, bool singular) {
  if (auto status = basis.validate(); !status) return std::move(status).error();
  return of_valid_basis(std::move(basis), ks, helicity, singular);
}

Result<WaveSet> WaveSet::of_valid_basis(MultipoleBasis basis, Wavenumbers ks, bool helicity, bool singular) {
  if (auto status = basis::validate_wavenumbers(ks, helicity, false); !status) return std::move(status).error();
  WaveSet set;
  set.ks_ = ks;
  set.helicity_ = helicity;
  set.singular_ = singular;
  set.split_ = ks[0].re != ks[1].re || ks[0].im != ks[1].im;
  try {
    if (const basis::SwBasis* sw = basis.spherical()) {
      const std::size_t positions = sw->positions.size();
      std::vector<std::vector<DegreeOrder>> groups(2 * positions);
      std::vector<std::size_t> runs(positions, 0);
      std::uint32_t highest = 0;
      for (std::size_t i = 0; i < sw->modes.size(); ++i) {
        const sw::Mode& mode = sw->modes[i];
        const auto p = static_cast<std::size_t>(mode.index);
        // Counts the contiguous stretches of modes at position p; modes interleaved with other
        // positions give more than one.
        if (i == 0 || mode.index != sw->modes[i - 1].index) ++runs[p];
        groups[2 * p + set.polarization_group(mode.polarization)].emplace_back(mode.l, mode.m);
        highest = std::max(highest, mode.l);
      }
      set.tables_.reserve(groups.size());
      set.degree_ranges_.reserve(groups.size());
      for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<DegreeOrder>& pairs = groups[g];
        std::sort(pairs.begin(), pairs.end());
        // Duplicate (l, m) pairs, such as both polarizations of a mode in an unsplit group,
        // collapse to one.
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        const std::uint64_t lmax = pairs.empty() ? 0 : pairs.back().first;
        std::uint64_t lsum = 0;
        for (const DegreeOrder& pair : pairs) lsum += pair.first;
        // Full sets up to lmax = 3 pass (degree sum 34 against 32), up to lmax = 2 fail (13
        // against 18); empty groups fail as 0 < 2.
        if (lsum >= 2 * (lmax + 1) * (lmax + 1) && runs[g / 2] == 1) {
          set.tables_.emplace_back(special::harmonics::SolidTable::create(static_cast<std::uint32_t>(lmax)));
        } else {
          set.tables_.emplace_back(std::nullopt);
        }
        bool close = !pairs.empty();
        // Degrees are sorted, so the unsigned difference never wraps; a gap above 2 breaks the
        // range.
        for (std::size_t j = 1; j < pairs.size() && close; ++j) close = pairs[j].first - pairs[j - 1].first <= 2;
        if (close) {
          set.degree_ranges_.emplace_back(std::pair{pairs.front().first, pairs.back().first});
        } else {
          set.degree_ranges_.emplace_back(std::nullopt);
        }
      }
      set.normalizations_.reserve(sw->modes.size());
      for (const sw::Mode& mode : sw->modes) {
        set.normalizations_.push_back(normalization(static_cast<std::int32_t>(mode.l), mode.m));
      }
      // R_{highest + 2} is the largest radial function needed (spherical_parts takes R_{l+2}), so
      // indices run 0 .. highest + 2.
      set.radial_len_ = static_cast<std::size_t>(highest) + 3;
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate the wave-set plan");
  }
  // Moved only after planning, since sw points into basis.
  set.basis_ = std::move(basis);
  return set;
}

Result<SampledWaves> sampled_waves(MultipoleBasis basis, std::vector<Position> points, Wavenumbers ks,
                                   bool helicity, bool singular) {
  if (auto status = basis.validate(); !status) return std::move(status).error();
  if (auto status = validate_points(points); !status) return std::move(status).error();
  auto waves = WaveSet::of_valid_basis(std::move(basis), ks, helicity, singular);
  if (!waves) return std::move(waves).error();
  return SampledWaves{std::move(*waves), std::move(points)};
}

}  // namespace quorix_core::fields
