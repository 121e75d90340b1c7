/*
 * Computes the amplitudes of regular spherical and cylindrical vector waves in plane waves, either
 * for one mode (`to_sw`, `to_cw`) or as a whole modes x waves matrix (`expansion`). Modes are
 * grouped by a packed label key, so the angular part is evaluated once per distinct label and
 * shared by every mode that carries it; `AngularLabels::of` builds that grouping and `evaluate`
 * fills one value per label. `expansion` checks its arguments, then fills the columns in parallel
 * through `kernels::value_column`, and tests finiteness only after every column has succeeded. A
 * kernel error is therefore reported before an overflow, and the inputs finally move into the
 * `ExpansionResidual`.
 */
#include "pw/expand.hpp"

#include <bit>
#include <cmath>
#include <unordered_map>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "pw/expand_kernels.hpp"
#include "special/factorial.hpp"
#include "special/legendre.hpp"

namespace quorix_core::pw::expand {

namespace {

namespace parallel = numerics::parallel;

constexpr double pi_value = 3.141592653589793;
constexpr Complex imaginary_unit{0.0, 1.0};

// Label keys: (l, m, q) or (bits of kz, m, q), packed into two words.
struct LabelKey {
  // Both words are compared in full by `operator==`, so a hash collision only costs lookup time.
  std::uint64_t first;
  std::uint64_t second;
  bool operator==(const LabelKey&) const = default;
};

struct LabelKeyHash {
  std::size_t operator()(const LabelKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15u ^ key.second);
  }
};

// The second word holds the 32-bit pattern of m shifted left by 8, with the polarization in the
// low byte; for example m = 2, q = 1 gives 0x201, and m = -1 gives 0xFFFFFFFF00 | q.
LabelKey key_of(const sw::Mode& mode) {
  return {mode.l, (std::uint64_t{static_cast<std::uint32_t>(mode.m)} << 8) | mode.polarization};
}

// The first word is the bit pattern of kz, so two labels merge only when their kz values are
// bitwise identical; 0.0 and -0.0 stay distinct labels.
LabelKey key_of(const cw::Mode& mode) {
  return {std::bit_cast<std::uint64_t>(mode.kz), (std::uint64_t{static_cast<std::uint32_t>(mode.m)} << 8) | mode.polarization};
}

}  // namespace

// ------------------------------------------------------------ single amplitudes

Complex spherical_normalisation(std::uint32_t l, std::int32_t m) {
  // Computed in 64 bits so that l (l + 1) cannot wrap for large l.
  const std::uint64_t odd = 2 * std::uint64_t{l} + 1;
  const std::uint64_t pairs = std::uint64_t{l} * (std::uint64_t{l} + 1);
  const double real = 2.0 * std::sqrt(pi_value * static_cast<double>(odd) / static_cast<double>(pairs)) *
                      special::factorial_ratio_sqrt(static_cast<std::int32_t>(l), m);
  // The exact i^l scales the real factor part by part; for example l = 1 gives (0, real).
  const Complex i_power = numerics::powu(imaginary_unit, l);
  return {real * i_power.re, real * i_power.im};
}

Complex spherical_coefficient(const sw::Mode& mode, const DirectionRecord& direction, std::uint8_t p, bool helicity,
                              Complex normalisation, Complex kz) {
  // In the helicity basis only q = p couples, so other modes return zero without evaluating any
  // angles.
  if (helicity && mode.polarization != p) return {};
  Complex azimuth{1.0, 0.0};
  Complex cos_theta;
  Complex sin_theta;
  if (!numerics::is_zero(direction.k_t)) {
    azimuth = numerics::powi(kernels::azimuth_base(direction), mode.m);
    cos_theta = ratio(kz, direction.k);
    sin_theta = ratio(direction.k_t, direction.k);
  } else {
    // On the z axis the azimuth stays 1 (phi = 0), and cos theta is snapped to the sign of Re(kz /
    // k); for example kz / k = -1 gives cos theta = -1 and sin theta = 0.
    cos_theta = {ratio(kz, direction.k).re >= 0.0 ? 1.0 : -1.0, 0.0};
    sin_theta = {};
  }
  const Complex angular =
      special::legendre::polarized_angular(mode.l, mode.m, cos_theta, sin_theta, mode.polarization, p, helicity);
  return (normalisation * azimuth) * angular;
}

Complex cylindrical_angular(std::int32_t m, const DirectionRecord& direction) {
  if (numerics::is_zero(direction.k_t)) {
    // For m < 0 the code takes (-i)^|m|, which equals i^m because -i = 1 / i; for example m = -3
    // gives (-i)^3 = i.
    const Complex base = m >= 0 ? imaginary_unit : Complex{0.0, -1.0};
    return numerics::powu(base, m >= 0 ? std::uint64_t(m) : std::uint64_t(-std::int64_t{m}));
  }
  if (m == 0) return {1.0, 0.0};
  return numerics::powi(kernels::cylindrical_base(direction), m);
}

Result<Complex> to_sw(std::uint32_t l, std::int32_t m, std::uint8_t q, const Vector& k, std::uint8_t p,
                      bool helicity) {
  const sw::Mode mode{0, l, m, q};
  // Errors come in the order the header documents: mode, then polarization, then wavenumbers. The
  // mode's position index is irrelevant here.
  if (Status valid = basis::validate_mode(mode); !valid.ok()) return std::move(valid).error();
  if (p > 1) return Error::invalid(polarization::label_text);
  Result<polarization::Wavenumbers> parts = polarization::wavenumbers(k);
  if (!parts.ok()) return std::move(parts).error();
  return spherical_coefficient(mode, kernels::record_of(*parts), p, helicity, spherical_normalisation(l, m), k[2]);
}

Result<Complex> to_cw(double kz, std::int32_t m, std::uint8_t q, const Vector& k, std::uint8_t p) {
  if (Status valid = basis::validate_mode(cw::Mode{0, kz, m, q}); !valid.ok()) return std::move(valid).error();
  if (p > 1 || !numerics::all_finite(std::span<const Complex>(k)) || k[2].im != 0.0) {
    return Error::invalid(cylindrical_wave_text);
  }
  // Exact double comparison, so 0.0 matches -0.0. The direction record is built only for a
  // matching mode, so its errors surface only then.
  if (q != p || kz != k[2].re) return Complex{};
  Result<DirectionRecord> direction = DirectionRecord::create(k);
  if (!direction.ok()) return std::move(direction).error();
  return cylindrical_angular(m, *direction);
}

// ------------------------------------------------------------ labels

AngularLabels AngularLabels::of(const MultipoleBasis& basis) {
  AngularLabels out;
  basis.visit([&](const auto& b) {
    out.mode_labels.resize(b.modes.size());
    std::unordered_map<LabelKey, std::uint64_t, LabelKeyHash> index;
    for (std::size_t i = 0; i < b.modes.size(); ++i) {
      const auto& mode = b.modes[i];
      // `try_emplace` hands out the next label index only on the first appearance of a key. For
      // example, labels A, B, A give labels [A (representative 0), B (representative 1)] and
      // mode_labels [0, 1, 0].
      auto [slot, inserted] = index.try_emplace(key_of(mode), out.labels.size());
      if (inserted) {
        Label label{i, {}};
        if constexpr (std::is_same_v<std::decay_t<decltype(mode)>, sw::Mode>) {
          // Only spherical labels get a normalisation; a cylindrical label keeps zero.
          label.normalisation = spherical_normalisation(mode.l, mode.m);
        }
        out.labels.push_back(label);
      }
      out.mode_labels[i] = slot->second;
    }
  });
  return out;
}

void AngularLabels::evaluate(const MultipoleBasis& basis, const DirectionRecord& direction, std::uint8_t p,
                             bool helicity, Complex kz, std::span<Complex> out) const {
  // `out` needs one entry per label. The spherical branch reuses the stored N_lm instead of
  // recomputing it for each direction.
  if (const basis::SwBasis* sw = basis.spherical()) {
    for (std::size_t n = 0; n < labels.size(); ++n) {
      const Label& label = labels[n];
      out[n] = spherical_coefficient(sw->modes[label.representative], direction, p, helicity, label.normalisation, kz);
    }
    return;
  }
  const basis::CwBasis& cw = *basis.cylindrical();
  for (std::size_t n = 0; n < labels.size(); ++n) {
    const cw::Mode& mode = cw.modes[labels[n].representative];
    // `axial_match` decides coupling; a label that does not couple contributes zero.
    out[n] = kernels::axial_match(mode, p, kz) ? cylindrical_angular(mode.m, direction) : Complex{};
  }
}

// ------------------------------------------------------------ expansion

Result<ExpansionValue> expansion(MultipoleBasis basis, std::vector<Vector> vectors,
                                 std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors) {
  if (Status valid = basis.validate(); !valid.ok()) return std::move(valid).error();
  const std::size_t waves = vectors.size();
  // The loop stops at the first failing wave. A cylindrical basis also needs a real axial
  // component in every wavevector.
  bool arguments = waves > 0 && polarizations.size() == waves;
  for (std::size_t j = 0; arguments && j < waves; ++j) {
    arguments = polarizations[j] <= 1 && (basis.is_spherical() || vectors[j][2].im == 0.0);
  }
  if (!arguments) return Error::invalid(expansion_arguments_text);

  const AngularLabels labels = AngularLabels::of(basis);
  const kernels::Layout layout = kernels::Layout::of(basis);
  const std::size_t modes = basis.mode_count();
  // Every column is written in full before the matrix is returned.
  Result<Matrix> value = numerics::memory::uninitialized(modes, waves);
  if (!value.ok()) return std::move(value).error();

  // Finiteness of each column, tested once every column is in.
  std::vector<std::uint8_t> finite(waves, 1);
  const kernels::ColumnInputs inputs{basis, labels, layout, helicity};
  // Each call receives column j, a span of `modes` entries, and writes only `finite[j]`, so
  // parallel calls never write the same slot.
  Status filled = parallel::try_fill_chunks(std::span<Complex>(value->data(), value->size()), modes, true,
                                            [&](std::size_t j, std::span<Complex> column) -> Status {
                                              Status status = kernels::value_column(inputs, vectors[j],
                                                                                    polarizations[j], column);
                                              if (!status.ok()) return status;
                                              finite[j] = numerics::all_finite(std::span<const Complex>(column));
                                              return {};
                                            });
  if (!filled.ok()) return std::move(filled).error();
  for (std::uint8_t ok : finite)
    if (!ok) return Error::non_finite(expansion_overflow_text);
  // The inputs are moved only after the fill, since the kernels read `vectors` and `polarizations`
  // throughout it.
  return ExpansionValue{std::move(*value), ExpansionResidual(std::move(basis), std::move(vectors),
                                                             std::move(polarizations), helicity, fixed_vectors)};
}

}  // namespace quorix_core::pw::expand
