// Multipole bases (wave modes and the positions they are expanded about), the
// checks every wave operation runs on a basis and its medium wavenumbers, and
// the cotangent records of translations and expansions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "cw/mode.hpp"
#include "error.hpp"
#include "lattice/sum_gradient.hpp"
#include "numerics/complex.hpp"
#include "sw/mode.hpp"

namespace quorix_core::basis {

using numerics::Complex;

// A point (x, y, z), or the tangent or cotangent of one.
using Position = std::array<double, 3>;
// The two medium wavenumbers, one per helicity, or their tangents or cotangents.
using Wavenumbers = std::array<Complex, 2>;

// Highest degree of a spherical mode and highest |m| of any mode.
inline constexpr std::uint32_t max_degree = 128;
inline constexpr std::uint32_t max_order = 128;

// Rule of a single spherical mode: 1 <= l <= 128, |m| <= l, polarization 0 or 1.
Status validate_mode(const sw::Mode& mode);
// Rule of a single cylindrical mode: finite kz, |m| <= 128, polarization 0 or 1.
Status validate_mode(const cw::Mode& mode);

// Modes in coefficient order and the positions their indices refer to.
template <class ModeT>
struct Basis {
  using Mode = ModeT;

  std::vector<Mode> modes;
  std::vector<Position> positions;

  // Ok, or the first broken rule: a nonempty mode list and finite positions;
  // then per mode in order its own rule and its position index.
  Status validate() const;

  bool operator==(const Basis&) const = default;
};

using SwBasis = Basis<sw::Mode>;
using CwBasis = Basis<cw::Mode>;

extern template struct Basis<sw::Mode>;
extern template struct Basis<cw::Mode>;

// The saved kind byte of a basis.
enum class BasisKind : std::uint8_t { Spherical = 0, Cylindrical = 1 };

// A spherical or a cylindrical basis.
class MultipoleBasis {
 public:
  // An empty spherical basis, to be assigned.
  MultipoleBasis() = default;
  MultipoleBasis(SwBasis basis) : value_(std::move(basis)) {}
  MultipoleBasis(CwBasis basis) : value_(std::move(basis)) {}

  BasisKind kind() const noexcept {
    return value_.index() == 0 ? BasisKind::Spherical : BasisKind::Cylindrical;
  }
  bool is_spherical() const noexcept { return value_.index() == 0; }
  // The basis of the given kind, or nullptr for the other kind.
  const SwBasis* spherical() const noexcept { return std::get_if<SwBasis>(&value_); }
  const CwBasis* cylindrical() const noexcept { return std::get_if<CwBasis>(&value_); }
  SwBasis* spherical() noexcept { return std::get_if<SwBasis>(&value_); }
  CwBasis* cylindrical() noexcept { return std::get_if<CwBasis>(&value_); }

  std::size_t mode_count() const noexcept {
    return std::visit([](const auto& b) { return b.modes.size(); }, value_);
  }
  const std::vector<Position>& positions() const noexcept {
    return std::visit([](const auto& b) -> const std::vector<Position>& { return b.positions; }, value_);
  }
  Status validate() const {
    return std::visit([](const auto& b) { return b.validate(); }, value_);
  }
  // f(basis) with the basis of whichever kind is held.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value_);
  }

  bool operator==(const MultipoleBasis&) const = default;

 private:
  std::variant<SwBasis, CwBasis> value_;
};

// Medium wavenumbers: finite (and nonzero unless allow_zero), and in the parity
// basis (helicity false) equal in both parts by exact comparison.
Status validate_wavenumbers(const Wavenumbers& ks, bool helicity, bool allow_zero);

// Tangents of a translation or expansion: one finite triple per destination and
// per source position, and two finite wavenumber tangents.
Status validate_expansion_tangent(std::span<const Position> destination, std::span<const Position> source,
                                  const Wavenumbers& dks, std::uint64_t destination_count,
                                  std::uint64_t source_count);

// The labels of one translation coefficient: destination position i, source
// position j and the polarization p whose wavenumber it depends on.
struct PositionPair {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
  std::uint8_t polarization = 0;
};

// Forward-mode change of one translation coefficient from its derivatives
// along the displacement d = r_i - s_j (gradient) and the wavenumber:
//   dk_derivative dk_p + ((g_x Δx + g_y Δy) + g_z Δz),  Δ = dr_i - ds_j.
// The tangents must have passed validate_expansion_tangent.
Complex pair_tangent(std::span<const Position> destination, std::span<const Position> source,
                     const Wavenumbers& dks, const PositionPair& pair, const std::array<Complex, 3>& gradient,
                     Complex dk_derivative);

// Cotangents of a translation or expansion.
struct ExpansionGradient {
  std::vector<Position> destination;
  std::vector<Position> source;
  Wavenumbers ks{};

  static ExpansionGradient zeros(std::size_t destination_count, std::size_t source_count);
  // Adds other, which has the same position counts, entry by entry.
  void add(const ExpansionGradient& other);

  bool operator==(const ExpansionGradient&) const = default;
};

// Cotangents of a lattice expansion: those of an expansion, the Bloch vector
// (d reals) and the lattice (d x d, column-major, row i for lattice vector i).
struct LatticeExpansionGradient : ExpansionGradient {
  std::vector<double> bloch;
  std::vector<double> lattice;
  std::size_t dimension = 0;

  static LatticeExpansionGradient zeros(std::size_t destination_count, std::size_t source_count,
                                        std::size_t dimension);
  // Lattice entry (i, j): component j of lattice vector i.
  double& lattice_at(std::size_t i, std::size_t j) { return lattice[i + j * dimension]; }
  double lattice_at(std::size_t i, std::size_t j) const { return lattice[i + j * dimension]; }
  // Adds the first d Bloch components and the leading d x d lattice block of
  // one lattice sum's cotangent; its other parts are the caller's.
  void add_lattice(const lattice::SumGradient& sum);

  bool operator==(const LatticeExpansionGradient&) const = default;
};

}  // namespace quorix_core::basis
