// The Ewald driver: one part of a lattice sum of outgoing waves at a given
// split eta,
//   S = Q (real-space sum + reciprocal-space sum + self term),
// after reducing the shift by a lattice vector R0 (Q = e^(-i kpar . R0)) and
// the Bloch vector into the first zone. It recognises sums that vanish by
// parity, sizes both shell sums, adds compensated in exact mode (a small
// split, Re(1/(2 eta^2)) > (16/pi)(1 + 1e-12)) and then tests the result for
// cancellation, consults the spectral series for spherical waves on a chain,
// and verifies a sum that its real-space moduli settled against the same
// request at the automatic split.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/cell/reduction.hpp"
#include "lattice/ewald/real_summand.hpp"
#include "lattice/ewald/reciprocal_summand.hpp"
#include "lattice/ewald/self_term.hpp"
#include "lattice/ewald/spherical_cache.hpp"
#include "lattice/ewald/verify.hpp"
#include "lattice/inputs.hpp"
#include "lattice/real.hpp"
#include "lattice/reciprocal/sheet_rule.hpp"
#include "lattice/shells/shell_counts.hpp"
#include "lattice/shells/shells.hpp"
#include "lattice/spectral/spectral_sum.hpp"
#include "lattice/sum_part.hpp"
#include "numerics/jet.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::lattice::ewald {

using accuracy::AccuracyTests;
using accuracy::Rounding;

// A spectral value replaces an Ewald one whose bound exceeds this of max(|S|, 1).
inline constexpr double prefer_tolerance = 1e-12;
// rho |k| |eta| from which the spectral series is tried first.
inline constexpr double spectral_first = 2.5;

inline Error lost_to_kambe() {
  return Error::not_converged("Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter");
}

// Re(1/(2 eta^2)) > (16/pi)(1 + 1e-12): the exact mode.
inline bool small_split(Complex eta) {
  const Complex e2 = eta * eta;
  const double q = e2.re * e2.re + e2.im * e2.im;
  return 0.5 * e2.re / q > shells::small_split_bound;
}

namespace detail {

template <std::size_t N>
bool zero_value(const Jet<N>& j) {
  return j.value.re == 0.0 && j.value.im == 0.0;
}

// Tangent slot j is zero in k, the shift, the Bloch vector and the lattice.
template <std::size_t N>
bool zero_direction(const inputs::Inputs<N>& in, std::size_t j) {
  const auto zero = [j](const Jet<N>& x) { return x.tangents[j].re == 0.0 && x.tangents[j].im == 0.0; };
  bool all = zero(in.k);
  for (std::size_t c = 0; c < 3; ++c) all = all && zero(in.shift[c]) && zero(in.kpar[c]);
  for (const auto& row : in.lattice)
    for (const Jet<N>& x : row) all = all && zero(x);
  return all;
}

// Slot j measures a k or Bloch-vector direction (scale 1/|k|) rather than a
// shift or lattice direction (scale |k|).
inline bool inverse_scaled(std::size_t width, std::uint64_t d, std::size_t j) {
  return width == 1 || j == 0 || (j >= 4 && j < 4 + d);
}

// The rows sum_j m_ij rows_j of a reduced basis (the rows themselves without one).
template <std::size_t N>
inputs::Rows<N> reduced_rows(const inputs::Inputs<N>& in, const inputs::Rows<N>& rows,
                             const std::optional<cell::Reduction>& reduction) {
  if (!reduction) return rows;
  inputs::Rows<N> r;
  for (std::size_t i = 0; i < 3; ++i) r[i] = in.point(reduction->transform[i], rows);
  return r;
}

template <std::size_t N>
double real_length(const std::array<Jet<N>, 3>& v, std::uint64_t count) {
  double s = 0.0;
  for (std::size_t c = 0; c < count; ++c) s = s + v[c].value.re * v[c].value.re;
  return std::sqrt(s);
}

// A sum vanishing by parity: odd first label, zero reduced Bloch vector, no
// transverse shift, and 2 r a sum of reduced lattice vectors with
// coefficients in {0, 1, -1}.
template <std::size_t N>
bool parity_zero(const real::Wave& wave, const inputs::Inputs<N>& in, const inputs::Vector<N>& kpar,
                 const inputs::Rows<N>& direct) {
  const std::int64_t label = wave.kind == WaveKind::spherical ? static_cast<std::int64_t>(wave.l) : wave.m;
  if (label % 2 == 0) return false;
  const std::uint64_t d = in.dim;
  for (std::size_t j = 0; j < d; ++j)
    if (!zero_value(kpar[j])) return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    bool lattice_axis = false;
    for (std::size_t j = 0; j < d; ++j) lattice_axis = lattice_axis || in.axes[j] == axis;
    if (!lattice_axis && !zero_value(in.shift[axis])) return false;
  }
  std::uint64_t combinations = 1;
  for (std::size_t j = 0; j < d; ++j) combinations *= 3;
  for (std::uint64_t i = 0; i < combinations; ++i) {
    std::array<double, 3> c{};
    std::uint64_t digits = i;
    for (std::size_t j = 0; j < d; ++j) {
      const std::uint64_t digit = digits % 3;
      digits /= 3;
      c[j] = digit == 0 ? 0.0 : digit == 1 ? 1.0 : -1.0;
    }
    const inputs::Vector<N> sum = in.point(c, direct);
    bool equal = true;
    for (std::size_t j = 0; j < d; ++j) equal = equal && sum[j].value.re == 2.0 * in.shift[in.axes[j]].value.re;
    if (equal) return true;
  }
  return false;
}

}  // namespace detail

// The real-space Kambe integrals of spherical waves,
//   I_2l(z, eta) = int_eta^inf t^2l exp(-z^2 t^2/2 + 1/(2 t^2)) dt,
// are complemented by the reciprocal-space half only from the root of eta^2
// with Re(k eta) >= 0. From the other root the path passes the essential
// singularity at t = 0 on the other side: the halves no longer add up to the
// sum, or the real-space sum diverges. Such a split is replaced by -eta, which
// has the same Gaussian width.
inline bool mirrored_split(const real::Wave& wave, Complex k, Complex eta) {
  return wave.kind == WaveKind::spherical && reciprocal::split_opposes(k, eta);
}

// Part `part` (0, 1, 2 or 4) of the lattice sum of `wave` at split eta.
// `in` is the caller's seeded inputs (the driver reduces its own copy);
// `automatic` evaluates the same request at the automatic split for the
// small-split reference and the verification.
template <std::size_t N>
Result<Jet<N>> ewald(const real::Wave& wave, const cell::BlochLattice& lattice, inputs::Inputs<N> in, SumPart part,
                     std::uint64_t shell, SphericalCache<N>* cache, Complex eta, const AutomaticSplit<N>& automatic) {
  (void)shell;  // only the automatic-split evaluations read it, through `automatic`
  const std::uint64_t d = in.dim;
  constexpr double two_pi = inputs::two_pi;
  // A mirrored split: the real-space part's derivative along eta is minus the one along -eta.
  const bool mirrored = mirrored_split(wave, in.k.value, eta);
  if (mirrored) eta = -eta;

  // Shift reduction by the nearest lattice vector R0, Q = e^(-i kpar . R0).
  geometry::Vector3 f{};
  for (std::size_t j = 0; j < d; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < d; ++i) s = s + in.shift[in.axes[i]].value.re * lattice.reciprocal[j][i];
    f[j] = s / two_pi;
  }
  const geometry::Vector3 coefficients =
      cell::Reduction::given(lattice.direct_reduction, cell::Reduction::round(lattice.direct_reduction, f, d), d);
  const inputs::Vector<N> r0 = in.point(coefficients, in.lattice);
  for (std::size_t j = 0; j < d; ++j) in.shift[in.axes[j]] = in.shift[in.axes[j]] - r0[j];
  const Jet<N> q = numerics::jet::exp(in.phase(r0) * Complex{0.0, -1.0});

  // Reduced bases.
  const inputs::Rows<N> direct = detail::reduced_rows(in, in.lattice, lattice.direct_reduction);
  const inputs::Rows<N> reciprocal = detail::reduced_rows(in, in.reciprocal, lattice.reciprocal_reduction);

  // Bloch vector into the first zone.
  for (std::size_t j = 0; j < d; ++j) {
    const auto& a = lattice.lattice[j];
    f[j] = ((lattice.kpar[0] * a[0] + lattice.kpar[1] * a[1]) + lattice.kpar[2] * a[2]) / two_pi;
  }
  const geometry::Vector3 zone = cell::Reduction::round(lattice.reciprocal_reduction, f, d);
  const bool bloch_shifted = zone[0] != 0.0 || zone[1] != 0.0 || zone[2] != 0.0;
  inputs::Vector<N> kpar = in.kpar;
  if (bloch_shifted) {
    const inputs::Vector<N> g = in.point(zone, reciprocal);
    for (std::size_t j = 0; j < d; ++j) kpar[j] = in.kpar[j] - g[j];
  }

  // Parity zero and the derivative scales.
  const bool parity = detail::parity_zero(wave, in, kpar, direct);
  if (parity && (N == 0 || part == SumPart::split_derivative)) return Jet<N>{};
  std::array<bool, N> zero_directions{};
  AccuracyTests<N> tests;
  tests.value = !parity;
  const double k_abs = numerics::abs(in.k.value);
  for (std::size_t j = 0; j < N; ++j) {
    zero_directions[j] = detail::zero_direction(in, j);
    if (part == SumPart::split_derivative || (parity && zero_directions[j])) continue;
    tests.derivatives[j] = detail::inverse_scaled(N, d, j) ? 1.0 / k_abs : k_abs;
  }
  const auto finish = [&](Jet<N> s) {
    // A parity zero: the value and the zero directions vanish exactly.
    if (parity) {
      s.value = Complex{};
      for (std::size_t j = 0; j < N; ++j)
        if (zero_directions[j]) s.tangents[j] = Complex{};
    }
    return s;
  };

  // Shell counts.
  const Complex k = in.k.value;
  const Complex ke = k * eta;
  const Complex w = ke * ke;
  const std::uint32_t limit_real = shells::real_shells(lattice, k, eta);
  const std::int32_t min_real = shells::peak_shells(wave, d, N >= 1, lattice.reciprocal, lattice.direct_reduction,
                                                    w.re, detail::real_length(in.shift, 3));
  const std::int32_t min_recip =
      shells::peak_shells(wave, d, N >= 1, lattice.lattice, lattice.reciprocal_reduction,
                          w.re / (w.re * w.re + w.im * w.im), detail::real_length(kpar, d));
  const std::uint64_t real_limits = shells::pack(static_cast<std::uint32_t>(min_real), limit_real);

  // The real-space context.
  const bool exact = small_split(eta);
  const bool accept_by_moduli = exact && part == SumPart::whole;
  real::RealSplitState<N> split_state;
  real::KambeKind kind = real::KambeKind::plain;
  if (part == SumPart::split_derivative) {
    kind = real::KambeKind::split_derivative;
  } else if (exact) {
    kind = real::KambeKind::small_split;
    split_state.table = special::integrals::kambe::SmallSplitKambe::create(eta);
  }
  split_state.tests = &tests;
  split_state.check = exact && part == SumPart::whole;
  if (split_state.check) {
    split_state.reference = real::ReferenceCell<N>([&automatic]() -> std::optional<Jet<N>> {
      if (!automatic) return std::nullopt;
      Result<Jet<N>> s = automatic();
      if (!s.ok()) return std::nullopt;
      return *s;
    });
  }
  RealSummand<N> real_summand{in, direct, wave, eta, kind, &split_state, exact ? nullptr : cache};

  // Parts 1 and 4: the real-space sum alone.
  if (part != SumPart::whole && part != SumPart::reciprocal) {
    Result<shells::Shells<N>> s = shells::Shells<N>::sum(d, real_limits, real_summand, false, exact);
    if (!s.ok()) return std::move(s).error();
    const Jet<N> value = s->total * q;
    if (exact) {
      const accuracy::Part<N> parts[] = {{s->total, s->rounding}};
      Result<Rounding<N>> r =
          accuracy::cancellation<N>(std::span<const accuracy::Part<N>>(parts), Jet<N>{}, 0.0, q, value, tests);
      if (!r.ok()) return std::move(r).error();
    }
    if (mirrored && part == SumPart::split_derivative) return finish(-value);
    return finish(value);
  }

  // The spectral series, filled at most once, on first consultation.
  const bool eligible = wave.kind == WaveKind::spherical && d == 1;
  bool spectral_filled = false;
  std::optional<spectral::SpectralValue<N>> spectral_value;
  const auto spectral = [&]() -> const std::optional<spectral::SpectralValue<N>>& {
    if (!spectral_filled) {
      spectral_filled = true;
      const auto real_part = [&]() -> Result<Jet<N>> {
        Result<shells::Shells<N>> s = shells::Shells<N>::sum(d, real_limits, real_summand, accept_by_moduli, exact);
        if (!s.ok()) return std::move(s).error();
        return s->total;
      };
      spectral_value = spectral::spectral_sum<N>(static_cast<std::int32_t>(wave.l), wave.m, in, kpar[0],
                                                 reciprocal[0][0], part, real_part, q);
    }
    return spectral_value;
  };
  const auto within = [](const spectral::SpectralValue<N>& v, double tolerance) {
    return v.bound.value * accuracy::eps <= tolerance * std::fmax(numerics::abs(v.value.value), 1.0);
  };
  if (eligible) {
    const double rho = std::hypot(in.shift[0].value.re, in.shift[1].value.re);
    if (rho * k_abs * numerics::abs(eta) >= spectral_first) {
      const auto& v = spectral();
      if (v && within(*v, prefer_tolerance)) return v->value;
    }
  }

  // The real-space sum (part 0); its error is kept.
  std::optional<Error> real_error;
  std::optional<shells::Shells<N>> real_state;
  if (part == SumPart::whole) {
    Result<shells::Shells<N>> s = shells::Shells<N>::sum(d, real_limits, real_summand, accept_by_moduli, exact);
    if (s.ok()) {
      real_state = std::move(*s);
    } else {
      real_error = std::move(s).error();
    }
  }

  // The reciprocal-space sum, run even after a real-space error.
  geometry::Vector3 kpar_plain{};
  for (std::size_t j = 0; j < d; ++j) kpar_plain[j] = kpar[j].value.re;
  const std::uint64_t recip_limits = shells::reciprocal_shells(lattice, kpar_plain, k, eta);
  const auto short_limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(recip_limits >> 32));
  const auto full_limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(recip_limits & 0xffffffffu));
  const reciprocal::SheetRule rule = reciprocal::SheetRule::create(k, eta);
  const bool recip_cache = !exact && d == 2 && detail::zero_value(in.shift[2]);
  Rounding<N> loss;
  ReciprocalSummand<N> recip_summand{in, reciprocal, kpar, rule, eta, wave, bloch_shifted, loss,
                                     recip_cache ? cache : nullptr, 0};
  shells::Shells<N> recip_state;
  recip_state.minimum = min_recip;
  recip_state.exact = exact;
  std::optional<Error> recip_error;
  {
    Result<bool> converged =
        shells::Shells<N>::extend(recip_state, d, eligible ? short_limit : full_limit, recip_summand, false, 0.0);
    if (!converged.ok()) {
      recip_error = std::move(converged).error();
    } else if (!*converged) {
      recip_error = shells::not_converged_error();
    }
  }

  // The self term at a zero reduced shift.
  Jet<N> self;
  if (detail::zero_value(in.shift[0]) && detail::zero_value(in.shift[1]) && detail::zero_value(in.shift[2]))
    self = self_term<N>(wave, in.k, eta, in.shift);

  // Combination: a real-space error first, then a reciprocal-space one.
  const auto combine = [&] {
    Jet<N> sum = recip_state.total;
    if (real_state) sum = real_state->total + recip_state.total;
    return q * (sum + self);
  };
  double truncation = 0.0;
  Rounding<N> rounding;
  Result<Jet<N>> result = [&]() -> Result<Jet<N>> {
    if (real_error) return std::move(*real_error);
    if (recip_error) return std::move(*recip_error);
    if (!exact) return combine();
    // Exact mode: both sums pushed on at the scale of the sum, the
    // truncation estimated from unconverged tails, the cancellation tested.
    const double scale = std::fmax(numerics::jet::norm(combine()), 1.0);
    const auto estimate = [](const shells::Shells<N>& s) {
      return s.settled_by_moduli ? s.moduli[0] + s.moduli[1] : s.magnitudes[0] + s.magnitudes[1];
    };
    Result<bool> recip_more = shells::Shells<N>::extend(recip_state, d, short_limit, recip_summand, true, scale);
    if (!recip_more.ok()) return std::move(recip_more).error();
    if (!*recip_more) truncation = estimate(recip_state);
    if (real_state) {
      Result<bool> real_more =
          shells::Shells<N>::extend(*real_state, d, static_cast<std::int32_t>(limit_real), real_summand, true, scale);
      if (!real_more.ok()) return std::move(real_more).error();
      if (!*real_more) truncation = truncation + estimate(*real_state);
    }
    const Jet<N> value = combine();
    const accuracy::Part<N> parts[] = {{recip_state.total, recip_state.rounding},
                                       {real_state ? real_state->total : recip_state.total,
                                        real_state ? real_state->rounding : recip_state.rounding}};
    Result<Rounding<N>> r = accuracy::cancellation<N>(std::span<const accuracy::Part<N>>(parts, real_state ? 2 : 1),
                                                      self, truncation, q, value, tests);
    if (!r.ok()) return std::move(r).error();
    rounding = *r;
    return value;
  }();

  // The spectral series as rescue and second opinion on a chain.
  if (eligible) {
    if (!loss.is_zero()) loss = Rounding<N>::times(loss, q);
    if (!result.ok()) {
      const ErrorKind kind_of_error = result.error().kind();
      if (kind_of_error == ErrorKind::SpecialFunction || kind_of_error == ErrorKind::NonFinite ||
          kind_of_error == ErrorKind::NotConverged) {
        const auto& v = spectral();
        if (v && within(*v, accuracy::tolerance)) {
          result = v->value;
          rounding = Rounding<N>{};
          truncation = 0.0;
        }
      }
    } else {
      Jet<N>& t = *result;
      const double size = std::fmax(numerics::abs(t.value), 1.0);
      std::array<double, N + 1> bound{};
      std::array<bool, N + 1> failing{};
      bound[0] = truncation / accuracy::eps + (rounding.value + loss.value);
      failing[0] = !(bound[0] * accuracy::eps <= prefer_tolerance * size);
      bool any = failing[0];
      for (std::size_t j = 0; j < N; ++j) {
        bound[j + 1] = rounding.tangents[j] + loss.tangents[j];
        const double sigma = detail::inverse_scaled(N, d, j) ? 1.0 / k_abs : k_abs;
        failing[j + 1] =
            !(bound[j + 1] * accuracy::eps <= prefer_tolerance * (numerics::abs(t.tangents[j]) + size * sigma));
        any = any || failing[j + 1];
      }
      if (any) {
        if (const auto& v = spectral()) {
          const auto take = [&](std::size_t i, Complex& component, Complex spectral_component, double spectral_bound) {
            if (failing[i] && std::isfinite(spectral_bound) && (std::isnan(bound[i]) || spectral_bound < bound[i])) {
              component = spectral_component;
              bound[i] = spectral_bound;
            }
          };
          take(0, t.value, v->value.value, v->bound.value);
          for (std::size_t j = 0; j < N; ++j) take(j + 1, t.tangents[j], v->value.tangents[j], v->bound.tangents[j]);
        }
      }
      if (!(bound[0] * accuracy::eps <= accuracy::tolerance * std::fmax(numerics::abs(t.value), 1.0)))
        result = lost_to_kambe();
    }
  }
  if (!result.ok()) return result;

  // Parity zeros, then the verification of a sum its moduli settled.
  const Jet<N> value = finish(*result);
  if (real_state && real_state->settled_by_moduli) return verify_settled<N>(value, rounding.value, automatic);
  return value;
}

}  // namespace quorix_core::lattice::ewald
