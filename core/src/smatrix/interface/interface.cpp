/*
 * Builds the 4 x 4 channel S-matrix R = A^-1 B of one interface and its derivatives.
 * interface_record validates the inputs and assembles A and B. On axis 2 it stores column pairs
 * from the normal-z frame directly; on other axes it uses port_boundary matrices through matching.
 * It then keeps A^-1 and R in an InterfaceResidual, which interface_into and interface cut into
 * four 2 x 2 blocks. pushforward differentiates the port matrices with one-slot tangents and
 * solves for dR. pullback turns the cotangent into port weights G and H and passes them to a
 * closed-form or jet-based port pullback per medium.
 */
#include "smatrix/interface/interface.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "numerics/finite.hpp"
#include "smatrix/interface/matrix4.hpp"

namespace quorix_core::smatrix::interface {

namespace {

using numerics::conj;
using numerics::is_finite;

constexpr std::size_t dim = 4;

// A = [P1 col 0, P1 col 1, -P0 col 2, -P0 col 3], B = [P0 col 0, P0 col 1, -P1 col 2, -P1 col 3].
template <class T>
void matching(const PortMatrix<T>& p0, const PortMatrix<T>& p1, PortMatrix<T>& a, PortMatrix<T>& b) {
  // Column-major indices 0..7 are columns 0 and 1; indices 8..15 are columns 2 and 3.
  for (std::size_t i = 0; i < 8; ++i) {
    a[i] = p1[i];
    b[i] = p0[i];
  }
  for (std::size_t i = 8; i < 16; ++i) {
    a[i] = -p0[i];
    b[i] = -p1[i];
  }
}

// Guards the casts in entries, which hand the complex entries to product4 and invert4 as 32
// doubles.
static_assert(sizeof(Matrix4) == sizeof(Work4), "Matrix4 is 32 doubles");

double* entries(Matrix4& m) { return reinterpret_cast<double*>(m.data()); }
const double* entries(const Matrix4& m) { return reinterpret_cast<const double*>(m.data()); }

// X Y of 4 x 4 column-major matrices, each sum taken in index order.
Matrix4 product(const Matrix4& x, const Matrix4& y) {
  Matrix4 out;
  product4(entries(x), entries(y), entries(out));
  return out;
}

Matrix4 identity4() {
  Matrix4 out{};
  // Index 5i = i + 4i is diagonal entry (i, i).
  for (std::size_t i = 0; i < dim; ++i) out[5 * i] = Complex{1.0, 0.0};
  return out;
}

// Block b of R: rows 2 floor(b / 2) + {0, 1}, columns 2 (b mod 2) + {0, 1}, into 2 x 2 blocks
// (column-major, two rows).
void cut_blocks(const Matrix4& r, SMatrixBlocks& s) {
#pragma GCC unroll 4
  // E.g. block 1 takes rows 0 and 1 and columns 2 and 3 of R, and block 2 takes rows 2 and 3 and
  // columns 0 and 1.
  for (std::size_t block = 0; block < 4; ++block) {
    const std::size_t row = 2 * (block / 2);
    const std::size_t col = 2 * (block % 2);
    Complex* entries = s[block].data();
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t i = 0; i < 2; ++i) entries[i + 2 * j] = r[(row + i) + 4 * (col + j)];
  }
}

Result<SMatrixBlocks> cut_blocks(const Matrix4& r) {
  Result<SMatrixBlocks> s = zero_blocks(2);
  if (!s) return s;
  cut_blocks(r, *s);
  return s;
}

// The inverse of the cutting rule.
Matrix4 join_blocks(const SMatrixBlocks& s) {
  // Used by port_weights to rebuild the cotangent C as a 4 x 4 matrix.
  Matrix4 out{};
  for (std::size_t block = 0; block < 4; ++block) {
    const std::size_t row = 2 * (block / 2);
    const std::size_t col = 2 * (block % 2);
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t i = 0; i < 2; ++i) out[(row + i) + 4 * (col + j)] = s[block](i, j);
  }
  return out;
}

template <class T>
std::array<T, 2> wavenumbers_of(const MediumWavenumbers& ks, std::size_t side) {
  return {T(ks[side][0]), T(ks[side][1])};
}

bool nonzero_finite(Complex z) { return is_finite(z) && !numerics::is_zero(z); }

// kappa^2 = 0 exactly for wavenumber k: 2 Re k Im k = 0 and Re k^2 - Im k^2 - q0^2 - q1^2 = 0.
bool grazing(Complex k, const Transverse& q) {
  // Tests k^2 - q0^2 - q1^2 = 0 exactly; e.g. k = 5 with q = (3, 4) gives imaginary 0 and real 25
  // - 9 - 16 = 0.
  const double imaginary = 2.0 * k.re * k.im;
  const double real = k.re * k.re - k.im * k.im - q[0] * q[0] - q[1] * q[1];
  return imaginary == 0.0 && real == 0.0;
}

}  // namespace

Result<Matrix4> inverse4(const Matrix4& a) {
  // invert4 works on a copy, so the caller's matrix is left as it was.
  Matrix4 lu = a;
  Matrix4 inverse;
  if (!invert4(entries(lu), entries(inverse))) return Error::singular();
  return inverse;
}

Status interface_record(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q, std::uint64_t axis,
                        bool fixed_q, InterfaceResidual& residual) {
  // Requires axis 0, 1 or 2, finite q, and every k and z nonzero and finite.
  bool valid = axis <= 2 && std::isfinite(q[0]) && std::isfinite(q[1]);
  for (const auto& side : ks)
    for (Complex k : side) valid = valid && nonzero_finite(k);
  for (Complex z : zs) valid = valid && nonzero_finite(z);
  if (!valid) return Error::invalid(interface_input_text);

  const std::array<Complex, 2> qc{Complex(q[0]), Complex(q[1])};
  Work4 a, b;
  if (axis == 2) {
    // Both media share the transverse frame; their columns go straight into A
    // and B: medium 0 gives B columns 0, 1 and -A columns 2, 3, medium 1
    // A columns 0, 1 and -B columns 2, 3.
    const auto place = [&](std::size_t medium, std::size_t direction, const detail::ColumnPair& rows) {
      // Medium 0 goes to B and medium 1 to A for direction 0, the other way for direction 1; 16
      // doubles skip the first two complex columns, so direction 1 fills columns 2 and 3.
      double* first = ((medium == 0) == (direction == 0) ? b.v : a.v) + 16 * direction;
      rows.store(first, direction == 1);
    };
    if (Status st = detail::normal_z_columns<2>(ks, qc, detail::normal_z_frame(qc), zs, place); !st)
      return std::move(st).error();
  } else {
    Result<PortMatrix<Complex>> p0 = port_boundary<Complex>(wavenumbers_of<Complex>(ks, 0), qc, axis, zs[0]);
    if (!p0) return std::move(p0).error();
    Result<PortMatrix<Complex>> p1 = port_boundary<Complex>(wavenumbers_of<Complex>(ks, 1), qc, axis, zs[1]);
    if (!p1) return std::move(p1).error();
    Matrix4 matched_a, matched_b;
    matching<Complex>(*p0, *p1, matched_a, matched_b);
    // Copies into the Work4 buffers that invert4 and product4 work on.
    std::memcpy(a.v, matched_a.data(), sizeof a.v);
    std::memcpy(b.v, matched_b.data(), sizeof b.v);
  }

  const bool identical = ks[0] == ks[1] && zs[0] == zs[1];
  bool has_inverse = true;
  Work4 inverse;
  Work4 r;
  // Identical media at a grazing channel skip the inversion; R becomes the identity and
  // has_inverse stays false, so pushforward and port_weights later fail with threshold_text.
  if (identical && (grazing(ks[0][0], q) || grazing(ks[0][1], q))) {
    has_inverse = false;
    std::memcpy(r.v, identity4().data(), sizeof r.v);
  } else {
    if (!invert4(a.v, inverse.v)) return Error::singular();
    // For identical media A^-1 is still kept for the derivatives, but R is set to the exact
    // identity rather than the computed product.
    if (identical) {
      std::memcpy(r.v, identity4().data(), sizeof r.v);
    } else if (!product4(inverse.v, b.v, r.v)) {
      // The finiteness check of the blocks.
      return Error::singular();
    }
  }
  // The residual is written only after every check above has passed, so a failure leaves it as it
  // was.
  residual.has_inverse_ = has_inverse;
  if (has_inverse) {
    std::memcpy(residual.inverse_.data(), inverse.v, sizeof inverse.v);
  } else {
    residual.inverse_ = Matrix4{};
  }
  residual.ks_ = ks;
  residual.zs_ = zs;
  residual.q_ = q;
  residual.axis_ = axis;
  std::memcpy(residual.channel_smatrix_.data(), r.v, sizeof r.v);
  residual.fixed_q_ = fixed_q;
  return {};
}

Status interface_into(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q, std::uint64_t axis,
                      bool fixed_q, SMatrixBlocks& s, InterfaceResidual& residual) {
  // Blocks of the right size are written over, with the record (written only on success).
  const bool reuse = std::all_of(s.blocks.begin(), s.blocks.end(),
                                 [](const Matrix& block) { return block.rows() == 2 && block.cols() == 2; });
  if (reuse) {
    if (Status st = interface_record(ks, zs, q, axis, fixed_q, residual); !st) return st;
    cut_blocks(residual.channel_smatrix(), s);
    return {};
  }
  // Others are replaced only on success.
  InterfaceResidual made;
  // Built into a local so that on failure neither s nor residual changes.
  if (Status st = interface_record(ks, zs, q, axis, fixed_q, made); !st) return st;
  Result<SMatrixBlocks> fresh = cut_blocks(made.channel_smatrix());
  if (!fresh) return std::move(fresh).error();
  s = std::move(*fresh);
  residual = made;
  return {};
}

Result<Interface> interface(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q,
                            std::uint64_t axis, bool fixed_q) {
  Interface out;
  if (Status st = interface_into(ks, zs, q, axis, fixed_q, out.s, out.residual); !st) return std::move(st).error();
  return out;
}

// At axis 2 with q = (0, 0), q is held fixed even when fixed_q is false.
bool InterfaceResidual::free_q() const noexcept { return !fixed_q_ && !(axis_ == 2 && q_[0] == 0.0 && q_[1] == 0.0); }

Result<SMatrixBlocks> InterfaceResidual::pushforward(const InterfaceTangents& t) const {
  bool valid = std::isfinite(t.q[0]) && std::isfinite(t.q[1]);
  for (Complex v : t.ks) valid = valid && is_finite(v);
  for (Complex v : t.zs) valid = valid && is_finite(v);
  if (!valid) return Error::invalid(interface_tangent_text);
  if (!has_inverse_) return Error::invalid(threshold_text);

  // Builds a one-slot jet with the given value and derivative.
  const auto pair = [](Complex value, Complex tangent) {
    Tangent x = Tangent::constant(value);
    x.tangents[0] = tangent;
    return x;
  };
  const bool free = free_q();
  // q tangents are zeroed when q is not free, so they do not enter dA or dB.
  const std::array<Tangent, 2> qt{pair(q_[0], free ? t.q[0] : 0.0), pair(q_[1], free ? t.q[1] : 0.0)};
  std::array<PortMatrix<Tangent>, 2> ports;
  for (std::size_t side = 0; side < 2; ++side) {
    // t.ks index 2 side + p matches ks_[side][p].
    const std::array<Tangent, 2> k{pair(ks_[side][0], t.ks[2 * side]), pair(ks_[side][1], t.ks[2 * side + 1])};
    Result<PortMatrix<Tangent>> port = port_boundary<Tangent>(k, qt, axis_, pair(zs_[side], t.zs[side]));
    if (!port) return std::move(port).error();
    ports[side] = *port;
  }
  PortMatrix<Tangent> a{}, b{};
  // The jet form of matching gives A and B together with their derivatives; this path always uses
  // port_boundary, including on axis 2.
  matching<Tangent>(ports[0], ports[1], a, b);
  Matrix4 da{}, db{};
  for (std::size_t i = 0; i < 16; ++i) {
    da[i] = a[i].tangents[0];
    db[i] = b[i].tangents[0];
  }
  // Differentiating A R = B gives dA R + A dR = dB, hence dR = A^-1 (dB - dA R).
  const Matrix4 da_r = product(da, channel_smatrix_);
  Matrix4 rhs{};
  for (std::size_t i = 0; i < 16; ++i) rhs[i] = db[i] - da_r[i];
  Result<SMatrixBlocks> ds = cut_blocks(product(inverse_, rhs));
  if (!ds) return ds;
  if (Result<std::uint64_t> n = dimension(*ds); !n) return std::move(n).error();
  return ds;
}

Status InterfaceResidual::port_weights(const SMatrixBlocks& cotangent, std::array<PortMatrix<Complex>, 2>& weights) const {
  Result<std::uint64_t> n = dimension(cotangent);
  if (!n) return std::move(n).error();
  if (*n != 2) return Error::invalid(interface_cotangent_text);
  if (!has_inverse_) return Error::invalid(threshold_text);

  // G = (A^-1)^H C, H = -G R^H.
  const Matrix4 c = join_blocks(cotangent);
  Matrix4 inverse_h{}, r_h{};
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t i = 0; i < dim; ++i) {
      // Conjugate transpose: entry (i, j) comes from entry (j, i).
      inverse_h[i + 4 * j] = conj(inverse_[j + 4 * i]);
      r_h[i + 4 * j] = conj(channel_smatrix_[j + 4 * i]);
    }
  const Matrix4 g = product(inverse_h, c);
  Matrix4 h = product(g, r_h);
  for (Complex& v : h) v = -v;

  // A = [P1 cols 0, 1, -P0 cols 2, 3] and B = [P0 cols 0, 1, -P1 cols 2, 3]:
  // the weights of P0 are G on B's columns and -H on A's, those of P1 H and -G.
  for (std::size_t i = 0; i < 8; ++i) {
    weights[0][i] = g[i];
    weights[1][i] = h[i];
  }
  for (std::size_t i = 8; i < 16; ++i) {
    weights[0][i] = -h[i];
    weights[1][i] = -g[i];
  }
  return {};
}

Result<InterfaceGradient> InterfaceResidual::pullback(const SMatrixBlocks& cotangent) const {
  std::array<PortMatrix<Complex>, 2> weights{};
  if (Status st = port_weights(cotangent, weights); !st) return std::move(st).error();
  std::array<PortGradient, 2> sides{};
  // On a normal along z off the axis the closed form serves, else (or where
  // it does not hold) the jets.
  bool closed_form = false;
  // The closed form is tried only on axis 2 with nonzero q; a failed transverse_values or a
  // declining side falls back to jets.
  if (axis_ == 2 && !(q_[0] == 0.0 && q_[1] == 0.0)) {
    const Result<pw::polarization::Transverse> values = detail::transverse_values(Complex(q_[0]), Complex(q_[1]));
    closed_form = values.ok();
    for (std::size_t side = 0; side < 2 && closed_form; ++side)
      closed_form = port_boundary_pullback_z(ks_[side], q_, zs_[side], free_q(), weights[side], *values, sides[side]);
  }
  if (!closed_form) {
    // Clears anything a partly successful closed form wrote to side 0.
    sides = {};
    std::optional<pw::polarization::TransverseFrame> frame;
    if (axis_ == 2) frame.emplace(pw::polarization::TransverseFrame::create(q_[0], q_[1]));
    for (std::size_t side = 0; side < 2; ++side) {
      Status st = port_boundary_pullback(ks_[side], q_, axis_, zs_[side], free_q(), weights[side], sides[side],
                                         frame ? &*frame : nullptr);
      if (!st) return std::move(st).error();
    }
  }

  InterfaceGradient out;
  for (std::size_t side = 0; side < 2; ++side) {
    out.ks[2 * side] = sides[side].k[0];
    out.ks[2 * side + 1] = sides[side].k[1];
    out.zs[side] = sides[side].z;
  }
  // q enters both media's port matrices, so its gradient is their sum; only the real part is kept
  // because q is real.
  out.q = {(sides[0].q[0] + sides[1].q[0]).re, (sides[0].q[1] + sides[1].q[1]).re};
  return out;
}

}  // namespace quorix_core::smatrix::interface
