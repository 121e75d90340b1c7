// The waves of one material at one interface radius of a layered cylinder,
// for one azimuthal order m and axial wavenumber kz.
//
// Helicity index h (0: k_0 = k0 (n - kappa), 1: k_1 = k0 (n + kappa)) has the
// radial wavenumber krho_h = sqrt(k_h^2 - kz^2) and the argument
// x_h = r krho_h. Of the four waves, column c = h + 2 kind of the field matrix
// holds the wave of helicity h, regular (kind 0, J_m) or outgoing (kind 1,
// H1_m). With R, R' at x_h and s_h = +1 (h = 0), -1 (h = 1), its rows are the
// tangential fields matched at the interface, common factors dropped:
//   row 0: -krho_h R / k_h                       (-E_z)
//   row 1: s_h R' - kz m R / (k_h x_h)           (E_phi)
//   rows 2, 3: -s_h (rows 0, 1) / Z              (H_z, H_phi)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coeffs/material.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this folder's
#include "special/bessel_radial.hpp"

namespace quorix_core::coeffs::mie_cyl {

using material::Material;
using special::bessel::RadialTriple;

// Column-major fixed-size matrices: element (i, j) at i + rows j.
using Block = std::array<Complex, 4>;        // 2 x 2
using Amplitudes = std::array<Complex, 8>;   // 4 x 2
using FieldMatrix = std::array<Complex, 16>; // 4 x 4

inline constexpr const char* cutoff_text = "cylindrical cutoff k_rho=0 is not supported";

// Bytes of a saved side: the seven complex numbers, then 48 per radial triple.
inline constexpr std::uint64_t side_head_bytes = 112;
inline constexpr std::uint64_t core_side_bytes = 208;
inline constexpr std::uint64_t side_bytes = 304;

// Tangent of a side: of k_0, k_1, kz, the radius and Z.
struct SideTangent {
  std::array<Complex, 2> dk;
  Complex dkz;
  Complex dr;
  Complex dz;
};

// The radial functions of the two blocks of orders m and -m at one kz, which
// share their arguments: F_{-n} = (-1)^n F_n, and cylindrical_radial applies
// that sign exactly (as a last multiplication by +-1) except in the power
// series of small regular arguments, which is therefore evaluated again. A
// function of the other order at the same argument is reused; anything else is
// evaluated and kept.
// Outgoing radial functions of the orders 0 .. top at one argument, shared
// by the blocks of one kz: orders [first, end) are those of
// cylindrical_radial bit for bit (special::bessel::outgoing_radial_orders).
struct OutgoingRun {
  Complex x;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::vector<RadialTriple> triples;
};

class MirroredRadials {
 public:
  MirroredRadials() = default;
  // Takes outgoing functions from `runs` first (kept by the caller).
  explicit MirroredRadials(std::span<const OutgoingRun> runs) : runs_(runs) {}

  Result<RadialTriple> operator()(std::int32_t m, bool outgoing, Complex x);

 private:
  struct Entry {
    std::int32_t m;
    bool outgoing;
    Complex x;
    RadialTriple triple;
  };
  std::span<const OutgoingRun> runs_;
  std::vector<Entry> entries_;
};

// The arguments x_0, x_1 of the side of `material` at radius r, as
// Side::create computes them; nothing where it fails with the cutoff text.
std::optional<std::array<Complex, 2>> side_arguments(double k0, double kz, double r, const Material& material);

// sqrt(w) in polar form, the principal root: for Im w = 0 (either sign)
// sqrt(Re w) or i sqrt(-Re w) with the sign of Im w; for Re w = 0 equal parts
// sqrt(|Im w| / 2); else sqrt(|w|) e^(i arg(w) / 2).
Complex radial_root(Complex w);

struct Side {
  // [h][kind]: the radial function with two derivatives at x_h; a core side
  // has no outgoing (kind 1) entries.
  std::array<std::array<std::optional<RadialTriple>, 2>, 2> radial;
  std::array<Complex, 2> wavenumbers;         // k_0, k_1
  Complex impedance;                          // Z
  std::array<Complex, 2> radial_wavenumbers;  // krho_0, krho_1
  std::array<Complex, 2> arguments;           // x_0, x_1

  // The side of one material at radius r; a core side holds regular waves
  // only. Fails with the cutoff text when a k_h or krho_h squares to zero, or
  // with the error of the radial function.
  // With `radials`, the radial functions come from there.
  static Result<Side> create(double k0, std::int32_t m, double kz, double r, const Material& material, bool core,
                             MirroredRadials* radials = nullptr);

  bool core() const { return !radial[0][1].has_value(); }

  // Calls f(h, kind, triple) for the present radial functions, kind-major.
  template <class F>
  void visit(F&& f) const {
    for (std::size_t kind = 0; kind < 2; ++kind)
      for (std::size_t h = 0; h < 2; ++h)
        if (radial[h][kind]) f(h, kind, *radial[h][kind]);
  }

  // The contraction sum M- conj(dM) of a cotangent M- with the derivative
  // along any tangent t is linear in conj(t): sum over the tangent's parts of
  // conj(part) times the coefficient held here.
  struct Contraction {
    std::array<Complex, 2> dk;
    Complex dkz;
    Complex dr;
    Complex dz;
  };
  Contraction contraction(std::int32_t m, const FieldMatrix& m_bar, double kz, double r) const;

  // The 4 x 4 field matrix; absent columns are zero.
  FieldMatrix matrix(std::int32_t m, double kz) const;
  // Its derivative along the tangent, at radius r.
  FieldMatrix derivative(std::int32_t m, const SideTangent& tangent, double kz, double r) const;

  // Saved form: k_0, k_1, Z, krho_0, krho_1, x_0, x_1, then the present
  // triples in the order (h 0, kind 0), (h 0, kind 1), (h 1, kind 0),
  // (h 1, kind 1): 208 bytes for a core side, 304 otherwise.
  void write_state(quorix_core::saved::Bytes& buffer) const;
  // Values raw; too few bytes is saved::invalid().
  static Result<Side> read_state(quorix_core::saved::Reader& reader, bool core);

  bool operator==(const Side&) const = default;
};

}  // namespace quorix_core::coeffs::mie_cyl
