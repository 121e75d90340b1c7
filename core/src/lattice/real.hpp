// The real-space term of an Ewald lattice sum: the summand of one lattice
// point R for spherical waves (l, m) and cylindrical waves (m),
//   T = P K e^(i kpar . R),  K = I_n(k rho, eta),  rho = |v|,  v = -r - R,
// with the Kambe integral I_n(z, eta) = int_eta^inf t^n exp(-z^2 t^2/2 + 1/(2 t^2)) dt
// and the prefactor P of the wave, as a jet over the lattice inputs; the
// small-split evaluation of K with its error bound and the early cancellation
// test of a small split.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/inputs.hpp"
#include "lattice/sum_part.hpp"
#include "lattice/wave.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::lattice::real {

using accuracy::AccuracyTests;
using accuracy::Rounding;
using inputs::Inputs;
using numerics::jet::Jet;
using special::integrals::kambe::SmallSplitKambe;

inline constexpr double sqrt_2_over_pi = 0.7978845608028654;
inline constexpr double four_pi = 12.566370614359172;
inline constexpr double two_over_pi = 0.6366197723675814;
// Threshold of the early cancellation test, twice the final test's 1e-3.
inline constexpr double early_tolerance = 0.002;

// The summed wave: spherical (l, m), |m| <= l, or cylindrical (m).
struct Wave {
  WaveKind kind = WaveKind::spherical;
  std::uint32_t l = 0;
  std::int32_t m = 0;
};

enum class KambeKind : std::uint8_t {
  plain,             // I_n(z, eta) and its z-derivative
  small_split,       // from the small-split table, with an error bound
  split_derivative,  // SumPart 4: value 0, slot 0 dI_n/d(eta)
};

// The Kambe mode of one summand; the small split reads the table, the largest
// summand magnitudes so far and the prefactor P, and writes the bound.
template <std::size_t N>
struct KambeMode {
  KambeKind kind = KambeKind::plain;
  const SmallSplitKambe* table = nullptr;
  const Rounding<N>* largest = nullptr;
  Jet<N> prefactor{};
  Rounding<N> bound{};
};

// I_n (and I_(n+2) for N >= 1) with the error bound of the summand's P K.
template <std::size_t N>
struct SmallSplitValue {
  Complex value;
  std::optional<Complex> second;
  Rounding<N> bound;
};

// I_n at a small split: the closed form first, the series over the table
// when the closed form's error estimate is too large for the summands at
// hand (its threshold grows with `largest`).
template <std::size_t N>
SmallSplitValue<N> small_split_kambe(std::int32_t n, const Jet<N>& z, const SmallSplitKambe& table,
                                     const Rounding<N>& largest, const Jet<N>& p) {
  using accuracy::magnitude;
  namespace kambe = special::integrals::kambe;
  constexpr double infinity = std::numeric_limits<double>::infinity();
  const double p_value = magnitude(p.value);
  double threshold = infinity;
  if (p_value > 0.0) {
    threshold = largest.value / p_value;
  } else {
    for (std::size_t s = 0; s < N; ++s) {
      const double ps = magnitude(p.tangents[s]);
      if (ps != 0.0) threshold = std::fmin(threshold, largest.tangents[s] / ps);
    }
  }
  const Complex w = table.eta();
  const Complex zv = z.value;
  const Complex z2_half = (zv * zv) / 2.0;
  const double scale = numerics::abs(w * (w * z2_half)) + 32.0;

  SmallSplitValue<N> out;
  if constexpr (N == 0) {
    kambe::BoundedValue closed = table.closed(n, zv, scale);
    const double size = numerics::abs(closed.value);
    bool take_closed = false;
    if (is_finite(closed.value)) {
      const double growth = scale * std::exp(table.tail()) * size;
      // A NaN in the last comparison keeps the closed form.
      take_closed = closed.bound <= std::fmax(threshold, 64.0 * size) || !(growth < closed.bound);
    }
    kambe::BoundedValue result = closed;
    if (!take_closed) {
      const kambe::BoundedValue series =
          kambe::kambe_series_with(n, std::span<const Complex>(table.table()), zv, w);
      const double series_bound = scale * series.bound;
      if (is_finite(series.value) && (!is_finite(closed.value) || series_bound <= closed.bound))
        result = {series.value, series_bound};
    }
    out.value = result.value;
    out.bound.value = result.bound == 0.0 ? 0.0 : p_value * result.bound;
  } else {
    const kambe::PairRecord pair = table.get(kambe::OrderPair::of(n, n + 2), zv, threshold);
    out.value = pair.first.value;
    out.second = pair.second.value;
    // The error of I_(n+2) enters the tangents through dK = -z I_(n+2) dz.
    Rounding<N> k_bound;
    k_bound.value = pair.first.bound;
    const double zv1 = magnitude(zv);
    for (std::size_t s = 0; s < N; ++s) k_bound.tangents[s] = pair.second.bound * zv1 * magnitude(z.tangents[s]);
    out.bound = Rounding<N>::times(k_bound, p);
  }
  return out;
}

// K = I_n(z, eta) as a jet: tangents -z I_(n+2) dz (dI_n/dz = -z I_(n+2)).
template <std::size_t N>
Jet<N> kambe_jet(std::int32_t n, const Jet<N>& z, KambeMode<N>& mode, Complex eta) {
  namespace kambe = special::integrals::kambe;
  Jet<N> k;
  Complex second;
  switch (mode.kind) {
    case KambeKind::plain:
      if constexpr (N > 0) second = kambe::kambe(n + 2, z.value, eta);
      k.value = kambe::kambe(n, z.value, eta);
      break;
    case KambeKind::small_split: {
      const SmallSplitValue<N> r = small_split_kambe<N>(n, z, *mode.table, *mode.largest, mode.prefactor);
      k.value = r.value;
      if (r.second) second = *r.second;
      mode.bound = r.bound;
      break;
    }
    case KambeKind::split_derivative:
      // dI_n/d(eta): minus the integrand at the lower limit,
      // -eta^n exp((1/eta^2 - eta^2 z^2)/2).
      if constexpr (N > 0) {
        const Complex eta2 = eta * eta;
        const double q = numerics::norm_sqr(eta2);
        const Complex inverse_eta2{eta2.re / q, -eta2.im / q};
        const Complex exponent = (inverse_eta2 - eta2 * (z.value * z.value)) / 2.0;
        k.tangents[0] = -(numerics::powi(eta, n) * numerics::exp(exponent));
      }
      return k;
  }
  if constexpr (N > 0) {
    const Complex g = -z.value * second;
    for (std::size_t s = 0; s < N; ++s) k.tangents[s] = g * z.tangents[s];
  }
  return k;
}

// The same lattice sum at the automatic split, computed on first need by a
// callback of the driver; absent when that evaluation fails.
template <std::size_t N>
class ReferenceCell {
 public:
  using Compute = std::function<std::optional<Jet<N>>()>;

  ReferenceCell() = default;
  explicit ReferenceCell(Compute compute) : compute_(std::move(compute)) {}

  const std::optional<Jet<N>>& get() {
    if (!filled_) {
      filled_ = true;
      if (compute_) value_ = compute_();
    }
    return value_;
  }
  bool filled() const { return filled_; }

 private:
  Compute compute_;
  bool filled_ = false;
  std::optional<Jet<N>> value_;
};

// State of one real-space sum at a small split.
template <std::size_t N>
struct RealSplitState {
  // The small-split table for eta; absent selects another mode.
  std::optional<SmallSplitKambe> table;
  const AccuracyTests<N>* tests = nullptr;
  // Largest componentwise |P K|_1 of the summands so far.
  Rounding<N> largest;
  // Cancellation measure: the sum of 8 |T|_1 plus the bounds.
  Rounding<N> lost;
  ReferenceCell<N> reference;
  // The early cancellation test is on.
  bool check = true;
};

// The early test: due once lost eps passes 0.002 (the value) or 0.002 s_j
// (slot j); then against the reference sum S_ref with Q = max(|S_ref|, 1).
template <std::size_t N>
Result<void> early_test(RealSplitState<N>& state) {
  using accuracy::eps;
  if (!state.tests) return {};
  const AccuracyTests<N>& tests = *state.tests;
  bool due = tests.value && state.lost.value * eps > early_tolerance;
  for (std::size_t j = 0; j < N && !due; ++j)
    due = tests.derivatives[j] && state.lost.tangents[j] * eps > early_tolerance * *tests.derivatives[j];
  if (!due) return {};
  const std::optional<Jet<N>>& reference = state.reference.get();
  if (!reference) {
    state.check = false;
    return {};
  }
  const double q = std::fmax(numerics::abs(reference->value), 1.0);
  if (tests.value && state.lost.value * eps > early_tolerance * q)
    return accuracy::too_small(false, state.lost.value * eps / q);
  for (std::size_t j = 0; j < N; ++j) {
    if (!tests.derivatives[j]) continue;
    const double size = std::fma(q, *tests.derivatives[j], numerics::abs(reference->tangents[j]));
    if (state.lost.tangents[j] * eps > early_tolerance * size)
      return accuracy::too_small(true, state.lost.tangents[j] * eps / size);
  }
  return {};
}

// rho = sqrt(v . v) as a jet, d rho = d(v . v) / (2 rho).
template <std::size_t N>
Jet<N> distance(const inputs::Vector<N>& v) {
  Jet<N> rho;
  rho.value = numerics::complex_sqrt((v[0].value * v[0].value + v[1].value * v[1].value) + v[2].value * v[2].value);
  if constexpr (N > 0) {
    const Complex half_inverse = numerics::ratio(Complex{0.5, 0.0}, rho.value);
    for (std::size_t s = 0; s < N; ++s) {
      const Complex dvv =
          ((v[0].value * v[0].tangents[s] + v[1].value * v[1].tangents[s]) + v[2].value * v[2].tangents[s]) * 2.0;
      rho.tangents[s] = dvv * half_inverse;
    }
  }
  return rho;
}

// Every component of the image vector is exactly zero.
template <std::size_t N>
bool zero_image(const inputs::Vector<N>& v) {
  const auto zero = [](Complex c) { return c.re == 0.0 && c.im == 0.0; };
  return zero(v[0].value) && zero(v[1].value) && zero(v[2].value);
}

// The prefactor P of the wave at the image v and its Kambe order.
template <std::size_t N>
struct WaveFactor {
  Jet<N> p;
  std::int32_t order = 0;
};

template <std::size_t N>
WaveFactor<N> wave_factor(const Wave& wave, const Jet<N>& k, const inputs::Vector<N>& v) {
  WaveFactor<N> f;
  if (wave.kind == WaveKind::spherical) {
    const auto l = static_cast<std::int32_t>(wave.l);
    f.order = 2 * l;
    const double norm = std::sqrt(static_cast<double>(2 * l + 1) / four_pi) * special::factorial_ratio_sqrt(l, wave.m);
    f.p = wave::solid_jet<N>(wave.l, wave.m, v) * norm;
    if (l != 0) f.p = f.p * numerics::jet::powi(k, l);
    f.p = f.p * Complex{0.0, -sqrt_2_over_pi};
  } else {
    const std::int32_t m_abs = wave.m < 0 ? -wave.m : wave.m;
    f.order = 2 * m_abs - 1;
    // c = -2 i s / pi with s = -1 for negative odd m: H_0^(1)(z) = -(2i/pi) I_(-1)(z, 0).
    const double s = (wave.m < 0 && m_abs % 2 == 1) ? -1.0 : 1.0;
    const Complex c{0.0, s * -two_over_pi};
    f.p = Jet<N>::constant(c);
    if (m_abs != 0) f.p = numerics::jet::powi(k * wave::azimuthal<N>(v[0], v[1], wave.m), m_abs) * c;
  }
  return f;
}

// The Bloch phase exp(i kpar . R) of the lattice point R.
template <std::size_t N>
Jet<N> bloch_phase(const Inputs<N>& in, const inputs::Vector<N>& point) {
  return numerics::jet::exp(in.phase(point) * Complex{0.0, 1.0});
}

// The real-space summand of lattice point n (integer coordinates in the
// basis `rows`). The small split reads and updates `state` and adds its
// error bound to `rounding`, the rounding accumulator of the shell sum; its
// early cancellation test is the only error. A small split without a state
// or a table is the plain mode.
template <std::size_t N>
Result<Jet<N>> summand(const Wave& wave, const Inputs<N>& in, const inputs::Rows<N>& rows,
                       const std::array<double, 3>& n, Complex eta, KambeKind kind, RealSplitState<N>* state,
                       Rounding<N>& rounding) {
  if (kind == KambeKind::small_split && (state == nullptr || !state->table)) kind = KambeKind::plain;
  const inputs::Vector<N> point = in.point(n, rows);
  const inputs::Vector<N> v = in.image(point);
  // The lattice point at the evaluation point is dropped.
  if (zero_image(v)) return Jet<N>{};

  const Jet<N> z = in.k * distance(v);
  const WaveFactor<N> f = wave_factor(wave, in.k, v);
  KambeMode<N> mode;
  mode.kind = kind;
  if (kind == KambeKind::small_split) {
    mode.table = &*state->table;
    mode.largest = &state->largest;
    mode.prefactor = f.p;
  }
  const Jet<N> k = kambe_jet<N>(f.order, z, mode, eta);
  const Jet<N> phase = bloch_phase(in, point);
  const Jet<N> pk = f.p * k;
  const Jet<N> t = pk * phase;
  if (kind != KambeKind::small_split) return t;

  // Bookkeeping of the small split.
  const Rounding<N> size = Rounding<N>::relative(pk, 1.0);
  state->largest.value = std::fmax(state->largest.value, size.value);
  for (std::size_t s = 0; s < N; ++s) state->largest.tangents[s] = std::fmax(state->largest.tangents[s], size.tangents[s]);
  const Rounding<N> bound = Rounding<N>::times(mode.bound, phase);
  rounding += bound;
  if (state->check) {
    state->lost += Rounding<N>::relative(t, accuracy::cancelling_weight) + bound;
    if (Result<void> early = early_test(*state); !early) return std::move(early).error();
  }
  return t;
}

// The same over the inputs' own lattice rows.
template <std::size_t N>
Result<Jet<N>> summand(const Wave& wave, const Inputs<N>& in, const std::array<double, 3>& n, Complex eta,
                       KambeKind kind, RealSplitState<N>* state, Rounding<N>& rounding) {
  return summand<N>(wave, in, in.lattice, n, eta, kind, state, rounding);
}

}  // namespace quorix_core::lattice::real
