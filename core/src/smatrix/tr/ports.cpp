/*
 * Validates port descriptions and builds each transverse group's table of tangential port fields
 * from the two port media. When helicity is off, the table is rewritten into the parity basis.
 * port_fields is instantiated for plain complex values and for jets of width 1 and 8, which carry
 * the forward and reverse derivatives.
 */
#include "smatrix/tr/ports.hpp"

#include <bit>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "numerics/finite.hpp"
#include "smatrix/interface/port_boundary.hpp"

namespace quorix_core::smatrix::tr {

namespace {

// Port wavenumbers and impedances must be finite and nonzero.
bool nonzero_finite(Complex z) { return numerics::is_finite(z) && !numerics::is_zero(z); }

// The bits of (q1 + 0.0, q2 + 0.0): -0.0 and +0.0 share a key.
struct GroupKey {
  std::uint64_t q1 = 0;
  std::uint64_t q2 = 0;
  bool operator==(const GroupKey&) const = default;
};
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    // The 64-bit golden-ratio multiplier mixes the second word into the first.
    return std::hash<std::uint64_t>{}(k.q1 ^ (k.q2 * 0x9E3779B97F4A7C15ull));
  }
};

// u0, u1 -> M = (u1 - u0) / sqrt 2, N = (u0 + u1) / sqrt 2 for every (medium, travel).
template <class T>
void to_parity(PortFields<T>& table) {
  // Each (medium, travel) pair of polarization units is rotated. For example, u0 = 1 and u1 = 0
  // give M = -0.7071 in slot 0 and N = 0.7071 in slot 1.
  for (std::size_t medium = 0; medium < 2; ++medium) {
    for (std::size_t travel = 0; travel < 2; ++travel) {
      T* u0 = table.data() + 4 * unit_index(medium, travel, 0);
      T* u1 = table.data() + 4 * unit_index(medium, travel, 1);
      for (std::size_t c = 0; c < 4; ++c) {
        const T m = (u1[c] - u0[c]) * inverse_sqrt2;
        const T n = (u0[c] + u1[c]) * inverse_sqrt2;
        u0[c] = m;
        u1[c] = n;
      }
    }
  }
}

}  // namespace

Status TrPorts::validate() const {
  // The index, range and finiteness checks all run before any hashing.
  bool valid = axis < 3 && direction < 2;
  for (const PlaneMode& mode : modes) valid = valid && mode.group < q.size() && mode.polarization <= 1;
  for (const Transverse& group : q) valid = valid && std::isfinite(group[0]) && std::isfinite(group[1]);
  for (const auto& medium : ks)
    for (Complex k : medium) valid = valid && nonzero_finite(k);
  for (Complex z : zs) valid = valid && nonzero_finite(z);
  if (!valid) return Error::invalid(input_text);
  // The parity basis needs both polarizations of a medium to share one wavenumber, compared
  // exactly in real and imaginary parts.
  if (!helicity) {
    for (const auto& medium : ks)
      if (!(medium[0].re == medium[1].re && medium[0].im == medium[1].im)) return Error::invalid(parity_text);
  }

  // The hash sets may throw bad_alloc, which is reported as OutOfMemory.
  try {
    std::unordered_set<GroupKey, GroupKeyHash> groups;
    groups.reserve(q.size());
    for (const Transverse& group : q) {
      // Adding 0.0 maps -0.0 to +0.0 so that both share a key. Finite q was already required
      // above.
      const GroupKey key{std::bit_cast<std::uint64_t>(group[0] + 0.0), std::bit_cast<std::uint64_t>(group[1] + 0.0)};
      if (!groups.insert(key).second) return Error::invalid(groups_text);
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(modes.size());
    for (const PlaneMode& mode : modes) {
      // polarization is at most 1, so 2 group + polarization is unique per pair. For example,
      // group 3 with polarization 1 gives key 7.
      if (!seen.insert(2 * mode.group + mode.polarization).second) return Error::invalid(modes_text);
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(q.size() + modes.size(), sizeof(GroupKey));
  }
  return {};
}

template <class T>
Result<PortFields<T>> port_fields(const std::array<std::array<T, 2>, 2>& ks, const std::array<T, 2>& zs,
                                  const std::array<T, 2>& q, std::uint64_t axis, bool helicity) {
  PortFields<T> table{};
  for (std::size_t medium = 0; medium < 2; ++medium) {
    // Each medium uses its own wavenumber pair and impedance, while the group's q is shared by
    // both media.
    Result<interface::PortMatrix<T>> port = interface::port_boundary<T>(ks[medium], q, axis, zs[medium]);
    if (!port) return std::move(port).error();
    // Column 2 t + p of the port matrix is unit (medium, t, p).
    for (std::size_t k = 0; k < 16; ++k) table[16 * medium + k] = (*port)[k];
  }
  // The parity rewrite runs only after both media are filled, since it pairs units within each
  // medium.
  if (!helicity) to_parity(table);
  return table;
}

// These explicit instantiations cover value tables and the width-1 and width-8 jets used by
// pushforward and pullback.
template Result<PortFields<Complex>> port_fields(const std::array<std::array<Complex, 2>, 2>&,
                                                 const std::array<Complex, 2>&, const std::array<Complex, 2>&,
                                                 std::uint64_t, bool);
template Result<PortFields<numerics::jet::Jet<1>>> port_fields(
    const std::array<std::array<numerics::jet::Jet<1>, 2>, 2>&, const std::array<numerics::jet::Jet<1>, 2>&,
    const std::array<numerics::jet::Jet<1>, 2>&, std::uint64_t, bool);
template Result<PortFields<numerics::jet::Jet<8>>> port_fields(
    const std::array<std::array<numerics::jet::Jet<8>, 2>, 2>&, const std::array<numerics::jet::Jet<8>, 2>&,
    const std::array<numerics::jet::Jet<8>, 2>&, std::uint64_t, bool);

}  // namespace quorix_core::smatrix::tr
