// Validation and the value fill of channel arrays.
#include "channels/arrays.hpp"

#include <cmath>

#include "channels/kinds.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::channels {

namespace {

bool finite_nonzero(Complex k) { return numerics::is_finite(k) && !numerics::is_zero(k); }

// Checks 1 to 5 of validate_channels (everything but the parity rule).
Status validate_data(const Wavenumbers& ks, std::span<const Transverse> q, std::span<const std::uint8_t> polarizations,
                     double measure) {
  // All five checks share one message, so a caller cannot tell which of them failed.
  const Error fail = Error::invalid(channels_text);
  // The equal lengths keep polarizations[j] in range for every column filled in fill_values. Zero
  // channels are refused.
  if (q.empty() || polarizations.size() != q.size()) return fail;
  for (const Transverse& t : q)
    if (!std::isfinite(t[0]) || !std::isfinite(t[1])) return fail;
  for (std::uint8_t p : polarizations)
    if (p > 1) return fail;
  // Both wavenumbers must be nonzero here; there is no allow_zero option as there is in the basis
  // check.
  if (!finite_nonzero(ks[0]) || !finite_nonzero(ks[1])) return fail;
  // Zero, negative and NaN measures all fail here.
  if (!std::isfinite(measure) || !(measure > 0.0)) return fail;
  return {};
}

// Fills the 4n x C array, one column per chunk, and scans it.
template <class Kind>
Result<Matrix> fill_values(const basis::Basis<typename Kind::Mode>& basis, const Wavenumbers& ks,
                           std::span<const Transverse> q, std::span<const std::uint8_t> polarizations,
                           double measure, bool helicity) {
  const std::size_t n = basis.modes.size();
  // The row count 4n is formed in 64 bits. If the allocation is refused, its error is returned as
  // is.
  Result<Matrix> out = numerics::memory::zeros(4 * std::uint64_t(n), q.size());
  if (!out) return out;
  Matrix& a = *out;
  // Chunks are 4n long over the column-major data, so chunk j is exactly column j. Each call
  // writes only its own column.
  Status status = numerics::parallel::try_fill_chunks(
      std::span<Complex>(a.data(), a.size()), 4 * n, true, [&](std::size_t j, std::span<Complex> column) -> Status {
        // The polarization of channel j picks which medium wavenumber its plane waves use.
        const std::uint8_t p = polarizations[j];
        // s = 0 fills the upward blocks and s = 1 the downward ones. For example, with n = 3, s =
        // 1 and k = 2, the expansion goes to row 5 and the radiation to row 11.
        for (std::uint8_t s = 0; s < 2; ++s) {
          auto channel = Kind::template Channel<Complex>::create(s, false, ks[p], q[j][0], q[j][1], measure);
          // A refused channel stops the fill, and its error is returned below.
          if (!channel) return std::move(channel).error();
          for (std::size_t k = 0; k < n; ++k) {
            const auto& mode = basis.modes[k];
            const Coupling<Complex> c =
                Kind::entry(*channel, mode, p, basis.positions[mode.index].data(), helicity);
            column[s * n + k] = c.expansion;
            column[(s + 2) * n + k] = c.radiation;
          }
        }
        return {};
      });
  if (!status) return std::move(status).error();
  // The whole array is scanned only after it is filled. A non-finite entry gives a non_finite
  // error with the kind's own text, not an Invalid one.
  if (!numerics::all_finite(std::span<const Complex>(a.data(), a.size())))
    return Error::non_finite(Kind::nonfinite_text);
  return out;
}

}  // namespace

Status validate_channels(const Wavenumbers& ks, std::span<const Transverse> q,
                         std::span<const std::uint8_t> polarizations, bool helicity, double measure) {
  Status data = validate_data(ks, q, polarizations, measure);
  if (!data) return data;
  // The parity rule runs only after every data check passes, and compares both parts exactly.
  if (!helicity && !(ks[0].re == ks[1].re && ks[0].im == ks[1].im)) return Error::invalid(parity_text);
  return {};
}

Status validate_channel_tangent(std::span<const Position> positions, const Wavenumbers& ks,
                                std::span<const Transverse> q, double measure, std::uint64_t position_count,
                                std::uint64_t channel_count) {
  const Error fail = Error::invalid(tangent_text);
  // Apart from the counts, only finiteness is required: zero or negative tangents, including the
  // measure tangent, pass.
  if (positions.size() != position_count || q.size() != channel_count) return fail;
  for (const Position& r : positions)
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) return fail;
  if (!numerics::is_finite(ks[0]) || !numerics::is_finite(ks[1])) return fail;
  for (const Transverse& t : q)
    if (!std::isfinite(t[0]) || !std::isfinite(t[1])) return fail;
  if (!std::isfinite(measure)) return fail;
  return {};
}

namespace detail {
// Gives cylinder code checks 1 to 5 without the parity rule.
Status validate_cylinder_data(const Wavenumbers& ks, std::span<const Transverse> q,
                              std::span<const std::uint8_t> polarizations, double measure) {
  return validate_data(ks, q, polarizations, measure);
}
}  // namespace detail

Result<std::pair<Matrix, SphericalChannelsResidual>> spherical_channels(basis::SwBasis basis, Wavenumbers ks,
                                                                        std::vector<Transverse> q,
                                                                        std::vector<std::uint8_t> polarizations,
                                                                        double area, bool helicity, bool fixed_q) {
  // The basis is checked before the channels, so a bad basis is reported even when the channels
  // are also bad.
  if (Status s = basis.validate(); !s) return std::move(s).error();
  if (Status s = validate_channels(ks, q, polarizations, helicity, area); !s) return std::move(s).error();
  Result<Matrix> a = fill_values<detail::SphereKind>(basis, ks, q, polarizations, area, helicity);
  if (!a) return std::move(a).error();
  // The record takes the moved inputs only after the fill succeeds, and keeps area as its measure.
  SphericalChannelsResidual r{std::move(basis), std::move(q), std::move(polarizations), ks, area, helicity, fixed_q};
  return std::pair<Matrix, SphericalChannelsResidual>(std::move(*a), std::move(r));
}

Result<std::pair<Matrix, CylindricalChannelsResidual>> cylindrical_channels(basis::CwBasis basis, Wavenumbers ks,
                                                                            std::vector<Transverse> q,
                                                                            std::vector<std::uint8_t> polarizations,
                                                                            double period, bool helicity,
                                                                            bool fixed_q) {
  if (Status s = basis.validate(); !s) return std::move(s).error();
  if (Status s = validate_channels(ks, q, polarizations, helicity, period); !s) return std::move(s).error();
  // helicity still decides the parity rule in the check above, but the fill always gets false, and
  // the record does not keep the flag.
  Result<Matrix> a = fill_values<detail::CylinderKind>(basis, ks, q, polarizations, period, false);
  if (!a) return std::move(a).error();
  CylindricalChannelsResidual r{std::move(basis), std::move(q), std::move(polarizations), ks, period, fixed_q};
  return std::pair<Matrix, CylindricalChannelsResidual>(std::move(*a), std::move(r));
}

}  // namespace quorix_core::channels
