/*
 * Builds plane-wave fields and translation phase matrices at real sample points and carries their
 * forward and reverse derivatives. `field` validates its inputs and forms each wave's polarization
 * vector and PhaseParts once. It then fills the 3P x 1 weighted field point by point, or the 3P x
 * W operator wave by wave, and moves its inputs into a FieldResidual; `phases` does the same for
 * the P x W phase matrix with a PhasesResidual. FieldResidual::pushforward re-evaluates the
 * per-wave records before filling tangent chunks in parallel. Both pullbacks cut the longer axis
 * into blocks whose partial sums are combined in block order, so the result does not depend on the
 * thread count.
 */
#include "pw/field.hpp"

#include <numeric>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "pw/field_kernels.hpp"

namespace quorix_core::pw::field {

namespace {

namespace parallel = numerics::parallel;
using kernels::PhaseParts;

constexpr Complex imaginary_unit{0.0, 1.0};

// Exact zero test: -0.0 counts as zero and a NaN does not, so a NaN tangent makes a wave count as
// moving.
bool is_zero(const Vector& v) {
  for (const Complex& c : v)
    if (!(c.re == 0.0 && c.im == 0.0)) return false;
  return true;
}

// Views the P positions as 3P contiguous doubles, a layout the static_assert guards; an empty span
// becomes a null pointer of length 0.
bool finite_points(std::span<const Position> points) {
  static_assert(sizeof(Position) == 3 * sizeof(double));
  return numerics::all_finite(
      std::span<const double>(points.empty() ? nullptr : points.front().data(), 3 * points.size()));
}

// The same flat view for wavevectors, as 3W complex entries.
bool finite_vectors(std::span<const Vector> vectors) {
  static_assert(sizeof(Vector) == 3 * sizeof(Complex));
  return numerics::all_finite(
      std::span<const Complex>(vectors.empty() ? nullptr : vectors.front().data(), 3 * vectors.size()));
}

// The whole matrix as one flat span, which try_fill_chunks cuts into consecutive chunks.
std::span<Complex> elements(Matrix& m) { return {m.data(), m.size()}; }

// Ok when every element of a freshly written chunk is finite (checked while
// the chunk is still in cache), else NonFinite with `text`.
Status finite_chunk(std::span<const Complex> chunk, const char* text) {
  if (numerics::all_finite(chunk)) return {};
  return Error::non_finite(text);
}

// Index ranges [b B, min((b + 1) B, n)) of a blocked axis.
std::vector<std::size_t> block_indices(std::size_t n, std::size_t size) {
  // Block numbers 0 to count-1, where count is the number of chunks of length `size` over n items;
  // the fold callbacks turn each number back into its index range.
  std::vector<std::size_t> blocks(parallel::Chunks(n, size).count());
  std::iota(blocks.begin(), blocks.end(), std::size_t{0});
  return blocks;
}

}  // namespace

// An overflowing product P W is treated as large enough. For example, 64 points and 64 waves give
// 4096 pairs, which reaches parallel_pairs.
bool parallel_work(std::size_t points, std::size_t waves) noexcept {
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(std::uint64_t{points}, std::uint64_t{waves}, &pairs)) return true;
  return pairs >= parallel_pairs;
}

std::size_t block_size(std::size_t points, std::size_t waves) noexcept {
  const std::size_t n = std::max(points, waves);
  // Ceiling division without overflow: n = 1000 gives 31 + 1 = 32, while n = 100 gives 4, which is
  // raised to min_block 16.
  return std::max(min_block, n / max_blocks + (n % max_blocks != 0 ? 1 : 0));
}

// Non-finite inputs are invalid arguments; a finite input whose phase still overflows, such as a
// large exp(-B), is reported as NonFinite instead.
Result<Complex> translate(const Vector& k, const Position& r) {
  for (const Complex& c : k)
    if (!numerics::is_finite(c)) return Error::invalid(translate_arguments_text);
  for (double x : r)
    if (!numerics::is_finite(x)) return Error::invalid(translate_arguments_text);
  const Complex phase = PhaseParts::of(k).at(r);
  if (!numerics::is_finite(phase)) return Error::non_finite(translate_overflow_text);
  return phase;
}

// Adds componentwise; used to merge the per-block partial sums of the points split.
ModeSums& ModeSums::operator+=(const ModeSums& other) {
  amplitude += other.amplitude;
  for (std::size_t a = 0; a < 3; ++a) {
    k[a] += other.k[a];
    polarization[a] += other.polarization[a];
  }
  return *this;
}

// ---------------------------------------------------------------- field

Result<FieldValue> field(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations,
                         std::vector<Position> points, std::optional<std::vector<Complex>> coefficients, bool helicity,
                         bool fixed_vectors) {
  const std::size_t waves = vectors.size();
  // Points may be empty but waves may not; coefficients, when given, must be one finite value per
  // wave.
  if (waves == 0 || polarizations.size() != waves || !finite_points(points) ||
      (coefficients &&
       (coefficients->size() != waves || !numerics::all_finite(std::span<const Complex>(*coefficients))))) {
    return Error::invalid(field_arguments_text);
  }
  std::vector<Vector> e(waves);
  // Polarizations are formed in wave order, so the error of the first failing wave is returned.
  for (std::size_t j = 0; j < waves; ++j) {
    Result<Vector> ej = polarization::polarization(vectors[j], polarizations[j], helicity);
    if (!ej.ok()) return std::move(ej).error();
    e[j] = *ej;
  }
  const std::size_t count = points.size();
  const bool weighted = coefficients.has_value();
  // The row count is computed in 64 bits; zeros reports a failed allocation as an error.
  Result<Matrix> value = numerics::memory::zeros(3 * std::uint64_t{count}, weighted ? 1 : waves);
  if (!value.ok()) return std::move(value).error();
  const bool parallel = parallel_work(count, waves);
  std::vector<PhaseParts> parts(waves);
  // PhaseParts are formed once per wave here, before `vectors` is moved into the residual at the
  // end.
  for (std::size_t j = 0; j < waves; ++j) parts[j] = PhaseParts::of(vectors[j]);

  // filled stays the default Ok status when the unweighted fill is skipped for zero points.
  Status filled;
  if (weighted) {
    // One point per chunk: sum_j e_j,a (c_j phi_ij), weight times phase first.
    const std::vector<Complex>& c = *coefficients;
    // Chunks of 3 elements: chunk i is rows 3i to 3i+2 of the single column, that is, one point.
    filled = parallel::try_fill_chunks(elements(*value), 3, parallel, [&](std::size_t i, std::span<Complex> rows) {
      Complex x{}, y{}, z{};
      for (std::size_t j = 0; j < waves; ++j) {
        const Complex weighted_phase = c[j] * parts[j].at(points[i]);
        x += e[j][0] * weighted_phase;
        y += e[j][1] * weighted_phase;
        z += e[j][2] * weighted_phase;
      }
      rows[0] = x;
      rows[1] = y;
      rows[2] = z;
      return finite_chunk(rows, field_overflow_text);
    });
  } else if (count > 0) {
    // One wave per chunk: column j holds e_j,a phi_ij in row 3i + a.
    filled =
        parallel::try_fill_chunks(elements(*value), 3 * count, parallel, [&](std::size_t j, std::span<Complex> col) {
          // Chunk j spans 3P consecutive elements and is taken as column j of the operator.
          for (std::size_t i = 0; i < count; ++i) {
            const Complex phi = parts[j].at(points[i]);
            col[3 * i] = e[j][0] * phi;
            col[3 * i + 1] = e[j][1] * phi;
            col[3 * i + 2] = e[j][2] * phi;
          }
          return finite_chunk(col, field_overflow_text);
        });
  }
  if (!filled.ok()) return std::move(filled).error();
  // The inputs move into the residual, which keeps them for every derivative call.
  return FieldValue{std::move(*value), FieldResidual(std::move(vectors), std::move(polarizations), std::move(points),
                                                     std::move(coefficients), helicity, fixed_vectors)};
}

// c keeps its default of 1 when unweighted, so both kinds share the same formulas. With
// `derivative`, the polarization jet supplies e and jacobian[a][b] = tangent b of e_a; otherwise
// the Jacobian stays zero.
Result<WaveRecord> FieldResidual::mode(std::size_t j, bool derivative) const {
  WaveRecord wave;
  wave.k = vectors_[j];
  if (coefficients_) wave.c = (*coefficients_)[j];
  if (derivative) {
    Result<polarization::VectorJet> e =
        polarization::polarization_jet<polarization::Jet3>(wave.k, polarizations_[j], helicity_);
    if (!e.ok()) return std::move(e).error();
    for (std::size_t a = 0; a < 3; ++a) {
      wave.e[a] = (*e)[a].value;
      for (std::size_t b = 0; b < 3; ++b) wave.jacobian[a][b] = (*e)[a].tangents[b];
    }
  } else {
    Result<Vector> e = polarization::polarization(wave.k, polarizations_[j], helicity_);
    if (!e.ok()) return std::move(e).error();
    wave.e = *e;
  }
  return wave;
}

Status FieldResidual::validate_tangents(std::span<const Complex> weights, std::span<const Position> points,
                                        std::span<const Vector> vectors) const {
  // An unweighted record accepts only an empty weight span.
  const std::size_t weight_count = weighted() ? coefficients_->size() : 0;
  if (weights.size() != weight_count || points.size() != point_count() || vectors.size() != wave_count() ||
      !numerics::all_finite(weights) || !finite_points(points) || !finite_vectors(vectors)) {
    return Error::invalid(field_tangents_text);
  }
  return {};
}

void FieldResidual::contract(bool weighted, bool fixed_vectors, const WaveRecord& wave,
                             std::span<const Position> points, ConstMatrixView rows,
                             std::span<Position> point_gradients, ModeSums& sums) {
  // The phase parts and conj(e) are formed once per wave and reused for every point of the run.
  const PhaseParts parts = PhaseParts::of(wave.k);
  const Vector conj_e{conj(wave.e[0]), conj(wave.e[1]), conj(wave.e[2])};
  const Complex ic = imaginary_unit * wave.c;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Complex g[3] = {rows(3 * i, 0), rows(3 * i + 1, 0), rows(3 * i + 2, 0)};
    // q projects the point's three cotangent rows onto the polarization.
    const Complex q = conj_e[0] * g[0] + conj_e[1] * g[1] + conj_e[2] * g[2];
    const Complex phi = parts.at(points[i]);
    if (weighted) sums.amplitude += conj(phi) * q;
    // w = conj(i c phi) q; the point gradient is Re(conj(k_a) w).
    const Complex w = conj(ic * phi) * q;
    Position& gradient = point_gradients[i];
    // Re(conj(k_a) w) = Re k_a Re w + Im k_a Im w; for example, k_a = 2 + i and w = 3 + 4i give 6
    // + 4 = 10.
    for (std::size_t a = 0; a < 3; ++a) gradient[a] += wave.k[a].re * w.re + wave.k[a].im * w.im;
    // Under fixed_vectors the wavevector and polarization sums are left untouched.
    if (!fixed_vectors) {
      const Complex conj_c_phi = conj(wave.c * phi);
      for (std::size_t a = 0; a < 3; ++a) {
        sums.k[a] += points[i][a] * w;
        sums.polarization[a] += conj_c_phi * g[a];
      }
    }
  }
}

Result<Matrix> FieldResidual::pushforward(std::span<const Complex> weights, std::span<const Position> points,
                                          std::span<const Vector> vectors) const {
  Status valid = validate_tangents(weights, points, vectors);
  if (!valid.ok()) return std::move(valid).error();
  const std::size_t count = point_count();
  const std::size_t waves = wave_count();
  Result<Matrix> out = numerics::memory::zeros(3 * std::uint64_t{count}, columns());
  // With no points the zero matrix (or the allocation error) is returned before any polarization
  // is evaluated.
  if (!out.ok() || count == 0) return out;

  // The tangent records in wave order; a wave whose wavevector does not move
  // never evaluates the polarization derivative.
  std::vector<kernels::WaveTangent> tangents(waves);
  for (std::size_t j = 0; j < waves; ++j) {
    // Under fixed_vectors dk is forced to zero whatever tangent was passed, so no Jacobian is
    // formed and c_de is zero.
    const Vector dk = fixed_vectors_ ? Vector{} : vectors[j];
    const bool moves = !is_zero(dk);
    Result<WaveRecord> wave = mode(j, moves);
    if (!wave.ok()) return std::move(wave).error();
    kernels::WaveTangent& t = tangents[j];
    t.parts = PhaseParts::of(wave->k);
    t.k = wave->k;
    t.e = wave->e;
    t.dk = dk;
    t.ic = imaginary_unit * wave->c;
    // dc is the weight tangent; unweighted waves have none, and their c stays 1 from the record.
    t.dc = weighted() ? weights[j] : Complex{};
    for (std::size_t a = 0; a < 3; ++a) {
      const std::array<Complex, 3>& row = wave->jacobian[a];
      // de = J dk is the change of the polarization along dk, stored already multiplied by c.
      const Complex de = row[0] * dk[0] + row[1] * dk[1] + row[2] * dk[2];
      t.c_de[a] = wave->c * de;
    }
  }

  const bool parallel = parallel_work(count, waves);
  Status filled;
  if (weighted()) {
    // Weighted case: chunk i holds the three rows of point i, with all waves combined by
    // field_tangent_at_point.
    filled = parallel::try_fill_chunks(elements(*out), 3, parallel, [&](std::size_t i, std::span<Complex> rows) {
      kernels::field_tangent_at_point(tangents, points_[i], points[i], rows);
      return finite_chunk(rows, field_tangent_overflow_text);
    });
  } else {
    // Unweighted case: chunk j is column j, with one tangent term per point.
    filled = parallel::try_fill_chunks(elements(*out), 3 * count, parallel, [&](std::size_t j, std::span<Complex> col) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::array<Complex, 3> term = kernels::tangent_term(tangents[j], points_[i], points[i]);
        col[3 * i] = term[0];
        col[3 * i + 1] = term[1];
        col[3 * i + 2] = term[2];
      }
      return finite_chunk(col, field_tangent_overflow_text);
    });
  }
  if (!filled.ok()) return std::move(filled).error();
  return out;
}

Result<FieldGradient> FieldResidual::pullback(ConstMatrixView cotangent) const {
  // Points are blocked only when P > W; a tie blocks the waves.
  return pullback(cotangent, point_count() > wave_count() ? Split::points : Split::waves);
}

Result<FieldGradient> FieldResidual::pullback(ConstMatrixView cotangent, Split split) const {
  const std::size_t count = point_count();
  const std::size_t waves = wave_count();
  // The cotangent must have the value's shape (3P x 1 or 3P x W) and be finite.
  if (cotangent.rows != 3 * count || cotangent.cols != columns() || !numerics::all_finite(cotangent)) {
    return Error::invalid(field_cotangent_text);
  }
  FieldGradient gradient{std::vector<Complex>(weighted() ? waves : 0), std::vector<Position>(count),
                         std::vector<Vector>(waves)};
  // With no points the gradient is returned all zero, weight gradients included.
  if (count == 0) return gradient;
  const std::size_t size = block_size(count, waves);
  const bool parallel = parallel_work(count, waves);

  if (split == Split::waves) {
    // Each block of waves sums its own point gradients; the blocks' sums are
    // added in block order.
    Result<std::vector<Position>> points = parallel::try_fold_ordered(
        block_indices(waves, size), parallel, [&] { return std::vector<Position>(count); },
        [&](std::vector<Position>& acc, std::size_t, std::size_t block) -> Status {
          // Block b covers waves [b size, min(W, (b+1) size)); for example, W = 40 with size 16
          // gives [0,16), [16,32) and [32,40). Each accumulator starts as P zero positions.
          return kernels::mode_block(*this, cotangent, block * size, std::min(waves, (block + 1) * size), acc,
                                     gradient);
        },
        [](std::vector<Position>& acc, std::vector<Position>&& part) -> Status {
          // Adds a block's point partials elementwise; the fold does this in block order, so the
          // sums match for any thread count.
          for (std::size_t i = 0; i < acc.size(); ++i)
            for (std::size_t a = 0; a < 3; ++a) acc[i][a] += part[i][a];
          return {};
        });
    if (!points.ok()) return std::move(points).error();
    gradient.points = std::move(*points);
    return gradient;
  }

  // Points in blocks: the wave records first, in wave order; each block of
  // points writes its own point gradients and sums every wave, and the blocks'
  // sums are added in block order.
  std::vector<WaveRecord> records(waves);
  // Records are formed once, with Jacobians unless fixed_vectors, and shared by every point block;
  // the first failing wave's error returns before any block runs.
  for (std::size_t j = 0; j < waves; ++j) {
    Result<WaveRecord> wave = mode(j, !fixed_vectors_);
    if (!wave.ok()) return std::move(wave).error();
    records[j] = *wave;
  }
  Result<std::vector<ModeSums>> sums = parallel::try_fold_ordered(
      block_indices(count, size), parallel, [&] { return std::vector<ModeSums>(waves); },
      [&](std::vector<ModeSums>& acc, std::size_t, std::size_t block) -> Status {
        // point_block writes the point gradients of its own range straight into gradient.points
        // and adds into the block's per-wave sums; it reports no error.
        kernels::point_block(*this, records, cotangent, block * size, std::min(count, (block + 1) * size),
                             gradient.points, acc);
        return {};
      },
      [](std::vector<ModeSums>& acc, std::vector<ModeSums>&& part) -> Status {
        for (std::size_t j = 0; j < acc.size(); ++j) acc[j] += part[j];
        return {};
      });
  if (!sums.ok()) return std::move(sums).error();
  // The weight gradient is the summed amplitude; wave_gradient turns the record and its sums into
  // the wavevector gradient.
  for (std::size_t j = 0; j < waves; ++j) {
    if (weighted()) gradient.weights[j] = (*sums)[j].amplitude;
    gradient.vectors[j] = kernels::wave_gradient(records[j], (*sums)[j], fixed_vectors_);
  }
  return gradient;
}

// ---------------------------------------------------------------- phases

Result<PhasesValue> phases(std::vector<Position> points, std::vector<Vector> vectors) {
  // Unlike `field`, the wavevectors are checked for finiteness here; points may be empty.
  if (vectors.empty() || !finite_vectors(vectors) || !finite_points(points)) {
    return Error::invalid(phases_arguments_text);
  }
  const std::size_t count = points.size();
  const std::size_t waves = vectors.size();
  Result<Matrix> value = numerics::memory::zeros(count, waves);
  if (!value.ok()) return std::move(value).error();
  // Chunk j is column j of P entries; with no points the chunk length is raised to 1, so it is
  // never zero while the matrix itself has no elements.
  Status filled = parallel::try_fill_chunks(elements(*value), std::max<std::size_t>(count, 1),
                                            parallel_work(count, waves), [&](std::size_t j, std::span<Complex> col) {
                                              kernels::phase_column(points, vectors[j], col);
                                              return finite_chunk(col, phases_overflow_text);
                                            });
  if (!filled.ok()) return std::move(filled).error();
  return PhasesValue{std::move(*value), PhasesResidual(std::move(points), std::move(vectors))};
}

Status PhasesResidual::validate_tangents(std::span<const Position> points, std::span<const Vector> vectors) const {
  if (points.size() != point_count() || vectors.size() != wave_count() || !finite_points(points) ||
      !finite_vectors(vectors)) {
    return Error::invalid(phase_tangents_text);
  }
  return {};
}

Result<Matrix> PhasesResidual::pushforward(std::span<const Position> points, std::span<const Vector> vectors) const {
  Status valid = validate_tangents(points, vectors);
  if (!valid.ok()) return std::move(valid).error();
  const std::size_t count = point_count();
  const std::size_t waves = wave_count();
  Result<Matrix> out = numerics::memory::zeros(count, waves);
  if (!out.ok()) return out;
  Status filled = parallel::try_fill_chunks(elements(*out), std::max<std::size_t>(count, 1),
                                            parallel_work(count, waves), [&](std::size_t j, std::span<Complex> col) {
                                              const Vector& k = vectors_[j];
                                              const Vector& dk = vectors[j];
                                              const PhaseParts parts = PhaseParts::of(k);
                                              for (std::size_t i = 0; i < count; ++i) {
                                                const Position& r = points_[i];
                                                const Position& dr = points[i];
                                                // t = dk.r + k.dr, so the entry is the phase change
                                                // i phi t.
                                                const Complex t = (dk[0] * r[0] + dk[1] * r[1] + dk[2] * r[2]) +
                                                                  (k[0] * dr[0] + k[1] * dr[1] + k[2] * dr[2]);
                                                col[i] = imaginary_unit * parts.at(r) * t;
                                              }
                                              return Status{};
                                            });
  if (!filled.ok()) return std::move(filled).error();
  return out;
}

Result<PhasesGradient> PhasesResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t count = point_count();
  const std::size_t waves = wave_count();
  if (cotangent.rows != count || cotangent.cols != waves || !numerics::all_finite(cotangent)) {
    return Error::invalid(phase_cotangent_text);
  }
  const std::size_t size = block_size(count, waves);
  // Waves are blocked when P < W and points otherwise, so a tie blocks the points.
  const bool split_waves = count < waves;
  const std::size_t blocked = split_waves ? waves : count;
  Result<std::vector<PhasesGradient>> parts =
      parallel::try_map(parallel::Chunks(blocked, size).count(), parallel_work(count, waves),
                        [&](std::size_t block) -> Result<PhasesGradient> {
                          const std::size_t first = block * size, last = std::min(blocked, first + size);
                          // A wave block takes every point and its own wave range; a point block
                          // takes its own point range and every wave.
                          return split_waves ? kernels::phase_gradient_block(*this, cotangent, 0, count, first, last)
                                             : kernels::phase_gradient_block(*this, cotangent, first, last, 0, waves);
                        });
  if (!parts.ok()) return std::move(parts).error();
  // The blocked side is concatenated, the other summed from zero in block order.
  PhasesGradient gradient{std::vector<Position>(count), std::vector<Vector>(waves)};
  std::size_t offset = 0;
  for (const PhasesGradient& part : *parts) {
    // Each wave-block part covers all points, so its point gradients add, and its wave gradients
    // fill the next slice starting at offset.
    if (split_waves) {
      for (std::size_t i = 0; i < count; ++i)
        for (std::size_t a = 0; a < 3; ++a) gradient.points[i][a] += part.points[i][a];
      std::copy(part.vectors.begin(), part.vectors.end(),
                gradient.vectors.begin() + static_cast<std::ptrdiff_t>(offset));
      offset += part.vectors.size();
    } else {
      // Point-block parts are copied into consecutive point slices, while their wave gradients are
      // summed.
      std::copy(part.points.begin(), part.points.end(), gradient.points.begin() + static_cast<std::ptrdiff_t>(offset));
      offset += part.points.size();
      for (std::size_t j = 0; j < waves; ++j)
        for (std::size_t a = 0; a < 3; ++a) gradient.vectors[j][a] += part.vectors[j][a];
    }
  }
  return gradient;
}

}  // namespace quorix_core::pw::field
