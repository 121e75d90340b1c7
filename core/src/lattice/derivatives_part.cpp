/*
 * Turns lattice-sum evaluations into `Derivatives` records. `at_gradient_width` fixes the jet
 * width from the lattice dimension; `evaluate_shared` runs at that width, and `inputs::unpack`
 * spreads the jet into a record. `derivatives_part` then replaces the split entry of a real or
 * reciprocal part with the result of one extra width-1 split-derivative request.
 * `spherical_degree_derivatives` repeats the whole-sum evaluation over a list of orders with one
 * summand cache. `pushforward` contracts a record with a tangent.
 */
#include "lattice/derivatives_part.hpp"

#include <utility>

#include "lattice/ewald/spherical_cache.hpp"
#include "lattice/inputs.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::lattice {

namespace {

// Calls f.template operator()<N>() with the full-gradient width N = 4 + d + d^2.
template <class F>
auto at_gradient_width(std::uint64_t d, F&& f) {
  // d = 1 gives 6 and d = 2 gives 10; every other d takes the 3D width 16.
  if (d == 1) return f.template operator()<6>();
  if (d == 2) return f.template operator()<10>();
  return f.template operator()<16>();
}

}  // namespace

Complex Derivatives::pushforward(const SumTangent& t) const {
  // Entries beyond the lattice dimension are 0, so tangent components there add nothing whatever
  // their value.
  Complex sum = k * t.k + split * t.eta;
  for (std::size_t c = 0; c < 3; ++c) sum = sum + shift[c] * t.shift[c];
  for (std::size_t c = 0; c < 3; ++c) sum = sum + kpar[c] * t.bloch[c];
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) sum = sum + lattice[i][j] * t.lattice[i][j];
  }
  return sum;
}

Result<Derivatives> derivatives_part(const WaveLabels& labels, const cell::BlochLattice& lattice,
                                     const std::array<double, 3>& shift, SumPart part, std::uint64_t shell, Complex k,
                                     Complex eta) {
  const bool component = part == SumPart::real || part == SumPart::reciprocal;
  // Checked before any evaluation, so a refused request costs no sum.
  if (component && is_zero(eta)) return Error::invalid(explicit_split_text);
  Result<Derivatives> record = at_gradient_width(lattice.dim, [&]<std::size_t N>() -> Result<Derivatives> {
    Result<Jet<N>> s = evaluate_shared<N>(labels, lattice, shift, part, shell, nullptr, k, eta);
    if (!s.ok()) return std::move(s).error();
    return inputs::unpack<N>(*s, lattice.dim);
  });
  // Parts 0 and 3 return the record as unpacked, and so does any failure.
  if (!record.ok() || !component) return record;
  // The reciprocal part is the whole sum, which does not depend on the split,
  // less the real part: the two split derivatives are opposite.
  Result<Jet<1>> along_split = evaluate(labels, lattice, shift, SumPart::split_derivative, shell, k, eta);
  if (!along_split.ok()) return std::move(along_split).error();
  const Complex t = along_split->tangents[0];
  // With t = 2 - i, the real part gets 2 - i and the reciprocal part gets -2 + i.
  record->split = part == SumPart::real ? t : -t;
  return record;
}

Result<std::vector<Derivatives>> spherical_degree_derivatives(std::uint32_t l, std::span<const std::int32_t> orders,
                                                              const cell::BlochLattice& lattice,
                                                              const std::array<double, 3>& shift, Complex k,
                                                              Complex eta) {
  return at_gradient_width(lattice.dim, [&]<std::size_t N>() -> Result<std::vector<Derivatives>> {
    std::vector<Derivatives> records;
    // An empty order list returns no records and builds no cache.
    if (orders.empty()) return records;
    // One cache serves every order of this call and lives only as long as the call.
    ewald::SphericalCache<N> cache;
    for (const std::int32_t m : orders) {
      Result<Jet<N>> s = evaluate_shared<N>(WaveLabels{0, l, m}, lattice, shift, SumPart::whole, 0, &cache, k, eta);
      if (!s.ok()) return std::move(s).error();
      // Room for four records from the first, then doubling.
      if (records.size() == records.capacity()) {
        // Capacities grow 4, 8, 16, and so on; a failed reservation ends the run with its status
        // error.
        const std::size_t room = records.empty() ? 4 : 2 * records.size();
        if (Status grown = numerics::memory::try_reserve(records, room); !grown.ok()) return std::move(grown).error();
      }
      // Capacity was reserved above, so this push_back needs no growth.
      records.push_back(inputs::unpack<N>(*s, lattice.dim));
    }
    return records;
  });
}

}  // namespace quorix_core::lattice
