// WaveSet::wave: one mode's vector wave at one point, through the point's cache.
#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "cw/cartesian.hpp"
#include "cw/transverse.hpp"
#include "fields/sample_cache.hpp"
#include "fields/wave_set.hpp"
#include "numerics/jet.hpp"
#include "special/bessel_radial.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::fields {

namespace {

using numerics::jet::Jet;
namespace harmonics = special::harmonics;

// Tangents 0 to 2 are x, y, z, then k and kz. With N = 4 the kz slot lies outside the jet, so kz
// enters as a constant.
constexpr std::size_t k_slot = 3;
constexpr std::size_t kz_slot = 4;

// ---- numbers with N tangents ---------------------------------------------

template <std::size_t N>
Number<N> variable(Complex v, std::size_t slot) {
  // A slot at or past N yields a constant. Callers pass N itself to get a number with all tangents
  // zero.
  if constexpr (N == 0) {
    return v;
  } else {
    return slot < N ? Jet<N>::variable(v, slot) : Jet<N>::constant(v);
  }
}

template <std::size_t N>
Complex value_of(const Number<N>& v) {
  if constexpr (N == 0) {
    return v;
  } else {
    return v.value;
  }
}

// Overloads picked by argument type let the same template code run on plain complexes (N = 0) and
// on jets.
Complex i_times(Complex v) { return numerics::times_i(v); }
template <std::size_t N>
Jet<N> i_times(const Jet<N>& v) {
  return cw::cartesian::detail::times_i(v);
}

Complex quotient(Complex a, Complex b) { return numerics::ratio(a, b); }
template <std::size_t N>
Jet<N> quotient(const Jet<N>& a, const Jet<N>& b) {
  return a / b;
}

Complex exponential(Complex v) { return numerics::exp(v); }
template <std::size_t N>
Jet<N> exponential(const Jet<N>& v) {
  return numerics::jet::exp(v);
}

Complex power(Complex v, std::int32_t m) { return numerics::powi(v, m); }
template <std::size_t N>
Jet<N> power(const Jet<N>& v, std::int32_t m) {
  return numerics::jet::powi(v, m);
}

// A function f of `argument` as a number: value f, tangents slope * d argument.
template <std::size_t N>
Number<N> through(Complex f, Complex slope, const Number<N>& argument) {
  // Chain rule: f(argument) has tangents slope times each tangent of the argument. With N = 0 only
  // the value is kept.
  if constexpr (N == 0) {
    return f;
  } else {
    Jet<N> out;
    out.value = f;
    for (std::size_t j = 0; j < N; ++j) out.tangents[j] = slope * argument.tangents[j];
    return out;
  }
}

// k_rho = sqrt(k^2 - kz^2) with Im k_rho >= 0, and its derivatives along k (and kz).
template <std::size_t N>
Number<N> transverse_number(Complex k, double kz) {
  // For jets the root is taken in a 5-tangent jet with only k and kz as variables, so its x, y, z
  // tangents are zero. The first N tangents are kept, which drops kz when N = 4.
  if constexpr (N == 0) {
    return cw::transverse_wavenumber(k, kz);
  } else {
    const Jet<5> root = cw::transverse(Jet<5>::variable(k, k_slot), Jet<5>::variable(Complex{kz, 0.0}, kz_slot));
    Jet<N> out;
    out.value = root.value;
    for (std::size_t j = 0; j < N; ++j) out.tangents[j] = root.tangents[j];
    return out;
  }
}

// ---- spherical modes --------------------------------------------------------

// Every harmonic of the table at x, in blocks of `Block` numbers per (l, m):
// the recurrences of the solid harmonics, negative orders from their partners.
// Without second derivatives the recurrences carry values and gradients alone.
template <bool Second, std::size_t Block>
void fill_harmonics(const harmonics::SolidTable& table, const std::array<double, 3>& x, std::vector<Complex>& out) {
  namespace detail = harmonics::detail;
  using Harmonic = std::conditional_t<Second, harmonics::SolidHarmonic, harmonics::SolidVisit>;
  const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
  const Complex xy{x[0], x[1]};
  const std::int64_t lmax = table.lmax();
  const auto entries = table.entries();
  Harmonic sectoral;
  sectoral.value = Complex{1.0, 0.0};
  // Each order mu starts from the sectoral harmonic (l = mu). The inner loop raises the degree by
  // a recurrence in the current and previous harmonics.
  for (std::int64_t mu = 0; mu <= lmax; ++mu) {
    if (mu > 0) detail::sectoral_step<Second>(mu, xy, sectoral);
    Harmonic previous;
    Harmonic current = sectoral;
    for (std::int64_t l = mu; l <= lmax; ++l) {
      if (l > mu) {
        Harmonic next = detail::degree_step<Second>(l, mu, x, r2, current, previous);
        previous = current;
        current = next;
      }
      // The centre l^2 + l is the m = 0 entry of degree l. For example, l = 2, m = 1 lands at
      // index 7, times Block.
      const auto centre = static_cast<std::size_t>(l * l + l);
      Complex* block = out.data() + (centre + static_cast<std::size_t>(mu)) * Block;
      block[0] = current.value;
      for (std::size_t j = 0; j < 3; ++j) block[1 + j] = current.gradient[j];
      if constexpr (Second) {
        for (std::size_t j = 0; j < 9; ++j) block[4 + j] = current.hessian[j];
      }
      // Order -mu is derived from order mu, so only non-negative orders run the recurrences. For l
      // = 2, mu = 1 the partner goes to index 5, and its factor is read from the table entry at
      // that index.
      if (mu > 0) {
        // The partner of order -mu, written in place.
        const std::size_t at = centre - static_cast<std::size_t>(mu);
        const double factor = entries[at];
        const auto l32 = static_cast<std::int32_t>(l);
        const auto mu32 = static_cast<std::int32_t>(mu);
        Complex* partner = out.data() + at * Block;
        partner[0] = detail::negative_order(current.value, factor, l32, mu32);
        for (std::size_t j = 0; j < 3; ++j) partner[1 + j] = detail::negative_order(current.gradient[j], factor, l32, mu32);
        if constexpr (Second) {
          for (std::size_t j = 0; j < 9; ++j)
            partner[4 + j] = detail::negative_order(current.hessian[j], factor, l32, mu32);
        }
      }
    }
  }
}

// The harmonic block of (l, m) at x: a pointer into the position's table
// slot, or `scratch` filled from the single harmonic.
template <std::size_t N>
Result<const Complex*> harmonic_at(const WaveSet& set, std::size_t group, std::size_t polarization_group,
                                   std::size_t position, std::uint32_t l, std::int32_t m,
                                   const std::array<double, 3>& x, SampleCache<N>& cache, HarmonicJet& scratch) {
  constexpr std::size_t block = SampleCache<N>::harmonic_block;
  // With a table, the whole table is filled once per position and polarization group. The slot's
  // position is the key for the cache.
  if (const auto& table = set.tables()[group]) {
    auto& slot = cache.harmonics[polarization_group];
    if (slot.position != position) {
      const std::size_t lmax = table->lmax();
      const std::size_t count = (lmax + 1) * (lmax + 1) * block;
      // Storage is replaced only when the table size changes, so it is reused across points.
      if (slot.block.size() != count) {
        auto fresh = numerics::memory::try_vector<Complex>(count);
        if (!fresh) return std::move(fresh).error();
        slot.block = std::move(*fresh);
      }
      // The slot is unmarked while it is refilled and marked with the position afterwards.
      slot.position.reset();
      fill_harmonics<N != 0, block>(*table, x, slot.block);
      slot.position = position;
    }
    // Index of (l, m) in the block. For example, l = 3, m = -2 gives (9 + 3 - 2) * block = 10 *
    // block.
    const std::size_t index = static_cast<std::size_t>(static_cast<std::int64_t>(l) * l + l + m) * block;
    return slot.block.data() + index;
  }
  // Without a table, the single harmonic is computed into `scratch`. Second derivatives are
  // requested only when jets are carried.
  const auto h = harmonics::solid(static_cast<std::int32_t>(l), m, x,
                                  N == 0 ? harmonics::SolidOrder::first : harmonics::SolidOrder::second);
  scratch[0] = h.value;
  for (std::size_t j = 0; j < 3; ++j) scratch[1 + j] = h.gradient[j];
  for (std::size_t j = 0; j < 9; ++j) scratch[4 + j] = h.hessian[j];
  return static_cast<const Complex*>(scratch.data());
}

// The scaled geometry of a mode group at the point, once per point.
template <std::size_t N>
Result<const typename SampleCache<N>::Geometry*> group_geometry(const WaveSet& set, std::size_t group,
                                                                 const Position& origin, Complex k,
                                                                 const Position& point, SampleCache<N>& cache) {
  auto& g = cache.geometry[group];
  // The geometry is computed once per group and point. The group is 2 * position + polarization
  // group.
  if (cache.geometry_filled(group)) return &g;
  const std::array<double, 3> d = {point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
  if (k.re * k.re + k.im * k.im == 0.0 || !std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2])) {
    return Error::invalid(spherical_argument_text);
  }
  // u is the largest component of the offset. Regular waves, and any wave at the origin, raise it
  // to at least 1 / max(|Re k|, |Im k|). For d = (0.5, -2, 1) and k = 4, u = 2, x = (0.25, -1,
  // 0.5) and k' = 8. At d = 0 with k = 4, u = 0.25 and k' = 1.
  double u = std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
  if (!set.singular() || u == 0.0) u = std::max(u, 1.0 / std::max(std::fabs(k.re), std::fabs(k.im)));
  g.u = u;
  g.x = {d[0] / u, d[1] / u, d[2] / u};
  g.ks = k * u;
  // Same summation grouping as spherical_wave.
  g.r2 = (g.x[0] * g.x[0] + g.x[1] * g.x[1]) + g.x[2] * g.x[2];
  g.r = std::sqrt(g.r2);
  cache.geometry_filled(group) = 1;
  return &g;
}

template <std::size_t N>
Result<WaveOf<N>> spherical_mode_wave(const WaveSet& set, std::size_t i, const Position& point,
                                      SampleCache<N>& cache) {
  const basis::SwBasis& basis = *set.basis().spherical();
  const sw::Mode& mode = basis.modes[i];
  const auto position = static_cast<std::size_t>(mode.index);
  const std::size_t pgroup = set.polarization_group(mode.polarization);
  const typename SampleCache<N>::SphericalKey key{position, pgroup, mode.l, mode.m};
  // Consecutive modes with the same position, polarization group, l and m reuse the parts, and
  // only the polarization coefficients are applied again. The key is cleared first, so a failure
  // leaves no stale key.
  if (!cache.spherical_key || *cache.spherical_key != key) {
    cache.spherical_key.reset();
    const std::size_t group = 2 * position + pgroup;
    // The pointer is taken before the fill. group_geometry writes the same element, so the pointer
    // is valid after the call.
    const typename SampleCache<N>::Geometry* known = &cache.geometry[group];
    if (!cache.geometry_filled(group)) {
      auto geometry = group_geometry<N>(set, group, basis.positions[position], set.wavenumber(mode.polarization),
                                        point, cache);
      if (!geometry) return std::move(geometry).error();
    }
    const auto& [x, ks, r2, r, u] = *known;
    const std::size_t base = group * set.radial_len();

    if (set.singular()) {
      // Singular waves fill the group's whole degree range plus two in a single Hankel run, scaled
      // by r^-j. This happens the first time the lowest degree is missing. When k' r is zero or
      // not finite the run is skipped and scaled_radial below handles each degree.
      if (const auto& range = set.degree_ranges()[group]; range && !cache.radial_filled[base + range->first]) {
        const Complex z = ks * r;
        if (numerics::is_finite(z) && !numerics::is_zero(z)) {
          auto run = special::bessel::spherical_hankels(range->first, range->second + 2, z);
          if (!run) return std::move(run).error();
          for (std::uint32_t j = range->first; j <= range->second + 2; ++j) {
            const Complex h = (*run)[j - range->first];
            if (!numerics::is_finite(h)) {
              return Error::special_function(special::bessel::non_finite_bessel_text);
            }
            cache.radial[base + j] = h / std::pow(r, static_cast<double>(j));
            cache.radial_filled[base + j] = 1;
          }
        }
      }
    }
    // Values need R_l and R_{l+1}. Derivatives also need R_{l+2}.
    constexpr std::uint32_t degrees = N == 0 ? 2 : 3;
    std::array<Complex, 3> radial{};
    for (std::uint32_t j = 0; j < degrees; ++j) {
      const std::uint32_t degree = mode.l + j;
      if (!cache.radial_filled[base + degree]) {
        auto value = scaled_radial(degree, set.singular(), ks, r);
        if (!value) return std::move(value).error();
        cache.radial[base + degree] = *value;
        cache.radial_filled[base + degree] = 1;
      }
      radial[j] = cache.radial[base + degree];
    }
    const Complex* harmonic = nullptr;
    // Fast path when the slot already holds this position's table. No harmonic_at call is made.
    if (const auto& slot = cache.harmonics[pgroup]; set.tables()[group] && slot.position == position) {
      const auto index = static_cast<std::size_t>(static_cast<std::int64_t>(mode.l) * mode.l + mode.l + mode.m);
      harmonic = slot.block.data() + index * SampleCache<N>::harmonic_block;
    } else {
      auto fresh = harmonic_at<N>(set, group, pgroup, position, mode.l, mode.m, x, cache, cache.harmonic);
      if (!fresh) return std::move(fresh).error();
      harmonic = *fresh;
    }
    if constexpr (N == 0) {
      const std::size_t slot = base + mode.l;
      // T depends only on the group and l, so it is cached per radial slot and shared by every m
      // of that degree.
      if (!cache.factor_filled(slot)) {
        cache.factor(slot) = transverse_factor(mode.l, radial[0], radial[1], ks, r2);
        cache.factor_filled(slot) = 1;
      }
      // The normalization n(l, m), shared by the modes of one key, enters the
      // parts once through their radial factors: n N = (n T) grad S + l (n R_{l+1}) S x,
      // -n M = (n R_l) (x cross grad S).
      const Complex n = set.normalizations()[i];
      cache.spherical_parts =
          spherical_part_values(mode.l, x, harmonic, n * cache.factor(slot), n * radial[0], n * radial[1]);
    } else {
      HarmonicJet h;
      std::copy(harmonic, harmonic + h.size(), h.begin());
      cache.spherical_parts = spherical_parts(mode.l, x, h, radial[0], radial[1], radial[2], ks, r2, u);
    }
    cache.spherical_key = key;
  }
  // Polarization only enters here, after the cached parts, so it never takes part in the key.
  const auto [c, dcoef] = polarization_coefficients(set.helicity(), mode.polarization);
  if constexpr (N == 0) {
    // c (n N) - d (-n M): the parts are normalized already.
    WaveValue out;
    for (std::size_t e = 0; e < out.size(); ++e)
      out[e] = cache.spherical_parts.n[e] * c - cache.spherical_parts.negated_m[e] * dcoef;
    return out;
  } else {
    // For jets the normalization is applied in combine, not folded into the radial factors.
    const SphericalJet wave =
        combine(cache.spherical_parts.n, cache.spherical_parts.negated_m, set.normalizations()[i], c, dcoef);
    WaveJet out;
    std::copy(wave.begin(), wave.end(), out.entries.begin());
    return out;
  }
}

// ---- cylindrical modes ------------------------------------------------------

template <std::size_t N>
Status cylindrical_parts(const WaveSet& set, const cw::Mode& mode, const Position& origin, const Position& point,
                         SampleCache<N>& cache) {
  using T = Number<N>;
  // Order limit, finite kz and polarization 0 or 1 are checked before any arithmetic.
  if (!std::isfinite(mode.kz) || mode.m < -static_cast<std::int32_t>(basis::max_order) ||
      mode.m > static_cast<std::int32_t>(basis::max_order) || mode.polarization > 1) {
    return Error::invalid(cylindrical_label_text);
  }
  const Complex k = set.wavenumber(mode.polarization);
  const std::array<double, 3> d = {point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
  if (!numerics::is_finite(k) || numerics::is_zero(k) || !std::isfinite(d[0]) || !std::isfinite(d[1]) ||
      !std::isfinite(d[2])) {
    return Error::invalid(cylindrical_argument_text);
  }
  const T krho = transverse_number<N>(k, mode.kz);
  // A zero k_rho means cutoff, where the radial argument k_rho rho vanishes for every rho.
  if (numerics::is_zero(value_of<N>(krho))) return Error::invalid(cylindrical_cutoff_text);
  // x, y, z, k and kz become the variables of tangent slots 0 to 4. Slots at or past N are
  // constants.
  const T kj = variable<N>(k, k_slot);
  const T kzj = variable<N>(Complex{mode.kz, 0.0}, kz_slot);
  const T x = variable<N>(Complex{d[0], 0.0}, 0);
  const T y = variable<N>(Complex{d[1], 0.0}, 1);
  const T z = variable<N>(Complex{d[2], 0.0}, 2);
  const double rho = std::hypot(d[0], d[1]);
  const std::int32_t m = mode.m;

  std::array<T, 3> p;  // orders m - 1, m, m + 1
  const Complex argument_value = value_of<N>(krho) * rho;
  // Regular waves with small |k_rho rho| use the Cartesian series, which holds on the axis.
  // Otherwise Bessel or Hankel functions of the argument are used, and the singular case fails at
  // rho = 0.
  if (!set.singular() && std::hypot(argument_value.re, argument_value.im) < cw::cartesian::series_radius) {
    p = cw::cartesian::regular_harmonics<T>({m - 1, m, m + 1}, krho, x, y, z, kzj);
  } else if (rho == 0.0) {
    return Error::non_finite(cylindrical_axis_text);
  } else {
    // rho with tangents (x / rho, y / rho) along the point
    T rhoj = variable<N>(Complex{rho, 0.0}, N);
    if constexpr (N != 0) {
      rhoj.tangents[0] = Complex{d[0] / rho, 0.0};
      rhoj.tangents[1] = Complex{d[1] / rho, 0.0};
    }
    const T argument = krho * rhoj;
    auto radial = special::bessel::cylindrical_radial(m, set.singular(), value_of<N>(argument));
    if (!radial) return std::move(radial).error();
    const T zm = through<N>(radial->value, radial->first, argument);
    const T zm_prime = through<N>(radial->first, radial->second, argument);
    const T up = quotient(x + i_times(y), rhoj);    // e^{i phi}
    const T down = quotient(x - i_times(y), rhoj);  // e^{-i phi}
    const T phase = power(up, m) * exponential(i_times(kzj) * z);
    const T ratio = quotient(variable<N>(Complex{static_cast<double>(m), 0.0}, N), argument);
    // The recurrences Z_{m-1} = Z_m' + (m/a) Z_m and Z_{m+1} = (m/a) Z_m - Z_m' give both
    // neighbours from one radial evaluation.
    const T lower = zm_prime + ratio * zm;  // Z_{m-1}
    const T upper = ratio * zm - zm_prime;  // Z_{m+1}
    // p holds the full waves of orders m - 1, m and m + 1, phases included.
    p[0] = lower * (phase * down);
    p[1] = zm * phase;
    p[2] = upper * (phase * up);
  }
  // M = ((i/2)(P+ + P-), (P+ - P-)/2, 0), N = (i kz (P- - P+)/(2k), -kz (P+ + P-)/(2k), (k_rho/k) psi)
  const T sum = p[2] + p[0];
  const T difference = p[2] - p[0];
  const T two_k = kj * 2.0;
  // The z component of M is a zero number, with zero tangents too.
  cache.cylindrical_m = {i_times(sum) * 0.5, difference * 0.5, variable<N>(Complex{}, N)};
  cache.cylindrical_n = {quotient(i_times(kzj) * (p[0] - p[2]), two_k), quotient(-(kzj * sum), two_k),
                         quotient(krho, kj) * p[1]};
  return {};
}

template <std::size_t N>
void write_part(const std::array<Number<N>, 3>& part, WaveOf<N>& out) {
  // The layout is value per component, Jacobian at jacobian_offset + 3c + i, then the k tangent.
  // The kz tangent is written only when N = 5.
  for (std::size_t c = 0; c < 3; ++c) {
    if constexpr (N == 0) {
      out[c] = part[c];
    } else {
      out.entries[c] = part[c].value;
      for (std::size_t i = 0; i < 3; ++i) out.entries[WaveJet::jacobian_offset + 3 * c + i] = part[c].tangents[i];
      out.entries[WaveJet::k_offset + c] = part[c].tangents[k_slot];
      if constexpr (N == 5) out.entries[WaveJet::kz_offset + c] = part[c].tangents[kz_slot];
    }
  }
}

template <std::size_t N>
Result<WaveOf<N>> cylindrical_mode_wave(const WaveSet& set, std::size_t i, const Position& point,
                                        SampleCache<N>& cache) {
  const basis::CwBasis& basis = *set.basis().cylindrical();
  const cw::Mode& mode = basis.modes[i];
  const auto position = static_cast<std::size_t>(mode.index);
  const std::size_t pgroup = set.polarization_group(mode.polarization);
  // kz is compared bit for bit, so 0.0 and -0.0 are different keys.
  const typename SampleCache<N>::CylindricalKey key{position, pgroup, mode.m, std::bit_cast<std::uint64_t>(mode.kz)};
  if (!cache.cylindrical_key || *cache.cylindrical_key != key) {
    cache.cylindrical_key.reset();
    if (auto status = cylindrical_parts<N>(set, mode, basis.positions[position], point, cache); !status) {
      return std::move(status).error();
    }
    cache.cylindrical_key = key;
  }
  WaveOf<N> m_part{};
  WaveOf<N> n_part{};
  write_part<N>(cache.cylindrical_m, m_part);
  write_part<N>(cache.cylindrical_n, n_part);
  // Without helicity, polarization 0 is M and polarization 1 is N.
  if (!set.helicity()) return mode.polarization == 0 ? m_part : n_part;
  // (N + (2p - 1) M) / sqrt 2
  WaveOf<N> out{};
  // References to the plain arrays let one loop serve both a value and a jet.
  auto& target = [&]() -> auto& {
    if constexpr (N == 0) {
      return out;
    } else {
      return out.entries;
    }
  }();
  const auto& mv = [&]() -> const auto& {
    if constexpr (N == 0) {
      return m_part;
    } else {
      return m_part.entries;
    }
  }();
  const auto& nv = [&]() -> const auto& {
    if constexpr (N == 0) {
      return n_part;
    } else {
      return n_part.entries;
    }
  }();
  for (std::size_t e = 0; e < target.size(); ++e) {
    // Polarization 1 gives (N + M)/sqrt 2 and polarization 0 gives (N - M)/sqrt 2.
    target[e] = (mode.polarization == 1 ? nv[e] + mv[e] : nv[e] - mv[e]) * inverse_sqrt2;
  }
  return out;
}

}  // namespace

template <std::size_t N>
Result<WaveOf<N>> WaveSet::wave(std::size_t i, const Position& point, SampleCache<N>& cache) const {
  // The basis kind alone selects the spherical or cylindrical path.
  if (basis_.is_spherical()) return spherical_mode_wave<N>(*this, i, point, cache);
  return cylindrical_mode_wave<N>(*this, i, point, cache);
}

// These three instantiations are the only forms of wave that this file defines.
template Result<WaveOf<0>> WaveSet::wave<0>(std::size_t, const Position&, SampleCache<0>&) const;
template Result<WaveOf<4>> WaveSet::wave<4>(std::size_t, const Position&, SampleCache<4>&) const;
template Result<WaveOf<5>> WaveSet::wave<5>(std::size_t, const Position&, SampleCache<5>&) const;

}  // namespace quorix_core::fields
