/*
 * Computes the thin singular-value decomposition of a complex matrix with zgesdd and keeps U, V
 * and σ for the derivatives. svdvals divides the input by its largest entry modulus and sizes the
 * workspace through a query call checked against 32-bit limits. It then decomposes, multiplies σ
 * back and conjugate-transposes the returned V^H into V. pushforward and pullback reject singular
 * values at or below σ_0 · 2^-46 and near-repeated pairs, then evaluate Re(u_i^H dA v_i) or U
 * diag(w) V^H.
 */
#include "linalg/svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "linalg/lapack.hpp"
#include "linalg/products.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::linalg {

namespace {

using lapack::lapack_int;
using numerics::all_finite;
using numerics::memory::try_vector;

// Upper bound for every count handed to LAPACK; any larger size is reported as
// out_of_memory_overflow.
constexpr std::uint64_t max_lapack_int = static_cast<std::uint64_t>(std::numeric_limits<lapack_int>::max());

const char* const bad_matrix = "SVD requires a finite nonempty matrix";
const char* const not_converged = "singular-value decomposition: NoConvergence";
const char* const non_finite_values = "non-finite singular values";
const char* const bad_tangent = "invalid singular-value operator tangent";
const char* const unresolved_tangent = "singular values at zero or below numerical resolution have no pushforward";
const char* const repeated_tangent = "individual repeated singular values have no pushforward";

// The largest hypot(Re a, Im a) over the finite entries of a. hypot is
// evaluated only where it can exceed the largest so far: hypot(x, y) <=
// sqrt(2) max(|x|, |y|) < 1.5 max(|x|, |y|), rounding included.
double largest_modulus(ConstMatrixView a) {
  double largest = 0.0;
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      const Complex z = a(i, j);
      // With largest = 3, z = 1 + 2i gives 1.5 · 2 = 3, not below 3, so hypot is taken; z = 1 +
      // 1.5i gives 2.25 < 3 and is skipped.
      if (1.5 * std::max(std::fabs(z.re), std::fabs(z.im)) < largest) continue;
      largest = std::max(largest, numerics::abs(z));
    }
  }
  return largest;
}

// Checked a * b + c, false on overflow.
bool checked_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  // Both steps write out, so on success it holds a * b + c; for a = 5, b = 3, c = 7 it holds 22.
  return !__builtin_mul_overflow(a, b, &out) && !__builtin_add_overflow(out, c, &out);
}

// Uninitialised storage for count elements of T, or OutOfMemory: LAPACK
// writes before it reads, so the pages are not touched twice.
template <class T>
class Scratch {
 public:
  static Result<Scratch> allocate(std::uint64_t count) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes) ||
        bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
      return Error::out_of_memory(count, sizeof(T));
    }
    // At least one byte is requested, since malloc(0) may return null and would then be read as a
    // failure.
    void* p = std::malloc(static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)));
    if (p == nullptr) return Error::out_of_memory(count, sizeof(T));
    return Scratch(static_cast<T*>(p), count);
  }
  T* data() const noexcept { return data_.get(); }
  std::uint64_t count() const noexcept { return count_; }

 private:
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  Scratch(T* data, std::uint64_t count) : data_(data), count_(count) {}
  std::unique_ptr<T, Free> data_;
  std::uint64_t count_ = 0;
};

// Working storage of zgesdd (jobz 'S') for an m x n matrix, mn = min(m, n),
// mx = max(m, n). Sizes that do not fit LAPACK's 32-bit counts are reported
// as an allocation beyond any limit.
struct SvdWorkspace {
  Scratch<Complex> work;
  Scratch<double> rwork;
  Scratch<lapack_int> iwork;
};

Result<SvdWorkspace> svd_workspace(lapack_int m, lapack_int n, Complex* a, double* s, Complex* u, Complex* vt) {
  const std::uint64_t mn = static_cast<std::uint64_t>(std::min(m, n));
  const std::uint64_t mx = static_cast<std::uint64_t>(std::max(m, n));
  // rwork: mn max(5 mn + 7, 2 mx + 2 mn + 1) reals; iwork: 8 mn integers.
  std::uint64_t first = 0, second = 0, rwork_count = 0, iwork_count = 0;
  // For m = 3, n = 5: mn = 3, mx = 5, first = 22, second = 17, so rwork gets 3 · 22 = 66 reals and
  // iwork gets 24 integers.
  if (!checked_mul_add(5, mn, 7, first) || !checked_mul_add(2, mx + mn, 1, second) ||
      __builtin_mul_overflow(mn, std::max(first, second), &rwork_count) ||
      __builtin_mul_overflow(mn, std::uint64_t{8}, &iwork_count) || rwork_count > max_lapack_int ||
      iwork_count > max_lapack_int) {
    return Error::out_of_memory_overflow();
  }
  // work: the size LAPACK asks for, and at least its documented minimum mn^2 + 2 mn + mx.
  std::uint64_t minimum = 0;
  // For the same shape the minimum is 3 · 5 + 5 = 20 complex elements.
  if (!checked_mul_add(mn, mn + 2, mx, minimum)) return Error::out_of_memory_overflow();
  Complex query{0.0, 0.0};
  const lapack_int ld_a = std::max(m, 1), ld_u = std::max(m, 1), ld_vt = std::max(std::min(m, n), 1);
  const lapack_int ask = -1;
  lapack_int info = 0;
  lapack_int iwork_dummy = 0;
  double rwork_dummy = 0.0;
  // An lwork of -1 makes zgesdd a workspace query: it returns the optimal work size in query.re
  // instead of decomposing.
  lapack::scipy_zgesdd_("S", &m, &n, a, &ld_a, s, u, &ld_u, vt, &ld_vt, &query, &ask, &rwork_dummy, &iwork_dummy,
                        &info, 1);
  const double asked = query.re;
  // The negated comparison also rejects a NaN size.
  if (info != 0 || !(asked >= 0.0) || asked > static_cast<double>(max_lapack_int)) {
    return Error::out_of_memory_overflow();
  }
  // ceil rounds a fractional size up, and the larger of the queried size and the minimum is
  // allocated.
  const std::uint64_t work_count = std::max(static_cast<std::uint64_t>(std::ceil(asked)), minimum);
  if (work_count > max_lapack_int) return Error::out_of_memory_overflow();

  auto work = Scratch<Complex>::allocate(work_count);
  if (!work) return std::move(work).error();
  auto rwork = Scratch<double>::allocate(rwork_count);
  if (!rwork) return std::move(rwork).error();
  auto iwork = Scratch<lapack_int>::allocate(iwork_count);
  if (!iwork) return std::move(iwork).error();
  return SvdWorkspace{std::move(*work), std::move(*rwork), std::move(*iwork)};
}

}  // namespace

Result<SvdvalsResidual> svdvals(ConstMatrixView a) {
  const std::size_t rows = a.rows, cols = a.cols;
  if (rows == 0 || cols == 0 || !all_finite(a)) return Error::invalid(bad_matrix);

  // Divide by the largest entry modulus so that the decomposition sees
  // entries of modulus at most 1; σ is multiplied back, U and V need nothing.
  double scale = largest_modulus(a);
  // An all-zero matrix keeps scale 1, so the division below never divides by zero.
  if (scale == 0.0) scale = 1.0;
  auto b = numerics::memory::zeros(rows, cols);
  if (!b) return std::move(b).error();
  for (std::size_t j = 0; j < cols; ++j) {
    Complex* column = b->col(j);
    for (std::size_t i = 0; i < rows; ++i) column[i] = a(i, j) / scale;
  }

  const std::size_t k = std::min(rows, cols);
  auto u = numerics::memory::zeros(rows, k);
  if (!u) return std::move(u).error();
  auto v = numerics::memory::zeros(cols, k);
  if (!v) return std::move(v).error();
  auto sigma = try_vector<double>(k, 0.0);
  if (!sigma) return std::move(sigma).error();
  // LAPACK hands back V^H (k x cols); V is its conjugate transpose.
  auto vt = numerics::memory::zeros(k, cols);
  if (!vt) return std::move(vt).error();

  // Checked before the casts below, which rely on rows and cols fitting lapack_int.
  if (rows > max_lapack_int || cols > max_lapack_int) return Error::out_of_memory_overflow();
  const auto m = static_cast<lapack_int>(rows), n = static_cast<lapack_int>(cols);
  // OpenBLAS on one thread: the decomposition runs on the calling thread.
  lapack::use_single_threaded_blas();
  auto workspace = svd_workspace(m, n, b->data(), sigma->data(), u->data(), vt->data());
  if (!workspace) return std::move(workspace).error();

  // The leading dimensions are the exact row counts, which are at least 1 here because empty input
  // was rejected.
  const lapack_int ld_a = m, ld_u = m, ld_vt = static_cast<lapack_int>(k);
  const auto lwork = static_cast<lapack_int>(workspace->work.count());
  lapack_int info = 0;
  lapack::scipy_zgesdd_("S", &m, &n, b->data(), &ld_a, sigma->data(), u->data(), &ld_u, vt->data(), &ld_vt,
                        workspace->work.data(), &lwork, workspace->rwork.data(), workspace->iwork.data(), &info, 1);
  // Any nonzero info is reported as non-convergence.
  if (info != 0) return Error::not_converged(not_converged);

  std::vector<double>& values = *sigma;
  // Multiplying back can overflow when the largest entry is near the double limit, so finiteness
  // is checked only after it.
  for (double& value : values) value = scale * value;
  for (double value : values) {
    if (!std::isfinite(value)) return Error::non_finite(non_finite_values);
  }
  for (std::size_t i = 0; i < k; ++i) {
    // v(l, i) = conj(vt(i, l)) turns the k x cols V^H into the cols x k V.
    for (std::size_t l = 0; l < cols; ++l) (*v)(l, i) = numerics::conj((*vt)(i, l));
  }
  return SvdvalsResidual(std::move(values), std::move(*u), std::move(*v));
}

Result<std::vector<double>> SvdvalsResidual::pushforward(ConstMatrixView da) const {
  const std::size_t k = values_.size();
  if (da.rows != rows() || da.cols != cols() || !all_finite(da)) return Error::invalid(bad_tangent);
  // r = σ_0 · 2^-46; with σ_0 = 8, r = 2^-43, and both loops below rely on σ being in descending
  // order.
  const double r = resolution();
  for (std::size_t i = 0; i < k; ++i) {
    if (values_[i] <= r) return Error::invalid(unresolved_tangent);
  }
  for (std::size_t i = 1; i < k; ++i) {
    if (values_[i - 1] - values_[i] <= r) return Error::invalid(repeated_tangent);
  }

  auto p = numerics::memory::zeros(rows(), k);
  if (!p) return std::move(p).error();
  product_into(view(*p), da, view(v_));
  auto dsigma = try_vector<double>(k, 0.0);
  if (!dsigma) return std::move(dsigma).error();
  // dσ_i = Re(u_i^H p_i).
  for (std::size_t i = 0; i < k; ++i) {
    const Complex* ui = &u_(0, i);
    const Complex* pi = p->col(i);
    double sum = 0.0;
    // Re(conj(u) p) = u.re p.re + u.im p.im, summed without forming complex products.
    for (std::size_t l = 0; l < rows(); ++l) sum += ui[l].re * pi[l].re + ui[l].im * pi[l].im;
    (*dsigma)[i] = sum;
  }
  return dsigma;
}

Result<Matrix> SvdvalsResidual::pullback(std::span<const double> w) const {
  const std::size_t k = values_.size();
  if (w.size() != k || !all_finite(std::span<const double>(w))) {
    return Error::unsupported(UnsupportedDerivative::InvalidSingularValueCotangent);
  }
  double largest_weight = 0.0;
  for (double x : w) largest_weight = std::max(largest_weight, std::fabs(x));
  const double eps = singular_value_resolution;
  // Weights are compared with the largest |w_i|; for w = (4, 1e-15) the second is negligible,
  // since 4 · 2^-46 ≈ 5.7e-14.
  const auto negligible = [&](double x) { return std::fabs(x) <= largest_weight * eps; };
  const auto equal_weights = [&](double x, double y) {
    return std::fabs(x - y) <= std::max(std::fabs(x), std::fabs(y)) * eps;
  };
  const double r = resolution();
  // Index 0 is tested separately because the loop compares neighbours from 1; since r = σ_0 ·
  // 2^-46, this holds only when σ_0 is 0.
  if (values_[0] <= r && !negligible(w[0])) {
    return Error::unsupported(UnsupportedDerivative::UnresolvedSingularValueWeight);
  }
  for (std::size_t i = 1; i < k; ++i) {
    if (values_[i] <= r && !negligible(w[i])) {
      return Error::unsupported(UnsupportedDerivative::UnresolvedSingularValueWeight);
    }
    // A near-repeated pair passes when its weights agree, because U diag(w) V^H then does not
    // depend on which basis of the shared subspace was returned; a pair whose larger value is
    // unresolved is left to the negligible-weight test.
    if (values_[i - 1] > r && std::fabs(values_[i - 1] - values_[i]) <= r && !equal_weights(w[i - 1], w[i])) {
      return Error::unsupported(UnsupportedDerivative::RepeatedSingularValueWeights);
    }
  }

  // Ā = (U diag(w)) V^H.
  auto g = numerics::memory::zeros(rows(), k);
  if (!g) return std::move(g).error();
  for (std::size_t i = 0; i < k; ++i) {
    const Complex* ui = &u_(0, i);
    Complex* gi = g->col(i);
    // Column i of g is u_i scaled by w_i, so g V^H equals U diag(w) V^H.
    for (std::size_t l = 0; l < rows(); ++l) gi[l] = ui[l] * w[i];
  }
  auto a_bar = numerics::memory::zeros(rows(), cols());
  if (!a_bar) return std::move(a_bar).error();
  // As in the solve's pullback, the transposed view with Conjugation::Right multiplies by the
  // conjugate transpose, here V^H.
  product_into(view(*a_bar), view(*g), view(v_).transposed(), Conjugation::Right);
  return a_bar;
}

}  // namespace quorix_core::linalg
