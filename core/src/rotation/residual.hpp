// Rotations of wave coefficients by the z-y-z Euler angles (phi, theta, psi):
// the matrix that maps the coefficients of a source basis to those of a
// destination basis, with its derivative record.
//
// Spherical modes couple on equal (position index, l, polarization):
//   R[i][j] = D^l_{m'm}(phi, theta, psi) = exp(-i m' phi) d^l_{m'm}(theta) exp(-i m psi);
// cylindrical modes (rotations about z only, theta = 0) on equal
// (position index, kz, m, polarization):
//   R[i][j] = exp(-i m (phi + psi)).
// Positions are validated but never compared: equal vectors at different
// indices do not couple.
//
// The record keeps the orders, the coupled pairs, the matrix and, for
// spherical modes, the degrees, the phases and one small-d table per
// destination degree; the derivatives use these (no angle is stored):
//   dR/dphi = -i m' R,  dR/dpsi = -i m R,
//   dd/dtheta = -i J_y d = (J_- - J_+) d / 2.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "rotation/readers.hpp"
#include "saved.hpp"
#include "special/wigner/small_d_matrix.hpp"

namespace quorix_core::rotation {

using special::wigner::SmallDMatrix;

inline constexpr const char* angles_text = "rotation angles must be finite";
inline constexpr const char* cylindrical_angles_text = "cylindrical rotation requires finite angles and theta=0";
inline constexpr const char* tangents_text = "rotation tangents must be finite";
inline constexpr const char* cotangent_text = "invalid rotation cotangent";

// Euler angles (phi, theta, psi), or their tangents or gradients.
using Angles = std::array<double, 3>;

// The spherical part of a record.
struct Spherical {
  std::vector<std::int32_t> degrees;            // per destination mode
  std::vector<Complex> destination_phases;      // exp(-i m' phi)
  std::vector<Complex> source_phases;           // exp(-i m psi)
  std::map<std::int32_t, SmallDMatrix> tables;  // d^l(theta) by degree
};

class RotationResidual {
 public:
  // The rotation matrix: destination modes x source modes, zero outside pairs().
  const Matrix& matrix() const noexcept { return matrix_; }
  std::span<const std::int32_t> destination_orders() const noexcept { return destination_orders_; }
  std::span<const std::int32_t> source_orders() const noexcept { return source_orders_; }
  // Ordered by column, then row.
  std::span<const IndexPair> pairs() const noexcept { return pairs_; }
  const std::optional<Spherical>& spherical() const noexcept { return spherical_; }

  // d R[i][j] / d theta from the stored table and phases; 0 for a cylindrical record.
  Complex theta_derivative(std::size_t i, std::size_t j) const;
  // The matrix tangent along (dphi, dtheta, dpsi); Invalid tangents_text for a
  // non-finite tangent.
  Result<Matrix> pushforward(const Angles& tangent) const;
  // (phi, theta, psi) gradients sum over pairs of Re(conj(dR[i][j]) G[i][j]);
  // Invalid cotangent_text unless G has the matrix's shape and finite entries.
  Result<Angles> pullback(ConstMatrixView cotangent) const;

  // The length of save_state for the record that sw_rotation or cw_rotation
  // builds from bases with these modes (their own messages for a bad mode).
  static Result<std::uint64_t> sw_state_size(std::span<const sw::Mode> destination,
                                             std::span<const sw::Mode> source);
  static Result<std::uint64_t> cw_state_size(std::span<const cw::Mode> destination,
                                             std::span<const cw::Mode> source);
  Result<saved::Bytes> save_state() const;
  // Measures the whole state before allocating, then reads and checks every
  // order, pair, degree and table that the derivatives index.
  static Result<RotationResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Result<RotationResidual> sw_rotation(const basis::SwBasis&, const basis::SwBasis&, const Angles&);
  friend Result<RotationResidual> cw_rotation(const basis::CwBasis&, const basis::CwBasis&, const Angles&);

  std::vector<std::int32_t> destination_orders_;
  std::vector<std::int32_t> source_orders_;
  std::vector<IndexPair> pairs_;
  Matrix matrix_;
  std::optional<Spherical> spherical_;
};

// The rotation of spherical coefficients: basis errors (destination first),
// then Invalid angles_text for a non-finite angle.
Result<RotationResidual> sw_rotation(const basis::SwBasis& destination, const basis::SwBasis& source,
                                     const Angles& angles);
// The rotation of cylindrical coefficients about z: basis errors, then Invalid
// cylindrical_angles_text unless the angles are finite and theta is zero.
Result<RotationResidual> cw_rotation(const basis::CwBasis& destination, const basis::CwBasis& source,
                                     const Angles& angles);

// Saved length of a record with a destination, b source modes and c pairs,
// plus the spherical part when degrees is given: every product and sum
// checked in 64 bits, a degree outside 1..128 or an overflow saved::invalid().
Result<std::uint64_t> state_size(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                 const std::set<std::int32_t>* degrees);

}  // namespace quorix_core::rotation
