/*
 * Computes one cylindrical rotation coefficient. Polarizations are checked first, then finiteness
 * and the order range, and only then are the two labels compared exactly.
 */
#include "rotation/cylindrical_kernel.hpp"

#include <cmath>

namespace quorix_core::rotation {

namespace {

constexpr std::int64_t max_cylindrical_order = 128;

bool is_polarization(std::int64_t p) { return p == 0 || p == 1; }
bool is_order(std::int64_t m) { return m >= -max_cylindrical_order && m <= max_cylindrical_order; }

}  // namespace

Result<Complex> cw_rotate(std::int64_t mu, std::int64_t pol, std::int64_t m, std::int64_t qol, double kz, double qz,
                          double phi) {
  if (!is_polarization(pol) || !is_polarization(qol)) return Error::invalid(polarization_text);
  if (!std::isfinite(kz) || !std::isfinite(qz) || !std::isfinite(phi) || !is_order(m) || !is_order(mu))
    return Error::invalid(cylindrical_labels_text);
  // kz and qz are compared with !=, so -0.0 and +0.0 count as equal here. Any mismatch gives an
  // exact zero, not an error.
  if (kz != qz || mu != m || pol != qol) return Complex{};
  const double angle = -(static_cast<double>(mu) * phi);
  return Complex{std::cos(angle), std::sin(angle)};
}

}  // namespace quorix_core::rotation
