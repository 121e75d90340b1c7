// Translation coefficients of cylindrical waves across a displacement in polar
// form: C = Z_n(xrho) e^(i (n phi + z kz)) with the order difference n = source
// order minus destination order, Z = H1 (a singular source re-expanded in
// regular waves) or J (waves of one kind). Single elements for the ufunc loops
// and broadcast arrays with forward and reverse derivatives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::cw::polar {

inline constexpr const char* element_text = "require |order difference| <= 256 and finite arguments";
inline constexpr const char* labels_text = "finite axial labels and |orders| <= 128 required";
inline constexpr const char* polarization_text = "polarization must be 0 or 1";
inline constexpr const char* lengths_text = "require |order difference| <= 256 and equal lengths or scalar inputs";
inline constexpr const char* tangent_text = "translation tangents must be finite and match output";
inline constexpr const char* cotangent_text = "cotangent must be finite and match output";
inline constexpr const char* non_finite_text = "non-finite cylindrical translation or derivative";

// Largest |order difference| and |order| of a translation.
inline constexpr std::uint32_t max_order_difference = 256;
inline constexpr std::int64_t max_order = 128;

// Arrays below these lengths run on the calling thread: singular values and
// every derivative from 64 elements, regular values (cheaper) from 512.
inline constexpr std::size_t singular_parallel_threshold = 64;
inline constexpr std::size_t regular_parallel_threshold = 512;
inline constexpr std::size_t derivative_parallel_threshold = 64;

// Below this modulus a singular translation with no axial step is zero.
inline constexpr double coincident_radius = 1e-16;

// e^(i theta) with theta = n phi + z kz in complex arithmetic.
Complex axial_phase(std::int32_t n, Complex phi, Complex z, Complex kz);

// One coefficient Z_n(xrho) e^(i (n phi + z kz)); `phase`, when given,
// replaces the exponential. Invalid element_text for |n| > 256 or a non-finite
// argument; the errors of the radial function (cylindrical_radial_value)
// unchanged; NonFinite for a non-finite value.
Result<Complex> cylindrical_jet(std::int32_t n, Complex xrho, Complex phi, Complex z, Complex kz, bool singular,
                                std::optional<Complex> phase = std::nullopt);

// Destination order mu, source order m (|orders| <= 128), axial wavenumbers
// kz1 (destination) and kz2 (source), finite: 0 unless kz1 == kz2, else the
// coefficient of order difference m - mu with kz = kz1.
Result<Complex> tl_vcw(std::int64_t mu, std::int64_t m, Complex xrho, Complex phi, Complex z, bool singular,
                       double kz1, double kz2);

// The coefficient from the source wave (qz, m, qol) to the destination wave
// (kz, mu, pol): 0 between unlike polarizations, and 0 for a singular
// translation with |xrho| and |z| below 1e-16; else tl_vcw.
Result<Complex> translate(std::int64_t mu, std::int64_t pol, std::int64_t m, std::int64_t qol, Complex xrho,
                          Complex phi, Complex z, bool singular, double kz, double qz);

// The four complex arguments of an array evaluation, in the order xrho, phi,
// z, kz; their tangents likewise.
using Arguments = std::array<std::vector<Complex>, 4>;
using Tangents = std::array<std::span<const Complex>, 4>;

// The record of an array evaluation: order differences and the four argument
// arrays (each of length 1 or the output length, length 1 broadcast), the
// output length and the kind. Immutable; derivative calls recompute every
// element from it and may run concurrently.
class PolarTranslationResidual {
 public:
  // Keeps the arrays (no copy). Invalid lengths_text unless every array has
  // length 1 or the output length (0 when any array is empty, else the
  // largest length) and every |order difference| <= 256.
  static Result<PolarTranslationResidual> create(std::vector<std::int32_t> orders, Arguments arguments,
                                                 bool singular);

  // Output tangents from the argument tangents (dxrho, dphi, dz, dkz), each of
  // length 1 or the output length with finite elements (else Invalid
  // tangent_text).
  Result<std::vector<Complex>> pushforward(std::span<const Complex> dxrho, std::span<const Complex> dphi,
                                           std::span<const Complex> dz, std::span<const Complex> dkz) const;

  // Gradients conj(dC/da) c of the four arguments from a finite cotangent of
  // the output length (else Invalid cotangent_text); an argument recorded
  // with length 1 gets the sum over the elements.
  Result<Arguments> pullback(std::span<const Complex> cotangent) const;

  // The tangent of element i, the kernel of pushforward:
  // dC = dxrho Z' E + Z E i (n dphi + dz kz + z dkz), E = e^(i (n phi + z kz)).
  // The tangents have length 1 or more than i (not checked here).
  Result<Complex> element_tangent(const Tangents& tangents, std::size_t i) const;

  const std::vector<std::int32_t>& orders() const noexcept { return orders_; }
  const Arguments& arguments() const noexcept { return arguments_; }
  std::size_t length() const noexcept { return length_; }
  bool singular() const noexcept { return singular_; }

 private:
  PolarTranslationResidual(std::vector<std::int32_t> orders, Arguments arguments, std::size_t length, bool singular)
      : orders_(std::move(orders)), arguments_(std::move(arguments)), length_(length), singular_(singular) {}

  // The four contributions conj(dC/da) c of element i.
  Result<std::array<Complex, 4>> element_gradient(std::size_t i, Complex cotangent) const;

  std::vector<std::int32_t> orders_;
  Arguments arguments_;
  std::size_t length_;
  bool singular_;
};

struct PolarTranslationArray {
  std::vector<Complex> values;
  PolarTranslationResidual residual;
};

// The coefficients of every element in element order, with their record.
// When only xrho varies the phase is computed once for all elements.
Result<PolarTranslationArray> polar_translation_array(std::vector<std::int32_t> orders, Arguments arguments,
                                                      bool singular);

// Minimum task length of the parallel element maps: max(len / (4 threads), 1).
std::size_t minimum_task(std::size_t len) noexcept;

}  // namespace quorix_core::cw::polar
