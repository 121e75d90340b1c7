// The per-coupling kernels of the cylindrical lattice expansion: the value,
// the reverse share and the forward tangents of each distinct coupling, one
// whole Ewald sum (or its derivative record) per coupling. Every map runs
// inside the worker pool, one item per coupling, whatever the number of
// couplings (on the calling thread under the floating-point guard when no
// pool can be built); each item writes only its own slot, and of several
// failing couplings the lowest one's error is returned.
#include <bit>

#include "cw/lattice_expansion.hpp"
#include "lattice/derivatives_part.hpp"
#include "lattice/evaluate.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::cw::expansion {

namespace {

using lattice::Derivatives;
using lattice::SumPart;
using lattice::WaveLabels;

// item(h) -> Result<T> for every coupling h, in coupling order.
template <class Item>
Result<std::vector<numerics::parallel::value_t<Item>>> each_coupling(std::size_t count, Item&& item) {
  using T = numerics::parallel::value_t<Item>;
  if (count == 0) return std::vector<T>{};
  return threads::install([&]() -> Result<std::vector<T>> {
    return numerics::parallel::collect(numerics::parallel::Chunks(count, 1), true, numerics::parallel::Guard::none,
                                       item);
  });
}

double kz_of(const CouplingKey& key) { return std::bit_cast<double>(key.kz_bits); }

// The cylindrical wave of the coupling's order difference.
WaveLabels wave_of(const CouplingKey& key) { return WaveLabels{1, static_cast<std::uint32_t>(key.order), 0}; }

// The sum's shift: the transverse part of source - destination (z enters
// only through the phase).
std::array<double, 3> transverse_shift(const CouplingGeometry& g) { return {g.shift[0], g.shift[1], 0.0}; }

// Re(c conj(d)) = Re(conj(d) c).
double real_product(Complex c, Complex d) { return c.re * d.re + c.im * d.im; }

}  // namespace

Result<std::vector<Complex>> LatticeExpansionResidual::coupling_values() const {
  const auto& entries = couplings_.entries();
  return each_coupling(entries.size(), [&](std::size_t h) -> Result<Complex> {
    const CouplingKey& key = entries[h].key;
    const CouplingGeometry g = geometry(key);
    Result<lattice::Jet<0>> sum = lattice::evaluate_shared<0>(wave_of(key), lattice_, transverse_shift(g),
                                                              SumPart::whole, 0, nullptr, g.k_rho, eta_);
    if (!sum.ok()) return std::move(sum).error();
    return sum->value * g.phase;
  });
}

Result<std::vector<CouplingCotangent>> LatticeExpansionResidual::coupling_cotangents(
    std::span<const SlotPair> weights, bool axial) const {
  const auto& entries = couplings_.entries();
  return each_coupling(entries.size(), [&](std::size_t h) -> Result<CouplingCotangent> {
    const CouplingKey& key = entries[h].key;
    const double kz = kz_of(key);
    const CouplingGeometry g = geometry(key);
    Result<Derivatives> d = lattice::derivatives_part(wave_of(key), lattice_, transverse_shift(g), SumPart::whole, 0,
                                                      g.k_rho, eta_);
    if (!d.ok()) return std::move(d).error();
    const SlotPair& w = weights[h];
    // V = e S: Re(conj(dV/da) W) = Re(c conj(dS/da)) with c = W conj(e).
    const Complex c = (w[0] + w[1]) * conj(g.phase);
    // dS/dk through k_rho: dk_rho/dk = k / k_rho.
    const Complex dS_dk = (g.k / g.k_rho) * d->k;
    const Complex dV_dk_conj = conj(dS_dk * g.phase);
    CouplingCotangent out;
    out.ks = {w[0] * dV_dk_conj, w[1] * dV_dk_conj};
    out.shift[0] = real_product(c, d->shift[0]);
    out.shift[1] = real_product(c, d->shift[1]);
    // dV/ds_z = -i kz V: Re(conj(-i kz e S) W) = -kz Im(c conj(S)).
    out.shift[2] = -kz * (c * conj(d->value)).im;
    for (std::size_t i = 0; i < 3; ++i) out.bloch[i] = real_product(c, d->kpar[i]);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) out.lattice[i][j] = real_product(c, d->lattice[i][j]);
    if (axial) {
      // dV/dkz / e = -(kz / k_rho) dS/dk_rho - i s_z S.
      const Complex along_kz = -((Complex{kz, 0.0} / g.k_rho) * d->k) - Complex{0.0, g.shift[2]} * d->value;
      out.axial = real_product(c, along_kz);
    }
    return out;
  });
}

Result<std::vector<SlotPair>> LatticeExpansionResidual::coupling_tangents(
    std::span<const Position> destination, std::span<const Position> source, const Wavenumbers& dks,
    const lattice::SumTangent& lattice_tangent, std::span<const double> axial, std::span<const double> groups) const {
  const auto& entries = couplings_.entries();
  return each_coupling(entries.size(), [&](std::size_t h) -> Result<SlotPair> {
    const CouplingKey& key = entries[h].key;
    const double kz = kz_of(key);
    const double dkz = axial.empty() ? 0.0 : axial[axial_group(groups, kz)];
    const CouplingGeometry g = geometry(key);
    const Position& ds = source[key.source];
    const Position& dr = destination[key.destination];
    const std::array<double, 3> t{ds[0] - dr[0], ds[1] - dr[1], ds[2] - dr[2]};
    Result<Derivatives> d = lattice::derivatives_part(wave_of(key), lattice_, transverse_shift(g), SumPart::whole, 0,
                                                      g.k_rho, eta_);
    if (!d.ok()) return std::move(d).error();
    // e = exp(-i kz s_z): de = -i (kz t_z + s_z dkz) e.
    const double a = kz * t[2] + g.shift[2] * dkz;
    const Complex de = Complex{0.0, -a} * g.phase;
    SlotPair out;
    for (std::size_t p = 0; p < 2; ++p) {
      lattice::SumTangent sum_tangent = lattice_tangent;
      // dk_rho = (k dk - kz dkz) / k_rho.
      sum_tangent.k = (g.k * dks[p] - Complex{kz * dkz, 0.0}) / g.k_rho;
      sum_tangent.eta = Complex{};
      sum_tangent.shift = {t[0], t[1], 0.0};
      const Complex dS = d->pushforward(sum_tangent);
      out[p] = d->value * de + g.phase * dS;
    }
    return out;
  });
}

}  // namespace quorix_core::cw::expansion
