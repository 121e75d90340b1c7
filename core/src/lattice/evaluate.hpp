// Lattice-sum requests: one quantity of the lattice sum of an outgoing wave
// (the whole Ewald sum, its real- or reciprocal-space part, the real-space
// part's derivative along the split, or one shell of the direct sum) at jet
// width N. The request is checked in a fixed order, its inputs are seeded
// for the width, and it goes to one direct shell or, at the resolved split,
// to the Ewald driver, whose convergence error may gain advice on the split.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/cell/split.hpp"
#include "lattice/direct/direct_shell.hpp"
#include "lattice/ewald/ewald.hpp"
#include "lattice/ewald/spherical_cache.hpp"
#include "lattice/inputs.hpp"
#include "lattice/real.hpp"
#include "lattice/sum_part.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice {

using numerics::jet::Jet;

// The 12 bytes of wave labels: kind (0 spherical, 1 cylindrical); degree l
// and order m of a spherical wave, or the order m of a cylindrical wave in
// the first label (the second then unread).
struct WaveLabels {
  std::uint32_t kind = 0;
  std::uint32_t first = 0;
  std::int32_t second = 0;
};

// The largest degree and cylindrical order of a request.
inline constexpr std::int64_t largest_order = 128;
// The largest direct shell index, i32::MAX.
inline constexpr std::uint64_t largest_shell = 2147483647;

// The error e, with advice to enlarge the split appended to the plain
// not-converged message when eta is a small split.
Error larger_split(Error e, Complex eta);

namespace detail {

// The checks of a request in their order; the wave on success.
Result<real::Wave> check_request(const WaveLabels& labels, const cell::BlochLattice& lattice,
                                 const std::array<double, 3>& shift, SumPart part, std::uint64_t shell, Complex k,
                                 Complex eta);

// Invalid when eta^2 overflows.
Status check_split_square(Complex eta);

// A request as the automatic-split callback of the driver re-issues it.
template <std::size_t N>
struct Request {
  const WaveLabels& labels;
  const cell::BlochLattice& lattice;
  const std::array<double, 3>& shift;
  SumPart part;
  std::uint64_t shell;
  Complex k;
};

template <std::size_t N>
Result<Jet<N>> run(const Request<N>& request, ewald::SphericalCache<N>* cache, Complex eta);

}  // namespace detail

// A request at width 0, 6, 10 or 16 (all slots seeded), with an optional
// per-degree cache shared by the orders of one spherical degree.
template <std::size_t N>
Result<Jet<N>> evaluate_shared(const WaveLabels& labels, const cell::BlochLattice& lattice,
                               const std::array<double, 3>& shift, SumPart part, std::uint64_t shell,
                               ewald::SphericalCache<N>* cache, Complex k, Complex eta) {
  static_assert(N != 1, "width 1 is evaluate");
  return detail::run<N>({labels, lattice, shift, part, shell, k}, cache, eta);
}

// A request at width 1: (S, dS/dk), or for part 4 (S unused, dS/d eta).
inline Result<Jet<1>> evaluate(const WaveLabels& labels, const cell::BlochLattice& lattice,
                               const std::array<double, 3>& shift, SumPart part, std::uint64_t shell, Complex k,
                               Complex eta) {
  return detail::run<1>({labels, lattice, shift, part, shell, k}, nullptr, eta);
}

template <std::size_t N>
Result<Jet<N>> detail::run(const Request<N>& request, ewald::SphericalCache<N>* cache, Complex eta) {
  Result<real::Wave> wave = check_request(request.labels, request.lattice, request.shift, request.part, request.shell,
                                          request.k, eta);
  if (!wave.ok()) return std::move(wave).error();
  const inputs::Inputs<N> in =
      inputs::Inputs<N>::create(request.lattice, request.k, request.shift, wave->kind, request.part);
  if (request.part == SumPart::shell)
    return direct::direct_shell<N>(*wave, in, static_cast<std::int64_t>(request.shell), request.lattice.lattice[0][0]);
  const Complex resolved = cell::resolve_split(request.lattice.dim, request.k, request.lattice.measure, eta);
  if (Status s = check_split_square(resolved); !s) return s.error();
  // The same request at the automatic split, for the driver's reference and
  // verification; never at a small split, so never nested further.
  const Request<N>* self = &request;
  const ewald::AutomaticSplit<N> automatic = [self]() { return run<N>(*self, nullptr, Complex{}); };
  Result<Jet<N>> s = ewald::ewald<N>(*wave, request.lattice, in, request.part, request.shell, cache, resolved, automatic);
  if (!s.ok()) return larger_split(std::move(s).error(), resolved);
  return s;
}

}  // namespace quorix_core::lattice
