// Reverse derivatives of the field and operator records: with h = conj(w_l) g,
//   coefficients[l] += g conj(E_c),  ks[pol(l)] += conj(w_l dE_c/dk) g,
//   kz[l] += Re(conj(dE_c/dkz) h),   points[p]_i += t_i, positions[pos(l)]_i -= t_i,
//   t_i = Re(conj(dE_c/dx_i) h),
// per point in point order, per mode, per component; chunk sums in chunk order.
#include <ranges>

#include "fields/field.hpp"
#include "fields/sample_cache.hpp"
#include "numerics/finite.hpp"
#include "numerics/fpmode.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::fields {

namespace {

// Computes Re(conj(a) h), the real cotangent of a real input whose complex derivative is a.
double real_of_conj_product(Complex a, Complex h) { return (numerics::conj(a) * h).re; }

// Adds point p's contributions over every mode and component. The point cotangent goes to p's own
// slot; coefficients, positions, ks and kz go to the chunk's accumulator.
template <std::size_t N>
Status pull_point(const WaveSet& set, std::span<const Position> points, const std::vector<Complex>* coefficients,
                  const CotangentReader& cotangent, std::size_t p, Position& point_cotangent, Accumulator& acc) {
  auto cache = SampleCache<N>::create(set);
  if (!cache) return std::move(cache).error();
  const MultipoleBasis& basis = set.basis();
  for (std::size_t l = 0; l < set.mode_count(); ++l) {
    auto jet = set.wave(l, points[p], *cache);
    if (!jet) return std::move(jet).error();
    std::size_t position = 0;
    std::uint8_t polarization = 0;
    basis.visit([&](const auto& b) {
      position = static_cast<std::size_t>(b.modes[l].index);
      polarization = b.modes[l].polarization;
    });
    // The operator record has no coefficients: each entry has weight 1 and the coefficient
    // cotangent is skipped.
    const Complex w = coefficients ? (*coefficients)[l] : Complex{1.0, 0.0};
    for (std::size_t c = 0; c < 3; ++c) {
      // For the field record the reader ignores l, so one field cotangent applies to every mode.
      // For the operator record it reads entry (3p + c, l).
      const Complex g = cotangent(p, c, l);
      if (coefficients) acc.gradient.coefficients[l] += g * numerics::conj(jet->value(c));
      // Chain rule through w_l E_c depending on k: the mode's polarization picks which ks entry
      // receives the sum.
      acc.gradient.ks[polarization] += numerics::conj(w * jet->dk(c)) * g;
      const Complex h = numerics::conj(w) * g;
      if constexpr (N == 5) acc.kz[l] += real_of_conj_product(jet->dkz(c), h);
      for (std::size_t i = 0; i < 3; ++i) {
        const double t = real_of_conj_product(jet->jacobian(c, i), h);
        point_cotangent[i] += t;
        // Subtracted because contract uses d = dpoint - dposition, so a position enters with the
        // opposite sign.
        acc.gradient.positions[position][i] -= t;
      }
    }
  }
  return {};
}

// The context is the array of cotangent triples, one per point; the mode index is unused.
Complex read_field(const void* context, std::size_t p, std::size_t c, std::size_t) {
  return static_cast<const std::array<Complex, 3>*>(context)[p][c];
}

// The context points at the caller's ConstMatrixView, row 3p + c and column l.
Complex read_operator(const void* context, std::size_t p, std::size_t c, std::size_t l) {
  return (*static_cast<const ConstMatrixView*>(context))(3 * p + c, l);
}

}  // namespace

// Unrequested parts have size 0: no coefficients for the operator record, no kz outside the axial
// path.
Result<Accumulator> Accumulator::create(std::size_t modes, std::size_t positions, bool coefficients, bool axial) {
  Accumulator acc;
  auto c = numerics::memory::try_vector<Complex>(coefficients ? modes : 0);
  if (!c) return std::move(c).error();
  auto s = numerics::memory::try_vector<Position>(positions, Position{0.0, 0.0, 0.0});
  if (!s) return std::move(s).error();
  auto kz = numerics::memory::try_vector<double>(axial ? modes : 0);
  if (!kz) return std::move(kz).error();
  acc.gradient.coefficients = std::move(*c);
  acc.gradient.positions = std::move(*s);
  acc.kz = std::move(*kz);
  return acc;
}

// Expects an accumulator made by create with the same arguments, so sizes match entry by entry.
void Accumulator::add(const Accumulator& other) {
  for (std::size_t l = 0; l < gradient.coefficients.size(); ++l)
    gradient.coefficients[l] += other.gradient.coefficients[l];
  for (std::size_t s = 0; s < gradient.positions.size(); ++s)
    for (std::size_t i = 0; i < 3; ++i) gradient.positions[s][i] += other.gradient.positions[s][i];
  for (std::size_t l = 0; l < kz.size(); ++l) kz[l] += other.kz[l];
  gradient.ks[0] += other.gradient.ks[0];
  gradient.ks[1] += other.gradient.ks[1];
}

Result<AxialGradient> WaveSet::pullback(std::span<const Position> points, const std::vector<Complex>* coefficients,
                                        CotangentReader cotangent, bool axial) const {
  numerics::FpModeGuard guard;
  // Shared by all chunks but indexed by p, so each step writes only its own point's slot.
  auto point_cotangents = numerics::memory::try_vector<Position>(points.size(), Position{0.0, 0.0, 0.0});
  if (!point_cotangents) return std::move(point_cotangents).error();
  const std::size_t modes = mode_count();
  const std::size_t positions = basis_.positions().size();
  // Each chunk starts from fresh zeros. An allocation failure is kept inside the Result and
  // reported by step or merge.
  auto zero = [&]() -> Result<Accumulator> { return Accumulator::create(modes, positions, coefficients != nullptr, axial); };
  // The accumulator is checked first so that a failed create surfaces instead of being
  // dereferenced.
  auto step = [&](Result<Accumulator>& acc, std::size_t, std::size_t p) -> Status {
    if (!acc) return acc.error();
    if (axial) return pull_point<5>(*this, points, coefficients, cotangent, p, (*point_cotangents)[p], *acc);
    return pull_point<4>(*this, points, coefficients, cotangent, p, (*point_cotangents)[p], *acc);
  };
  auto merge = [](Result<Accumulator>& acc, Result<Accumulator>&& part) -> Status {
    if (!acc) return acc.error();
    if (!part) return std::move(part).error();
    acc->add(*part);
    return {};
  };
  // Sums per point in point order within a chunk, then merges chunk sums in chunk order.
  auto folded = numerics::parallel::try_fold_ordered(std::views::iota(std::size_t{0}, points.size()), true, zero,
                                                     step, merge);
  if (!folded) return std::move(folded).error();
  Result<Accumulator> acc = std::move(*folded);
  // The fold's result wraps a Result<Accumulator>, so both layers carry an error.
  if (!acc) return std::move(acc).error();
  AxialGradient out;
  out.gradient.coefficients = std::move(acc->gradient.coefficients);
  out.gradient.points = std::move(*point_cotangents);
  out.gradient.positions = std::move(acc->gradient.positions);
  out.gradient.ks = acc->gradient.ks;
  out.kz = std::move(acc->kz);
  return out;
}

Result<FieldGradient> FieldResidual::pullback(std::span<const std::array<Complex, 3>> cotangent) const {
  auto out = pullback_impl(cotangent, false);
  if (!out) return std::move(out).error();
  // The plain pullback returns only the gradient; its kz is empty because axial is false.
  return std::move(out->gradient);
}

Result<AxialGradient> FieldResidual::pullback_axial(std::span<const std::array<Complex, 3>> cotangent) const {
  return pullback_impl(cotangent, true);
}

Result<AxialGradient> FieldResidual::pullback_impl(std::span<const std::array<Complex, 3>> cotangent, bool axial) const {
  // Requires exactly one finite triple per sample point.
  bool valid = cotangent.size() == points_.size();
  for (std::size_t p = 0; valid && p < cotangent.size(); ++p)
    for (const Complex& v : cotangent[p]) valid = valid && numerics::is_finite(v);
  if (!valid) return Error::invalid(field_cotangent_text);
  if (axial && waves_.basis().is_spherical()) return Error::invalid(axial_basis_text);
  return waves_.pullback(points_, &coefficients_, CotangentReader{cotangent.data(), &read_field}, axial);
}

Result<FieldGradient> OperatorResidual::pullback(ConstMatrixView cotangent) const {
  auto out = pullback_impl(cotangent, false);
  if (!out) return std::move(out).error();
  return std::move(out->gradient);
}

Result<AxialGradient> OperatorResidual::pullback_axial(ConstMatrixView cotangent) const {
  return pullback_impl(cotangent, true);
}

Result<AxialGradient> OperatorResidual::pullback_impl(ConstMatrixView cotangent, bool axial) const {
  // The cotangent must be 3P x L like the operator, with every entry finite.
  bool valid = cotangent.rows == 3 * points_.size() && cotangent.cols == waves_.mode_count();
  for (std::size_t j = 0; valid && j < cotangent.cols; ++j)
    for (std::size_t i = 0; valid && i < cotangent.rows; ++i) valid = numerics::is_finite(cotangent(i, j));
  if (!valid) return Error::invalid(operator_cotangent_text);
  if (axial && waves_.basis().is_spherical()) return Error::invalid(axial_basis_text);
  // Null coefficients select weight 1 per entry and leave the coefficient cotangent empty.
  return waves_.pullback(points_, nullptr, CotangentReader{&cotangent, &read_operator}, axial);
}

}  // namespace quorix_core::fields
