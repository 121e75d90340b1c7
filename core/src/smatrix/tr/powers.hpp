// Transmittance and reflectance of illuminations of an S-matrix.
//
// An illumination along `direction` d (0: along +axis) meets the transmission
// block T = S[d][d] and the reflection block R = S[1-d][d]. Per transverse
// group the incident, transmitted and reflected fields are summed over the
// group's plane modes (coherently), and the axial flux
//   F(E, H) = 0.5 Re(E1 conj(H2) - E2 conj(H1))
// is added over the groups; with s = +1 for d = 0 and -1 for d = 1,
//   P_inc = s (F(E_r, H_i) + (F(E_i, H_i) + F(E_i, H_r))),
//   P_t = s F(E_t, H_t),  P_r = -s F(E_r, H_r),
// and the powers are P_t / P_inc and P_r / P_inc.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/stored.hpp"
#include "smatrix/tr/ports.hpp"

namespace quorix_core::smatrix::tr {

using numerics::ConstMatrixView;
using numerics::StridedView;
using numerics::memory::Matrix;

inline constexpr const char* flux_text = "transmittance requires positive finite incident power flux";
inline constexpr const char* non_finite_text = "non-finite transmission or reflection";
inline constexpr const char* tangent_shape_text = "power matrix tangent shape mismatch";
inline constexpr const char* tangent_text = "power tangents must be finite and match inputs";
inline constexpr const char* cotangent_text = "power cotangent must be finite and match output";
inline constexpr const char* derivative_text = "non-finite power derivative";

// The transmission block and the reflection block.
using TrBlocks = std::array<ConstMatrixView, 2>;

// A 2 x c real matrix, column-major: transmittance and reflectance of each illumination.
using Powers = std::vector<double>;

struct TrForward {
  Powers powers;
  std::vector<double> incident_power;
  Matrix transmitted;  // T incident
  Matrix reflected;    // R incident
  std::vector<PortFields<Complex>> port_fields;
};

// incident(i, j), transmitted(i, j), reflected(i, j).
std::array<Complex, 3> amplitudes(const Matrix& incident, const std::array<const Matrix*, 2>& outgoing,
                                  std::size_t i, std::size_t j);

// Tangents of the inputs of the powers.
struct TrTangents {
  SMatrixBlocks matrices;
  Matrix incident;  // n x c
  std::array<Complex, 4> ks{};  // [0][0], [0][1], [1][0], [1][1]
  PortImpedances zs{};
  std::vector<Transverse> q;  // one pair per group
};

struct TrGradient {
  SMatrixBlocks matrices;  // only S[d][d] and S[1-d][d] are nonzero
  Matrix incident;
  std::vector<Transverse> q;
  std::array<Complex, 4> ks{};
  PortImpedances zs{};
};

class TrResidual {
 public:
  TrResidual(StoredBlock transmission, StoredBlock reflection, Matrix incident, TrPorts ports, TrForward forward,
             bool fixed_q)
      : transmission_(std::move(transmission)), reflection_(std::move(reflection)), incident_(std::move(incident)),
        ports_(std::move(ports)), powers_(std::move(forward.powers)),
        incident_power_(std::move(forward.incident_power)), transmitted_(std::move(forward.transmitted)),
        reflected_(std::move(forward.reflected)), port_fields_(std::move(forward.port_fields)), fixed_q_(fixed_q) {}

  std::uint64_t n() const noexcept { return incident_.rows(); }
  std::uint64_t c() const noexcept { return incident_.cols(); }
  std::uint64_t groups() const noexcept { return ports_.q.size(); }
  const Powers& powers() const noexcept { return powers_; }
  const std::vector<double>& incident_power() const noexcept { return incident_power_; }
  const TrPorts& ports() const noexcept { return ports_; }
  const Matrix& transmitted() const noexcept { return transmitted_; }
  const Matrix& reflected() const noexcept { return reflected_; }
  const std::vector<PortFields<Complex>>& port_fields() const noexcept { return port_fields_; }
  bool fixed_q() const noexcept { return fixed_q_; }

  // The 2 x c tangent of the powers.
  Result<Powers> pushforward(const TrTangents& tangents) const;
  // Gradients from a real 2 x c cotangent of the powers.
  Result<TrGradient> pullback(StridedView<const double> cotangent) const;

  // 140 + 32 n^2 + 48 n c + 528 groups + 9 n + 24 c.
  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t c, std::uint64_t groups);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<TrResidual> from_state(std::span<const std::uint8_t> state);

 private:
  StoredBlock transmission_;
  StoredBlock reflection_;
  Matrix incident_;
  TrPorts ports_;
  Powers powers_;
  std::vector<double> incident_power_;
  Matrix transmitted_;
  Matrix reflected_;
  std::vector<PortFields<Complex>> port_fields_;
  bool fixed_q_ = false;
};

// The shared evaluation: validation, port fields, outgoing amplitudes, powers.
Result<TrForward> evaluate(const TrBlocks& blocks, const Matrix& incident, const TrPorts& ports);
// The powers with the record of their derivatives; incident and ports are taken over.
Result<TrResidual> tr(const TrBlocks& blocks, Matrix incident, TrPorts ports, bool fixed_q);
// The powers alone.
Result<Powers> tr_value(const TrBlocks& blocks, const Matrix& incident, const TrPorts& ports);

}  // namespace quorix_core::smatrix::tr
