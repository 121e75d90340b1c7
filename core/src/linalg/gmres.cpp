/*
 * Carries out the steps of restarted GMRES for one right-hand side under a caller's loop: create,
 * then in each cycle converged, start, one step per operator product, and update, after which the
 * caller stores r = b - A x before the next converged. step applies every rotation so far to each
 * new Hessenberg column, so the stored columns stay upper triangular, and rotates rhs alongside,
 * so |rhs[j + 1]| is the cycle's least-squares residual. update reads that triangle and rhs by
 * back substitution.
 */
#include "linalg/gmres.hpp"

#include <cassert>
#include <cmath>

#include "text.hpp"

namespace quorix_core::linalg::gmres {

using numerics::abs;
using numerics::conj;
using numerics::max_ignore_nan;

namespace {

constexpr const char* invalid_options_text =
    "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit";
constexpr const char* breakdown_text = "GMRES Arnoldi breakdown before convergence";

bool finite_nonnegative(double t) { return std::isfinite(t) && t >= 0.0; }

}  // namespace

Status GmresOptions::validate() const {
  // atol + rtol is zero only when both are zero, signed zeros included, since both are nonnegative
  // by this point.
  if (!finite_nonnegative(atol) || !finite_nonnegative(rtol) || atol + rtol == 0.0 || restart == 0 ||
      max_iterations == 0) {
    return Error::invalid(invalid_options_text);
  }
  return {};
}

double norm2(std::span<const Complex> v) {
  double nu = 0.0;
  for (const Complex& z : v) nu = std::hypot(nu, abs(z));
  return nu;
}

Result<Krylov> Krylov::create(std::span<const Complex> b, double atol, double rtol) {
  Krylov state;
  if (Status s = numerics::memory::try_reserve(state.x, b.size()); !s.ok()) return std::move(s).error();
  if (Status s = numerics::memory::try_reserve(state.r, b.size()); !s.ok()) return std::move(s).error();
  state.x.assign(b.size(), Complex{});
  state.r.assign(b.begin(), b.end());
  state.initial_norm = norm2(b);
  state.residual_norm = state.initial_norm;
  // With rtol = 0 and ||b|| infinite the product is NaN, so the threshold is atol. For b = 0 the
  // threshold is atol >= 0, so converged returns true before start could divide by a zero norm.
  state.threshold = max_ignore_nan(atol, rtol * state.initial_norm);
  return state;
}

Result<bool> Krylov::converged(std::uint64_t limit) {
  residual_norm = norm2(r);
  if (std::isfinite(residual_norm)) {
    if (residual_norm <= threshold) return true;
    if (iterations < limit) return false;
  }
  return Error::not_converged("GMRES did not converge after " + std::to_string(iterations) +
                              " iterations: residual " + text::exponent_text(residual_norm) + ", tolerance " +
                              text::exponent_text(threshold));
}

std::uint64_t cycle_elements(std::uint64_t n, std::uint64_t m) {
  std::uint64_t width = 0;
  std::uint64_t count = 0;
  // Example: n = 3, m = 2 gives width 5 and count 15. m == UINT64_MAX is refused on its own, since
  // m + 1 wraps to zero in the product check.
  if (__builtin_add_overflow(m, n, &width) || __builtin_mul_overflow(m + 1, width, &count) ||
      m == UINT64_MAX) {
    return 0;
  }
  return count;
}

Status Krylov::start(std::uint64_t m) {
  const std::size_t n = x.size();
  const std::uint64_t count = cycle_elements(n, m);
  if (count == 0) return Error::out_of_memory_overflow();
  // Every vector is reserved whole before anything changes; (m + 1) n,
  // (m + 1) m and m + 1 are all below count, so none of them overflows.
  bool reserved = count < numerics::memory::max_elements;
  reserved = reserved && numerics::memory::try_reserve(basis, (m + 1) * n).ok();
  reserved = reserved && numerics::memory::try_reserve(hessenberg, (m + 1) * m).ok();
  reserved = reserved && numerics::memory::try_reserve(rotations, m).ok();
  reserved = reserved && numerics::memory::try_reserve(rhs, m + 1).ok();
  if (!reserved) return Error::out_of_memory(count, sizeof(Complex));
  basis.clear();
  // residual_norm is positive and finite here when converged returned false just before.
  for (const Complex& z : r) basis.push_back(z / residual_norm);
  hessenberg.assign((m + 1) * m, Complex{});
  rotations.clear();
  rhs.assign(m + 1, Complex{});
  rhs[0] = Complex(residual_norm);
  columns = 0;
  return {};
}

Result<bool> Krylov::step(std::span<Complex> w, std::uint64_t j, std::uint64_t m, std::uint64_t limit) {
  assert(j < m && j == columns && basis_count() == j + 1 && w.size() == x.size());
  const std::size_t n = x.size();
  // H(i, j) is hessenberg[j (m + 1) + i]; both passes add into this column, which start zeroed.
  Complex* column = hessenberg.data() + j * (m + 1);

  // Modified Gram-Schmidt, two passes adding into the same column of H.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      const Complex* v = basis.data() + i * n;
      Complex h;
      for (std::size_t t = 0; t < n; ++t) h += conj(v[t]) * w[t];
      column[i] += h;
      for (std::size_t t = 0; t < n; ++t) w[t] -= h * v[t];
    }
  }
  const double beta = norm2(w);
  column[j + 1] = Complex(beta);

  // Earlier rotations: (a, b) -> (c a + s b, -conj(s) a + c b).
  for (std::uint64_t i = 0; i < j; ++i) {
    const Rotation& q = rotations[i];
    const Complex a = column[i];
    const Complex b = column[i + 1];
    column[i] = q.c * a + q.s * b;
    column[i + 1] = -conj(q.s) * a + q.c * b;
  }

  // The rotation that zeroes H(j + 1, j).
  const Complex a = column[j];
  const Complex b = column[j + 1];
  const double abs_a = abs(a);
  const double rho = std::hypot(abs_a, abs(b));
  if (rho == 0.0 || !std::isfinite(rho)) return Error::not_converged(breakdown_text);
  // With a = 0 the phase is 1, giving c = 0 and s = conj(b) / rho. Example: a = 3, b = 4 gives rho
  // = 5, c = 0.6, s = 0.8 and a new diagonal of 5.
  const Complex phase = abs_a == 0.0 ? Complex(1.0) : a / abs_a;
  Rotation q;
  q.c = abs_a / rho;
  q.s = (phase * conj(b)) / rho;
  column[j] = rho * phase;
  column[j + 1] = Complex{};
  rotations.push_back(q);

  // This reads the old rhs[j], so it must come before rhs[j] is rotated.
  rhs[j + 1] = -conj(q.s) * rhs[j];
  rhs[j] = q.c * rhs[j];

  columns = j + 1;
  iterations += 1;
  const double estimate = abs(rhs[j + 1]);
  // beta == 0 means w lies in the current basis, so no v_{j+1} exists; on every false return
  // v_{j+1} is not appended.
  if (beta == 0.0 || estimate <= threshold || iterations == limit) return false;
  for (std::size_t t = 0; t < n; ++t) basis.push_back(w[t] / beta);
  return true;
}

void Krylov::update(std::uint64_t m) {
  const std::size_t n = x.size();
  const std::uint64_t k = columns;
  // Back substitution R y = g, f = k-1 ... 0; x += y_f v_f right after each y_f.
  for (std::uint64_t f = k; f-- > 0;) {
    Complex sum;
    // R(f, i) sits at hessenberg[i (m + 1) + f]; rhs[i] for i > f already holds y_i from earlier
    // passes of this loop.
    for (std::uint64_t i = f + 1; i < k; ++i) sum += hessenberg[i * (m + 1) + f] * rhs[i];
    const Complex numerator = rhs[f] - sum;
    const Complex diagonal = hessenberg[f * (m + 1) + f];
    const double modulus_sqr = diagonal.re * diagonal.re + diagonal.im * diagonal.im;
    // The diagonal has modulus rho from step, which is nonzero by step's breakdown check.
    const Complex y = (numerator * conj(diagonal)) / modulus_sqr;
    rhs[f] = y;
    const Complex* v = basis.data() + f * n;
    for (std::size_t t = 0; t < n; ++t) x[t] += y * v[t];
  }
}

}  // namespace quorix_core::linalg::gmres
