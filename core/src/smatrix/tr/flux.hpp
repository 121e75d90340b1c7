// Field sums of the transverse groups and the axial flux between them; shared
// by the powers and their derivatives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "smatrix/tr/ports.hpp"

namespace quorix_core::smatrix::tr::flux {

// (e1, e2, h1, h2)
using Field = std::array<Complex, 4>;

// The incident, transmitted and reflected field sums of one group.
struct GroupFields {
  Field incident{};
  Field transmitted{};
  Field reflected{};
};

// The units a plane mode of polarization p contributes to: the incident wave
// travels along d in medium 1 - d, the transmitted one along d in medium d,
// the reflected one against d in medium 1 - d.
struct Roles {
  std::size_t incident;
  std::size_t transmitted;
  std::size_t reflected;
};
inline Roles roles(std::uint64_t d, std::uint8_t p) {
  const std::size_t other = 1 - static_cast<std::size_t>(d);
  return {unit_index(other, d, p), unit_index(d, d, p), unit_index(other, other, p)};
}

// +1 along +axis, -1 against it.
inline double sign(std::uint64_t d) { return d == 0 ? 1.0 : -1.0; }

// Re(a conj(b)) as re re + im im.
inline double real_of_conj_product(Complex a, Complex b) { return a.re * b.re + a.im * b.im; }

// F(E, H) = 0.5 Re(E1 conj(H2) - E2 conj(H1)), E from e and H from h.
inline double flux(const Field& e, const Field& h) {
  return 0.5 * (real_of_conj_product(e[0], h[3]) - real_of_conj_product(e[1], h[2]));
}

// sum += a u over the four components.
inline void add_scaled(Field& sum, Complex a, const Complex* unit) {
  for (std::size_t c = 0; c < 4; ++c) sum[c] += a * unit[c];
}

// The field sums of illumination j, plane modes in list order.
inline void field_sums(const TrPorts& ports, std::span<const PortFields<Complex>> tables, const Matrix& incident,
                       const Matrix& transmitted, const Matrix& reflected, std::size_t j,
                       std::vector<GroupFields>& sums) {
  for (GroupFields& g : sums) g = GroupFields{};
  for (std::size_t i = 0; i < ports.modes.size(); ++i) {
    const PlaneMode& mode = ports.modes[i];
    const Roles r = roles(ports.direction, mode.polarization);
    const Complex* table = tables[mode.group].data();
    GroupFields& g = sums[mode.group];
    add_scaled(g.incident, incident(i, j), table + 4 * r.incident);
    add_scaled(g.transmitted, transmitted(i, j), table + 4 * r.transmitted);
    add_scaled(g.reflected, reflected(i, j), table + 4 * r.reflected);
  }
}

struct Fluxes {
  double incident = 0.0;
  double transmitted = 0.0;
  double reflected = 0.0;
};

// The three flux sums over the groups in order, from 0.0.
inline Fluxes fluxes(std::span<const GroupFields> sums, double s) {
  Fluxes f;
  for (const GroupFields& g : sums) {
    f.incident += s * (flux(g.reflected, g.incident) + (flux(g.incident, g.incident) + flux(g.incident, g.reflected)));
    f.transmitted += s * flux(g.transmitted, g.transmitted);
    f.reflected += -s * flux(g.reflected, g.reflected);
  }
  return f;
}

}  // namespace quorix_core::smatrix::tr::flux
