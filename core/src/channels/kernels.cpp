/*
 * Computes one radiation coefficient of a multipole for an explicitly given plane wave. It builds
 * a value channel from that wavevector and takes the channel's entry at the origin. The sphere
 * kernel turns (kx, ky, kz) into a direction and a wavenumber for create. The cylinder kernel
 * builds the channel directly from the full vector. A non-finite result is reported as an error.
 */
#include "channels/kernels.hpp"

#include <cmath>

#include "basis.hpp"
#include "channels/channel.hpp"

namespace quorix_core::channels {

namespace {

// At the origin the plane-wave phase is 1, so the result is the bare coefficient.
constexpr double origin[3] = {0.0, 0.0, 0.0};

}  // namespace

Result<Complex> sw_periodic_to_pw(const sw::Mode& mode, Complex kx, Complex ky, Complex kz, std::uint8_t p,
                                  bool helicity, double area) {
  if (Status s = basis::validate_mode(mode); !s) return std::move(s).error();
  if (p > 1 || !numerics::is_finite(kx) || !numerics::is_finite(ky) || !numerics::is_finite(kz) || kx.im != 0.0 ||
      ky.im != 0.0 || !std::isfinite(area) || area == 0.0)
    return Error::invalid(sw_kernel_text);
  // A zero kz is the threshold itself; the kz rebuilt from k below may round
  // to a tiny nonzero value and would give a huge coefficient.
  if (numerics::is_zero(kz)) return Error::invalid(sphere_threshold_text);
  // For example, kz = -0.8 gives s = 1, and kz = 0.5i gives s = 0.
  const std::uint8_t s = (kz.im < 0.0 || (kz.im == 0.0 && kz.re < 0.0)) ? 1 : 0;
  const Complex k = numerics::complex_sqrt((kx * kx + ky * ky) + kz * kz);
  // create recomputes kz from k and (kx, ky) on the physical branch and signs it by s. For
  // example, kx = 0.6, ky = 0, kz = -0.8 gives k = 1, s = 1 and kz_signed = -0.8.
  auto channel = SphericalChannel<Complex>::create(s, false, k, kx.re, ky.re, std::fabs(area));
  if (!channel) return std::move(channel).error();
  const Complex out = channel->entry(mode, p, origin, helicity).radiation;
  if (!numerics::is_finite(out)) return Error::non_finite(kernel_nonfinite_text);
  return out;
}

Result<Complex> cw_periodic_to_pw(const cw::Mode& mode, Complex kx, Complex ky, Complex kz, std::uint8_t p,
                                  double period) {
  if (Status s = basis::validate_mode(mode); !s) return std::move(s).error();
  if (p > 1 || !numerics::is_finite(kx) || !numerics::is_finite(ky) || !numerics::is_finite(kz) || kx.im != 0.0 ||
      kz.im != 0.0 || !std::isfinite(period) || period == 0.0)
    return Error::invalid(cw_kernel_text);
  // This match is exact, unlike the relative tolerance in the channel's couples. A mismatch
  // returns zero.
  if (mode.kz != kz.re || mode.polarization != p) return Complex{};
  const Complex krho = numerics::complex_sqrt(kx * kx + ky * ky);
  auto channel = CylindricalChannel<Complex>::from_vector(kx, ky, kz, krho, std::fabs(period));
  if (!channel) return std::move(channel).error();
  const Complex out = channel->entry(mode, p, origin).radiation;
  if (!numerics::is_finite(out)) return Error::non_finite(kernel_nonfinite_text);
  return out;
}

}  // namespace quorix_core::channels
