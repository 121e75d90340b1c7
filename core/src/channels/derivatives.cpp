// Forward and reverse derivatives of channel arrays: the channels and entries
// are re-evaluated on jets, one jet channel per column and direction.
#include <cmath>

#include "channels/arrays.hpp"
#include "channels/kinds.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::channels {

namespace {

// Re(conj(d) c).
double real_dot(Complex d, Complex c) { return d.re * c.re + d.im * c.im; }

// Selects the sphere-only steps at compile time: two transverse seed slots, and the rule that a
// zero q tangent fixes q.
template <class Kind>
constexpr bool spherical = std::is_same_v<Kind, detail::SphereKind>;

// Forward derivative. Each entry is re-evaluated on jets and its tangents are contracted with the
// input tangents. The result is a 4n by count matrix laid out like the values: rows s*n+k hold
// expansion and rows (s+2)*n+k hold radiation for direction s.
template <class Kind>
Result<Matrix> push(const typename Kind::Residual& rec, std::span<const Position> dpos, const Wavenumbers& dks,
                    std::span<const Transverse> dq, double dmeasure) {
  using J = typename Kind::JetType;
  const auto& basis = rec.basis;
  const std::size_t n = basis.modes.size();
  const std::size_t count = rec.q.size();
  // Tangent sizes are checked against the number of basis positions and channels before anything
  // is allocated.
  if (Status s = validate_channel_tangent(dpos, dks, dq, dmeasure, basis.positions.size(), count); !s)
    return std::move(s).error();
  Result<Matrix> out = numerics::memory::zeros(4 * std::uint64_t(n), count);
  if (!out) return out;
  Matrix& a = *out;
  const bool helicity = Kind::helicity(rec);
  const std::int32_t lmax = Kind::lmax(basis);
  // Column j is one chunk of 4n entries. A channel that fails to build in any column fails the
  // whole call.
  Status status = numerics::parallel::try_fill_chunks(
      std::span<Complex>(a.data(), a.size()), 4 * n, true, [&](std::size_t j, std::span<Complex> column) -> Status {
        // Each column builds its own cache because the cache's state is mutable and must not be
        // shared between parallel chunks.
        detail::FactorCache<J> factors(lmax);
        const std::uint8_t p = rec.polarizations[j];
        bool fixed = rec.fixed_q;
        // A zero transverse tangent holds q fixed. A column at q = 0 then differentiates instead
        // of returning the normal-incidence error, and the slot 4 and 5 terms are zero either way.
        if constexpr (spherical<Kind>) fixed = fixed || (dq[j][0] == 0.0 && dq[j][1] == 0.0);
        for (std::uint8_t s = 0; s < 2; ++s) {
          auto channel =
              Kind::template Channel<J>::create(s, fixed, rec.ks[p], rec.q[j][0], rec.q[j][1], rec.measure);
          if (!channel) return std::move(channel).error();
          // The cached pairs depend on cos_theta, which changes sign with the direction, so the
          // cache is cleared before each s.
          factors.reset();
          for (std::size_t k = 0; k < n; ++k) {
            const auto& mode = basis.modes[k];
            const Position& r = basis.positions[mode.index];
            const Position& dr = dpos[mode.index];
            // Modes at the same position pass the same pointer, so the cache reuses their phase.
            const Coupling<J> c = Kind::entry(*channel, mode, p, r.data(), helicity, factors);
            // Applies the chain rule: each seed slot's partial is multiplied by that input's
            // tangent. Slots 0 to 2 are the position and slot 3 is k_in of polarization p.
            auto directional = [&](const J& e) {
              Complex d = e.tangents[0] * dr[0];
              d += e.tangents[1] * dr[1];
              d += e.tangents[2] * dr[2];
              d += e.tangents[3] * dks[p];
              if constexpr (spherical<Kind>) {
                d += e.tangents[4] * dq[j][0];
                d += e.tangents[5] * dq[j][1];
              } else {
                // Cylinders seed only kx = q[1], at slot 4. kz = q[0] has no slot, so dq[j][0]
                // never enters.
                d += e.tangents[4] * dq[j][1];
              }
              d += e.tangents[Kind::measure_slot] * dmeasure;
              return d;
            };
            column[s * n + k] = directional(c.expansion);
            column[(s + 2) * n + k] = directional(c.radiation);
          }
        }
        return {};
      });
  if (!status) return std::move(status).error();
  return out;
}

// Reverse derivative. The cotangent, laid out like the forward output, is pulled back to gradients
// of positions, both wavenumbers, each column's q and the measure.
template <class Kind>
Result<ChannelGradient> pull(const typename Kind::Residual& rec, ConstMatrixView cot) {
  using J = typename Kind::JetType;
  const auto& basis = rec.basis;
  const std::size_t n = basis.modes.size();
  const std::size_t count = rec.q.size();
  // Shape and finiteness are checked first because one non-finite cotangent would spread into
  // every sum.
  if (cot.rows != 4 * n || cot.cols != count || !numerics::all_finite(cot))
    return Error::invalid(Kind::cotangent_text);
  // Each column's q gradient is written only by that column's step, so it needs no merge.
  Result<std::vector<Transverse>> q_cot = numerics::memory::try_vector<Transverse>(count);
  if (!q_cot) return std::move(q_cot).error();
  const std::size_t positions = basis.positions.size();
  const bool helicity = Kind::helicity(rec);

  const std::int32_t lmax = Kind::lmax(basis);
  // A batch's partial gradient; it waits in its slot until merged, so the
  // factor cache lives only while one channel runs.
  struct Partial {
    std::vector<Position> positions;
    Wavenumbers ks{};
    double measure = 0.0;
  };
  // Each partial starts with one zero position per basis position, with zero wavenumbers and zero
  // measure.
  auto zero = [&]() { return Partial{std::vector<Position>(positions, Position{}), {}, 0.0}; };
  std::vector<std::size_t> items(count);
  for (std::size_t j = 0; j < count; ++j) items[j] = j;
  auto step = [&](Partial& acc, std::size_t, std::size_t j) -> Status {
    const std::uint8_t p = rec.polarizations[j];
    Transverse& qj = (*q_cot)[j];
    // The cache is made per column, so it lives only while that column runs.
    detail::FactorCache<J> factors(lmax);
    for (std::uint8_t s = 0; s < 2; ++s) {
      auto channel = Kind::template Channel<J>::create(s, rec.fixed_q, rec.ks[p], rec.q[j][0], rec.q[j][1],
                                                       rec.measure);
      if (!channel) return std::move(channel).error();
      factors.reset();
      for (std::size_t k = 0; k < n; ++k) {
        const Complex c0 = cot(s * n + k, j);
        const Complex c1 = cot((s + 2) * n + k, j);
        // An entry whose two cotangents are both zero adds nothing, so the jet evaluation is
        // skipped.
        if (c0.re == 0.0 && c0.im == 0.0 && c1.re == 0.0 && c1.im == 0.0) continue;
        const auto& mode = basis.modes[k];
        const Coupling<J> e =
            Kind::entry(*channel, mode, p, basis.positions[mode.index].data(), helicity, factors);
        auto slot = [&](std::size_t i) {
          // For a real input the pulled-back value is Re(conj(tangent) * cotangent), summed over
          // the expansion and radiation entries.
          return real_dot(e.expansion.tangents[i], c0) + real_dot(e.radiation.tangents[i], c1);
        };
        Position& pc = acc.positions[mode.index];
        for (std::size_t i = 0; i < 3; ++i) pc[i] += slot(i);
        // k_in is complex, so its gradient keeps the full complex product instead of its real
        // part.
        acc.ks[p] += numerics::conj(e.expansion.tangents[3]) * c0 + numerics::conj(e.radiation.tangents[3]) * c1;
        // With fixed_q the q seeds are constants that carry no tangent, so nothing is added to the
        // q gradient.
        if (!rec.fixed_q) {
          if constexpr (spherical<Kind>) {
            qj[0] += slot(4);
            qj[1] += slot(5);
          } else {
            qj[1] += slot(4);
          }
        }
        acc.measure += slot(Kind::measure_slot);
      }
    }
    return {};
  };
  // Merging adds the batches' position, wavenumber and measure sums. q needs no merge because each
  // column owns its slot.
  auto merge = [](Partial& acc, Partial&& part) -> Status {
    for (std::size_t i = 0; i < acc.positions.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) acc.positions[i][c] += part.positions[i][c];
    acc.ks[0] += part.ks[0];
    acc.ks[1] += part.ks[1];
    acc.measure += part.measure;
    return {};
  };
  // Folds all columns through step, with each partial starting from zero, and combines the
  // partials through merge.
  Result<Partial> total = numerics::parallel::try_fold_ordered(items, true, zero, step, merge);
  if (!total) return std::move(total).error();
  ChannelGradient g;
  g.positions = std::move(total->positions);
  g.q = std::move(*q_cot);
  g.ks = total->ks;
  g.measure = total->measure;
  return g;
}

}  // namespace

// The public entry points of both kinds only forward to the shared templates with the matching
// kind.
Result<Matrix> SphericalChannelsResidual::pushforward(std::span<const Position> positions,
                                                      const Wavenumbers& ks_tangent,
                                                      std::span<const Transverse> q_tangent,
                                                      double measure_tangent) const {
  return push<detail::SphereKind>(*this, positions, ks_tangent, q_tangent, measure_tangent);
}

Result<ChannelGradient> SphericalChannelsResidual::pullback(ConstMatrixView cotangent) const {
  return pull<detail::SphereKind>(*this, cotangent);
}

Result<Matrix> CylindricalChannelsResidual::pushforward(std::span<const Position> positions,
                                                        const Wavenumbers& ks_tangent,
                                                        std::span<const Transverse> q_tangent,
                                                        double measure_tangent) const {
  return push<detail::CylinderKind>(*this, positions, ks_tangent, q_tangent, measure_tangent);
}

Result<ChannelGradient> CylindricalChannelsResidual::pullback(ConstMatrixView cotangent) const {
  return pull<detail::CylinderKind>(*this, cotangent);
}

}  // namespace quorix_core::channels
