/*
 * Validates a lattice-sum request before it is evaluated, and adds split advice to a not-converged
 * error that comes back from the Ewald driver. check_request runs its checks in a fixed order and
 * returns the first failure; on success it returns the wave built from the labels.
 * check_split_square is applied to the resolved split before the Ewald driver runs.
 */
#include "lattice/evaluate.hpp"

#include <cmath>

#include "lattice/shells/shell_counts.hpp"
#include "lattice/shells/shells.hpp"

namespace quorix_core::lattice {

Error larger_split(Error e, Complex eta) {
  // Only the plain shell not-converged message gets advice; other errors, and other not-converged
  // messages, pass through unchanged.
  if (e.kind() != ErrorKind::NotConverged || e.message() != shells::not_converged_error().message()) return e;
  const double c = eta.re * eta.re - eta.im * eta.im;
  const double s = 2.0 * eta.re * eta.im;
  // q is Re(1/(2 eta^2)), with c + i s = eta^2; for example eta = 0.25 gives c = 0.0625, s = 0, q
  // = 8.
  const double q = 0.5 * c / (c * c + s * s);
  // eta = 0 makes q NaN, so the error is returned without advice.
  if (!(q > shells::small_split_bound)) return e;
  return Error::not_converged(e.message() + "; use a larger split (eta = 0 selects one)");
}

namespace detail {

Result<real::Wave> check_request(const WaveLabels& labels, const cell::BlochLattice& lattice,
                                 const std::array<double, 3>& shift, SumPart part, std::uint64_t shell, Complex k,
                                 Complex eta) {
  real::Wave wave;
  bool valid = false;
  if (labels.kind == 0) {
    const std::int64_t l = labels.first;
    const std::int64_t m = labels.second;
    // Since l is unsigned, this admits 0 <= l <= 128 and -l <= m <= l.
    valid = l <= largest_order && (m < 0 ? -m : m) <= l;
    wave = {WaveKind::spherical, labels.first, labels.second};
  } else if (labels.kind == 1) {
    const auto m = static_cast<std::int32_t>(labels.first);
    valid = lattice.dim <= 2 && m >= -largest_order && m <= largest_order;
    wave = {WaveKind::cylindrical, 0, m};
  }
  if (!valid) return Error::invalid("invalid lattice wave degree or dimension");
  if (part == SumPart::shell && shell > largest_shell)
    return Error::invalid("direct shell index must be in [0, i32::MAX]");
  // A zero k is rejected along with non-finite components.
  const bool finite = std::isfinite(k.re) && std::isfinite(k.im) && !(k.re == 0.0 && k.im == 0.0) &&
                      std::isfinite(eta.re) && std::isfinite(eta.im) && std::isfinite(shift[0]) &&
                      std::isfinite(shift[1]) && std::isfinite(shift[2]);
  if (!finite) return Error::invalid("lattice wavenumber must be finite and nonzero; shift and eta must be finite");
  if (wave.kind == WaveKind::cylindrical && shift[2] != 0.0)
    return Error::invalid("scalar cylindrical lattice shifts lie in the xy plane");
  // A direct shell skips both sign checks on k; only Ewald parts need them.
  if (part != SumPart::shell && !(k.im >= 0.0))
    return Error::invalid("Ewald sums require Im(k) >= 0; gain media are unsupported");
  if (part != SumPart::shell && wave.kind == WaveKind::spherical && !(k.re >= 0.0))
    return Error::invalid("spherical Ewald sums require Re(k) >= 0");
  return wave;
}

Status check_split_square(Complex eta) {
  const double c = eta.re * eta.re - eta.im * eta.im;
  const double s = 2.0 * eta.re * eta.im;
  // Large components, such as |eta| near 1e160, overflow eta^2 to infinity.
  if (!std::isfinite(c) || !std::isfinite(s))
    return Error::invalid("Ewald split squared must be finite; reduce the split parameter");
  return {};
}

}  // namespace detail
}  // namespace quorix_core::lattice
