/*
 * Builds and runs a batch of lattice-sum requests whose six input arrays broadcast to one common
 * length. `create` checks the lengths and refuses the real or reciprocal part whenever any split
 * is zero. `element` reads index i from each array with `broadcast::read`. `values`, `pushforward`
 * and `pullback` each map over every index through `broadcast::map`, with
 * `batch_parallel_threshold` as its threshold. The two derivative operations get a full record per
 * element from `derivatives_part` and then combine it with the tangent or cotangent.
 */
#include "lattice/batch/sum_residual.hpp"

#include <algorithm>
#include <utility>

#include "lattice/derivatives_part.hpp"
#include "numerics/broadcast.hpp"
#include "numerics/finite.hpp"
#include "threads.hpp"

namespace quorix_core::lattice::batch {

namespace broadcast = numerics::broadcast;

Result<SumResidual> SumResidual::create(std::vector<WaveLabels> labels, std::vector<Complex> k,
                                        std::vector<cell::BlochLattice> lattices,
                                        std::vector<std::array<double, 3>> shifts, std::vector<Complex> etas,
                                        std::vector<PartRequest> parts) {
  // `common_length` yields no value when the lengths disagree: lengths 1, 5, 5, 1, 1, 5 give 5,
  // while a 2 next to a 5 fails.
  const auto length = broadcast::common_length(
      {labels.size(), k.size(), lattices.size(), shifts.size(), etas.size(), parts.size()});
  if (!length) return Error::invalid(batch_lengths_text);
  // The two arrays are read independently: a zero split anywhere refuses a
  // component anywhere.
  const bool component = std::ranges::any_of(
      parts, [](const PartRequest& p) { return p.part == SumPart::real || p.part == SumPart::reciprocal; });
  const bool zero_split = std::ranges::any_of(etas, [](Complex eta) { return is_zero(eta); });
  if (component && zero_split) return Error::invalid(explicit_split_text);
  return SumResidual(std::move(labels), std::move(k), std::move(lattices), std::move(shifts), std::move(etas),
                     std::move(parts), *length);
}

Element SumResidual::element(std::size_t i) const {
  const PartRequest& p = broadcast::read(parts_, i);
  return Element{broadcast::read(labels_, i),  broadcast::read(k_, i),   broadcast::read(lattices_, i),
                 broadcast::read(shifts_, i),  broadcast::read(etas_, i), p.part,
                 p.shell};
}

bool SumResidual::runs_on_pool() const {
  // A batch of 7 elements stays on the calling thread however many threads exist; a batch of 8
  // uses the pool once at least 2 threads are planned.
  return length_ >= batch_parallel_threshold && threads::current_num_threads() >= 2;
}

Result<Derivatives> SumResidual::derivatives(std::size_t i) const {
  const Element e = element(i);
  // The zero-split refusal inside `derivatives_part` cannot fire for a batch that `create`
  // accepted, because `create` already refused that combination.
  return derivatives_part(e.labels, e.lattice, e.shift, e.part, e.shell, e.k, e.eta);
}

Result<std::vector<Complex>> SumResidual::values() const {
  return broadcast::map(length_, batch_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
    const Element e = element(i);
    // Width 0 computes the value alone, with no tangents and no summand cache, so `values` skips
    // the derivative record and the extra split request.
    Result<Jet<0>> s = evaluate_shared<0>(e.labels, e.lattice, e.shift, e.part, e.shell, nullptr, e.k, e.eta);
    if (!s.ok()) return std::move(s).error();
    return s->value;
  });
}

namespace {

// Every component must be finite, including lattice entries outside the d x d block; one NaN in
// any tangent rejects the whole call.
bool finite(const SumTangent& t) {
  using numerics::is_finite;
  bool ok = is_finite(t.k) && is_finite(t.eta);
  for (std::size_t c = 0; c < 3; ++c) ok = ok && is_finite(t.shift[c]) && is_finite(t.bloch[c]);
  for (const auto& row : t.lattice) {
    for (const double x : row) ok = ok && is_finite(x);
  }
  return ok;
}

// Re(conj(d) c) = Re(d) Re(c) + Im(d) Im(c).
double real_gradient(Complex d, Complex c) { return d.re * c.re + d.im * c.im; }

}  // namespace

// k and the split are complex inputs, so they take the full product conj(D) c; each real input
// keeps only its real part. For D = 1 + 2i and c = 3 + 4i, conj(D) c = 11 - 2i and real_gradient
// gives 3 + 8 = 11.
SumGradient gradient(const Derivatives& d, Complex c) {
  SumGradient g;
  g.k = conj(d.k) * c;
  g.eta = conj(d.split) * c;
  for (std::size_t j = 0; j < 3; ++j) g.shift[j] = real_gradient(d.shift[j], c);
  for (std::size_t j = 0; j < 3; ++j) g.bloch[j] = real_gradient(d.kpar[j], c);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) g.lattice[i][j] = real_gradient(d.lattice[i][j], c);
  }
  return g;
}

Result<std::vector<Complex>> SumResidual::pushforward(std::span<const SumTangent> tangents) const {
  // A single tangent serves every element through `broadcast::read`; any count other than 1 or L
  // is refused before anything is evaluated.
  if (tangents.size() != 1 && tangents.size() != length_) return Error::invalid(batch_tangent_text);
  if (!std::ranges::all_of(tangents, finite)) return Error::invalid(batch_tangent_text);
  return broadcast::map(length_, batch_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
    Result<Derivatives> d = derivatives(i);
    if (!d.ok()) return std::move(d).error();
    return d->pushforward(broadcast::read(tangents, i));
  });
}

Result<std::vector<SumGradient>> SumResidual::pullback(std::span<const Complex> cotangents) const {
  // Cotangents do not broadcast: a single cotangent for a batch of 5 is refused.
  if (cotangents.size() != length_) return Error::invalid(batch_cotangent_text);
  if (!std::ranges::all_of(cotangents, [](Complex c) { return is_finite(c); }))
    return Error::invalid(batch_cotangent_text);
  return broadcast::map(length_, batch_parallel_threshold, 1, [&](std::size_t i) -> Result<SumGradient> {
    // Indexed directly, because the size was checked equal to `length_` above.
    const Complex c = cotangents[i];
    // An element whose evaluation would fail still yields a zero gradient when its cotangent is
    // zero.
    if (is_zero(c)) return SumGradient{};
    Result<Derivatives> d = derivatives(i);
    if (!d.ok()) return std::move(d).error();
    return gradient(*d, c);
  });
}

}  // namespace quorix_core::lattice::batch
