// Forward and reverse derivatives of a rotation record by its Euler angles.
#include <cmath>
#include <vector>

#include "numerics/finite.hpp"
#include "rotation/residual.hpp"
#include "special/wigner/small_d_matrix.hpp"

namespace quorix_core::rotation {

using special::wigner::ladder_coefficient;

namespace {

// (-i J_y d)[m'][m] = a(l, m') d[m' + 1][m] - a(l, m' - 1) d[m' - 1][m], a = ladder_coefficient,
// for the table d of degree l.
double theta_slope(const SmallDMatrix& d, std::int32_t m_out, std::int32_t m_in) {
  // Rows and columns are offset by l, so order m' sits at row l + m'.
  const std::int32_t l = d.degree;
  const auto row = static_cast<std::size_t>(l + m_out);
  const auto col = static_cast<std::size_t>(l + m_in);
  // The upper term is dropped at m' = l and the lower term at m' = -l, where row + 1 or row - 1
  // would fall outside the table; e.g. for l = 1 and m' = 1 only -a(1, 0) d[1][col] remains.
  const double upper = m_out < l ? ladder_coefficient(l, m_out) * d(row + 1, col) : 0.0;
  const double lower = m_out > -l ? ladder_coefficient(l, m_out - 1) * d(row - 1, col) : 0.0;
  return upper - lower;
}

// The small-d table of every destination mode's degree, looked up once per
// call rather than once per coupled pair.
std::vector<const SmallDMatrix*> row_tables(const Spherical& part) {
  std::vector<const SmallDMatrix*> tables;
  tables.reserve(part.degrees.size());
  // find is dereferenced without a check. sw_rotation builds a table for every destination degree,
  // and from_state rejects a state that lacks one.
  for (const std::int32_t l : part.degrees) tables.push_back(&part.tables.find(l)->second);
  return tables;
}

}  // namespace

// The phases depend only on phi and psi, so d/dtheta of the entry is the same phase product times
// the slope of the d table.
Complex RotationResidual::theta_derivative(std::size_t i, std::size_t j) const {
  if (!spherical_) return {};
  const SmallDMatrix& d = spherical_->tables.find(spherical_->degrees[i])->second;
  return (spherical_->destination_phases[i] * spherical_->source_phases[j]) *
         theta_slope(d, destination_orders_[i], source_orders_[j]);
}

Result<Matrix> RotationResidual::pushforward(const Angles& tangent) const {
  const auto [dphi, dtheta, dpsi] = tangent;
  if (!std::isfinite(dphi) || !std::isfinite(dtheta) || !std::isfinite(dpsi)) return Error::invalid(tangents_text);
  auto out = numerics::memory::zeros(matrix_.rows(), matrix_.cols());
  // A failed allocation returns its error unchanged.
  if (!out) return out;
  // A cylindrical record has no tables, so the theta term stays zero and only the phi and psi
  // terms count.
  const std::vector<const SmallDMatrix*> tables = spherical_ ? row_tables(*spherical_) : std::vector<const SmallDMatrix*>{};
  for (const IndexPair& p : pairs_) {
    const Complex z = matrix_(p.row, p.column);
    // -i z = -i(re + i im) = im - i re.
    const Complex minus_i_z{z.im, -z.re};
    const std::int32_t m_out = destination_orders_[p.row];
    const std::int32_t m_in = source_orders_[p.column];
    // dR/dphi = -i m' R and dR/dpsi = -i m R, so both angle tangents scale -i R by dphi m' + dpsi
    // m; e.g. m' = 1, m = -1 and dphi = dpsi = 0.5 give turn = 0, and those two parts cancel.
    const double turn = dphi * m_out + dpsi * m_in;
    Complex theta{};
    if (spherical_)
      theta = (spherical_->destination_phases[p.row] * spherical_->source_phases[p.column]) *
              theta_slope(*tables[p.row], m_out, m_in);
    (*out)(p.row, p.column) = minus_i_z * turn + theta * dtheta;
  }
  return out;
}

Result<Angles> RotationResidual::pullback(ConstMatrixView cotangent) const {
  // Shape is checked before any entry is read, so the pair indices below stay inside the
  // cotangent.
  if (cotangent.rows != matrix_.rows() || cotangent.cols != matrix_.cols()) return Error::invalid(cotangent_text);
  // A row-major cotangent is scanned as its contiguous transpose.
  const bool finite = cotangent.row_major() ? numerics::all_finite(cotangent.transposed())
                                            : numerics::all_finite(cotangent);
  if (!finite) return Error::invalid(cotangent_text);
  const std::vector<const SmallDMatrix*> tables = spherical_ ? row_tables(*spherical_) : std::vector<const SmallDMatrix*>{};
  double phi = 0.0, theta = 0.0, psi = 0.0;
  for (const IndexPair& p : pairs_) {
    const Complex d = matrix_(p.row, p.column);
    const Complex g = cotangent(p.row, p.column);
    const std::int32_t m_out = destination_orders_[p.row];
    const std::int32_t m_in = source_orders_[p.column];
    // Re(conj(-i m R) G) = m (g.re d.im - g.im d.re), so w is the gradient per unit order; phi
    // adds m' w and psi adds m w.
    const double w = g.re * d.im - g.im * d.re;
    phi += m_out * w;
    psi += m_in * w;
    Complex u{};
    if (spherical_)
      u = (spherical_->destination_phases[p.row] * spherical_->source_phases[p.column]) *
          theta_slope(*tables[p.row], m_out, m_in);
    // Re(conj(u) g) = u.re g.re + u.im g.im, which gives the theta gradient of this entry.
    theta += u.re * g.re + u.im * g.im;
  }
  return Angles{phi, theta, psi};
}

}  // namespace quorix_core::rotation
