// Forward and reverse derivatives of a rotation record by its Euler angles.
#include <cmath>

#include "numerics/finite.hpp"
#include "rotation/residual.hpp"
#include "special/wigner/small_d_matrix.hpp"

namespace quorix_core::rotation {

using special::wigner::ladder_coefficient;

Complex RotationResidual::theta_derivative(std::size_t i, std::size_t j) const {
  if (!spherical_) return {};
  const std::int32_t l = spherical_->degrees[i];
  const std::int32_t m_out = destination_orders_[i];
  const std::int32_t m_in = source_orders_[j];
  const SmallDMatrix& d = spherical_->tables.find(l)->second;
  const auto row = static_cast<std::size_t>(l + m_out);
  const auto col = static_cast<std::size_t>(l + m_in);
  // (-i J_y d)[m'][m] = a(l, m') d[m' + 1][m] - a(l, m' - 1) d[m' - 1][m], a = ladder_coefficient.
  const double upper = m_out < l ? ladder_coefficient(l, m_out) * d(row + 1, col) : 0.0;
  const double lower = m_out > -l ? ladder_coefficient(l, m_out - 1) * d(row - 1, col) : 0.0;
  return (spherical_->destination_phases[i] * spherical_->source_phases[j]) * (upper - lower);
}

Result<Matrix> RotationResidual::pushforward(const Angles& tangent) const {
  const auto [dphi, dtheta, dpsi] = tangent;
  if (!std::isfinite(dphi) || !std::isfinite(dtheta) || !std::isfinite(dpsi)) return Error::invalid(tangents_text);
  auto out = numerics::memory::zeros(matrix_.rows(), matrix_.cols());
  if (!out) return out;
  for (const IndexPair& p : pairs_) {
    const Complex z = matrix_(p.row, p.column);
    const Complex minus_i_z{z.im, -z.re};
    const double turn = dphi * destination_orders_[p.row] + dpsi * source_orders_[p.column];
    (*out)(p.row, p.column) = minus_i_z * turn + theta_derivative(p.row, p.column) * dtheta;
  }
  return out;
}

Result<Angles> RotationResidual::pullback(ConstMatrixView cotangent) const {
  if (cotangent.rows != matrix_.rows() || cotangent.cols != matrix_.cols()) return Error::invalid(cotangent_text);
  // A row-major cotangent is scanned as its contiguous transpose.
  const bool finite = cotangent.row_major() ? numerics::all_finite(cotangent.transposed())
                                            : numerics::all_finite(cotangent);
  if (!finite) return Error::invalid(cotangent_text);
  double phi = 0.0, theta = 0.0, psi = 0.0;
  for (const IndexPair& p : pairs_) {
    const Complex d = matrix_(p.row, p.column);
    const Complex g = cotangent(p.row, p.column);
    const double w = g.re * d.im - g.im * d.re;
    phi += destination_orders_[p.row] * w;
    psi += source_orders_[p.column] * w;
    const Complex u = theta_derivative(p.row, p.column);
    theta += u.re * g.re + u.im * g.im;
  }
  return Angles{phi, theta, psi};
}

}  // namespace quorix_core::rotation
