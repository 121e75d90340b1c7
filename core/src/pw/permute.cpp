#include "pw/permute.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "numerics/finite.hpp"
#include "numerics/jet.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::pw::permute {

namespace {

namespace parallel = numerics::parallel;
namespace jet = numerics::jet;

// The closed form is used when the largest part s of k lies in
// [closed_min, closed_max] and |D|^2 in [closed_min^2, closed_max^2]: then
// the squares and products below neither overflow nor underflow.
constexpr double closed_min = 1e-70;
constexpr double closed_max = 1e70;
constexpr double closed_min_square = 1e-140;
constexpr double closed_max_square = 1e140;

// -i z and i z, exact (signed zeros kept).
Complex minus_i_times(Complex z) { return {z.im, -z.re}; }
Complex i_times(Complex z) { return {-z.im, z.re}; }
Jet3 minus_i_times(const Jet3& z) {
  Jet3 r;
  r.value = minus_i_times(z.value);
  for (std::size_t c = 0; c < 3; ++c) r.tangents[c] = minus_i_times(z.tangents[c]);
  return r;
}
Jet3 i_times(const Jet3& z) {
  Jet3 r;
  r.value = i_times(z.value);
  for (std::size_t c = 0; c < 3; ++c) r.tangents[c] = i_times(z.tangents[c]);
  return r;
}

Complex root(Complex z) { return numerics::complex_sqrt(z); }
Jet3 root(const Jet3& z) { return jet::sqrt(z); }

// 1 / z with z first divided by max(|Re z|, |Im z|); z is finite (the
// closed form's range), so the plain maximum is the one that ignores NaN.
Complex reciprocal(Complex z) {
  const double s = std::max(std::fabs(z.re), std::fabs(z.im));
  const Complex zs{z.re / s, z.im / s};
  const double q = zs.re * zs.re + zs.im * zs.im;
  // One division for both parts: q s lies in [1e-70, 2e70] here.
  const double scale = 1.0 / (q * s);
  return {zs.re * scale, -zs.im * scale};
}
Jet3 reciprocal(const Jet3& z) {
  Jet3 r;
  r.value = reciprocal(z.value);
  const Complex d = -(r.value * r.value);
  for (std::size_t c = 0; c < 3; ++c) r.tangents[c] = d * z.tangents[c];
  return r;
}

double norm_squared(Complex z) { return numerics::norm_sqr(z); }
double norm_squared(const Jet3& z) { return numerics::norm_sqr(z.value); }
bool zero(Complex z) { return numerics::is_zero(z); }
bool zero(const Jet3& z) { return numerics::is_zero(z.value); }

// Whether the closed form may be tried: all six parts finite with the
// largest in [1e-70, 1e70].
bool closed_range(const Vector& k) {
  double s = 0.0;
  for (const Complex& c : k) {
    if (!numerics::is_finite(c)) return false;
    s = std::max({s, std::fabs(c.re), std::fabs(c.im)});
  }
  return s >= closed_min && s <= closed_max;
}

// The components of k as numbers of type T (jets seeded over kx, ky, kz).
template <class T>
std::array<T, 3> components(const Vector& k) {
  if constexpr (std::is_same_v<T, Complex>) {
    return {k[0], k[1], k[2]};
  } else {
    return {Jet3::variable(k[0], 0), Jet3::variable(k[1], 1), Jet3::variable(k[2], 2)};
  }
}

// The closed form, or nothing outside its range.
template <class T>
std::optional<Pair<T>> closed_form(const Vector& k, std::uint64_t turns) {
  if (!closed_range(k)) return std::nullopt;
  const auto [kx, ky, kz] = components<T>(k);
  const T transverse_square = kx * kx + ky * ky;
  const T k_t = root(transverse_square);
  const T k_t_permuted = turns == 1 ? root(kz * kz + kx * kx) : root(ky * ky + kz * kz);
  const T k_norm = root(transverse_square + kz * kz);
  const T d = k_t * k_t_permuted;
  const double d2 = norm_squared(d);
  if (!(d2 >= closed_min_square && d2 <= closed_max_square) || zero(k_norm)) return std::nullopt;
  const T inverse = reciprocal(d);
  if (turns == 1) return Pair<T>{-(ky * kz) * inverse, (minus_i_times(kx) * k_norm) * inverse};
  return Pair<T>{-(kx * kz) * inverse, (i_times(ky) * k_norm) * inverse};
}

// k after the turns: one turn (kz, kx, ky), two turns (ky, kz, kx).
Vector permuted(const Vector& v, std::uint64_t turns) {
  if (turns == 1) return {v[2], v[0], v[1]};
  if (turns == 2) return {v[1], v[2], v[0]};
  return v;
}

// M = (i sin phi, -i cos phi, 0), with phi = 0 on the z axis.
Vector m_wave(Complex cos_phi, Complex sin_phi, Complex k_t) {
  if (numerics::is_zero(k_t)) return {Complex{}, Complex{0.0, -1.0}, Complex{}};
  return {i_times(sin_phi), minus_i_times(cos_phi), Complex{}};
}

Complex bilinear(const Vector& u, const Vector& v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

Result<Pair<Complex>> general_form(const Vector& k, std::uint64_t turns) {
  Result<polarization::Wavenumbers> w = polarization::wavenumbers(k);
  if (!w.ok()) return std::move(w).error();
  const Vector kp = permuted(k, turns);
  Result<polarization::Transverse> tp = polarization::transverse_values(kp[0], kp[1]);
  if (!tp.ok()) return std::move(tp).error();
  if (!numerics::is_zero(w->k_t) && !numerics::is_zero(tp->k_t)) {
    const Complex scale = ratio(w->k, tp->k_t);
    if (turns == 1) return Pair<Complex>{-(w->sin_phi * tp->cos_phi), scale * minus_i_times(w->cos_phi)};
    return Pair<Complex>{-(w->cos_phi * tp->sin_phi), scale * i_times(w->sin_phi)};
  }
  // A wave on its z axis before or after the turn: project the permuted M wave.
  const Vector m_turned = permuted(m_wave(w->cos_phi, w->sin_phi, w->k_t), turns);
  const Vector m_new = m_wave(tp->cos_phi, tp->sin_phi, tp->k_t);
  Result<Vector> n_new = polarization::polarization(kp, 1, false);
  if (!n_new.ok()) return std::move(n_new).error();
  return Pair<Complex>{-bilinear(m_new, m_turned), bilinear(*n_new, m_turned)};
}

// The direction jets of k' with their partials moved from (k'x, k'y, k'z) to (kx, ky, kz).
Jet3 from_permuted(const Jet3& j, std::uint64_t turns) {
  // One turn: d/dkx = d/dk'y, d/dky = d/dk'z, d/dkz = d/dk'x; two turns the inverse.
  static constexpr std::array<std::size_t, 3> one{1, 2, 0};
  static constexpr std::array<std::size_t, 3> two{2, 0, 1};
  const std::array<std::size_t, 3>& source = turns == 1 ? one : two;
  Jet3 r;
  r.value = j.value;
  for (std::size_t c = 0; c < 3; ++c) r.tangents[c] = j.tangents[source[c]];
  return r;
}

Result<Pair<Jet3>> general_form_jet(const Vector& k, std::uint64_t turns) {
  Result<polarization::Wavenumbers> w = polarization::wavenumbers(k);
  if (!w.ok()) return std::move(w).error();
  const Vector kp = permuted(k, turns);
  Result<polarization::Transverse> tp = polarization::transverse_values(kp[0], kp[1]);
  if (!tp.ok()) return std::move(tp).error();
  Result<polarization::Direction<Jet3>> d = polarization::Direction<Jet3>::from_parts(k, *w);
  if (!d.ok()) return std::move(d).error();
  Result<polarization::Wavenumbers> wp = polarization::wavenumbers(kp);
  if (!wp.ok()) return std::move(wp).error();
  Result<polarization::Direction<Jet3>> dp = polarization::Direction<Jet3>::from_parts(kp, *wp);
  if (!dp.ok()) return std::move(dp).error();
  const Jet3 scale = d->k / from_permuted(dp->k_t, turns);
  if (turns == 1) {
    return Pair<Jet3>{-(d->sin_phi * from_permuted(dp->cos_phi, turns)), scale * minus_i_times(d->cos_phi)};
  }
  return Pair<Jet3>{-(d->cos_phi * from_permuted(dp->sin_phi, turns)), scale * i_times(d->sin_phi)};
}

bool equal(const Vector& u, const Vector& v) {
  for (std::size_t c = 0; c < 3; ++c)
    if (!(u[c].re == v[c].re && u[c].im == v[c].im)) return false;
  return true;
}

// (a, b) off the closed form's path: permutation_pair for the other cases.
Result<Pair<Complex>> other_forms(const Vector& k, std::uint64_t turns) {
  return turns == 0 ? permutation_pair(k, 0) : general_form(k, turns);
}

// Column j of the value, (T[0][q], T[1][q]): what amplitude gives for p = 0, 1.
void write_column(Complex* out, const Pair<Complex>& pair, std::uint8_t q, bool helicity) {
  if (helicity) {
    out[0] = q == 0 ? pair.a - pair.b : Complex{};
    out[1] = q == 1 ? pair.a + pair.b : Complex{};
  } else {
    out[0] = q == 0 ? pair.a : pair.b;
    out[1] = q == 1 ? pair.a : pair.b;
  }
}

bool finite_vectors(std::span<const Vector> vectors) {
  return numerics::all_finite(
      std::span<const Complex>(vectors.empty() ? nullptr : vectors.front().data(), 3 * vectors.size()));
}

}  // namespace

Result<Pair<Complex>> permutation_pair(const Vector& k, std::uint64_t turns) {
  if (turns == 0) {
    Result<polarization::Wavenumbers> w = polarization::wavenumbers(k);
    if (!w.ok()) return std::move(w).error();
    return Pair<Complex>{Complex{1.0, 0.0}, Complex{}};
  }
  if (std::optional<Pair<Complex>> closed = closed_form<Complex>(k, turns)) return *closed;
  return general_form(k, turns);
}

Result<Pair<Jet3>> permutation_pair_jet(const Vector& k, std::uint64_t turns) {
  if (turns == 0) {
    Result<polarization::Wavenumbers> w = polarization::wavenumbers(k);
    if (!w.ok()) return std::move(w).error();
    return Pair<Jet3>{Jet3::constant(Complex{1.0, 0.0}), Jet3{}};
  }
  if (std::optional<Pair<Jet3>> closed = closed_form<Jet3>(k, turns)) return *closed;
  return general_form_jet(k, turns);
}

template <class T>
T amplitude(const Pair<T>& pair, std::uint8_t p, std::uint8_t q, bool helicity) {
  if (helicity) {
    if (p != q) return T{};
    return q == 0 ? pair.a - pair.b : pair.a + pair.b;
  }
  return p == q ? pair.a : pair.b;
}

template Complex amplitude<Complex>(const Pair<Complex>&, std::uint8_t, std::uint8_t, bool);
template Jet3 amplitude<Jet3>(const Pair<Jet3>&, std::uint8_t, std::uint8_t, bool);

Result<Complex> permute_xyz(const Vector& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity) {
  if (p > 1 || q > 1) return Error::invalid(polarization::label_text);
  turns %= 3;
  // permutation_pair, with the closed form taken inline.
  std::optional<Pair<Complex>> pair = turns == 0 ? std::nullopt : closed_form<Complex>(k, turns);
  if (!pair) {
    Result<Pair<Complex>> other = other_forms(k, turns);
    if (!other.ok()) return std::move(other).error();
    pair = *other;
  }
  const Complex t = amplitude(*pair, p, q, helicity);
  if (!numerics::is_finite(t)) return Error::non_finite(non_finite_text);
  return t;
}

Result<PermutationValue> permutation(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations,
                                     std::uint64_t turns, bool helicity) {
  const std::size_t waves = vectors.size();
  if (waves == 0 || polarizations.size() != waves ||
      std::any_of(polarizations.begin(), polarizations.end(), [](std::uint8_t q) { return q > 1; })) {
    return Error::invalid(arguments_text);
  }
  turns %= 3;
  // Every column is written in full before the matrix is returned.
  Result<Matrix> value = numerics::memory::uninitialized(2, waves);
  if (!value.ok()) return std::move(value).error();
  // Chunks of two columns; the second reuses the first's pair for an equal
  // wavevector. The pool takes runs of `chunks_per_task` chunks at a time, each
  // chunk as before (the lowest failing chunk is still the one reported), and
  // tests its own output for finiteness while it is in cache.
  constexpr std::size_t chunks_per_task = 256;
  std::atomic<bool> non_finite{false};
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(value->data(), value->size()), 4 * chunks_per_task, waves >= parallel_waves,
      [&](std::size_t task, std::span<Complex> block) -> Status {
        for (std::size_t first = 0; first < block.size(); first += 4) {
          const std::span<Complex> out = block.subspan(first, std::min<std::size_t>(4, block.size() - first));
          std::optional<Pair<Complex>> previous;
          for (std::size_t c = 0; 2 * c < out.size(); ++c) {
            const std::size_t j = (task * 4 * chunks_per_task + first) / 2 + c;
            if (!(c == 1 && previous && equal(vectors[j], vectors[j - 1]))) {
              // permutation_pair, with the closed form taken inline.
              previous = turns == 0 ? std::nullopt : closed_form<Complex>(vectors[j], turns);
              if (!previous) {
                Result<Pair<Complex>> pair = other_forms(vectors[j], turns);
                if (!pair.ok()) return std::move(pair).error();
                previous = *pair;
              }
            }
            write_column(&out[2 * c], *previous, polarizations[j], helicity);
          }
        }
        if (!numerics::all_finite(std::span<const Complex>(block))) non_finite.store(true, std::memory_order_relaxed);
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  if (non_finite.load(std::memory_order_relaxed)) return Error::non_finite(overflow_text);
  return PermutationValue{std::move(*value),
                          PermutationResidual(std::move(vectors), std::move(polarizations), turns, helicity)};
}

Result<Matrix> PermutationResidual::pushforward(std::span<const Vector> tangents) const {
  const std::size_t waves = vectors_.size();
  if (tangents.size() != waves || !finite_vectors(tangents)) return Error::invalid(tangent_text);
  Result<Matrix> tangent = numerics::memory::zeros(2, waves);
  if (!tangent.ok()) return std::move(tangent).error();
  if (turns_ == 0) return tangent;
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(tangent->data(), tangent->size()), 4, waves >= parallel_waves,
      [&](std::size_t chunk, std::span<Complex> out) -> Status {
        std::optional<Pair<Jet3>> previous;
        std::size_t previous_wave = 0;
        for (std::size_t c = 0; 2 * c < out.size(); ++c) {
          const std::size_t j = 2 * chunk + c;
          const Vector& dk = tangents[j];
          if (numerics::is_zero(dk[0]) && numerics::is_zero(dk[1]) && numerics::is_zero(dk[2])) continue;
          if (!(previous && equal(vectors_[j], vectors_[previous_wave]))) {
            Result<Pair<Jet3>> pair = permutation_pair_jet(vectors_[j], turns_);
            if (!pair.ok()) return std::move(pair).error();
            previous = *pair;
            previous_wave = j;
          }
          for (std::uint8_t p = 0; p < 2; ++p) {
            const Jet3 t = amplitude(*previous, p, polarizations_[j], helicity_);
            out[2 * c + p] = (t.tangents[0] * dk[0] + t.tangents[1] * dk[1]) + t.tangents[2] * dk[2];
          }
        }
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return tangent;
}

Result<std::vector<Vector>> PermutationResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t waves = vectors_.size();
  bool valid = cotangent.rows == 2 && cotangent.cols == waves;
  for (std::size_t j = 0; valid && j < waves; ++j) {
    valid = numerics::is_finite(cotangent(0, j)) && numerics::is_finite(cotangent(1, j));
  }
  if (!valid) return Error::invalid(cotangent_text);
  std::vector<Vector> gradient(waves);
  if (turns_ == 0) return gradient;
  Status filled = parallel::try_fill_chunks(
      std::span<Vector>(gradient), 2, waves >= parallel_waves, [&](std::size_t chunk, std::span<Vector> out) -> Status {
        std::optional<Pair<Jet3>> previous;
        for (std::size_t c = 0; c < out.size(); ++c) {
          const std::size_t j = 2 * chunk + c;
          if (!(c == 1 && previous && equal(vectors_[j], vectors_[j - 1]))) {
            Result<Pair<Jet3>> pair = permutation_pair_jet(vectors_[j], turns_);
            if (!pair.ok()) return std::move(pair).error();
            previous = *pair;
          }
          const Jet3 t0 = amplitude(*previous, 0, polarizations_[j], helicity_);
          const Jet3 t1 = amplitude(*previous, 1, polarizations_[j], helicity_);
          for (std::size_t a = 0; a < 3; ++a) {
            out[c][a] = conj(t0.tangents[a]) * cotangent(0, j) + conj(t1.tangents[a]) * cotangent(1, j);
          }
        }
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return gradient;
}

}  // namespace quorix_core::pw::permute
