/*
 * Computes the closed-form Fresnel S-matrix of one interface channel and its derivatives, all from
 * one formula. fresnel checks that the ten inputs are finite. It then either takes an identity
 * shortcut for identical media at a grazing channel or evaluates fresnel_values on plain complex
 * numbers, and packs the 16 entries into four 2 x 2 blocks. The result is returned with a
 * FresnelResidual that keeps only the inputs. pushforward and pullback re-evaluate fresnel_values
 * on jets seeded from those inputs. save_state and from_state write and read the inputs as ten
 * complexes in flat() order.
 */
#include "smatrix/interface/fresnel.hpp"

#include <utility>

#include "numerics/finite.hpp"
#include "numerics/jet.hpp"
#include "saved.hpp"

namespace quorix_core::smatrix::interface {

namespace {

using numerics::conj;
using numerics::is_finite;
using numerics::jet::Jet;

// Any D = 0 handling comes from numerics::ratio; it is not checked here.
Complex reciprocal(Complex d) { return numerics::ratio(Complex{1.0, 0.0}, d); }

// Derivative of 1/d is -1/d^2 = -r^2, applied to every tangent slot by the chain rule; e.g. d = 2
// with tangent 1 gives r = 0.5 and tangent -0.25.
template <std::size_t N>
Jet<N> reciprocal(const Jet<N>& d) {
  Jet<N> r;
  r.value = reciprocal(d.value);
  const Complex slope = -(r.value * r.value);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = d.tangents[k] * slope;
  return r;
}

// Exact component equality with no tolerance, so the identical-media shortcut fires only for
// exactly equal inputs.
bool same(Complex a, Complex b) { return a.re == b.re && a.im == b.im; }

// Blocks of 2 x 2 from 16 entries (block by block, column-major).
Result<SMatrixBlocks> blocks_of(const std::array<Complex, 16>& entries) {
  Result<SMatrixBlocks> s = zero_blocks(2);
  if (!s) return s;
  // Entry 4b + k goes to slot k of block b's column-major data; e.g. entry 5 lands in block 1 at
  // row 1, column 0.
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < 4; ++k) (*s)[b].data()[k] = entries[4 * b + k];
  return s;
}

// The inputs as jets of N slots: slot j of input j is seeded with seeds[j].
template <std::size_t N, class Seed>
std::array<Jet<N>, 10> seeded(const FresnelInputs& inputs, Seed seed) {
  // Input j is placed at its flat() index, so tangent slot j lines up with gradient slot j; slots
  // the seed does not set keep their value-initialized state.
  const std::array<Complex, 10> values = inputs.flat();
  std::array<Jet<N>, 10> jets{};
  for (std::size_t j = 0; j < 10; ++j) {
    jets[j].value = values[j];
    seed(j, jets[j]);
  }
  return jets;
}

template <class T>
std::array<T, 16> values_of(const std::array<T, 10>& x) {
  // Unflattens in the same order as flat(): x[0..3] are ks, x[4..7] kzs, x[8..9] zs.
  return fresnel_values<T>({{{x[0], x[1]}, {x[2], x[3]}}}, {{{x[4], x[5]}, {x[6], x[7]}}}, {x[8], x[9]});
}

}  // namespace

std::array<Complex, 10> FresnelInputs::flat() const {
  return {ks[0][0], ks[0][1], ks[1][0], ks[1][1], kzs[0][0], kzs[0][1], kzs[1][0], kzs[1][1], zs[0], zs[1]};
}

// Exact inverse of flat(); from_state relies on this to rebuild the inputs it saved.
FresnelInputs FresnelInputs::from_flat(std::span<const Complex, 10> v) {
  FresnelInputs out;
  out.ks = {{{v[0], v[1]}, {v[2], v[3]}}};
  out.kzs = {{{v[4], v[5]}, {v[6], v[7]}}};
  out.zs = {v[8], v[9]};
  return out;
}

template <class T>
std::array<T, 16> fresnel_values(const std::array<std::array<T, 2>, 2>& ks,
                                 const std::array<std::array<T, 2>, 2>& kzs, const std::array<T, 2>& zs) {
  const T &k00 = ks[0][0], &k01 = ks[0][1], &k10 = ks[1][0], &k11 = ks[1][1];
  const T &q00 = kzs[0][0], &q01 = kzs[0][1], &q10 = kzs[1][0], &q11 = kzs[1][1];
  const T &z0 = zs[0], &z1 = zs[1];
  const T x = k11 * q01 + k01 * q11;
  const T y = k10 * q00 + k00 * q10;
  const T p0 = k01 * q00 + k00 * q01;
  const T p1 = k11 * q10 + k10 * q11;
  const T sum = z0 + z1;
  const T diff = z0 - z1;
  const T product = z0 * z1;
  // Worked case: every k, kz and z equal to 1 gives X = Y = 2, diff = 0 and D = 16; the first S00
  // numerator is 16 and e, f, g and both cross terms vanish, so the result is identity
  // transmission with no reflection.
  const T den = 4.0 * product * x * y + diff * diff * p0 * p1;
  // One shared reciprocal serves all 16 entries, so each entry is its numerator times 1/D.
  const T r = reciprocal(den);

  // The diagonal reflections share E = 4 z0 z1 (u1 - u2), F = (z0 - z1)^2 (v2 - v1)
  // and G = (z0 + z1)^2 (w1 - w2).
  const T e = 4.0 * product * (k00 * k01 * q10 * q11 - k10 * k11 * q00 * q01);
  const T f = diff * diff * (k01 * k11 * q00 * q10 - k00 * k10 * q01 * q11);
  const T g = sum * sum * (k00 * k11 * q01 * q10 - k01 * k10 * q00 * q11);
  // Cross terms of the two helicities.
  const T lower_cross = k11 * q00 - k00 * q11;
  const T upper_cross = k10 * q01 - k01 * q10;

  // Ordered block by block (S00, S01, S10, S11), each block column-major; e.g. the second line of
  // each block is row 1, column 0.
  const std::array<T, 16> numerators = {
      // S00: upward transmission, (t0, t1) from (a0, a1)
      4.0 * k10 * q00 * z1 * sum * x,
      -4.0 * k11 * q00 * z1 * diff * upper_cross,
      -4.0 * k10 * q01 * z1 * diff * lower_cross,
      4.0 * k11 * q01 * z1 * sum * y,
      // S01: (t0, t1) from (d0, d1)
      e + f + g,
      -2.0 * k11 * q10 * diff * sum * p0,
      -2.0 * k10 * q11 * diff * sum * p0,
      e - f - g,
      // S10: (b0, b1) from (a0, a1)
      -e + f - g,
      2.0 * k01 * q00 * diff * sum * p1,
      2.0 * k00 * q01 * diff * sum * p1,
      -e - f + g,
      // S11: downward transmission, (b0, b1) from (d0, d1)
      4.0 * k00 * q10 * z0 * sum * x,
      -4.0 * k01 * q10 * z0 * diff * lower_cross,
      -4.0 * k00 * q11 * z0 * diff * upper_cross,
      4.0 * k01 * q11 * z0 * sum * y,
  };
  std::array<T, 16> out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = numerators[i] * r;
  return out;
}

// Only these three types are instantiated: Complex for fresnel, Jet<1> for pushforward and Jet<10>
// for pullback.
template std::array<Complex, 16> fresnel_values(const std::array<std::array<Complex, 2>, 2>&,
                                                const std::array<std::array<Complex, 2>, 2>&,
                                                const std::array<Complex, 2>&);
template std::array<Jet<1>, 16> fresnel_values(const std::array<std::array<Jet<1>, 2>, 2>&,
                                               const std::array<std::array<Jet<1>, 2>, 2>&,
                                               const std::array<Jet<1>, 2>&);
template std::array<Jet<10>, 16> fresnel_values(const std::array<std::array<Jet<10>, 2>, 2>&,
                                                const std::array<std::array<Jet<10>, 2>, 2>&,
                                                const std::array<Jet<10>, 2>&);

Result<Fresnel> fresnel(const FresnelInputs& inputs) {
  const std::array<Complex, 10> x = inputs.flat();
  for (const Complex& v : x)
    if (!is_finite(v)) return Error::invalid(fresnel_input_text);

  std::array<Complex, 16> entries{};
  // Compares lower against upper medium for k, kz and z, using flat() indices (0 vs 2, 1 vs 3, 4
  // vs 6, 5 vs 7, 8 vs 9).
  const bool identical = same(x[0], x[2]) && same(x[1], x[3]) && same(x[4], x[6]) && same(x[5], x[7]) &&
                         same(x[8], x[9]);
  // Only the lower kz values are tested, because identical media make the upper ones equal.
  const bool grazing = numerics::is_zero(x[4]) || numerics::is_zero(x[5]);
  // Here both q00 and q10 (or q01 and q11) are zero and z0 = z1, so Y (or X) and diff are zero and
  // D = 0; nonzero z and k are required for the shortcut, otherwise the general formula runs.
  if (identical && grazing && !numerics::is_zero(x[8]) && !numerics::is_zero(x[0]) && !numerics::is_zero(x[1])) {
    // D = 0 here; the limit is the identity transmission without reflection.
    for (std::size_t k : {0, 3, 12, 15}) entries[k] = Complex{1.0, 0.0};
  } else {
    entries = values_of<Complex>(x);
  }
  Result<SMatrixBlocks> s = blocks_of(entries);
  if (!s) return std::move(s).error();
  // A failing dimension check on the packed blocks is reported as Singular.
  if (!dimension(*s)) return Error::singular();
  // The residual keeps the inputs, not the entries; derivatives recompute the formula on jets.
  return Fresnel{std::move(*s), FresnelResidual(inputs)};
}

Result<SMatrixBlocks> FresnelResidual::pushforward(const FresnelTangents& tangents) const {
  const std::array<Complex, 10> dx = tangents.flat();
  for (const Complex& v : dx)
    if (!is_finite(v)) return Error::invalid(fresnel_tangent_text);
  const std::array<Jet<1>, 16> entries =
      values_of(seeded<1>(inputs_, [&](std::size_t j, Jet<1>& jet) { jet.tangents[0] = dx[j]; }));
  std::array<Complex, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // At the identical-media grazing case D = 0, which this check turns into fresnel_limit_text
    // instead of a shortcut.
    if (!numerics::jet::finite(entries[i])) return Error::invalid(fresnel_limit_text);
    out[i] = entries[i].tangents[0];
  }
  return blocks_of(out);
}

Result<FresnelGradient> FresnelResidual::pullback(const SMatrixBlocks& cotangent) const {
  Result<std::uint64_t> n = dimension(cotangent);
  if (!n) return std::move(n).error();
  if (*n != 2) return Error::invalid(fresnel_cotangent_text);
  const std::array<Jet<10>, 16> entries =
      values_of(seeded<10>(inputs_, [](std::size_t j, Jet<10>& jet) { jet.tangents[j] = Complex{1.0, 0.0}; }));
  for (const Jet<10>& entry : entries)
    if (!numerics::jet::finite(entry)) return Error::invalid(fresnel_limit_text);
  FresnelGradient gradient{};
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) {
        const Complex c = cotangent[b](i, j);
        // Same column-major index as blocks_of; e.g. b = 2, i = 1, j = 0 reads entry 9.
        const Jet<10>& entry = entries[4 * b + i + 2 * j];
        // gradient starts at zero and accumulates C conj(dS/dx_k) over all 16 entries.
        for (std::size_t k = 0; k < 10; ++k) gradient[k] += c * conj(entry.tangents[k]);
      }
  return gradient;
}

Result<std::vector<std::uint8_t>> FresnelResidual::save_state() const {
  Result<saved::Bytes> out = saved::reserve_state(state_bytes);
  if (!out) return std::move(out).error();
  // Ten complexes of 16 bytes each fill state_bytes = 160.
  saved::write_complexes(*out, inputs_.flat());
  return out;
}

Result<FresnelResidual> FresnelResidual::from_state(std::span<const std::uint8_t> state) {
  // Only a buffer of exactly 160 bytes is accepted.
  if (state.size() != state_bytes) return saved::invalid();
  saved::Reader reader(state);
  std::array<Complex, 10> values{};
  for (Complex& v : values) {
    Result<Complex> read = saved::read_complex(reader);
    if (!read) return std::move(read).error();
    v = *read;
  }
  return FresnelResidual(FresnelInputs::from_flat(values));
}

}  // namespace quorix_core::smatrix::interface
