/*
 * Computes the eigenvalues and eigenvectors of a dense complex square matrix in four LAPACK
 * stages, then wraps them in an EigResidual that carries forward and reverse derivatives. eigen
 * runs the raw solver. eig divides the input by its largest entry modulus, calls eigen, multiplies
 * the eigenvalues back, and normalises each column to unit norm with a real positive pivot.
 * eigvals reorders that result. Every derivative method goes through the LU of the eigenvector
 * matrix, which vectors_lu builds once on first use and keeps. Ties are judged against
 * eigen_resolution, relative to scale_ or to the magnitudes being compared.
 */
#include "linalg/eig.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "linalg/lapack.hpp"
#include "linalg/products.hpp"

namespace quorix_core::linalg {

namespace {

using lapack::lapack_int;
using numerics::abs;
using numerics::conj;
using numerics::all_finite;
using numerics::is_finite;
using numerics::max_ignore_nan;
using numerics::ratio;
using numerics::memory::try_vector;

constexpr double resolution = eigen_resolution;

const char* const bad_matrix = "eigensystem requires a finite nonempty square matrix";
const char* const non_finite_system = "non-finite eigensystem";
const char* const no_convergence = "eigendecomposition: NoConvergence";
const char* const bad_tangent = "invalid eigensystem tangent";
const char* const bad_cotangent = "invalid eigensystem cotangent";
const char* const repeated_pushforward = "individual eigenmodes have no pushforward at repeated eigenvalues";
const char* const repeated_pullback = "individual eigenmodes have no pullback at repeated eigenvalues";
const char* const tied_pushforward =
    "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone";
const char* const ordering_ties =
    "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties";
const char* const tied_pullback = "phase-dependent eigenvector pullback requires a unique largest component";

// Two cotangent weights are equal when |w_i - w_j| <= max(|w_i|, |w_j|) ε.
bool equal_weights(Complex a, Complex b) {
  // Relative test. For example, 1 and 1 + 2^-47 differ by 2^-47, which is at most (1 +
  // 2^-47)·2^-46, so they count as equal. A NaN difference makes the comparison false.
  return abs(a - b) <= max_ignore_nan(abs(a), abs(b)) * resolution;
}

// A workspace size reported by a LAPACK query, rounded up.
bool query_size(double reported, std::uint64_t& size) {
  // The negated comparison rejects NaN as well as negatives. The 2^62 cap keeps the conversion to
  // uint64 in range.
  if (!(reported >= 0.0) || reported >= 0x1p62) return false;
  // A fractional report is rounded up and a report of 0 becomes 1, so no buffer is ever empty.
  size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(reported)));
  return true;
}

// Order key of a double for the IEEE 754 total order (-0.0 before +0.0).
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // For negative doubles, the XOR flips every bit except the sign, so larger magnitudes give
  // smaller keys. -0.0 has the bits of INT64_MIN and becomes -1, below +0.0's key of 0. A NaN with
  // the sign bit set sorts below -inf, and a positive NaN above +inf.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The result of pullback when every eigenvalue carries the same weight and no eigenvector carries
// any. The sum of the eigenvalues is the trace, so no eigenvector factor is needed.
Result<Matrix> identity_times(Complex w, std::size_t n) {
  auto m = numerics::memory::zeros(n, n);
  if (!m.ok()) return std::move(m).error();
  for (std::size_t i = 0; i < n; ++i) (*m)(i, i) = w;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Eigensystem> eigen(ConstMatrixView a) {
  const std::size_t n = a.rows;
  if (a.cols != n) return Error::invalid(bad_matrix);
  auto values = try_vector<Complex>(n);
  if (!values.ok()) return std::move(values).error();
  auto vectors = numerics::memory::zeros(n, n);
  if (!vectors.ok()) return std::move(vectors).error();
  Eigensystem out{std::move(*values), std::move(*vectors)};
  // An empty matrix returns an empty system before any LAPACK call.
  if (n == 0) return out;
  // The order is passed to LAPACK as lapack_int, so it must fit that type.
  if (n > static_cast<std::size_t>(std::numeric_limits<lapack_int>::max())) return Error::out_of_memory_overflow();

  // The work matrix H, the reflector scalars and the workspace of all four stages.
  auto h = numerics::memory::zeros(n, n);
  if (!h.ok()) return std::move(h).error();
  auto tau = try_vector<Complex>(n);
  if (!tau.ok()) return std::move(tau).error();

  lapack::use_single_threaded_blas();
  const lapack_int order = static_cast<lapack_int>(n);
  const lapack_int one = 1;
  // An lwork of -1 makes each routine only report its optimal workspace in `reported`, without
  // touching the matrices.
  const lapack_int query = -1;
  lapack_int info = 0;
  Complex reported;
  std::uint64_t work_size = 1;
  std::uint64_t size = 0;
  double rwork_reported = 0.0;
  Complex* hp = h->data();
  Complex* zp = out.vectors.data();
  // Schur form, update Z, right eigenvectors, back-transformed by Z.
  const char schur = 'S', update = 'V', right = 'R', back = 'B';
  lapack_int selected = 0, found = 0;

  // One failed query, or one unusable size, marks the whole sizing as failed.
  bool sized = true;
  lapack::scipy_zgehrd_(&order, &one, &order, hp, &order, tau->data(), &reported, &query, &info);
  sized = sized && info == 0 && query_size(reported.re, size);
  // A single buffer sized to the largest of the four queries is shared by all stages.
  work_size = std::max(work_size, size);
  lapack::scipy_zunghr_(&order, &one, &order, zp, &order, tau->data(), &reported, &query, &info);
  sized = sized && info == 0 && query_size(reported.re, size);
  work_size = std::max(work_size, size);
  lapack::scipy_zhseqr_(&schur, &update, &order, &one, &order, hp, &order, out.values.data(), zp, &order, &reported,
                        &query, &info, 1, 1);
  sized = sized && info == 0 && query_size(reported.re, size);
  work_size = std::max(work_size, size);
  // The trevc3 query also reports the real workspace it needs, in rwork_reported.
  lapack::scipy_ztrevc3_(&right, &back, &selected, &order, hp, &order, nullptr, &one, zp, &order, &order, &found,
                         &reported, &query, &rwork_reported, &query, &info, 1, 1);
  sized = sized && info == 0 && query_size(reported.re, size);
  work_size = std::max(work_size, size);
  std::uint64_t rwork_size = 0;
  sized = sized && query_size(rwork_reported, rwork_size);
  // The real workspace is never smaller than n.
  rwork_size = std::max<std::uint64_t>(rwork_size, n);
  // Both sizes are passed to LAPACK as lwork arguments, so they must fit lapack_int.
  if (!sized || work_size > static_cast<std::uint64_t>(std::numeric_limits<lapack_int>::max()) ||
      rwork_size > static_cast<std::uint64_t>(std::numeric_limits<lapack_int>::max())) {
    return Error::out_of_memory_overflow();
  }
  auto work = try_vector<Complex>(work_size);
  if (!work.ok()) return std::move(work).error();
  auto rwork = try_vector<double>(rwork_size);
  if (!rwork.ok()) return std::move(rwork).error();
  const lapack_int lwork = static_cast<lapack_int>(work_size);
  const lapack_int lrwork = static_cast<lapack_int>(rwork_size);

  // This check comes after the allocations, so an allocation failure is reported before a
  // non-finite input. A non-finite input is reported as non-convergence.
  if (!all_finite(a)) return Error::not_converged(no_convergence);

  // The Hessenberg reduction overwrites its input, so A is copied into H first.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) (*h)(i, j) = a(i, j);
  }
  // Hessenberg reduction H = Q^H A Q; Z = Q from the reflectors.
  lapack::scipy_zgehrd_(&order, &one, &order, hp, &order, tau->data(), work->data(), &lwork, &info);
  if (info != 0) return Error::not_converged(no_convergence);
  // zunghr builds Q from the reflectors stored below the subdiagonal, so those reflectors are
  // copied into Z before it runs.
  std::memcpy(static_cast<void*>(zp), hp, n * n * sizeof(Complex));
  lapack::scipy_zunghr_(&order, &one, &order, zp, &order, tau->data(), work->data(), &lwork, &info);
  if (info != 0) return Error::not_converged(no_convergence);
  // Clears the reflector storage below the subdiagonal so that H is truly Hessenberg before the QR
  // iteration.
  for (std::size_t j = 0; j + 2 < n; ++j) {
    for (std::size_t i = j + 2; i < n; ++i) (*h)(i, j) = Complex{};
  }
  // Schur form T = Z^H A Z. A positive info leaves eigenvalues uncomputed.
  lapack::scipy_zhseqr_(&schur, &update, &order, &one, &order, hp, &order, out.values.data(), zp, &order,
                        work->data(), &lwork, &info, 1, 1);
  if (info != 0) return Error::not_converged(no_convergence);
  // Eigenvectors of T, multiplied by Z in place.
  lapack::scipy_ztrevc3_(&right, &back, &selected, &order, hp, &order, nullptr, &one, zp, &order, &order, &found,
                         work->data(), &lwork, rwork->data(), &lrwork, &info, 1, 1);
  // The columns of Z now hold the eigenvectors, unnormalised, in the order of the Schur diagonal.
  if (info != 0) return Error::not_converged(no_convergence);
  return out;
}

// ---------------------------------------------------------------------------

EigResidual EigResidual::from_parts(std::vector<Complex> values, Matrix vectors, std::vector<std::uint64_t> pivots,
                                    double scale) {
  // No invariant is checked here, and the LU slot starts empty.
  EigResidual r;
  r.values_ = std::move(values);
  r.vectors_ = std::move(vectors);
  r.pivots_ = std::move(pivots);
  r.scale_ = scale;
  return r;
}

Result<EigResidual> eig(ConstMatrixView a) {
  const std::size_t n = a.rows;
  // Unlike eigen, eig rejects an empty matrix, so every EigResidual built here has order at least
  // 1.
  if (n == 0 || a.cols != n || !all_finite(a)) return Error::invalid(bad_matrix);

  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) s = max_ignore_nan(s, abs(a(i, j)));
  }
  // s is the largest entry modulus. For example, entries up to 8 give B = A/8 with all moduli at
  // most 1, and the eigenvalues of B are multiplied by 8 afterwards. A zero matrix keeps s = 1.
  if (s == 0.0) s = 1.0;

  auto b = numerics::memory::zeros(n, n);
  if (!b.ok()) return std::move(b).error();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) (*b)(i, j) = a(i, j) / s;
  }
  auto system = eigen(view(*b));
  if (!system.ok()) return std::move(system).error();

  EigResidual r;
  r.scale_ = s;
  r.values_ = std::move(system->values);
  for (Complex& lambda : r.values_) lambda = lambda * s;
  auto pivots = try_vector<std::uint64_t>(n);
  if (!pivots.ok()) return std::move(pivots).error();
  r.pivots_ = std::move(*pivots);
  // The normalised vectors replace the scaled matrix B.
  r.vectors_ = std::move(*b);

  const Matrix& w = system->vectors;
  for (std::size_t j = 0; j < n; ++j) {
    // Pivot: the last of the largest components.
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k) {
      // Ties and NaN moduli both move best forward. Moduli (3, 5, 5) give best = 2.
      if (!(numerics::norm_sqr(w(best, j)) > numerics::norm_sqr(w(k, j)))) best = k;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += numerics::norm_sqr(w(k, j));
    // c = (w_p / |w_p|) ||w|| and v = w / c: unit norm, v_p = |w_p| / ||w|| > 0.
    const Complex c = (w(best, j) / abs(w(best, j))) * std::sqrt(sum);
    const double c_sqr = c.re * c.re + c.im * c.im;
    // w·conj(c)/|c|² equals w/c without a complex division.
    for (std::size_t k = 0; k < n; ++k) r.vectors_(k, j) = (w(k, j) * conj(c)) / c_sqr;
    r.pivots_[j] = best;
  }
  // An all-zero column gives a zero pivot modulus, and that division leaves entries non-finite,
  // which is caught here.
  if (!all_finite(std::span<const Complex>(r.values_)) || !all_finite(r.vectors_)) {
    return Error::non_finite(non_finite_system);
  }
  return r;
}

Result<EigResidual> eigvals(ConstMatrixView a) {
  auto r = eig(a);
  if (!r.ok()) return r;
  const std::size_t n = r->order();
  auto perm = try_vector<std::size_t>(n);
  if (!perm.ok()) return std::move(perm).error();
  std::iota(perm->begin(), perm->end(), std::size_t{0});
  const std::vector<Complex>& values = r->values_;
  // Stable sort, so eigenvalues with equal keys keep the solver's order.
  std::stable_sort(perm->begin(), perm->end(), [&](std::size_t x, std::size_t y) {
    const std::int64_t xr = total_order_key(values[x].re), yr = total_order_key(values[y].re);
    if (xr != yr) return xr < yr;
    return total_order_key(values[x].im) < total_order_key(values[y].im);
  });

  auto sorted_values = try_vector<Complex>(n);
  if (!sorted_values.ok()) return std::move(sorted_values).error();
  auto sorted_pivots = try_vector<std::uint64_t>(n);
  if (!sorted_pivots.ok()) return std::move(sorted_pivots).error();
  auto sorted_vectors = numerics::memory::zeros(n, n);
  if (!sorted_vectors.ok()) return std::move(sorted_vectors).error();
  // Values, pivots and vector columns move together, so column k still belongs to value k. The LU
  // slot has not been filled yet, so nothing goes stale.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t old = (*perm)[k];
    (*sorted_values)[k] = values[old];
    (*sorted_pivots)[k] = r->pivots_[old];
    std::memcpy(static_cast<void*>(sorted_vectors->col(k)), r->vectors_.col(old), n * sizeof(Complex));
  }
  r->values_ = std::move(*sorted_values);
  r->pivots_ = std::move(*sorted_pivots);
  r->vectors_ = std::move(*sorted_vectors);
  return r;
}

// ---------------------------------------------------------------------------

bool EigResidual::repeated(std::size_t i, std::size_t j) const {
  // An absolute test. For example, scale 8 gives a threshold of 8·2^-46 = 2^-43.
  return abs(values_[i] - values_[j]) <= scale_ * resolution;
}

bool EigResidual::tied_real_parts(std::size_t i, std::size_t j) const {
  // Real parts alone decide eigvals' order, so near-equal real parts let a perturbation swap the
  // sorted positions.
  return std::fabs(values_[i].re - values_[j].re) <= scale_ * resolution;
}

bool EigResidual::tied_pivot(std::size_t j) const {
  const std::size_t p = pivots_[j];
  const double x = abs(vectors_(p, j));
  for (std::size_t i = 0; i < order(); ++i) {
    // A near-equal component could take over the pivot under a perturbation, which would change
    // the phase normalisation abruptly.
    if (i != p && std::fabs(x - abs(vectors_(i, j))) <= x * resolution) return true;
  }
  return false;
}

Result<const Lu*> EigResidual::vectors_lu() const {
  // call_once makes concurrent first calls build the factorisation only once. Lu::create consumes
  // its matrix, so it gets a copy of V.
  std::call_once(lu_->once, [&] {
    auto copy = vectors_.try_clone();
    // A failure from the copy or from the factorisation is stored as well, so later calls return
    // the same error without retrying.
    lu_->value.emplace(copy.ok() ? Lu::create(std::move(*copy)) : Result<Lu>(std::move(copy).error()));
  });
  const Result<Lu>& stored = *lu_->value;
  if (!stored.ok()) return stored.error();
  // The slot lives behind a unique_ptr, so the pointer stays valid across moves of this record.
  return &*stored;
}

bool EigResidual::settle_lu(Result<Lu> lu) const {
  bool filled = false;
  // This shares the once flag with vectors_lu. If that call has already run, `lu` is dropped and
  // the result is false.
  std::call_once(lu_->once, [&] {
    lu_->value.emplace(std::move(lu));
    filled = true;
  });
  return filled;
}

Result<Matrix> EigResidual::eigenbasis_tangent(ConstMatrixView da) const {
  const std::size_t n = order();
  if (da.rows != n || da.cols != n || !all_finite(da)) return Error::invalid(bad_tangent);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Both pushforward methods reach this check, so repeated eigenvalues are rejected even when
      // only eigenvalues are asked for.
      if (repeated(i, j)) return Error::invalid(repeated_pushforward);
    }
  }
  auto c = numerics::memory::zeros(n, n);
  if (!c.ok()) return std::move(c).error();
  // The LU solve below turns dA V into V^-1 dA V.
  product_into(view(*c), da, view(vectors_));
  auto lu = vectors_lu();
  if (!lu.ok()) return std::move(lu).error();
  if (Status solved = (*lu)->solve_with(view(*c), false); !solved.ok()) return std::move(solved).error();
  // A non-finite result after the solve is taken as a singular V.
  if (!all_finite(*c)) return Error::singular();
  return c;
}

Result<std::pair<std::vector<Complex>, Matrix>> EigResidual::pushforward(ConstMatrixView da) const {
  auto c = eigenbasis_tangent(da);
  if (!c.ok()) return std::move(c).error();
  const std::size_t n = order();
  for (std::size_t j = 0; j < n; ++j) {
    if (tied_pivot(j)) return Error::invalid(tied_pushforward);
  }
  auto d_values = try_vector<Complex>(n);
  if (!d_values.ok()) return std::move(d_values).error();
  // F_lj = C_lj / (λ_j - λ_l) on scaled operands, F_jj = 0; C becomes F.
  Matrix& f = *c;
  for (std::size_t j = 0; j < n; ++j) {
    (*d_values)[j] = f(j, j);
    for (std::size_t l = 0; l < n; ++l) {
      f(l, j) = l == j ? Complex{} : ratio(f(l, j), values_[j] - values_[l]);
    }
  }
  auto dv = numerics::memory::zeros(n, n);
  if (!dv.ok()) return std::move(dv).error();
  // dV = V F, before the per-column corrections.
  product_into(view(*dv), view(vectors_), view(f));
  for (std::size_t j = 0; j < n; ++j) {
    // Keep Re(v_j^H dv_j) = 0 and Im dv_pj = 0.
    const std::size_t p = pivots_[j];
    double alpha = 0.0;
    for (std::size_t k = 0; k < n; ++k) alpha += (conj(vectors_(k, j)) * (*dv)(k, j)).re;
    // v_p is real and positive, which makes beta the multiple of iv that cancels Im dv_p.
    const double beta = (*dv)(p, j).im / vectors_(p, j).re;
    const Complex shift{alpha, beta};
    // Subtracting alpha·v makes Re(v^H dv) zero because ||v|| = 1. Subtracting iβ·v leaves that
    // real part unchanged and zeroes Im dv_p. The two corrections therefore do not disturb each
    // other.
    for (std::size_t k = 0; k < n; ++k) (*dv)(k, j) = (*dv)(k, j) - shift * vectors_(k, j);
  }
  if (!all_finite(std::span<const Complex>(*d_values)) || !all_finite(*dv)) return Error::singular();
  return std::pair<std::vector<Complex>, Matrix>(std::move(*d_values), std::move(*dv));
}

Result<std::vector<Complex>> EigResidual::pushforward_values(ConstMatrixView da) const {
  auto c = eigenbasis_tangent(da);
  if (!c.ok()) return std::move(c).error();
  const std::size_t n = order();
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Only the diagonal of C is used here, so pivot ties do not matter. Tied real parts,
      // however, make the sorted order ambiguous.
      if (tied_real_parts(i, j)) return Error::invalid(ordering_ties);
    }
  }
  auto d_values = try_vector<Complex>(n);
  if (!d_values.ok()) return std::move(d_values).error();
  for (std::size_t j = 0; j < n; ++j) (*d_values)[j] = (*c)(j, j);
  return d_values;
}

Result<Matrix> EigResidual::pullback(std::span<const Complex> g_values, Matrix g) const {
  const std::size_t n = order();
  if (g_values.size() != n || g.rows() != n || g.cols() != n || !all_finite(g_values) || !all_finite(g)) {
    return Error::invalid(bad_cotangent);
  }
  auto active = try_vector<char>(n, 0);
  if (!active.ok()) return std::move(active).error();
  bool any_active = false;
  for (std::size_t j = 0; j < n; ++j) {
    // A column is active when any of its vector cotangent entries is nonzero.
    for (std::size_t k = 0; k < n && !(*active)[j]; ++k) {
      (*active)[j] = g(k, j).re != 0.0 || g(k, j).im != 0.0;
    }
    any_active = any_active || (*active)[j];
  }
  const bool equal_values = std::all_of(g_values.begin(), g_values.end(), [&](const Complex& w) {
    return w.re == g_values[0].re && w.im == g_values[0].im;
  });
  // n >= 1, so g_values[0] exists. Equality here is exact, not within the resolution.
  if (!any_active && equal_values) return identity_times(g_values[0], n);

  // Project out the norm and the phase of each column (adjoint of the
  // corrections of pushforward).
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t p = pivots_[j];
    Complex c;
    double nu_sqr = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      // c = v^H g. Its real part pairs with the norm correction and its imaginary part with the
      // phase correction of pushforward.
      c += conj(vectors_(k, j)) * g(k, j);
      nu_sqr += numerics::norm_sqr(g(k, j));
    }
    const double nu = std::sqrt(nu_sqr);
    // A significant phase component needs a well-defined pivot.
    if (std::fabs(c.im) > nu * resolution && tied_pivot(j)) return Error::invalid(tied_pullback);
    for (std::size_t k = 0; k < n; ++k) g(k, j) = g(k, j) - c.re * vectors_(k, j);
    // The adjoint of the pivot phase correction touches only component p.
    g(p, j) = g(p, j) - Complex{0.0, c.im / vectors_(p, j).re};
  }

  auto x = numerics::memory::zeros(n, n);
  if (!x.ok()) return std::move(x).error();
  // X = V^H G.
  product_into(view(*x), view(vectors_).transposed(), view(g), Conjugation::Left);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j) {
        (*x)(j, j) = g_values[j];
      } else if (repeated(i, j)) {
        // A repeated pair is allowed only when neither column carries a vector cotangent and the
        // two weights are equal. Its coupling is then zero.
        if ((*active)[i] || (*active)[j] || !equal_weights(g_values[i], g_values[j])) {
          return Error::invalid(repeated_pullback);
        }
        (*x)(i, j) = Complex{};
      } else {
        (*x)(i, j) = ratio((*x)(i, j), conj(values_[j] - values_[i]));
      }
    }
  }
  // Y = X V^H into the storage of G, then Ā = V^-H Y.
  product_into(view(g), view(*x), view(vectors_).transposed(), Conjugation::Right);
  auto lu = vectors_lu();
  if (!lu.ok()) return std::move(lu).error();
  if (Status solved = (*lu)->solve_with(view(g), true); !solved.ok()) return std::move(solved).error();
  if (!all_finite(g)) return Error::singular();
  return g;
}

Result<Matrix> EigResidual::pullback_values(std::span<const Complex> g_values) const {
  auto zero = numerics::memory::zeros(order(), order());
  if (!zero.ok()) return std::move(zero).error();
  // With G all zero, every column is inactive, so repeated eigenvalues pass when their weights are
  // equal.
  auto bar = pullback(g_values, std::move(*zero));
  if (!bar.ok()) return bar;
  // Tied real parts are accepted only under equal weights, since swapping two equally weighted
  // eigenvalues leaves the weighted sum unchanged.
  for (std::size_t i = 1; i < order(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (tied_real_parts(i, j) && !equal_weights(g_values[i], g_values[j])) return Error::invalid(ordering_ties);
    }
  }
  return bar;
}

}  // namespace quorix_core::linalg
