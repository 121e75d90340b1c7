/*
 * Evaluates the per-wave pieces of the plane-wave expansion into a multipole basis: the angular
 * label values, their tangents along a wavevector tangent, and the reverse-mode cotangents. Each
 * public kernel first forms the wavenumbers of k. It then evaluates one value or jet per distinct
 * label through AngularLabels::evaluate and one phase per basis position. Finally it scatters
 * label value times position phase into the mode rows through the index tables mode_labels and
 * Layout::mode_positions. Spherical labels carry derivatives in all three wavevector components,
 * cylindrical ones in x and y only.
 */
#include "pw/expand_kernels.hpp"

#include "numerics/jet.hpp"
#include "special/legendre.hpp"

namespace quorix_core::pw::expand {

namespace {

constexpr Complex imaginary_unit{0.0, 1.0};

// Wavevector components that carry derivatives: kz is a label of cylindrical modes.
std::size_t active_components(const MultipoleBasis& basis) { return basis.is_spherical() ? 3 : 2; }

// True when the first `active` components of dk are all exactly zero; for a cylindrical basis a
// nonzero dk[2] alone still counts as zero, so such a tangent takes the plain path.
bool active_zero(const Vector& dk, std::size_t active) {
  for (std::size_t c = 0; c < active; ++c)
    if (!numerics::is_zero(dk[c])) return false;
  return true;
}

// The spherical label value with its partials: (e^(-i phi))^m F times C, with
// tau and pi formed from the Legendre factors of the cos theta jet.
Jet3 spherical_jet(const sw::Mode& mode, const Jet3& azimuth_base, const Jet3& cos_theta, const Jet3& sin_theta,
                   std::uint8_t p, bool helicity, Complex normalisation) {
  namespace legendre = special::legendre;
  // Under helicity a mode of the other polarization contributes only the default jet, the same
  // value pi keeps below when m is 0.
  if (helicity && mode.polarization != p) return {};
  const std::int32_t l = static_cast<std::int32_t>(mode.l);
  const std::int32_t m = mode.m;
  Jet3 pi{};
  Jet3 tau{};
  // For m != 0 the powers of sin theta are split off as w = sin^(|m|-1) theta (1 when |m| = 1), so
  // pi = w m P_current and tau = w (l cos theta P_current - (l + m) P_previous), both from one
  // Legendre factor pair; for m = 0 pi stays zero and tau is sin theta times the order-1 factor.
  if (m != 0) {
    const legendre::FactorPair<Jet3> pair = legendre::legendre_factor_pair(l, m, cos_theta);
    const std::int32_t e = m < 0 ? -m : m;
    const Jet3 w = e == 1 ? Jet3::constant(Complex{1.0, 0.0}) : numerics::jet::powi(sin_theta, e - 1);
    pi = (w * double(m)) * pair.current;
    tau = w * ((cos_theta * double(l)) * pair.current - pair.previous * double(l + m));
  } else {
    tau = sin_theta * legendre::legendre_factor_pair(l, 1, cos_theta).current;
  }
  Jet3 angular;
  // Helicity mixes the two through the factor 2p - 1: p = 1 gives tau + pi and p = 0 gives tau -
  // pi; otherwise the mode's own polarization selects tau and the other selects pi.
  if (helicity) {
    angular = tau + pi * double(2 * int(p) - 1);
  } else {
    angular = mode.polarization == p ? tau : pi;
  }
  return (numerics::jet::powi(azimuth_base, m) * angular) * normalisation;
}

}  // namespace

void AngularLabels::evaluate(const MultipoleBasis& basis, const DirectionJet& direction, std::uint8_t p,
                             bool helicity, Complex kz, std::span<Jet3> out) const {
  if (const basis::SwBasis* sw = basis.spherical()) {
    // kz is seeded as jet variable 2, so cos theta = kz/k carries its own kz derivative on top of
    // the tangents that direction.k already brings.
    const Jet3 kz_jet = Jet3::variable(kz, 2);
    const Jet3 cos_theta = kz_jet / direction.k;
    const Jet3 sin_theta = direction.k_t / direction.k;
    // The jet form of azimuth_base: cos phi - i sin phi = e^(-i phi).
    const Jet3 base = direction.cos_phi + direction.sin_phi * Complex{0.0, -1.0};
    // One jet per distinct label, evaluated on its representative mode; modes that share a label
    // reuse this entry through mode_labels.
    for (std::size_t n = 0; n < labels.size(); ++n) {
      out[n] = spherical_jet(sw->modes[labels[n].representative], base, cos_theta, sin_theta, p, helicity,
                             labels[n].normalisation);
    }
    return;
  }
  const basis::CwBasis& cw = *basis.cylindrical();
  // The jet form of cylindrical_base, i cos phi + sin phi = i e^(-i phi); a label whose
  // representative fails axial_match (other polarization, complex kz or kz off the mode's kz) gets
  // the default jet.
  const Jet3 base = direction.cos_phi * imaginary_unit + direction.sin_phi;
  for (std::size_t n = 0; n < labels.size(); ++n) {
    const cw::Mode& mode = cw.modes[labels[n].representative];
    if (!kernels::axial_match(mode, p, kz)) {
      out[n] = Jet3{};
    } else {
      out[n] = numerics::jet::powi(base, mode.m);
    }
  }
}

namespace kernels {

// visit hands over whichever basis is held; mode_positions[i] copies mode i's index field, later
// used to pick that mode's position phase.
Layout Layout::of(const MultipoleBasis& basis) {
  Layout out;
  basis.visit([&](const auto& b) {
    out.mode_positions.resize(b.modes.size());
    for (std::size_t i = 0; i < b.modes.size(); ++i) out.mode_positions[i] = b.modes[i].index;
  });
  return out;
}

// PhaseParts is formed once per wavevector and reused for every position.
void position_phases(const Vector& k, std::span<const Position> positions, std::span<Complex> out) {
  const field::kernels::PhaseParts parts = field::kernels::PhaseParts::of(k);
  for (std::size_t t = 0; t < positions.size(); ++t) out[t] = parts.at(positions[t]);
}

// Row i is values[mode_labels[i]] * phases[mode_positions[i]]; for example, two modes sharing
// label 0 at positions 0 and 1 get A_0 P_0 and A_0 P_1. column.size() serves as the mode count, so
// both index tables need at least that many entries.
Status value_column(const ColumnInputs& in, const Vector& k, std::uint8_t p, std::span<Complex> column) {
  Result<polarization::Wavenumbers> parts = polarization::wavenumbers(k);
  if (!parts.ok()) return std::move(parts).error();
  std::vector<Complex> values(in.labels.size());
  in.labels.evaluate(in.basis, record_of(*parts), p, in.helicity, k[2], values);
  const std::vector<Position>& positions = in.basis.positions();
  std::vector<Complex> phases(positions.size());
  position_phases(k, positions, phases);
  const std::uint64_t* label = in.labels.mode_labels.data();
  const std::uint64_t* position = in.layout.mode_positions.data();
  for (std::size_t i = 0; i < column.size(); ++i) column[i] = values[label[i]] * phases[position[i]];
  return {};
}

// Forms d(A P) = dA P + A dP with dP = i S P. The plain path (fixed vectors, or dk zero in the
// active components) skips the label jets and dk.r, leaving P i (k.dr) A.
Status tangent_column(const ColumnInputs& in, bool fixed_vectors, const Vector& k, std::uint8_t p, const Vector& dk,
                      std::span<const Position> dr, std::span<Complex> column) {
  Result<polarization::Wavenumbers> parts = polarization::wavenumbers(k);
  if (!parts.ok()) return std::move(parts).error();
  const std::size_t active = active_components(in.basis);
  const bool plain = fixed_vectors || active_zero(dk, active);
  const std::size_t count = in.labels.size();
  // Per label its value A and its change dA.
  std::vector<Complex> values(count);
  std::vector<Complex> changes(count);
  if (plain) {
    in.labels.evaluate(in.basis, record_of(*parts), p, in.helicity, k[2], values);
  } else {
    Result<DirectionJet> direction = DirectionJet::from_parts(k, *parts);
    if (!direction.ok()) return std::move(direction).error();
    std::vector<Jet3> jets(count);
    in.labels.evaluate(in.basis, *direction, p, in.helicity, k[2], jets);
    for (std::size_t n = 0; n < count; ++n) {
      values[n] = jets[n].value;
      Complex change{};
      // dA is the sum over the active components c of dA/dk_c dk_c; for a cylindrical basis dk_z
      // never enters.
      for (std::size_t c = 0; c < active; ++c) change += jets[n].tangents[c] * dk[c];
      changes[n] = change;
    }
  }
  // Per position its phase P and i S, S = k.dr + dk.r.
  const std::vector<Position>& positions = in.basis.positions();
  std::vector<Complex> phases(positions.size());
  std::vector<Complex> i_shift(positions.size());
  position_phases(k, positions, phases);
  for (std::size_t t = 0; t < positions.size(); ++t) {
    // k.dr is kept on both paths because the positions can move even when k does not.
    Complex s = (k[0] * dr[t][0] + k[1] * dr[t][1]) + k[2] * dr[t][2];
    if (!plain) {
      Complex moved{};
      // dk.r runs over the active components only, matching the label change above.
      for (std::size_t c = 0; c < active; ++c) moved += dk[c] * positions[t][c];
      s += moved;
    }
    i_shift[t] = imaginary_unit * s;
  }
  const std::uint64_t* label = in.labels.mode_labels.data();
  const std::uint64_t* position = in.layout.mode_positions.data();
  if (plain) {
    for (std::size_t i = 0; i < column.size(); ++i) {
      column[i] = phases[position[i]] * (i_shift[position[i]] * values[label[i]]);
    }
  } else {
    for (std::size_t i = 0; i < column.size(); ++i) {
      column[i] = phases[position[i]] * (changes[label[i]] + i_shift[position[i]] * values[label[i]]);
    }
  }
  return {};
}

// Reverse of tangent_column for wave j: reads column j of the cotangent, adds into the caller's
// position cotangents without resetting them, and overwrites `vector`. Under fixed_vectors no
// label jets are formed and `vector` comes back zero.
Status wave_cotangent(const ColumnInputs& in, bool fixed_vectors, const Vector& k, std::uint8_t p,
                      ConstMatrixView cotangent, std::size_t j, std::span<Position> positions, Vector& vector) {
  Result<polarization::Wavenumbers> parts = polarization::wavenumbers(k);
  if (!parts.ok()) return std::move(parts).error();
  const std::size_t count = in.labels.size();
  std::vector<Complex> values(count);
  std::vector<Jet3> jets;
  if (fixed_vectors) {
    in.labels.evaluate(in.basis, record_of(*parts), p, in.helicity, k[2], values);
  } else {
    Result<DirectionJet> direction = DirectionJet::from_parts(k, *parts);
    if (!direction.ok()) return std::move(direction).error();
    jets.resize(count);
    in.labels.evaluate(in.basis, *direction, p, in.helicity, k[2], jets);
    for (std::size_t n = 0; n < count; ++n) values[n] = jets[n].value;
  }
  const std::vector<Position>& points = in.basis.positions();
  std::vector<Complex> phases(points.size());
  position_phases(k, points, phases);
  // With c = A P and g the cotangent entry, w = i c conj(g): the position
  // cotangent adds Re(k_a w); the vector cotangent of component a adds
  //   conj((dA/dk_a + i r_a A) P) g = conj(dA/dk_a) conj(P) g + r_a conj(w).
  // Both sums are gathered per position (w) and per label (conj(P) g) first.
  std::vector<Complex> position_sums(points.size());
  // label_sums only feeds the dA/dk part, so it stays empty under fixed_vectors.
  std::vector<Complex> label_sums(fixed_vectors ? 0 : count);
  const std::uint64_t* label = in.labels.mode_labels.data();
  const std::uint64_t* position = in.layout.mode_positions.data();
  const std::size_t modes = in.labels.mode_labels.size();
  for (std::size_t i = 0; i < modes; ++i) {
    const Complex g = cotangent(i, j);
    const Complex phase = phases[position[i]];
    const Complex c = values[label[i]] * phase;
    position_sums[position[i]] += (imaginary_unit * c) * conj(g);
    if (!fixed_vectors) label_sums[label[i]] += conj(phase) * g;
  }
  for (std::size_t t = 0; t < points.size(); ++t) {
    const Complex w = position_sums[t];
    // Re(k_a w) = Re k_a Re w - Im k_a Im w, because the positions are real.
    for (std::size_t a = 0; a < 3; ++a) positions[t][a] += k[a].re * w.re - k[a].im * w.im;
  }
  // Cleared before the early return so that a fixed_vectors wave reports zero; for a cylindrical
  // basis the z entry stays zero as well.
  vector = Vector{};
  if (fixed_vectors) return {};
  const std::size_t active = active_components(in.basis);
  for (std::size_t c = 0; c < active; ++c) {
    Complex sum{};
    // The phase part reuses the position sums as conj(w_t) r_t,c; the label part below pairs
    // conj(dA/dk_c) with the per-label sums, so each mode enters once through each table.
    for (std::size_t t = 0; t < points.size(); ++t) sum += conj(position_sums[t]) * points[t][c];
    for (std::size_t n = 0; n < count; ++n) sum += conj(jets[n].tangents[c]) * label_sums[n];
    vector[c] = sum;
  }
  return {};
}

}  // namespace kernels

}  // namespace quorix_core::pw::expand
