/*
 * Builds the scattering blocks of free propagation across a real displacement, with their
 * derivatives and a saved form. propagation() checks every wavevector and the displacement, forms
 * per wavevector an up phase exp(i(kx dx + ky dy + kz dz)) and a down phase exp(i(kz dz - kx dx -
 * ky dy)), and writes them on the diagonals of blocks 0 and 3 of zero blocks. The
 * PropagationResidual it returns keeps the wavevectors, phases and displacement, so pushforward
 * and pullback reuse the stored phases instead of taking new exponentials. save_state and
 * from_state write and read those three parts in one fixed order: count, wavevectors,
 * displacement, phases.
 */
#include "smatrix/interface/propagation.hpp"

#include <utility>

#include "numerics/finite.hpp"
#include "saved.hpp"

namespace quorix_core::smatrix::interface {

namespace {

using numerics::conj;
using numerics::is_finite;

// The derivative of exp(i h) is i exp(i h) dh, so each tangent entry is this unit times the stored
// phase times the tangent of its exponent.
constexpr Complex unit_i{0.0, 1.0};

// exp(i h) with i h formed as the product (0 + 1i) h; the exponential sends
// x = -inf with a non-finite y to exactly 0.
Complex exp_i(Complex h) { return numerics::exp(numerics::times_i(h)); }

bool finite_vector(const Wavevector& v) { return is_finite(v[0]) && is_finite(v[1]) && is_finite(v[2]); }

bool finite_displacement(const Displacement& d) {
  return std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]);
}

}  // namespace

Result<Propagation> propagation(std::vector<Wavevector> wavevectors, const Displacement& displacement) {
  // An empty list is refused, and so is any non-finite component anywhere; this check runs before
  // any phase is formed.
  bool valid = !wavevectors.empty() && finite_displacement(displacement);
  for (const Wavevector& v : wavevectors) valid = valid && finite_vector(v);
  if (!valid) return Error::invalid(propagation_input_text);

  const auto [dx, dy, dz] = displacement;
  std::vector<PropagationResidual::Phases> phases(wavevectors.size());
  for (std::size_t i = 0; i < wavevectors.size(); ++i) {
    const auto& [kx, ky, kz] = wavevectors[i];
    // The down phase flips only the transverse part. Example: k = (1, 0, 2), d = (0.5, 0, 1) gives
    // g = 0.5 and normal = 2, so up = exp(2.5i) and down = exp(1.5i).
    const Complex g = kx * dx + ky * dy;
    const Complex normal = kz * dz;
    const Complex up = exp_i(g + normal);
    const Complex down = exp_i(normal - g);
    // Finite inputs can still give an overflowing exponential when i h has a large real part.
    if (!is_finite(up) || !is_finite(down)) return Error::non_finite(propagation_phase_text);
    phases[i] = {up, down};
  }

  // Blocks 1 and 2 stay zero. A failure of zero_blocks is handed on unchanged.
  Result<SMatrixBlocks> s = zero_blocks(wavevectors.size());
  if (!s) return std::move(s).error();
  for (std::size_t i = 0; i < phases.size(); ++i) {
    (*s)[0](i, i) = phases[i][0];
    (*s)[3](i, i) = phases[i][1];
  }
  return Propagation{std::move(*s), PropagationResidual(std::move(wavevectors), std::move(phases), displacement)};
}

Result<SMatrixBlocks> PropagationResidual::pushforward(std::span<const Wavevector> wavevector_tangents,
                                                       const Displacement& displacement_tangent) const {
  // There must be exactly one tangent per stored wavevector.
  bool valid = wavevector_tangents.size() == wavevectors_.size() && finite_displacement(displacement_tangent);
  for (const Wavevector& t : wavevector_tangents) valid = valid && finite_vector(t);
  if (!valid) return Error::invalid(propagation_tangent_text);

  Result<SMatrixBlocks> ds = zero_blocks(wavevectors_.size());
  if (!ds) return std::move(ds).error();
  const auto [dx, dy, dz] = displacement_;
  const auto [ddx, ddy, ddz] = displacement_tangent;
  for (std::size_t i = 0; i < wavevectors_.size(); ++i) {
    const auto& [kx, ky, kz] = wavevectors_[i];
    const auto& [dkx, dky, dkz] = wavevector_tangents[i];
    // Product rule on kx dx + ky dy and on kz dz: each term pairs a tangent with a value.
    const Complex g = dkx * dx + kx * ddx + dky * dy + ky * ddy;
    const Complex f = dkz * dz + kz * ddz;
    (*ds)[0](i, i) = unit_i * phases_[i][0] * (g + f);
    (*ds)[3](i, i) = unit_i * phases_[i][1] * (f - g);
  }
  // The dimension of the new blocks is checked, and only its failure is returned.
  if (Result<std::uint64_t> n = dimension(*ds); !n) return std::move(n).error();
  return ds;
}

Result<PropagationGradient> PropagationResidual::pullback(const SMatrixBlocks& cotangent) const {
  Result<std::uint64_t> n = dimension(cotangent);
  if (!n) return std::move(n).error();
  // The cotangent must have the size of the stored wavevectors.
  if (*n != wavevectors_.size()) return Error::invalid(propagation_cotangent_text);

  PropagationGradient out;
  out.wavevectors.assign(wavevectors_.size(), Wavevector{});
  const auto [dx, dy, dz] = displacement_;
  const Complex minus_i{0.0, -1.0};
  for (std::size_t i = 0; i < wavevectors_.size(); ++i) {
    // u and w are the cotangent diagonals pulled back through the conjugated phases.
    const Complex u = conj(phases_[i][0]) * cotangent[0](i, i);
    const Complex w = conj(phases_[i][1]) * cotangent[3](i, i);
    const auto& [kx, ky, kz] = wavevectors_[i];
    Wavevector& gk = out.wavevectors[i];
    // Conjugated partials of up = exp(i(g + kz dz)) and down = exp(i(kz dz - g)).
    gk[0] += minus_i * dx * u + unit_i * dx * w;
    gk[1] += minus_i * dy * u + unit_i * dy * w;
    // Both phases carry +kz dz, so here the down term has the sign of the up term, unlike in the
    // two transverse rows.
    gk[2] += minus_i * dz * u - unit_i * dz * w;
    // The displacement is real, so only the real part of each conjugated partial is kept.
    out.displacement[0] += (minus_i * conj(kx) * u + unit_i * conj(kx) * w).re;
    out.displacement[1] += (minus_i * conj(ky) * u + unit_i * conj(ky) * w).re;
    out.displacement[2] += (minus_i * conj(kz) * u - unit_i * conj(kz) * w).re;
  }
  return out;
}

Result<std::uint64_t> PropagationResidual::state_size(std::uint64_t n) {
  if (n == 0) return saved::invalid();
  // Layout: an 8-byte count, 48 bytes per wavevector (three complexes of 16 bytes), 24 for the
  // displacement, and 32 per phase pair. For n = 2 this is 8 + 96 + 24 + 64 = 192 bytes.
  return saved::StateSize().add(8).add(n, 48).add(24).add(n, 32).total();
}

Result<std::vector<std::uint8_t>> PropagationResidual::save_state() const {
  Result<std::uint64_t> size = state_size(wavevectors_.size());
  // Phases and wavevectors must pair one to one before anything is written.
  if (!size || phases_.size() != wavevectors_.size()) return saved::invalid();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out) return std::move(out).error();
  saved::write_usize(*out, wavevectors_.size());
  for (const Wavevector& v : wavevectors_) saved::write_complexes(*out, v);
  for (double d : displacement_) saved::write_f64(*out, d);
  for (const Phases& p : phases_) saved::write_complexes(*out, p);
  return out;
}

Result<PropagationResidual> PropagationResidual::from_state(std::span<const std::uint8_t> state) {
  saved::Reader reader(state);
  Result<std::uint64_t> n = reader.usize();
  // The division guard keeps 80 n + 24 from overflowing before the exact-size comparison.
  if (!n || *n == 0) return saved::invalid();
  // Sized from the bytes given: 80 n + 24 must remain exactly.
  if (*n > reader.remaining() / 80 || reader.remaining() != *n * 80 + 24) return saved::invalid();

  Result<std::vector<Complex>> vectors = saved::read_sequence<saved::element::FiniteComplex>(reader, 3 * *n);
  if (!vectors) return std::move(vectors).error();
  Displacement displacement{};
  for (double& d : displacement) {
    Result<double> v = saved::read_f64(reader);
    if (!v) return std::move(v).error();
    d = *v;
  }
  Result<std::vector<Complex>> phase_values = saved::read_sequence<saved::element::FiniteComplex>(reader, 2 * *n);
  if (!phase_values) return std::move(phase_values).error();
  if (Status done = reader.finish(); !done) return std::move(done).error();

  std::vector<Wavevector> wavevectors(*n);
  std::vector<Phases> phases(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    // The flat sequences are regrouped three and two at a time, in the order save_state wrote
    // them.
    wavevectors[i] = {(*vectors)[3 * i], (*vectors)[3 * i + 1], (*vectors)[3 * i + 2]};
    phases[i] = {(*phase_values)[2 * i], (*phase_values)[2 * i + 1]};
  }
  return PropagationResidual(std::move(wavevectors), std::move(phases), displacement);
}

}  // namespace quorix_core::smatrix::interface
