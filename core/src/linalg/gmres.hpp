// Restarted GMRES for A x = b with A given only through its products with
// vectors. The state of one right-hand side lives in a Krylov record; the
// caller owns the operator and the loop (or uses the driver `solve` below).
//
// One cycle of length m: Arnoldi with modified Gram-Schmidt applied twice,
// the Hessenberg matrix reduced to triangular form by complex Givens
// rotations as it grows, and the least-squares correction added to x by back
// substitution at the end of the cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::linalg::gmres {

struct GmresOptions {
  double atol = 0.0;                 // absolute tolerance
  double rtol = 0.0;                 // relative tolerance (times ||b||)
  std::uint64_t restart = 0;         // cycle length m
  std::uint64_t max_iterations = 0;  // limit L on Arnoldi steps over all cycles

  // Ok for finite nonnegative tolerances (-0.0 included) not both zero, and
  // positive restart and iteration limit.
  Status validate() const;
};

// A complex Givens rotation: real cosine c, complex sine s.
struct Rotation {
  double c = 1.0;
  Complex s;
};

// 2-norm of a complex vector without overflow: nu = hypot(nu, |z_i|) in
// element order.
double norm2(std::span<const Complex> v);

struct Krylov {
  std::vector<Complex> x;           // current solution
  std::vector<Complex> r;           // current residual b - A x (kept by the caller)
  std::vector<Complex> basis;       // v_0 ... v_k of the cycle, n entries each, back to back
  std::vector<Complex> hessenberg;  // (m + 1) x m, column j at offset j (m + 1)
  std::vector<Rotation> rotations;  // rotations of the cycle so far
  std::vector<Complex> rhs;         // least-squares right-hand side g, m + 1 entries
  double threshold = 0.0;
  std::uint64_t iterations = 0;     // Arnoldi steps over all cycles
  double residual_norm = 0.0;       // ||r|| as last computed
  double initial_norm = 0.0;        // ||b||
  std::uint64_t columns = 0;        // Arnoldi steps in the current cycle

  // The state for right-hand side b: x = 0, r = b, threshold
  // max(atol, rtol ||b||) with a NaN operand ignored (the method's `new`),
  // or OutOfMemory.
  static Result<Krylov> create(std::span<const Complex> b, double atol, double rtol);

  std::size_t size() const noexcept { return x.size(); }
  // Number of basis vectors held in the current cycle.
  std::size_t basis_count() const noexcept { return x.empty() ? 0 : basis.size() / x.size(); }
  // Basis vector v_i (i < basis_count()).
  std::span<const Complex> basis_vector(std::size_t i) const {
    return {basis.data() + i * x.size(), x.size()};
  }

  // Recomputes residual_norm = ||r||. True when it is finite and <= threshold,
  // false when it is finite and iterations < limit, else NotConverged.
  Result<bool> converged(std::uint64_t limit);

  // Begins a cycle of length m from r: basis = [r / ||r||], H = 0,
  // g = (||r||, 0, ..., 0). Reuses the capacity of the previous cycle and
  // reserves all the cycle needs, so `step` never allocates. OutOfMemory for
  // the cycle's (m + 1) (m + n) elements when the storage cannot be had.
  Status start(std::uint64_t m);

  // Completes Arnoldi step j (0 <= j < m, j == columns) given w = A v_j;
  // w is overwritten. True: continue with v_{j+1} (appended to the basis);
  // false: the cycle ends; NotConverged on a breakdown of the rotation.
  Result<bool> step(std::span<Complex> w, std::uint64_t j, std::uint64_t m, std::uint64_t limit);

  // Adds the cycle's least-squares correction sum y_f v_f to x; the y_f
  // replace g_f. Nothing happens when no step was taken.
  void update(std::uint64_t m);
};

namespace detail {

template <class Apply>
Status apply_operator(Apply& apply, std::span<const Complex> in, std::span<Complex> out) {
  if constexpr (std::is_void_v<std::invoke_result_t<Apply&, std::span<const Complex>, std::span<Complex>>>) {
    apply(in, out);
    return {};
  } else {
    return Status(apply(in, out));
  }
}

}  // namespace detail

// Element count of one cycle's storage, (m + 1) (m + n), for reporting an
// allocation failure; 0 when it overflows.
std::uint64_t cycle_elements(std::uint64_t n, std::uint64_t m);

// The restarted GMRES loop for one right-hand side b. `apply(in, out)` writes
// A in into out (both of length n) and returns void or Status (it reports
// failures as values, never by throwing); its error ends the solve. Returns the final state (x, iterations, residual_norm, ...) or
// the error of the options, the operator, `converged` or `step`; exhausted
// memory for the cycle storage is OutOfMemory.
template <class Apply>
Result<Krylov> solve(std::span<const Complex> b, const GmresOptions& options, Apply&& apply) {
  if (Status valid = options.validate(); !valid.ok()) return std::move(valid).error();
  // A cycle never takes more than max_iterations steps, so a longer cycle
  // length only costs storage; the iterates are the same.
  const std::uint64_t m = options.restart < options.max_iterations ? options.restart : options.max_iterations;
  const std::uint64_t limit = options.max_iterations;
  auto w = numerics::memory::try_vector<Complex>(b.size());
  if (!w.ok()) return std::move(w).error();
  auto created = Krylov::create(b, options.atol, options.rtol);
  if (!created.ok()) return std::move(created).error();
  Krylov& state = *created;
  for (;;) {
    Result<bool> done = state.converged(limit);
    if (!done.ok()) return std::move(done).error();
    if (*done) return std::move(state);
    if (Status started = state.start(m); !started.ok()) return std::move(started).error();
    for (std::uint64_t j = 0; j < m; ++j) {
      if (Status s = detail::apply_operator(apply, state.basis_vector(j), *w); !s.ok()) {
        return std::move(s).error();
      }
      Result<bool> more = state.step(*w, j, m, limit);
      if (!more.ok()) return std::move(more).error();
      if (!*more) break;
    }
    state.update(m);
    // r = b - A x
    if (Status s = detail::apply_operator(apply, std::span<const Complex>(state.x), *w); !s.ok()) {
      return std::move(s).error();
    }
    for (std::size_t t = 0; t < b.size(); ++t) state.r[t] = b[t] - (*w)[t];
  }
}

}  // namespace quorix_core::linalg::gmres
