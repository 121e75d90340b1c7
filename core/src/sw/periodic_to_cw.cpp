// Entries and matrix of the periodic spherical-to-cylindrical conversion.
#include "sw/periodic_to_cw.hpp"

#include <cmath>
#include <cstdlib>
#include <span>
#include <type_traits>

#include "cw/cartesian.hpp"
#include "numerics/parallel.hpp"
#include "special/legendre.hpp"

namespace quorix_core::sw::periodic_to_cw {

namespace {

using numerics::ratio;
using numerics::jet::Jet;

// The amplitude C with its tangents by k (slot 0) and kz (slot 1).
using AmplitudeJet = Jet<2>;
// Tangent slots of AmplitudeJet: derivative by k in slot 0, by kz in slot 1.
constexpr std::size_t amplitude_dk = 0;
constexpr std::size_t amplitude_dkz = 1;

// sigma / a: +1/4 for even l - mu, -1/4 for odd, over the period.
double chain_factor(const SphericalLabel& spherical, double a) {
  // The gap is taken in signed 64 bits so that the subtraction cannot wrap. For example, l = 2 and
  // mu = -1 give a gap of 3, which is odd, so sigma = -0.25; with a = 2 the factor is -0.125.
  const std::int64_t gap = std::int64_t(spherical.l) - std::int64_t(spherical.m);
  const double sigma = gap % 2 == 0 ? 0.25 : -0.25;
  return sigma / a;
}

// The translation of the cylindrical wave (kz, mu, p) to (kz, m, p) across d.
Result<cw::cartesian::CartesianTranslation> translation(const CylindricalLabel& cylindrical,
                                                         const SphericalLabel& spherical, const Position& d,
                                                         Complex k) {
  // Both waves share kz and polarization; only the order differs. The destination takes m from the
  // cylindrical label, and the source takes mu from the spherical one.
  const cw::Mode destination{0, cylindrical.kz, cylindrical.m, cylindrical.polarization};
  const cw::Mode source{0, cylindrical.kz, spherical.m, cylindrical.polarization};
  return cw::cartesian::cartesian_translation(destination, source, d[0], d[1], d[2], false, k);
}

// C as a jet in (k, kz): cos theta = kz / k with dc/dk = -c / k and
// dc/dkz = 1 / k, sin theta with ds = -(c / s) dc; Invalid where s = 0.
Result<AmplitudeJet> amplitude_jet(const CylindricalLabel& cylindrical, const SphericalLabel& spherical,
                                   bool helicity, Complex k) {
  const Complex cosine = cw::to_sw::polar_cosine(cylindrical.kz, k);
  const Complex sine = cw::to_sw::polar_sine(cosine);
  // The sine tangent divides by s, so s = 0 (kz = +-k) is refused before any jet is built.
  if (numerics::is_zero(sine)) return Error::invalid(cw::to_sw::conversion_cutoff_text);
  AmplitudeJet c = AmplitudeJet::constant(cosine);
  c.tangents[amplitude_dk] = -ratio(cosine, k);
  c.tangents[amplitude_dkz] = ratio(Complex{1.0, 0.0}, k);
  const Complex slope = -ratio(cosine, sine);
  AmplitudeJet s = AmplitudeJet::constant(sine);
  // Chain rule: every tangent of s is -(c / s) times the matching tangent of c.
  for (std::size_t t = 0; t < AmplitudeJet::width; ++t) s.tangents[t] = slope * c.tangents[t];
  const AmplitudeJet angular = special::legendre::polarized_angular(
      spherical.l, spherical.m, c, s, spherical.polarization, cylindrical.polarization, helicity);
  // The angular factor, evaluated on jets, is scaled by the constant prefactor, so the tangents
  // are scaled with it.
  return angular * cw::to_sw::prefactor(spherical.l, spherical.m);
}

// With helicity, a cylindrical and a spherical wave of unlike polarization do not couple.
bool helicity_zero(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, bool helicity) {
  return helicity && cylindrical.polarization != spherical.polarization;
}

std::int64_t order_gap(const CylindricalLabel& cylindrical, const SphericalLabel& spherical) {
  return std::abs(std::int64_t(cylindrical.m) - std::int64_t(spherical.m));
}

Result<Complex> entry_value(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, const Position& d,
                            bool helicity, Complex k, double a) {
  // In order: the helicity zero, then the axial zero for m != mu. Neither of these reaches the
  // amplitude or the translation.
  if (helicity_zero(cylindrical, spherical, helicity)) return Complex{};
  const bool on_axis = d[0] == 0.0 && d[1] == 0.0;
  if (on_axis && cylindrical.m != spherical.m) return Complex{};
  const Complex c = cw::to_sw::coefficient(spherical, cylindrical.polarization, helicity, cylindrical.kz, k);
  // u = sigma C / (a k). For l = 1, mu = 0 and a = 2, this is u = 0.125 C / k.
  const Complex u = ratio(c * chain_factor(spherical, a), k);
  // At d = 0 with m = mu, the translation is taken as 1 and is not evaluated. This is why a cutoff
  // mode still yields a value here and fails only at nonzero d.
  if (on_axis && d[2] == 0.0) return u;
  Result<cw::cartesian::CartesianTranslation> t = translation(cylindrical, spherical, d, k);
  if (!t.ok()) return std::move(t).error();
  return u * t->value;
}

// E = u T over jets: u has no displacement tangents,
//   du/dk = (sigma / a)(dC/dk / k - C / k^2),  du/dkz = (sigma / a) dC/dkz / k.
Result<EntryJet> entry_jet(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, const Position& d,
                           bool helicity, Complex k, double a) {
  if (helicity_zero(cylindrical, spherical, helicity)) return EntryJet{};
  // A gap of exactly 1 is not skipped: its value vanishes on the axis, but its x and y slopes do
  // not.
  if (d[0] == 0.0 && d[1] == 0.0 && order_gap(cylindrical, spherical) > 1) return EntryJet{};
  Result<AmplitudeJet> c = amplitude_jet(cylindrical, spherical, helicity, k);
  if (!c.ok()) return std::move(c).error();
  const double factor = chain_factor(spherical, a);
  const Complex u = ratio(c->value * factor, k);
  const Complex c_over_k = ratio(c->value, k);
  // d(C / k)/dk = (dC/dk) / k - C / k^2. The second term is computed as (C / k) / k.
  const Complex u_dk = (ratio(c->tangents[amplitude_dk], k) - ratio(c_over_k, k)) * factor;
  const Complex u_dkz = ratio(c->tangents[amplitude_dkz], k) * factor;

  Result<cw::cartesian::CartesianTranslation> t = translation(cylindrical, spherical, d, k);
  if (!t.ok()) return std::move(t).error();
  EntryJet out;
  out.value = u * t->value;
  // u does not depend on the displacement, so the x, y and z slopes are u times the translation's
  // slopes.
  for (std::size_t axis = 0; axis < 3; ++axis) out.tangents[entry_dx + axis] = u * t->tangents[entry_dx + axis];
  // Product rule: both u and T depend on k and kz.
  out.tangents[entry_dk] = u_dk * t->value + u * t->tangents[entry_dk];
  out.tangents[entry_dkz] = u_dkz * t->value + u * t->tangents[entry_dkz];
  return out;
}

// A label is checked as a mode with position index 0, so only kz, m and polarization are tested.
bool valid_cylindrical(const CylindricalLabel& c) {
  return basis::validate_mode(cw::Mode{0, c.kz, c.m, c.polarization}).ok();
}

bool valid_spherical(const SphericalLabel& s) {
  return basis::validate_mode(sw::Mode{0, s.l, s.m, s.polarization}).ok();
}

// Column j of the value: k = ks[q_j], d = r_i - s_j.
Status value_column(const basis::CwBasis& destination, const basis::SwBasis& source, const Wavenumbers& ks,
                    bool helicity, double period, std::size_t j, std::span<Complex> out) {
  const sw::Mode& column = source.modes[j];
  const SphericalLabel spherical{column.l, column.m, column.polarization};
  const Position& s = source.positions[column.index];
  const Complex k = ks[column.polarization];
  for (std::size_t i = 0; i < destination.modes.size(); ++i) {
    const cw::Mode& row = destination.modes[i];
    const Position& r = destination.positions[row.index];
    const Position d{r[0] - s[0], r[1] - s[1], r[2] - s[2]};
    Result<Complex> entry = entry_value({row.kz, row.m, row.polarization}, spherical, d, helicity, k, period);
    if (!entry.ok()) return std::move(entry).error();
    out[i] = *entry;
  }
  return {};
}

}  // namespace

// The value or the jet path is picked at compile time from the Entry type.
template <class Entry>
Result<Entry> periodic_entry(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, const Position& d,
                             bool helicity, Complex k, double a) {
  if constexpr (std::is_same_v<Entry, Complex>) {
    return entry_value(cylindrical, spherical, d, helicity, k, a);
  } else {
    return entry_jet(cylindrical, spherical, d, helicity, k, a);
  }
}

// Explicit instantiations for the two entry types declared extern in the header, so the
// definitions can stay in this file.
template Result<Complex> periodic_entry<Complex>(const CylindricalLabel&, const SphericalLabel&, const Position&,
                                                 bool, Complex, double);
template Result<EntryJet> periodic_entry<EntryJet>(const CylindricalLabel&, const SphericalLabel&, const Position&,
                                                   bool, Complex, double);

Result<Complex> periodic_to_cw(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, bool helicity,
                               Complex k, double period) {
  if (!valid_cylindrical(cylindrical)) return Error::invalid(cw::to_sw::label_text);
  if (!valid_spherical(spherical)) return Error::invalid(cw::to_sw::spherical_mode_text);
  // Unlike the matrix, a negative period is accepted here, since only its magnitude is used.
  if (!numerics::is_finite(k) || numerics::is_zero(k) || !std::isfinite(period) || period == 0.0)
    return Error::invalid(scalar_argument_text);
  return entry_value(cylindrical, spherical, Position{}, helicity, k, std::fabs(period));
}

Result<PeriodicToCwMatrix> periodic_to_cw_matrix(basis::CwBasis destination, basis::SwBasis source, Wavenumbers ks,
                                                 bool helicity, double period) {
  if (Status valid = destination.validate(); !valid.ok()) return std::move(valid).error();
  if (Status valid = source.validate(); !valid.ok()) return std::move(valid).error();
  // The matrix requires a period strictly above zero, and the value is used as given.
  if (!(std::isfinite(period) && period > 0.0)) return Error::invalid(period_text);
  if (Status valid = basis::validate_wavenumbers(ks, helicity, false); !valid.ok()) return std::move(valid).error();
  const std::size_t rows = destination.modes.size();
  // The matrix is stored column by column, so chunks of length rows are whole columns; the column
  // index j selects the source mode.
  Result<Matrix> value = numerics::memory::zeros(rows, source.modes.size());
  if (!value.ok()) return std::move(value).error();
  // One column per work item; the lowest failing column's error is returned.
  Status filled = numerics::parallel::try_fill_chunks(
      std::span<Complex>(value->data(), value->size()), rows, true,
      [&](std::size_t j, std::span<Complex> column) -> Status {
        return value_column(destination, source, ks, helicity, period, j, column);
      });
  if (!filled.ok()) return std::move(filled).error();
  // The record keeps the validated inputs so that derivatives can recompute each entry's jet.
  return PeriodicToCwMatrix{std::move(*value),
                            PeriodicToCwResidual(std::move(destination), std::move(source), ks, period, helicity)};
}

}  // namespace quorix_core::sw::periodic_to_cw
