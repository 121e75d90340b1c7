// Tangential fields of the four modes of one transverse plane-wave channel on a
// planar boundary, for values, (value, tangent) pairs and jets.
//
// With the normal axis n, the transverse axes a = (n + 1) mod 3, b = (n + 2) mod 3
// and the transverse components q0 (along a), q1 (along b), polarization p has
// the normal wavenumber kappa_p = sqrt(k_p^2 - q0^2 - q1^2), Im kappa_p >= 0.
// Column p (upward, v[n] = +kappa_p) and column 2 + p (downward, v[n] = -kappa_p)
// of the 4 x 4 port matrix are (e_a, e_b, m e_a, m e_b) with the helicity
// polarization vector e of v in the global frame and m = i s / Z, s = +1 for
// p = 0 and -1 for p = 1. Rows: E_a, E_b, H_a, H_b.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "pw/polarization.hpp"

namespace quorix_core::smatrix::interface {

using numerics::Complex;
template <std::size_t N>
using Jet = numerics::jet::Jet<N>;

// A number with one tangent: the (value, tangent) pairs of the tangent form.
using Tangent = Jet<1>;
// The eight derivative slots of the interface pullback.
using Jet8 = Jet<8>;

inline constexpr const char* threshold_text = "interface derivative is undefined at an exact diffraction threshold";

// The 16 entries of a port matrix, column-major.
template <class T>
using PortMatrix = std::array<T, 16>;

namespace detail {

template <class T>
struct IsJet : std::false_type {};
template <std::size_t N>
struct IsJet<Jet<N>> : std::true_type {};

inline Complex value_of(Complex x) { return x; }
template <std::size_t N>
Complex value_of(const Jet<N>& x) {
  return x.value;
}

inline Complex square_root(Complex x) { return numerics::complex_sqrt(x); }
template <std::size_t N>
Jet<N> square_root(const Jet<N>& x) {
  return numerics::jet::sqrt(x);
}

inline Result<std::array<Complex, 3>> helicity_vector(const std::array<Complex, 3>& v, std::uint8_t p) {
  return pw::polarization::polarization(v, p, true);
}
template <std::size_t N>
Result<std::array<Jet<N>, 3>> helicity_vector(const std::array<Jet<N>, 3>& v, std::uint8_t p) {
  return pw::polarization::polarization_from_inputs<N>(v, p);
}

// Two doubles in the lanes of one vector: the pairs of divisions below take
// one packed division each, every lane rounded as the scalar one.
using Lanes = double __attribute__((vector_size(16)));

struct Split;

// a / b for several numerators a: ratio() with the scaled divisor formed once.
// The scaled numerator of -a is the negation of that of a, bit for bit.
class ScaledDivisor {
 public:
  explicit ScaledDivisor(Complex b) : s_(numerics::max_ignore_nan(std::fabs(b.re), std::fabs(b.im))) {
    const Lanes bs = Lanes{b.re, b.im} / s_;
    bs_ = {bs[0], bs[1]};
    q_ = bs_.re * bs_.re + bs_.im * bs_.im;
  }
  Complex scaled(Complex a) const {
    const Lanes as = Lanes{a.re, a.im} / s_;
    return {as[0], as[1]};
  }
  Complex divide_scaled(Complex as) const {
    const Lanes quotient = Lanes{as.re * bs_.re + as.im * bs_.im, as.im * bs_.re - as.re * bs_.im} / q_;
    return {quotient[0], quotient[1]};
  }
  Complex divide(Complex a) const { return divide_scaled(scaled(a)); }
  // Two scaled numerators, lane by lane.
  Split divide_scaled(const Split& as) const;

 private:
  double s_;
  Complex bs_;
  double q_;
};

// Two complex numbers in split form, lane by lane as numerics/complex.hpp.
struct Split {
  Lanes re{};
  Lanes im{};
};
inline Split operator+(const Split& a, const Split& b) { return {a.re + b.re, a.im + b.im}; }
inline Split operator-(const Split& a) { return {-a.re, -a.im}; }
inline Split operator*(const Split& a, const Split& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Split operator*(const Split& a, double s) { return {a.re * s, a.im * s}; }

// ScaledDivisor for one divisor per lane. Its numbers are finite (no NaN for
// the larger of the parts).
class ScaledDivisors {
 public:
  explicit ScaledDivisors(const Split& b) {
    using Bits = std::uint64_t __attribute__((vector_size(16)));
    const Bits magnitude{0x7FFFFFFFFFFFFFFFu, 0x7FFFFFFFFFFFFFFFu};
    const Lanes re = reinterpret_cast<Lanes>(reinterpret_cast<Bits>(b.re) & magnitude);
    const Lanes im = reinterpret_cast<Lanes>(reinterpret_cast<Bits>(b.im) & magnitude);
    s_ = re > im ? re : im;
    bs_ = {b.re / s_, b.im / s_};
    q_ = bs_.re * bs_.re + bs_.im * bs_.im;
  }
  Split scaled(const Split& a) const { return {a.re / s_, a.im / s_}; }
  Split divide_scaled(const Split& as) const {
    return {(as.re * bs_.re + as.im * bs_.im) / q_, (as.im * bs_.re - as.re * bs_.im) / q_};
  }

 private:
  Lanes s_;
  Split bs_;
  Lanes q_;
};

// Rows 0..3 of the two columns 2 direction + p, lane p.
struct ColumnPair {
  Split rows[4];
  // Into column-major storage at the first of the two columns (four rows),
  // negated when `negate`.
  void store(double* first, bool negate) const {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
      const Split row = negate ? -rows[i] : rows[i];
      const Lanes lane0 = __builtin_shufflevector(row.re, row.im, 0, 2);
      const Lanes lane1 = __builtin_shufflevector(row.re, row.im, 1, 3);
      std::memcpy(first + 2 * i, &lane0, sizeof lane0);
      std::memcpy(first + 8 + 2 * i, &lane1, sizeof lane1);
    }
  }
};

inline Split ScaledDivisor::divide_scaled(const Split& as) const {
  return {(as.re * bs_.re + as.im * bs_.im) / q_, (as.im * bs_.re - as.re * bs_.im) / q_};
}

// What the wavevectors (q0, q1, w) of every mode on a normal along z share:
// the transverse squares, the transverse frame and the transverse scale.
struct NormalZFrame {
  Complex q00;
  Complex q11;
  Complex transverse_square;
  double transverse_scale;
  bool on_axis;
  Result<pw::polarization::Transverse> transverse;
};

// pw::polarization::transverse_values(q0, q1), the same operations, with the
// two quotients by k_t sharing one scaled divisor.
inline Result<pw::polarization::Transverse> transverse_values(Complex q0, Complex q1) {
  namespace pol = pw::polarization;
  const double scale = std::max({0.0, std::fabs(q0.re), std::fabs(q0.im), std::fabs(q1.re), std::fabs(q1.im)});
  if (scale == 0.0) return pol::Transverse{};
  const bool scaled = !(scale >= pol::unscaled_min && scale <= pol::unscaled_max);
  if (scaled) {
    q0 = q0 / scale;
    q1 = q1 / scale;
  }
  const Complex k_t = numerics::complex_sqrt(q0 * q0 + q1 * q1);
  if (numerics::is_zero(k_t)) return Error::invalid(pol::null_transverse_text);
  const ScaledDivisor by_k_t(k_t);
  return pol::Transverse{scaled ? k_t * scale : k_t, by_k_t.divide(q0), by_k_t.divide(q1)};
}

inline NormalZFrame normal_z_frame(const std::array<Complex, 2>& q) {
  const Complex q00 = q[0] * q[0];
  const Complex q11 = q[1] * q[1];
  return {q00,
          q11,
          q00 + q11,
          std::max({std::fabs(q[0].re), std::fabs(q[0].im), std::fabs(q[1].re), std::fabs(q[1].im)}),
          numerics::is_zero(q[0]) && numerics::is_zero(q[1]),
          transverse_values(q[0], q[1])};
}

// Axis 2 by value for M media with the same transverse components: the frame
// is common to all modes, and the two directions of one polarization share
// the norm k = sqrt(q0^2 + q1^2 + kappa^2). All kappas are taken before all
// norms, so that the square roots of different modes overlap; the failures
// are those of the modes in order (medium by medium, polarization 0 first).
// Each column is the helicity vector of its wavevector, operation for
// operation; the columns 2 direction + p of both polarizations p are handed
// over together as column(medium, direction, rows), lane p of rows[i] holding
// row i (e_a, e_b, m e_a, m e_b) of column 2 direction + p; nothing is handed
// over on failure.
template <std::size_t M, class Column>
Status normal_z_columns(const std::array<std::array<Complex, 2>, M>& k, const std::array<Complex, 2>& q,
                        const NormalZFrame& frame, const std::array<Complex, M>& z, Column&& column) {
  namespace pol = pw::polarization;
  std::array<Complex, 2 * M> kappa, norm;
  for (std::size_t mode = 0; mode < 2 * M; ++mode) {
    const Complex kp = k[mode / 2][mode % 2];
    kappa[mode] = numerics::complex_sqrt(kp * kp - frame.q00 - frame.q11);
    if (kappa[mode].im < 0.0) kappa[mode] = -kappa[mode];
  }
  for (std::size_t mode = 0; mode < 2 * M; ++mode) {
    const Complex w = kappa[mode];
    const double scale = std::max({frame.transverse_scale, std::fabs(w.re), std::fabs(w.im)});
    if (scale == 0.0) continue;
    if (scale >= pol::unscaled_min && scale <= pol::unscaled_max) {
      norm[mode] = numerics::complex_sqrt(frame.transverse_square + w * w);
    } else {
      const Complex x = q[0] / scale, y = q[1] / scale, ws = w / scale;
      norm[mode] = numerics::complex_sqrt(x * x + y * y + ws * ws) * scale;
    }
  }
  const bool q_finite = numerics::is_finite(q[0]) && numerics::is_finite(q[1]);
  for (std::size_t mode = 0; mode < 2 * M; ++mode) {
    if (!q_finite || !numerics::is_finite(kappa[mode])) return Error::invalid(pol::nonfinite_wavevector_text);
    if (!frame.transverse) return frame.transverse.error();
    if (numerics::is_zero(norm[mode]) || !numerics::is_finite(norm[mode])) return Error::invalid(pol::null_norm_text);
  }

  const Complex i_unit{0.0, 1.0};
  const pol::Transverse& t = *frame.transverse;
  // M = (i sin(phi), -i cos(phi)), or (0, -i) with phi = 0 on the axis.
  const Complex m0 = frame.on_axis ? Complex{} : t.sin_phi * i_unit;
  const Complex m1 = frame.on_axis ? Complex{-0.0, -1.0} : -(t.cos_phi * i_unit);
  // Lane p: polarization p, s = 2 p - 1.
  const Lanes s{-1.0, 1.0};
  const Split sm0{m0.re * s, m0.im * s};
  const Split sm1{m1.re * s, m1.im * s};
  const Split cos_phi{Lanes{t.cos_phi.re, t.cos_phi.re}, Lanes{t.cos_phi.im, t.cos_phi.im}};
  const Split sin_phi{Lanes{t.sin_phi.re, t.sin_phi.re}, Lanes{t.sin_phi.im, t.sin_phi.im}};
#pragma GCC unroll 2
  for (std::size_t medium = 0; medium < M; ++medium) {
    const ScaledDivisor by_z(z[medium]);
    // i / s and -i / s: (+0, 1 / s) and (+0, -(1 / s)).
    const Complex i_scaled = by_z.scaled(i_unit);
    const Split m = by_z.divide_scaled(Split{Lanes{i_scaled.re, i_scaled.re}, Lanes{i_scaled.im, -i_scaled.im}});
    const Split by_norm_of{Lanes{norm[2 * medium].re, norm[2 * medium + 1].re},
                           Lanes{norm[2 * medium].im, norm[2 * medium + 1].im}};
    const Split kappa_pair{Lanes{kappa[2 * medium].re, kappa[2 * medium + 1].re},
                           Lanes{kappa[2 * medium].im, kappa[2 * medium + 1].im}};
    const ScaledDivisors by_norm(by_norm_of);
    const Split kappa_scaled = by_norm.scaled(kappa_pair);
#pragma GCC unroll 2
    for (std::size_t direction = 0; direction < 2; ++direction) {
      const Split cos_theta = by_norm.divide_scaled(direction == 0 ? kappa_scaled : -kappa_scaled);
      const Split n0 = frame.on_axis ? -cos_theta : -(cos_theta * cos_phi);
      const Split n1 = frame.on_axis ? Split{} : -(cos_theta * sin_phi);
      const Split e0 = (n0 + sm0) * pol::helicity_factor;
      const Split e1 = (n1 + sm1) * pol::helicity_factor;
      const ColumnPair rows{{e0, e1, m * e0, m * e1}};
      column(medium, direction, rows);
    }
  }
  return {};
}

// One medium.
inline Result<PortMatrix<Complex>> port_boundary_normal_z(const std::array<Complex, 2>& k,
                                                          const std::array<Complex, 2>& q, const NormalZFrame& frame,
                                                          const Complex& z) {
  PortMatrix<Complex> port;
  const auto place = [&](std::size_t, std::size_t direction, const ColumnPair& rows) {
    rows.store(reinterpret_cast<double*>(port.data() + 8 * direction), false);
  };
  if (Status st = normal_z_columns<1>({k}, q, frame, {z}, place); !st) return std::move(st).error();
  return port;
}

}  // namespace detail

// The port matrix of a medium with wavenumbers k (index p), transverse
// components q, normal axis (<= 2, checked by the callers) and impedance z.
// The derivative forms refuse kappa_p = 0 exactly, where kappa has no derivative.
template <class T>
Result<PortMatrix<T>> port_boundary(const std::array<T, 2>& k, const std::array<T, 2>& q, std::uint64_t axis,
                                    const T& z) {
  constexpr bool derivative = detail::IsJet<T>::value;
  if constexpr (!derivative) {
    if (axis == 2) return detail::port_boundary_normal_z(k, q, detail::normal_z_frame(q), z);
  }
  const std::size_t n = static_cast<std::size_t>(axis);
  const std::size_t a = (n + 1) % 3;
  const std::size_t b = (n + 2) % 3;
  PortMatrix<T> port{};
  for (std::uint8_t p = 0; p < 2; ++p) {
    T kappa = detail::square_root(k[p] * k[p] - q[0] * q[0] - q[1] * q[1]);
    if constexpr (derivative) {
      if (numerics::is_zero(kappa.value)) return Error::invalid(threshold_text);
    }
    if (detail::value_of(kappa).im < 0.0) kappa = -kappa;

    // m = i s / Z by the scaled division.
    const Complex is{0.0, p == 0 ? 1.0 : -1.0};
    T m;
    if constexpr (derivative) {
      m = T::constant(is) / z;
    } else {
      m = numerics::ratio(is, z);
    }

    for (std::size_t direction = 0; direction < 2; ++direction) {
      std::array<T, 3> v{};
      v[n] = direction == 0 ? kappa : -kappa;
      v[a] = q[0];
      v[b] = q[1];
      Result<std::array<T, 3>> e = detail::helicity_vector(v, p);
      if (!e) return std::move(e).error();
      T* column = port.data() + 4 * (2 * direction + p);
      column[0] = (*e)[a];
      column[1] = (*e)[b];
      column[2] = m * (*e)[a];
      column[3] = m * (*e)[b];
    }
  }
  return port;
}

// Gradients of a port matrix's entries against weights W (one per entry):
// g_x = sum_i conj(dP_i/dx) W_i for x = k_0, k_1, Z and the transverse q_0, q_1.
struct PortGradient {
  std::array<Complex, 2> k{};
  Complex z{};
  std::array<Complex, 2> q{};
};

// Adds the gradients of the port matrix of port_boundary (same arguments by
// value) to `out`; the q gradients only when `free_q`. Column (p, direction)
// is (e_a, e_b, m e_a, m e_b): e is a jet over (k_p, q_0, q_1) alone and
// m = i s / Z depends on Z alone, dm/dZ = -m / Z, so
//   g_x += conj(de_a/dx) (W_0 + conj(m) W_2) + conj(de_b/dx) (W_1 + conj(m) W_3),
//   g_Z += conj(dm/dZ) (conj(e_a) W_2 + conj(e_b) W_3).
// Fails like the jet form of port_boundary, in the same order. On a normal
// along z all eight wavevectors share the transverse frame of (q_0, q_1):
// `frame` may bring it (made once for both media), else it is made here.
inline Status port_boundary_pullback(const std::array<Complex, 2>& k, const std::array<double, 2>& q,
                                     std::uint64_t axis, Complex z, bool free_q, const PortMatrix<Complex>& weights,
                                     PortGradient& out, const pw::polarization::TransverseFrame* frame = nullptr) {
  using numerics::conj;
  using Local = Jet<3>;  // slots: k_p, q_0, q_1
  const Local q0 = free_q ? Local::variable(q[0], 1) : Local::constant(q[0]);
  const Local q1 = free_q ? Local::variable(q[1], 2) : Local::constant(q[1]);
  const std::size_t n = static_cast<std::size_t>(axis);
  const std::size_t a = (n + 1) % 3;
  const std::size_t b = (n + 2) % 3;
  std::optional<pw::polarization::TransverseFrame> own_frame;
  if (axis == 2 && frame == nullptr) frame = &own_frame.emplace(pw::polarization::TransverseFrame::create(q[0], q[1]));
  if (axis != 2) frame = nullptr;
  PortGradient sum{};
  for (std::uint8_t p = 0; p < 2; ++p) {
    const Local kp = Local::variable(k[p], 0);
    Local kappa = detail::square_root(kp * kp - q0 * q0 - q1 * q1);
    if (numerics::is_zero(kappa.value)) return Error::invalid(threshold_text);
    if (kappa.value.im < 0.0) kappa = -kappa;

    const Complex m = numerics::ratio(Complex{0.0, p == 0 ? 1.0 : -1.0}, z);
    const Complex dm = numerics::ratio(-m, z);
    for (std::size_t direction = 0; direction < 2; ++direction) {
      std::array<Local, 3> v{};
      v[n] = direction == 0 ? kappa : -kappa;
      v[a] = q0;
      v[b] = q1;
      Result<std::array<Local, 3>> e = pw::polarization::polarization_from_inputs<3>(v, p, frame);
      if (!e) return std::move(e).error();
      const Local& ea = (*e)[a];
      const Local& eb = (*e)[b];
      const Complex* w = weights.data() + 4 * (2 * direction + p);
      const Complex wa = w[0] + conj(m) * w[2];
      const Complex wb = w[1] + conj(m) * w[3];
      sum.k[p] += conj(ea.tangents[0]) * wa + conj(eb.tangents[0]) * wb;
      if (free_q)
        for (std::size_t j = 0; j < 2; ++j) sum.q[j] += conj(ea.tangents[1 + j]) * wa + conj(eb.tangents[1 + j]) * wb;
      sum.z += conj(dm) * (conj(ea.value) * w[2] + conj(eb.value) * w[3]);
    }
  }
  for (std::size_t p = 0; p < 2; ++p) out.k[p] += sum.k[p];
  out.z += sum.z;
  for (std::size_t j = 0; j < 2; ++j) out.q[j] += sum.q[j];
  return {};
}

// port_boundary_pullback on a normal along z in closed form, from the values
// of the transverse frame (cos(phi), sin(phi), k_t of (q_0, q_1), k_t != 0).
// With kappa = sqrt(k^2 - Q^2), Q^2 = q_0^2 + q_1^2, K = sqrt(Q^2 + kappa^2)
// and cos(theta) = d kappa / K for the direction d = +-1:
//   d cos(theta)/dk = d k Q^2 / (kappa K^3),  d cos(theta)/dq_j = -d q_j / (kappa K),
//   d cos(phi)/dq = (sin^2, -cos sin) / k_t,  d sin(phi)/dq = (-cos sin, cos^2) / k_t,
// and e = ((-cos(theta) cos(phi) + i s sin(phi)), (-cos(theta) sin(phi) - i s cos(phi))) / sqrt(2).
// False, with `out` untouched, where this form does not hold or a number
// leaves the unscaled range (a threshold, a non-finite or null norm): the jet
// form then gives the result or the failure.
inline bool port_boundary_pullback_z(const std::array<Complex, 2>& k, const std::array<double, 2>& q, Complex z,
                                     bool free_q, const PortMatrix<Complex>& weights,
                                     const pw::polarization::Transverse& frame, PortGradient& out) {
  using numerics::conj;
  namespace pol = pw::polarization;
  const double cos_phi = frame.cos_phi.re, sin_phi = frame.sin_phi.re, k_t = frame.k_t.re;
  if (!(k_t > 0.0) || !std::isfinite(k_t) || frame.cos_phi.im != 0.0 || frame.sin_phi.im != 0.0) return false;
  const double transverse_square = q[0] * q[0] + q[1] * q[1];
  if (!(transverse_square >= pol::unscaled_min && transverse_square <= pol::unscaled_max)) return false;
  // d(cos, sin)(phi) / dq_j
  const double d_cos[2] = {sin_phi * sin_phi / k_t, -(cos_phi * sin_phi) / k_t};
  const double d_sin[2] = {-(cos_phi * sin_phi) / k_t, cos_phi * cos_phi / k_t};
  const Complex i_unit{0.0, 1.0};
  PortGradient sum{};
  for (std::uint8_t p = 0; p < 2; ++p) {
    Complex kappa = numerics::complex_sqrt(k[p] * k[p] - Complex{transverse_square});
    if (kappa.im < 0.0) kappa = -kappa;
    const Complex kappa_square = kappa * kappa;
    const Complex norm = numerics::complex_sqrt(Complex{transverse_square} + kappa_square);
    const double magnitude = std::max({std::fabs(kappa.re), std::fabs(kappa.im), std::fabs(norm.re), std::fabs(norm.im)});
    const double least = std::min(std::fabs(kappa.re) + std::fabs(kappa.im), std::fabs(norm.re) + std::fabs(norm.im));
    if (!(least >= pol::unscaled_min && magnitude <= pol::unscaled_max)) return false;
    const Complex inverse_kappa_norm = numerics::ratio(Complex{1.0}, kappa * norm);
    const Complex cos_theta = numerics::ratio(kappa, norm);  // direction +1
    const Complex d_cos_theta_dk = k[p] * transverse_square * inverse_kappa_norm * numerics::ratio(Complex{1.0}, norm * norm);
    const Complex d_cos_theta_dq[2] = {-(q[0] * inverse_kappa_norm), -(q[1] * inverse_kappa_norm)};

    const double s = 2.0 * static_cast<double>(p) - 1.0;
    const Complex m = numerics::ratio(Complex{0.0, p == 0 ? 1.0 : -1.0}, z);
    const Complex dm = numerics::ratio(-m, z);
    for (std::size_t direction = 0; direction < 2; ++direction) {
      const double d = direction == 0 ? 1.0 : -1.0;
      const Complex c = cos_theta * d;
      const Complex ea = (-(c * cos_phi) + i_unit * (s * sin_phi)) * pol::helicity_factor;
      const Complex eb = (-(c * sin_phi) - i_unit * (s * cos_phi)) * pol::helicity_factor;
      const Complex* w = weights.data() + 4 * (2 * direction + p);
      const Complex wa = w[0] + conj(m) * w[2];
      const Complex wb = w[1] + conj(m) * w[3];
      // de_a/dk = -c_k cos(phi) / sqrt(2), de_b/dk = -c_k sin(phi) / sqrt(2).
      const Complex ck = d_cos_theta_dk * (-d * pol::helicity_factor);
      sum.k[p] += conj(ck * cos_phi) * wa + conj(ck * sin_phi) * wb;
      if (free_q)
        for (std::size_t j = 0; j < 2; ++j) {
          const Complex cq = d_cos_theta_dq[j] * d;
          const Complex dea = (-(cq * cos_phi) - c * d_cos[j] + i_unit * (s * d_sin[j])) * pol::helicity_factor;
          const Complex deb = (-(cq * sin_phi) - c * d_sin[j] - i_unit * (s * d_cos[j])) * pol::helicity_factor;
          sum.q[j] += conj(dea) * wa + conj(deb) * wb;
        }
      sum.z += conj(dm) * (conj(ea) * w[2] + conj(eb) * w[3]);
    }
  }
  for (std::size_t p = 0; p < 2; ++p) out.k[p] += sum.k[p];
  out.z += sum.z;
  for (std::size_t j = 0; j < 2; ++j) out.q[j] += sum.q[j];
  return true;
}

}  // namespace quorix_core::smatrix::interface
