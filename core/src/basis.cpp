/*
 * Checks multipole bases, single modes, medium wavenumbers and expansion tangents, each returning
 * Ok or an Invalid error carrying the first broken rule, and builds and sums the cotangent records
 * of expansions. The message texts are fixed strings. The saved-state exercise compares error
 * messages against five of these texts word for word, so changing one of those five makes that
 * check fail. pair_tangent relies on validate_expansion_tangent having passed, since it indexes
 * the tangents without bounds checks.
 */
#include "basis.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/finite.hpp"
#include "numerics/integers.hpp"

namespace quorix_core::basis {

namespace {

constexpr const char* nonempty_text = "basis must be nonempty with finite positions";
constexpr const char* spherical_mode_text = "invalid spherical mode";
constexpr const char* cylindrical_mode_text = "require finite kz, |m| <= 128 and polarization 0 or 1";
constexpr const char* position_index_text = "basis position index outside positions";
constexpr const char* finite_wavenumbers_text = "medium wavenumbers must be finite";
constexpr const char* nonzero_wavenumbers_text = "medium wavenumbers must be finite and nonzero";
constexpr const char* parity_text = "parity polarization requires equal wavenumbers (an achiral medium)";
constexpr const char* tangent_text = "expansion tangents must be finite and match inputs";

// Every coordinate of every position finite.
bool all_finite(std::span<const Position> positions) {
  // Position must be exactly three packed doubles, so that a span of 3 * size doubles covers every
  // coordinate of every position.
  static_assert(sizeof(Position) == 3 * sizeof(double));
  // An empty list passes nullptr with length 0, so positions[0] is never touched when there are no
  // positions.
  return numerics::all_finite(std::span<const double>(positions.empty() ? nullptr : positions[0].data(),
                                                      3 * positions.size()));
}


}  // namespace

Status validate_mode(const sw::Mode& mode) {
  // l = 0 and l > 128 are refused, and |m| may not exceed l. For example, l = 2 with m = -3 fails.
  const bool ok = mode.l >= 1 && mode.l <= max_degree && numerics::order_magnitude(mode.m) <= mode.l && mode.polarization <= 1;
  if (!ok) return Error::invalid(spherical_mode_text);
  return {};
}

Status validate_mode(const cw::Mode& mode) {
  // kz only has to be finite; |m| is capped at 128 whatever kz is.
  const bool ok = std::isfinite(mode.kz) && numerics::order_magnitude(mode.m) <= max_order && mode.polarization <= 1;
  if (!ok) return Error::invalid(cylindrical_mode_text);
  return {};
}

template <class ModeT>
Status Basis<ModeT>::validate() const {
  // An empty mode list and a non-finite coordinate share one message. Empty positions with
  // nonempty modes pass this step and then fail at the index check of the first mode.
  if (modes.empty() || !all_finite(positions)) return Error::invalid(nonempty_text);
  for (const Mode& mode : modes) {
    // Per mode, its own rule is checked before its index. So if mode 0 has a bad index and mode 1
    // a bad rule, the index error is the one returned.
    if (auto status = validate_mode(mode); !status) return status;
    if (mode.index >= positions.size()) return Error::invalid(position_index_text);
  }
  return {};
}

// validate is defined only here; these instantiations match the extern declarations in the header.
template struct Basis<sw::Mode>;
template struct Basis<cw::Mode>;

// With allow_zero, only non-finite values are refused, under the finite text. Without it,
// non-finite and zero values share the nonzero text. NaN never reaches the parity comparison.
Status validate_wavenumbers(const Wavenumbers& ks, bool helicity, bool allow_zero) {
  const bool finite_ks = numerics::is_finite(ks[0]) && numerics::is_finite(ks[1]);
  if (allow_zero) {
    if (!finite_ks) return Error::invalid(finite_wavenumbers_text);
  } else if (!finite_ks || is_zero(ks[0]) || is_zero(ks[1])) {
    return Error::invalid(nonzero_wavenumbers_text);
  }
  // Exact comparison of the parts: 1 - 0i equals 1 + 0i.
  if (!helicity && !(ks[0].re == ks[1].re && ks[0].im == ks[1].im)) return Error::invalid(parity_text);
  return {};
}

Status validate_expansion_tangent(std::span<const Position> destination, std::span<const Position> source,
                                  const Wavenumbers& dks, std::uint64_t destination_count,
                                  std::uint64_t source_count) {
  // The counts must match exactly. The dks are only required to be finite, so zero tangents pass.
  const bool ok = destination.size() == destination_count && source.size() == source_count &&
                  all_finite(destination) && all_finite(source) && numerics::is_finite(dks[0]) &&
                  numerics::is_finite(dks[1]);
  if (!ok) return Error::invalid(tangent_text);
  return {};
}

Complex pair_tangent(std::span<const Position> destination, std::span<const Position> source,
                     const Wavenumbers& dks, const PositionPair& pair, const std::array<Complex, 3>& gradient,
                     Complex dk_derivative) {
  // pair.destination and pair.source must be in range, and pair.polarization must be 0 or 1,
  // because none of them is checked here.
  const Position& dr = destination[pair.destination];
  const Position& ds = source[pair.source];
  // The (x + y) + z grouping is fixed, which fixes the rounding of the sum. Example: g = (1, 0,
  // 0), dr = (0.5, 0, 0), ds = (0.2, 0, 0), dk_derivative = 2, dk_p = 0.1 gives 0.3 + 0.2 = 0.5.
  const Complex displacement_term =
      (gradient[0] * (dr[0] - ds[0]) + gradient[1] * (dr[1] - ds[1])) + gradient[2] * (dr[2] - ds[2]);
  return dk_derivative * dks[pair.polarization] + displacement_term;
}

// ks stays zero from its default initializer.
ExpansionGradient ExpansionGradient::zeros(std::size_t destination_count, std::size_t source_count) {
  ExpansionGradient g;
  g.destination.assign(destination_count, Position{});
  g.source.assign(source_count, Position{});
  return g;
}

void ExpansionGradient::add(const ExpansionGradient& other) {
  // The loops run over this record's sizes, so other must have at least as many positions.
  for (std::size_t i = 0; i < destination.size(); ++i) {
    for (int c = 0; c < 3; ++c) destination[i][c] += other.destination[i][c];
  }
  for (std::size_t j = 0; j < source.size(); ++j) {
    for (int c = 0; c < 3; ++c) source[j][c] += other.source[j][c];
  }
  ks[0] += other.ks[0];
  ks[1] += other.ks[1];
}

LatticeExpansionGradient LatticeExpansionGradient::zeros(std::size_t destination_count, std::size_t source_count,
                                                         std::size_t dimension) {
  LatticeExpansionGradient g;
  // Only the base part is replaced here; the lattice fields are set below.
  static_cast<ExpansionGradient&>(g) = ExpansionGradient::zeros(destination_count, source_count);
  g.bloch.assign(dimension, 0.0);
  g.lattice.assign(dimension * dimension, 0.0);
  g.dimension = dimension;
  return g;
}

// Entry [i][j] of the sum goes to lattice_at(i, j), stored at i + j * dimension. For dimension 2,
// that is bloch[0..1] and the 2 x 2 block. For dimension 0, nothing is added.
void LatticeExpansionGradient::add_lattice(const lattice::SumGradient& sum) {
  // A lattice sum carries three components; no more can be taken from it.
  const std::size_t d = std::min<std::size_t>(dimension, 3);
  for (std::size_t i = 0; i < d; ++i) bloch[i] += sum.bloch[i];
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < d; ++i) lattice_at(i, j) += sum.lattice[i][j];
  }
}

}  // namespace quorix_core::basis
