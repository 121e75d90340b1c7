#include "smatrix/layers/junction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "numerics/finite.hpp"

namespace quorix_core::smatrix::layers {

namespace {

using numerics::conj;
using numerics::is_finite;
using numerics::ratio;

// The entry (i, j) of a product: sum over l < inner of a(i, l) b(l, j), from
// zero in index order (the tiny products of linalg).
template <class A, class B>
[[gnu::always_inline]] inline Complex product_entry(const A& a, const B& b, std::size_t i, std::size_t j, std::size_t inner) {
  Complex sum{};
  for (std::size_t l = 0; l < inner; ++l) sum += a(i, l) * b(l, j);
  return sum;
}

bool finite_block(const Block& b) {
  for (const Complex& v : b.entries)
    if (!is_finite(v)) return false;
  return true;
}

bool finite_blocks(const Blocks& s) {
  for (const Block& b : s)
    if (!finite_block(b)) return false;
  return true;
}

bool finite_wide(const Wide& w) {
  for (const Complex& v : w.entries)
    if (!is_finite(v)) return false;
  return true;
}

// max(|Re|, |Im|), the entry size of the equilibration test.
double magnitude(Complex z) { return std::max(std::fabs(z.re), std::fabs(z.im)); }

// True when the factorisation leaves the finite matrix m unscaled: every
// nonzero entry, or the whole diagonal, within a factor 10 of the largest.
bool well_scaled(const Block& m) {
  constexpr double factor = 0.1;
  double largest = 0.0, smallest_nonzero = std::numeric_limits<double>::infinity();
  for (const Complex& v : m.entries) {
    const double size = magnitude(v);
    largest = std::max(largest, size);
    if (size != 0.0) smallest_nonzero = std::min(smallest_nonzero, size);
  }
  if (!(largest > 0.0)) return false;
  if (smallest_nonzero / largest >= factor) return true;
  return magnitude(m(0, 0)) / largest >= factor && magnitude(m(1, 1)) / largest >= factor;
}

// One column x of M x = r with the factors of M, as the tiny LU solve.
void solve_column(const Junction& record, Complex& x0, Complex& x1) {
  const Block& lu = record.factors;
  if (record.swapped) std::swap(x0, x1);
  x1 -= lu(1, 0) * x0;
  x1 = ratio(x1, lu(1, 1));
  x0 -= lu(0, 1) * x1;
  x0 = ratio(x0, lu(0, 0));
}

// One column x of M^H x = r.
void solve_column_adjoint(const Junction& record, Complex& x0, Complex& x1) {
  const Block& lu = record.factors;
  x0 = ratio(x0, conj(lu(0, 0)));
  x1 -= conj(lu(0, 1)) * x0;
  x1 = ratio(x1, conj(lu(1, 1)));
  x0 -= conj(lu(1, 0)) * x1;
  if (record.swapped) std::swap(x0, x1);
}

// The four 2 x 2 column pairs of a 2 x 4 array: columns [2 half, 2 half + 2).
Block half(const Wide& w, std::size_t part) {
  Block out;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) out(i, j) = w(i, 2 * part + j);
  return out;
}

}  // namespace

bool junction_add(Blocks& lower, const Blocks& upper, Junction& record) {
  if (!finite_blocks(lower) || !finite_blocks(upper)) return false;
  const Block &l0 = lower[0], &l1 = lower[1], &l2 = lower[2], &l3 = lower[3];
  const Block &u0 = upper[0], &u1 = upper[1], &u2 = upper[2], &u3 = upper[3];

  // R = [L0 | L1 U3] on zeros.
  Wide x;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      x(i, j) = Complex{} + l0(i, j);
      x(i, 2 + j) = product_entry(l1, u3, i, j, 2);
    }
  if (!finite_wide(x)) return false;

  // M = I - L1 U2, factored with rows exchanged by the larger |Re| + |Im| (the first on ties).
  Block m;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) m(i, j) = -product_entry(l1, u2, i, j, 2);
  m(0, 0).re += 1.0;
  m(1, 1).re += 1.0;
  if (!finite_block(m) || !well_scaled(m)) return false;
  const auto pivot_size = [](Complex z) { return std::fabs(z.re) + std::fabs(z.im); };
  const bool swapped = pivot_size(m(1, 0)) > pivot_size(m(0, 0));
  if (pivot_size(m(0, 0)) == 0.0 && !swapped) return false;
  if (swapped) {
    std::swap(m(0, 0), m(1, 0));
    std::swap(m(0, 1), m(1, 1));
  }
  m(1, 0) = ratio(m(1, 0), m(0, 0));
  m(1, 1) -= m(1, 0) * m(0, 1);
  if (numerics::is_zero(m(0, 0)) || numerics::is_zero(m(1, 1))) return false;
  record.factors = m;
  record.swapped = swapped;

  for (std::size_t j = 0; j < 4; ++j) solve_column(record, x(0, j), x(1, j));
  if (!finite_wide(x)) return false;

  // Y = U2 X + [0 | U3].
  Wide y;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) y(i, j) = product_entry(u2, x, i, j, 2);
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) y(i, 2 + j) += u3(i, j);

  Blocks s;
  const auto x_right = [&](std::size_t l, std::size_t j) { return x(l, 2 + j); };
  const auto y_right = [&](std::size_t l, std::size_t j) { return y(l, 2 + j); };
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      s[0](i, j) = product_entry(u0, x, i, j, 2);
      s[1](i, j) = u1(i, j) + product_entry(u0, x_right, i, j, 2);
      s[2](i, j) = l2(i, j) + product_entry(l3, y, i, j, 2);
      s[3](i, j) = product_entry(l3, y_right, i, j, 2);
    }
  if (!finite_blocks(s)) return false;

  record.lower01 = l1;
  record.lower11 = l3;
  record.upper00 = u0;
  record.upper10 = u2;
  record.solution = x;
  record.downward = y;
  lower = s;
  return true;
}

Status junction_pushforward(const Junction& r, const Blocks& dl, const Blocks& du, Blocks& out) {
  if (!finite_blocks(dl) || !finite_blocks(du)) return Error::invalid(blocks_text);
  const Wide& x = r.solution;
  const Wide& y = r.downward;

  // P = dU2 X + [0 | dU3].
  Wide p;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) p(i, j) = product_entry(du[2], x, i, j, 2);
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) p(i, 2 + j) += du[3](i, j);
  // Q = dL1 Y + L1 P + [dL0 | 0], solved for dX.
  Wide q;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      q(i, j) = product_entry(dl[1], y, i, j, 2);
      q(i, j) += product_entry(r.lower01, p, i, j, 2);
    }
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) q(i, j) += dl[0](i, j);
  for (std::size_t j = 0; j < 4; ++j) solve_column(r, q(0, j), q(1, j));
  if (!finite_wide(q)) return Error::singular();
  const Wide& dx = q;
  // dY = P + U2 dX.
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) p(i, j) += product_entry(r.upper10, dx, i, j, 2);
  const Wide& dy = p;
  // J = dU0 X + U0 dX + [0 | dU1], K = dL3 Y + L3 dY + [dL2 | 0].
  Wide jw, kw;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      jw(i, j) = product_entry(du[0], x, i, j, 2);
      jw(i, j) += product_entry(r.upper00, dx, i, j, 2);
      kw(i, j) = product_entry(dl[3], y, i, j, 2);
      kw(i, j) += product_entry(r.lower11, dy, i, j, 2);
    }
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      jw(i, 2 + j) += du[1](i, j);
      kw(i, j) += dl[2](i, j);
    }
  out = {half(jw, 0), half(jw, 1), half(kw, 0), half(kw, 1)};
  return {};
}

Status junction_pullback(const Junction& r, const Blocks& c, Blocks& lower, Blocks& upper) {
  if (!finite_blocks(c)) return Error::invalid(blocks_text);
  // G = [C0 | C1], H = [C2 | C3] on zeros.
  Wide g, h;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      g(i, j) = Complex{} + c[0](i, j);
      g(i, 2 + j) = Complex{} + c[1](i, j);
      h(i, j) = Complex{} + c[2](i, j);
      h(i, 2 + j) = Complex{} + c[3](i, j);
    }
  // Adjoints a^H as accessors: (i, l) -> conj(a(l, i)).
  const auto adjoint = [](const Block& a) { return [&a](std::size_t i, std::size_t l) { return conj(a(l, i)); }; };
  // Ybar = L3^H H, Rbar = U0^H G + U2^H Ybar, solved with M^H.
  Wide y_bar, r_bar;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      y_bar(i, j) = product_entry(adjoint(r.lower11), h, i, j, 2);
      r_bar(i, j) = product_entry(adjoint(r.upper00), g, i, j, 2);
    }
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) r_bar(i, j) += product_entry(adjoint(r.upper10), y_bar, i, j, 2);
  for (std::size_t j = 0; j < 4; ++j) solve_column_adjoint(r, r_bar(0, j), r_bar(1, j));
  if (!finite_wide(r_bar)) return Error::singular();
  // T = Ybar + L1^H Rbar.
  Wide& t = y_bar;
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 2; ++i) t(i, j) += product_entry(adjoint(r.lower01), r_bar, i, j, 2);

  // Products with Y^H and X^H: sum over l < 4 of a(i, l) conj(w(j, l)).
  const auto times_adjoint = [](const Wide& a, const Wide& w) {
    Block out;
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t i = 0; i < 2; ++i)
        out(i, j) = product_entry(a, [&w](std::size_t l, std::size_t col) { return conj(w(col, l)); }, i, j, 4);
    return out;
  };
  lower = {half(r_bar, 0), times_adjoint(r_bar, r.downward), c[2], times_adjoint(h, r.downward)};
  upper = {times_adjoint(g, r.solution), c[1], times_adjoint(t, r.solution), half(t, 1)};
  return {};
}

void write_junction(saved::Bytes& out, const Junction& r) {
  constexpr std::uint64_t n = 2;
  saved::write_usize(out, n);
  for (const Block* b : {&r.lower01, &r.lower11, &r.upper00, &r.upper10}) saved::write_matrix(out, b->view());
  saved::write_matrix(out, r.downward.view());
  // The junction solve: n, 2n columns, kind Lu, X, then the factor's state.
  saved::write_usize(out, n);
  saved::write_usize(out, 2 * n);
  saved::write_byte(out, static_cast<std::uint8_t>(solve::FactorKind::Lu));
  saved::write_matrix(out, r.solution.view());
  saved::write_matrix(out, r.factors.view());
  saved::write_usize(out, r.swapped ? 1 : 0);
  saved::write_usize(out, r.swapped ? 0 : 1);
  for (std::size_t i = 0; i < 2 * n; ++i) saved::write_f64(out, 1.0);
}

bool junction_from_residual(const compose::AddResidual& residual, Junction& r) {
  const solve::InternalSolve& junction = residual.junction();
  if (residual.n() != 2 || junction.kind() != solve::FactorKind::Lu || !junction.factor() ||
      junction.factor()->equilibration())
    return false;
  const auto copy = [](const Matrix& m, auto& out) {
    for (std::size_t k = 0; k < out.entries.size(); ++k) out.entries[k] = m.data()[k];
  };
  copy(residual.lower01(), r.lower01);
  copy(residual.lower11(), r.lower11);
  copy(residual.upper00(), r.upper00);
  copy(residual.upper10(), r.upper10);
  copy(residual.downward(), r.downward);
  copy(junction.solution(), r.solution);
  copy(junction.factor()->factors(), r.factors);
  r.swapped = junction.factor()->permutation()[0] == 1;
  return true;
}

Result<SMatrixBlocks> to_smatrix(const Blocks& s) {
  Result<SMatrixBlocks> out = zero_blocks(2);
  if (!out) return out;
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < 4; ++k) (*out)[b].data()[k] = s[b].entries[k];
  return out;
}

void from_smatrix(const SMatrixBlocks& s, Blocks& out) {
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < 4; ++k) out[b].entries[k] = s[b].data()[k];
}

}  // namespace quorix_core::smatrix::layers
