// The two port media of a structure, its transverse groups and plane modes,
// and the tangential fields of every group's plane waves at the ports.
//
// Port medium 0 lies on the +axis side, medium 1 on the -axis side. Plane
// modes sharing a transverse wavevector form a group and interfere; the
// port-field table of a group holds 8 units of (e1, e2, h1, h2), unit
// 4 m + 2 t + p for medium m, travel t (0: Im kz >= 0, along +axis) and
// polarization p, components along (axis + 1) mod 3 and (axis + 2) mod 3.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::smatrix::tr {

using numerics::Complex;

inline constexpr const char* input_text =
    "require matching finite square S blocks, illumination columns, port media and valid plane modes";
inline constexpr const char* parity_text = "parity power requires achiral port media";
inline constexpr const char* groups_text = "transverse groups must be distinct; place coherent modes in the same group";
inline constexpr const char* modes_text = "plane modes must be distinct";

// 1 / sqrt(2) of the parity rewrite.
inline constexpr double inverse_sqrt2 = 0.7071067811865476;

struct PlaneMode {
  std::uint64_t group = 0;
  std::uint8_t polarization = 0;
};

// ks[m][p]: medium m, polarization p.
using PortWavenumbers = std::array<std::array<Complex, 2>, 2>;
using PortImpedances = std::array<Complex, 2>;
// (q1, q2) of one transverse group.
using Transverse = std::array<double, 2>;

struct TrPorts {
  std::vector<Transverse> q;
  std::vector<PlaneMode> modes;
  PortWavenumbers ks{};
  PortImpedances zs{};
  std::uint64_t axis = 2;
  std::uint64_t direction = 0;
  bool helicity = true;

  // Indices, finiteness and nonzero media; achiral media in the parity basis;
  // distinct groups (keyed by the bits of q + 0.0), then distinct plane modes.
  Status validate() const;
};

// 8 units of 4 components.
template <class T>
using PortFields = std::array<T, 32>;

inline constexpr std::size_t unit_index(std::size_t medium, std::size_t travel, std::size_t polarization) {
  return 4 * medium + 2 * travel + polarization;
}

// The table of one group in values, or in jets whose tangent directions the
// caller has seeded into ks, zs and q.
template <class T>
Result<PortFields<T>> port_fields(const std::array<std::array<T, 2>, 2>& ks, const std::array<T, 2>& zs,
                                  const std::array<T, 2>& q, std::uint64_t axis, bool helicity);

}  // namespace quorix_core::smatrix::tr
