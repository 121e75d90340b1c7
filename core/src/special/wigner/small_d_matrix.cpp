/*
 * Builds the Wigner small-d matrix of one degree by diagonalising J_x with LAPACK's dstemr. J_x is
 * symmetric tridiagonal, with a zero diagonal and ladder coefficients beside it. The code then
 * forms V diag(exp(-i theta mu)) V^T as one complex product, rotates each entry by (-i)^(r - c)
 * and keeps its real part. Eigenvalues are rounded to integers, so each phase depends on theta
 * alone.
 */
#include "special/wigner/small_d_matrix.hpp"

#include <cmath>

#include "linalg/lapack.hpp"
#include "linalg/products.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::special::wigner {

namespace {

using linalg::lapack::lapack_int;

constexpr std::int32_t max_small_d_degree = 128;
constexpr const char* eigen_failure_text = "small-d eigen-decomposition did not converge";

// Eigenvalues and orthonormal eigenvectors (columns of vectors, n x n,
// column-major) of J_x of degree l, n = 2l + 1 >= 2.
Status diagonalise_jx(std::int32_t l, std::vector<double>& eigenvalues, std::vector<double>& vectors) {
  const lapack_int n = 2 * l + 1;
  std::vector<double> diagonal(static_cast<std::size_t>(n), 0.0);
  std::vector<double> off_diagonal(static_cast<std::size_t>(n), 0.0);
  // Entry i couples orders m = i - l and m + 1. For l = 1 both entries are 0.5 sqrt(2), about
  // 0.707, and the eigenvalues are -1, 0 and 1. The last of the n entries is not an element of
  // J_x.
  for (lapack_int i = 0; i + 1 < n; ++i) off_diagonal[static_cast<std::size_t>(i)] = ladder_coefficient(l, i - l);
  eigenvalues.assign(static_cast<std::size_t>(n), 0.0);
  vectors.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  // Workspace sizes of the routine's documentation for jobz 'V'.
  const lapack_int lwork = 18 * n, liwork = 10 * n;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork));
  std::vector<lapack_int> support(2 * static_cast<std::size_t>(n));
  const double unused_bound = 0.0;
  const lapack_int unused_index = 0;
  lapack_int found = 0, info = 0, tryrac = 1;
  const lapack_int columns = n;
  linalg::lapack::use_single_threaded_blas();
  // Range 'A' requests every eigenpair, so the bound and index arguments are ignored; the trailing
  // 1, 1 are the lengths of the two character arguments.
  linalg::lapack::scipy_dstemr_("V", "A", &n, diagonal.data(), off_diagonal.data(), &unused_bound, &unused_bound,
                                &unused_index, &unused_index, &found, eigenvalues.data(), vectors.data(), &n,
                                &columns, support.data(), &tryrac, work.data(), &lwork, iwork.data(), &liwork,
                                &info, 1, 1);
  // Fewer than n eigenpairs also counts as failure, since the product below needs every column of
  // V.
  if (info != 0 || found != n) return Error::not_converged(eigen_failure_text);
  return {};
}

// Re((-i)^k z) for k = r - c of any sign: (-i)^k depends on k mod 4 only.
double rotated_real_part(std::int64_t k, Complex z) {
  // The double modulo maps negative k into 0..3. For k = -1 it gives 3, and (-i)^-1 = i, so Re(i
  // z) = -z.im.
  switch (((k % 4) + 4) % 4) {
    case 0: return z.re;    // 1
    case 1: return z.im;    // -i
    case 2: return -z.re;   // -1
    default: return -z.im;  // i
  }
}

}  // namespace

double ladder_coefficient(std::int32_t l, std::int32_t m) {
  const std::int64_t degree = l, order = m;
  // The gap is formed in 64-bit integers, so it cannot overflow for int32 inputs. fmax turns a
  // negative gap, as for m = l + 1, into 0 instead of the NaN of a square root.
  const double gap = static_cast<double>(degree * (degree + 1) - order * (order + 1));
  return 0.5 * std::sqrt(std::fmax(gap, 0.0));
}

Result<SmallDMatrix> small_d_matrix(std::int32_t l, double theta) {
  if (l < 0 || l > max_small_d_degree || !std::isfinite(theta)) return Error::invalid(small_d_guard_text);
  SmallDMatrix d{l, {}};
  const std::size_t n = d.dimension();
  d.values.assign(n * n, 0.0);
  if (theta == 0.0 || l == 0) {
    // d^l(+-0) = I, and d^0 = 1 at every angle.
    for (std::size_t i = 0; i < n; ++i) d(i, i) = 1.0;
    return d;
  }
  std::vector<double> mu, v;
  if (auto solved = diagonalise_jx(l, mu, v); !solved) return std::move(solved).error();

  // U = V diag(exp(-i theta mu_k)), W = V as complex numbers; P = U W^T.
  auto scaled = numerics::memory::zeros(n, n);
  if (!scaled) return std::move(scaled).error();
  auto plain = numerics::memory::zeros(n, n);
  if (!plain) return std::move(plain).error();
  // Column k of V goes into plain unchanged and into scaled multiplied by exp(-i theta mu_k).
  for (std::size_t k = 0; k < n; ++k) {
    const double rounded = std::round(mu[k]);  // halves away from zero
    const double angle = -(theta * rounded);
    const Complex phase{std::cos(angle), std::sin(angle)};
    for (std::size_t r = 0; r < n; ++r) {
      const double entry = v[r + k * n];
      (*plain)(r, k) = Complex(entry);
      (*scaled)(r, k) = phase * entry;
    }
  }
  // P[r][c] is the sum over k of V[r][k] exp(-i theta mu_k) V[c][k].
  auto p = linalg::product_views(scaled->view(), plain->view().transposed());
  if (!p) return std::move(p).error();
  // d is real, so only the real part of each rotated entry is kept.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r)
      d(r, c) = rotated_real_part(static_cast<std::int64_t>(r) - static_cast<std::int64_t>(c), (*p)(r, c));
  return d;
}

}  // namespace quorix_core::special::wigner
