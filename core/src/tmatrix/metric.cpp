#include "tmatrix/metric.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/svd.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::tmatrix::metric {

namespace codec = quorix_core::saved;
using numerics::abs;
using numerics::conj;
using numerics::norm_sqr;

namespace {

// Status byte of a saved record: 0 gradient present, 1 + kind of a kept Unsupported error.
constexpr std::uint8_t gradient_present = 0;
constexpr std::uint8_t last_status = 4;
// Bytes before the gradient: N, status, two ks derivatives.
constexpr std::uint64_t head_bytes = 25;

struct Metric {
  double value = 0.0;
  MetricResidual record;
};

// The largest entry modulus, each by hypot, the maximum from 0. Since
// max(|re|, |im|) <= hypot(re, im) <= sqrt(2) max(|re|, |im|), only entries whose
// larger part reaches m / sqrt(2), m the largest part of all, can hold it;
// hypot is evaluated for those alone (the bound is taken a little lower).
double largest_modulus(ConstMatrixView t) {
  double m = 0.0;
  for (std::size_t j = 0; j < t.cols; ++j)
    for (std::size_t i = 0; i < t.rows; ++i) m = std::max(m, std::max(std::fabs(t(i, j).re), std::fabs(t(i, j).im)));
  const double candidate = m * 0.7;  // below 1 / sqrt(2) = 0.7071...
  double h = 0.0;
  for (std::size_t j = 0; j < t.cols; ++j)
    for (std::size_t i = 0; i < t.rows; ++i) {
      const Complex z = t(i, j);
      if (std::max(std::fabs(z.re), std::fabs(z.im)) >= candidate) h = std::max(h, abs(z));
    }
  return h;
}

// T / h entrywise, column-major.
Result<Matrix> scaled(ConstMatrixView t, double h) {
  auto out = numerics::memory::uninitialized(t.rows, t.cols);
  if (!out) return out;
  for (std::size_t j = 0; j < t.cols; ++j) {
    Complex* column = out->col(j);
    for (std::size_t i = 0; i < t.rows; ++i) column[i] = t(i, j) / h;
  }
  return out;
}

// ---- cd -----------------------------------------------------------------------------------

// Visits every entry (i, j, T_ij) in the order of memory: row by row when the
// rows are contiguous (a C-ordered matrix), else column by column. Either way
// the columns of a row and the rows of a column are met in increasing order,
// so a sum along a row or a column does not depend on the layout.
template <class Visit>
void for_each_entry(ConstMatrixView t, Visit&& visit) {
  if (t.col_stride == 1 && t.row_stride != 1) {
    for (std::size_t i = 0; i < t.rows; ++i) {
      const Complex* row = &t(i, 0);
      for (std::size_t j = 0; j < t.cols; ++j) visit(i, j, row[j]);
    }
    return;
  }
  for (std::size_t j = 0; j < t.cols; ++j) {
    const Complex* column = &t(0, j);
    for (std::size_t i = 0; i < t.rows; ++i) visit(i, j, column[static_cast<std::ptrdiff_t>(i) * t.row_stride]);
  }
}

Result<Metric> circular_dichroism_of(ConstMatrixView t, std::span<const std::uint8_t> p, std::array<double, 2> ks) {
  const std::size_t n = t.rows;
  const std::array<double, 2> weight{1.0 / (ks[0] * ks[0]), 1.0 / (ks[1] * ks[1])};
  auto w = numerics::memory::try_vector<double>(n);
  // row_sums[h][k] = sum over the columns l of helicity h of |T_kl|^2.
  auto row_sums = numerics::memory::try_vector<double>(2 * n);
  if (!w) return std::move(w).error();
  if (!row_sums) return std::move(row_sums).error();
  for (std::size_t i = 0; i < n; ++i) (*w)[i] = weight[p[i]];
  const std::array<double*, 2> sums{row_sums->data(), row_sums->data() + n};
  for_each_entry(t, [&](std::size_t k, std::size_t l, Complex z) { sums[p[l]][k] += norm_sqr(z); });

  // Absorption for incident helicity h: extinction minus scattering of its columns,
  // A[h] = -(sum over j in G_h of w_j Re T_jj + sum over k of w_k row_sums[h][k]).
  std::array<double, 2> extinction{0.0, 0.0}, scattering{0.0, 0.0};
  for (std::size_t k = 0; k < n; ++k) {
    extinction[p[k]] += (*w)[k] * t(k, k).re;
    scattering[0] += (*w)[k] * sums[0][k];
    scattering[1] += (*w)[k] * sums[1][k];
  }
  const std::array<double, 2> absorption{-(extinction[0] + scattering[0]), -(extinction[1] + scattering[1])};
  const double total = absorption[0] + absorption[1];
  if (!std::isfinite(total) || total == 0.0) return Error::invalid(absorption_text);

  Metric out;
  out.value = (absorption[1] - absorption[0]) / total;
  // d value / d A[0] and d value / d A[1].
  const double total_squared = total * total;
  const std::array<double, 2> c{-2.0 * absorption[1] / total_squared, 2.0 * absorption[0] / total_squared};

  // G_kj = -2 w_k c[p_j] T_kj, less w_j c[p_j] on the diagonal.
  auto g = numerics::memory::uninitialized(n, n);
  if (!g) return std::move(g).error();
  for (std::size_t k = 0; k < n; ++k) (*w)[k] = -2.0 * (*w)[k];
  Complex* gradient = g->data();
  for_each_entry(t, [&](std::size_t k, std::size_t j, Complex z) { gradient[k + j * n] = z * ((*w)[k] * c[p[j]]); });
  for (std::size_t j = 0; j < n; ++j) gradient[j + j * n].re -= weight[p[j]] * c[p[j]];

  // The ks gradient: d w_k / d ks[f] = -2 w_k / ks[f] for the modes of helicity f, times
  // the row sum sum_l c[p_l] |T_kl|^2 + c[p_k] Re T_kk of d value / d w_k.
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t f = p[k];
    const double row = c[p[k]] * t(k, k).re + (c[0] * sums[0][k] + c[1] * sums[1][k]);
    out.record.ks_gradient[f] += (2.0 * weight[f] / ks[f]) * row;
  }
  out.record.gradient = std::move(*g);
  return out;
}

// ---- db -----------------------------------------------------------------------------------

Result<Metric> duality_breaking_of(const Matrix& t, std::span<const std::uint8_t> p) {
  const std::size_t n = t.rows();
  double total = 0.0, crossed = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double s = norm_sqr(t(j, i));
      total += s;
      if (p[j] != p[i]) crossed += s;
    }
  Metric out;
  out.value = crossed / total;
  auto g = numerics::memory::uninitialized(n, n);
  if (!g) return std::move(g).error();
  // d (X / S) = (dX - value dS) / S with dX, dS = 2 Re conj(T) dT over their entries.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double delta = p[j] != p[i] ? 1.0 : 0.0;
      (*g)(j, i) = t(j, i) * ((2.0 / total) * (delta - out.value));
    }
  out.record.gradient = std::move(*g);
  return out;
}

// ---- chi ----------------------------------------------------------------------------------

Result<Metric> chirality_of(const Matrix& t, std::span<const std::uint8_t> p) {
  const std::size_t n = t.rows();
  std::array<std::vector<std::size_t>, 2> groups;
  for (std::size_t i = 0; i < n; ++i) groups[p[i]].push_back(i);
  const std::size_t half = groups[0].size();
  if (half == 0 || groups[1].size() != half) return Error::invalid(groups_text);

  std::vector<linalg::SvdvalsResidual> records;
  records.reserve(helicity_blocks.size());
  for (const HelicityBlock& block : helicity_blocks) {
    auto b = numerics::memory::uninitialized(half, half);
    if (!b) return std::move(b).error();
    for (std::size_t c = 0; c < half; ++c)
      for (std::size_t r = 0; r < half; ++r) (*b)(r, c) = t(groups[block.row_group][r], groups[block.column_group][c]);
    auto record = linalg::svdvals(*b);
    if (!record) return std::move(record).error();
    records.push_back(std::move(*record));
  }
  // d0 = sigma(B11) - sigma(B00), d1 = sigma(B10) - sigma(B01), in the order svdvals gives.
  const std::size_t k = half;
  std::array<std::vector<double>, 2> d{std::vector<double>(k), std::vector<double>(k)};
  for (std::size_t i = 0; i < k; ++i) {
    d[0][i] = records[3].values()[i] - records[0].values()[i];
    d[1][i] = records[2].values()[i] - records[1].values()[i];
  }
  double y = -0.0;
  for (const std::vector<double>& difference : d)
    for (double v : difference) y += v * v;
  double frobenius_squared = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) frobenius_squared += norm_sqr(t(i, j));
  const double frobenius = std::sqrt(frobenius_squared);

  Metric out;
  if (y == 0.0) {
    out.value = 0.0;
    out.record.gradient = Error::unsupported(UnsupportedDerivative::ZeroContrastChirality);
    return out;
  }
  const double root = std::sqrt(y);
  out.value = root / frobenius;

  // d value = (sum_i d_i dd_i) / (sqrt(Y) F) - value dF / F, dF = Re<T, dT> / F.
  auto g = numerics::memory::uninitialized(n, n);
  if (!g) return std::move(g).error();
  const double scale = -out.value / frobenius_squared;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) (*g)(i, j) = t(i, j) * scale;
  std::vector<double> weights(k);
  for (std::size_t b = 0; b < helicity_blocks.size(); ++b) {
    const HelicityBlock& block = helicity_blocks[b];
    for (std::size_t i = 0; i < k; ++i) weights[i] = block.sign * d[block.difference][i] / (root * frobenius);
    auto bar = records[b].pullback(weights);
    if (!bar) {
      out.record.gradient = std::move(bar).error();
      return out;
    }
    for (std::size_t c = 0; c < half; ++c)
      for (std::size_t r = 0; r < half; ++r)
        (*g)(groups[block.row_group][r], groups[block.column_group][c]) += (*bar)(r, c);
  }
  out.record.gradient = std::move(*g);
  return out;
}

bool all_zero(ConstMatrixView m) {
  for (std::size_t j = 0; j < m.cols; ++j)
    for (std::size_t i = 0; i < m.rows; ++i)
      if (!numerics::is_zero(m(i, j))) return false;
  return true;
}

}  // namespace

Result<std::pair<double, MetricResidual>> metric(ConstMatrixView t, std::span<const std::uint8_t> polarizations,
                                                 std::array<double, 2> ks, std::uint8_t kind) {
  const std::size_t n = polarizations.size();
  const bool helicities = std::all_of(polarizations.begin(), polarizations.end(), [](std::uint8_t p) { return p <= 1; });
  if (n == 0 || t.rows != n || t.cols != n || !helicities || !numerics::all_finite(t) ||
      !(std::isfinite(ks[0]) && ks[0] > 0.0) || !(std::isfinite(ks[1]) && ks[1] > 0.0))
    return Error::invalid(arguments_text);
  Result<Metric> made = Error::invalid(arguments_text);
  if (kind == circular_dichroism) {
    made = circular_dichroism_of(t, polarizations, ks);
  } else {
    // Both metrics are unchanged by a scaling: evaluate on T / h, h the largest modulus.
    const double h = largest_modulus(t);
    if (h == 0.0) return Error::invalid(scattering_text);
    auto normalized = scaled(t, h);
    if (!normalized) return std::move(normalized).error();
    made = kind == duality_breaking ? duality_breaking_of(*normalized, polarizations)
                                    : chirality_of(*normalized, polarizations);
    // The gradient with respect to T' = T / h, as one with respect to T.
    if (made && made->record.gradient) {
      Matrix& g = *made->record.gradient;
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) g(i, j) = g(i, j) / h;
    }
  }
  if (!made) return std::move(made).error();
  made->record.order = n;
  return std::pair<double, MetricResidual>{made->value, std::move(made->record)};
}

// ---- Derivatives ----------------------------------------------------------------------------

Result<double> MetricResidual::pushforward(ConstMatrixView operator_tangent,
                                           std::span<const double, 2> ks_tangent) const {
  if (operator_tangent.rows != order || operator_tangent.cols != order || !numerics::all_finite(operator_tangent) ||
      !std::isfinite(ks_tangent[0]) || !std::isfinite(ks_tangent[1]))
    return Error::invalid(tangents_text);
  if (all_zero(operator_tangent) && ks_tangent[0] == 0.0 && ks_tangent[1] == 0.0) return 0.0;
  if (!gradient) return gradient.error();
  const Matrix& g = *gradient;
  double sum = 0.0;
  for (std::size_t j = 0; j < order; ++j)
    for (std::size_t i = 0; i < order; ++i) sum += (conj(g(i, j)) * operator_tangent(i, j)).re;
  return sum + ks_tangent[0] * ks_gradient[0] + ks_tangent[1] * ks_gradient[1];
}

Result<MetricGradient> MetricResidual::pullback(double cotangent) const {
  if (!std::isfinite(cotangent)) return Error::invalid(cotangent_text);
  auto out = cotangent == 0.0 ? numerics::memory::zeros(order, order) : numerics::memory::uninitialized(order, order);
  if (!out) return std::move(out).error();
  if (cotangent == 0.0) return MetricGradient{std::move(*out), {0.0, 0.0}};
  if (!gradient) return gradient.error();
  const Matrix& g = *gradient;
  for (std::size_t j = 0; j < order; ++j)
    for (std::size_t i = 0; i < order; ++i) (*out)(i, j) = g(i, j) * cotangent;
  return MetricGradient{std::move(*out), {cotangent * ks_gradient[0], cotangent * ks_gradient[1]}};
}

// ---- Saved state ----------------------------------------------------------------------------

Result<std::uint64_t> MetricResidual::state_size(std::uint64_t n) {
  std::uint64_t entries = 0;
  if (n == 0 || __builtin_mul_overflow(n, n, &entries) || entries >= numerics::memory::max_elements)
    return codec::invalid();
  // Below 2^60 entries the sum 16 N^2 + 25 fits in 64 bits.
  return entries * codec::complex_bytes + head_bytes;
}

Result<codec::Bytes> MetricResidual::save_state() const {
  std::uint8_t status = gradient_present;
  if (!gradient) {
    if (gradient.error().kind() != ErrorKind::Unsupported) return codec::invalid();
    status = static_cast<std::uint8_t>(static_cast<std::uint8_t>(gradient.error().unsupported_kind()) + 1);
  }
  auto size = state_size(order);
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  codec::write_usize(*buffer, order);
  codec::write_byte(*buffer, status);
  codec::write_f64(*buffer, ks_gradient[0]);
  codec::write_f64(*buffer, ks_gradient[1]);
  if (gradient) {
    codec::write_matrix(*buffer, *gradient);
  } else {
    buffer->resize(static_cast<std::size_t>(*size), 0);
  }
  return buffer;
}

Result<MetricResidual> MetricResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  auto n = reader.usize();
  if (!n) return std::move(n).error();
  auto size = state_size(*n);
  if (!size) return std::move(size).error();
  if (*size != state.size()) return codec::invalid();
  const std::uint8_t status = *reader.byte();
  if (status > last_status) return codec::invalid();
  MetricResidual out;
  out.order = *n;
  out.ks_gradient = {*reader.f64(), *reader.f64()};
  if (status == gradient_present) {
    auto g = numerics::memory::zeros(*n, *n);
    if (!g) return std::move(g).error();
    for (std::size_t j = 0; j < *n; ++j)
      for (std::size_t i = 0; i < *n; ++i) (*g)(i, j) = *reader.complex();
    out.gradient = std::move(*g);
  } else {
    auto rest = reader.raw(reader.remaining());
    if (!std::all_of(rest->begin(), rest->end(), [](std::uint8_t b) { return b == 0; })) return codec::invalid();
    out.gradient = Error::unsupported(static_cast<UnsupportedDerivative>(status - 1));
  }
  if (auto done = reader.finish(); !done) return std::move(done).error();
  return out;
}

}  // namespace quorix_core::tmatrix::metric
