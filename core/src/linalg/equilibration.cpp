#include "linalg/equilibration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "numerics/parallel.hpp"

namespace quorix_core::linalg {

namespace {

using numerics::memory::try_vector;

const char* const bad_operator = "require a finite nonempty square operator";

// Magnitude used by the equilibration: max(|Re a|, |Im a|).
inline double magnitude(Complex a) { return std::max(std::fabs(a.re), std::fabs(a.im)); }

// x s 2^e with s = m 2^es (0.5 <= m < 1), applied in the order that keeps
// every intermediate representable, as scalbn orders it.
inline double scale_part(double x, double mantissa, int exponent) {
  if (exponent > 0) return std::scalbn(x, exponent - 1) * (2.0 * mantissa);
  return std::scalbn(x * mantissa, exponent);
}

void transpose_square(Matrix& a) {
  const std::size_t n = a.rows();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j + 1; i < n; ++i) std::swap(a(i, j), a(j, i));
  }
}

// Finiteness, the largest magnitude and the smallest nonzero magnitude of
// count entries, in one pass with independent lanes (max and min do not
// depend on the order).
struct EntryRange {
  bool finite = true;
  double largest = 0.0;
  double smallest_nonzero = std::numeric_limits<double>::infinity();
};

// Lanes of the vectorised column scan below.
constexpr std::size_t range_lanes = 4;

// The range of the per-lane partial results: finite when every residue x - x is 0.
EntryRange combine_lanes(const double* largest, const double* smallest, const double* residue) {
  EntryRange range;
  for (std::size_t lane = 0; lane < range_lanes; ++lane) {
    range.finite = range.finite && residue[lane] == 0.0;
    range.largest = std::max(range.largest, largest[lane]);
    range.smallest_nonzero = std::min(range.smallest_nonzero, smallest[lane]);
  }
  return range;
}

// The range of one column of count entries, raising row_max[i] to the
// magnitude of entry i on the way. Vectorised: maxima, minima and the sums of
// x - x are exact, so the lanes may be combined in any order.
__attribute__((optimize("tree-vectorize"))) EntryRange column_range(const Complex* column, std::size_t count, double* row_max) {
  constexpr std::size_t lanes = range_lanes;
  double largest[lanes] = {}, smallest[lanes], residue[lanes] = {};
  std::fill(smallest, smallest + lanes, std::numeric_limits<double>::infinity());
  auto visit = [&](std::size_t lane, std::size_t i) {
    const Complex v = column[i];
    residue[lane] += (v.re - v.re) + (v.im - v.im);
    const double size = magnitude(v);
    row_max[i] = std::max(row_max[i], size);
    largest[lane] = std::max(largest[lane], size);
    smallest[lane] = std::min(smallest[lane], size == 0.0 ? std::numeric_limits<double>::infinity() : size);
  };
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    for (std::size_t lane = 0; lane < lanes; ++lane) visit(lane, i + lane);
  }
  for (std::size_t lane = 0; i < count; ++i, ++lane) visit(lane, i);
  return combine_lanes(largest, smallest, residue);
}

// Orders from this on scan their columns in parallel chunks of at least
// scan_chunk_columns columns, at most scan_max_chunks of them (the cut
// depends on the order only; maxima and minima do not depend on the order in
// which the chunks are merged).
constexpr std::size_t scan_parallel_min_order = 256;
constexpr std::size_t scan_chunk_columns = 32;
constexpr std::size_t scan_max_chunks = 32;

bool scan_in_parallel(std::size_t n) { return n >= scan_parallel_min_order; }

// The column chunks of the passes over an n x n matrix: one below
// scan_parallel_min_order.
numerics::parallel::Chunks column_chunks(std::size_t n) {
  if (!scan_in_parallel(n)) return {n, n};
  return {n, std::max(scan_chunk_columns, (n + scan_max_chunks - 1) / scan_max_chunks)};
}

// Runs column(j) for every column j, in parallel chunks from
// scan_parallel_min_order on; columns are independent.
template <class Column>
void for_each_column(std::size_t n, const Column& column) {
  const numerics::parallel::Chunks chunks = column_chunks(n);
  (void)numerics::parallel::run_chunks(chunks, scan_in_parallel(n), numerics::parallel::Guard::cleared,
                                       [&](std::size_t c) -> Status {
                                         for (std::size_t j = chunks.begin(c); j < chunks.end(c); ++j) column(j);
                                         return {};
                                       });
}

void merge(EntryRange& range, const EntryRange& part) {
  range.finite = range.finite && part.finite;
  range.largest = std::max(range.largest, part.largest);
  range.smallest_nonzero = std::min(range.smallest_nonzero, part.smallest_nonzero);
}

// The range of the whole matrix, with the largest magnitude of every row in
// row_max and of every column in col_max (both n zeros on entry).
Result<EntryRange> scan_columns(const Matrix& a, std::vector<double>& row_max, std::vector<double>& col_max) {
  const std::size_t n = a.rows();
  EntryRange range;
  if (!scan_in_parallel(n)) {
    for (std::size_t j = 0; j < n; ++j) {
      const EntryRange column = column_range(a.col(j), n, row_max.data());
      merge(range, column);
      col_max[j] = column.largest;
    }
    return range;
  }
  const numerics::parallel::Chunks chunks = column_chunks(n);
  const std::size_t count = chunks.count();
  // Chunk c raises its own row maxima (the first in row_max itself); the
  // others are merged into row_max in chunk order.
  auto partial_storage = try_vector<double>((count - 1) * n, 0.0);
  if (!partial_storage) return std::move(partial_storage).error();
  auto ranges_storage = try_vector<EntryRange>(count);
  if (!ranges_storage) return std::move(ranges_storage).error();
  std::vector<double>& partial = *partial_storage;
  std::vector<EntryRange>& ranges = *ranges_storage;
  auto rows_of = [&](std::size_t c) { return c == 0 ? row_max.data() : partial.data() + (c - 1) * n; };
  Status done = numerics::parallel::run_chunks(
      chunks, true, numerics::parallel::Guard::cleared,
      [&](std::size_t c) -> Status {
        double* rows = rows_of(c);
        for (std::size_t j = chunks.begin(c); j < chunks.end(c); ++j) {
          const EntryRange column = column_range(a.col(j), n, rows);
          merge(ranges[c], column);
          col_max[j] = column.largest;
        }
        return {};
      },
      [&](std::size_t c) -> Status {
        if (c > 0) {
          const double* rows = rows_of(c);
          for (std::size_t i = 0; i < n; ++i) row_max[i] = std::max(row_max[i], rows[i]);
        }
        return {};
      });
  if (!done) return std::move(done).error();
  for (const EntryRange& part : ranges) merge(range, part);
  return range;
}

}  // namespace

Result<std::optional<Equilibration>> equilibrate(Matrix& a) {
  const std::size_t n = a.rows();
  if (n == 0 || a.cols() != n) return Error::invalid(bad_operator);

  // Row and column maxima are gathered in the same pass as the range, though
  // only badly scaled matrices need them.
  auto row_max_storage = try_vector<double>(n, 0.0);
  auto col_max_storage = row_max_storage ? try_vector<double>(n, 0.0) : row_max_storage;
  if (!row_max_storage || !col_max_storage) {
    if (!numerics::all_finite(a)) return Error::invalid(bad_operator);
    return row_max_storage ? std::move(col_max_storage).error() : std::move(row_max_storage).error();
  }
  std::vector<double>& row_max = *row_max_storage;
  std::vector<double>& col_max = *col_max_storage;
  auto scanned = scan_columns(a, row_max, col_max);
  if (!scanned) {
    if (!numerics::all_finite(a)) return Error::invalid(bad_operator);
    return std::move(scanned).error();
  }
  const EntryRange range = *scanned;
  if (!range.finite) return Error::invalid(bad_operator);
  const double largest = range.largest, smallest_nonzero = range.smallest_nonzero;

  // Well scaled as it stands: all entries, or the whole diagonal, within a
  // factor 10 of the largest entry.
  constexpr double well_scaled = 0.1;
  if (largest > 0.0) {
    if (smallest_nonzero / largest >= well_scaled) return std::optional<Equilibration>{};
    bool diagonal_dominates = true;
    for (std::size_t i = 0; i < n && diagonal_dominates; ++i) {
      diagonal_dominates = magnitude(a(i, i)) / largest >= well_scaled;
    }
    if (diagonal_dominates) return std::optional<Equilibration>{};
  }

  const double min_row = *std::min_element(row_max.begin(), row_max.end());
  const double min_col = *std::min_element(col_max.begin(), col_max.end());
  if (min_row == 0.0 || min_col == 0.0) return Error::singular();
  if (min_row / largest >= well_scaled && min_col / largest >= well_scaled) return std::optional<Equilibration>{};

  if (min_col < min_row) {
    // Scale the transpose, whose weakest row is then the weaker one.
    transpose_square(a);
    auto transposed = equilibrate(a);
    transpose_square(a);
    if (transposed.ok() && transposed->has_value()) std::swap((*transposed)->row_scales, (*transposed)->col_scales);
    return transposed;
  }

  const double clamp_low = std::ldexp(1.0, -1022), clamp_high = std::ldexp(1.0, 1022);
  auto clamp_scale = [&](double v) { return 1.0 / std::clamp(v, clamp_low, clamp_high); };
  Equilibration eq{std::move(row_max), std::move(col_max)};
  for (double& r : eq.row_scales) r = clamp_scale(r);
  for_each_column(n, [&](std::size_t j) {
    Complex* column = a.col(j);
    double column_largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      column[i] = column[i] * eq.row_scales[i];
      column_largest = std::max(column_largest, magnitude(column[i]));
    }
    const double c = clamp_scale(column_largest);
    eq.col_scales[j] = c;
    for (std::size_t i = 0; i < n; ++i) column[i] = column[i] * c;
  });
  Status refined = balance(a, eq.row_scales, eq.col_scales);
  if (!refined) return std::move(refined).error();
  return std::optional<Equilibration>{std::move(eq)};
}

namespace {

// p(x) = 2^floor(log2(x / ln 2)): the exponent bits of x / ln 2 alone. Zero or
// subnormal quotients give 0, infinite or NaN ones infinity.
double power_of_two_below(double x) {
  constexpr double ln2 = 0.6931471805599453;
  constexpr std::uint64_t exponent_bits = 0x7ff0000000000000ull;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x / ln2) & exponent_bits;
  return bits == exponent_bits ? std::numeric_limits<double>::infinity() : std::bit_cast<double>(bits);
}

// What the column chunks of a balancing sweep report.
struct ChunkFlags {
  bool gave_up = false;  // a column's scale left the representable range
  bool moved = false;    // a column factor moved by more than a factor 2
};

bool acceptable_factor(double factor, double scale) {
  if (!(factor >= std::ldexp(1.0, -256) && factor <= std::ldexp(1.0, 256))) return false;
  return std::isnormal(factor * scale);
}

}  // namespace

Status balance(Matrix& a, std::vector<double>& row_scales, std::vector<double>& col_scales) {
  const std::size_t n = a.rows();
  auto fr = try_vector<double>(n, 1.0);
  if (!fr) return std::move(fr).error();
  auto fc = try_vector<double>(n, 1.0);
  if (!fc) return std::move(fc).error();
  auto t = try_vector<double>(n, 0.0);
  if (!t) return std::move(t).error();
  std::vector<double>& row_factor = *fr;
  std::vector<double>& col_factor = *fc;
  std::vector<double>& row_sum = *t;

  // The column pass runs in column chunks: chunk c sums its columns' share of
  // the row sums apart (chunk 0 in row_sum itself), and the shares are added
  // to row_sum in chunk order, whatever the threads.
  const numerics::parallel::Chunks chunks = column_chunks(n);
  const std::size_t count = chunks.count();
  auto shares_storage = try_vector<double>((count - 1) * n, 0.0);
  if (!shares_storage) return std::move(shares_storage).error();
  auto flags_storage = try_vector<ChunkFlags>(count);
  if (!flags_storage) return std::move(flags_storage).error();
  std::vector<double>& shares = *shares_storage;
  std::vector<ChunkFlags>& flags = *flags_storage;
  auto sums_of = [&](std::size_t c) { return c == 0 ? row_sum.data() : shares.data() + (c - 1) * n; };

  // Factors that move by more than a factor 2 in a sweep call for another.
  auto big_move = [](double inverse) { return inverse > 2.0 || inverse < 0.5; };
  constexpr int max_sweeps = 64;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    std::fill(row_sum.begin(), row_sum.end(), 0.0);
    std::fill(shares.begin(), shares.end(), 0.0);
    std::fill(flags.begin(), flags.end(), ChunkFlags{});
    (void)numerics::parallel::run_chunks(
        chunks, scan_in_parallel(n), numerics::parallel::Guard::cleared,
        [&](std::size_t c) -> Status {
          double* sums = sums_of(c);
          for (std::size_t j = chunks.begin(c); j < chunks.end(c); ++j) {
            const Complex* column = a.col(j);
            double s = -0.0;
            for (std::size_t i = 0; i < n; ++i) s += row_factor[i] * magnitude(column[i]);
            const double g = power_of_two_below(s * col_factor[j]);
            if (g == 0.0 || std::isinf(g)) {
              flags[c].gave_up = true;
              return {};
            }
            const double inverse = 1.0 / g;
            col_factor[j] = col_factor[j] * inverse;
            for (std::size_t i = 0; i < n; ++i) sums[i] += col_factor[j] * magnitude(column[i]);
            flags[c].moved = flags[c].moved || big_move(inverse);
          }
          return {};
        },
        [&](std::size_t c) -> Status {
          if (c > 0) {
            const double* sums = sums_of(c);
            for (std::size_t i = 0; i < n; ++i) row_sum[i] += sums[i];
          }
          return {};
        });
    bool changed = false;
    for (const ChunkFlags& f : flags) {
      if (f.gave_up) return {};
      changed = changed || f.moved;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double g = power_of_two_below(row_sum[i] * row_factor[i]);
      if (g == 0.0 || std::isinf(g)) return {};
      const double inverse = 1.0 / g;
      row_factor[i] = row_factor[i] * inverse;
      changed = changed || big_move(inverse);
    }
    if (!changed) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!acceptable_factor(row_factor[i], row_scales[i]) || !acceptable_factor(col_factor[i], col_scales[i])) {
      return {};
    }
  }
  for_each_column(n, [&](std::size_t j) {
    Complex* column = a.col(j);
    for (std::size_t i = 0; i < n; ++i) column[i] = column[i] * (col_factor[j] * row_factor[i]);
  });
  for (std::size_t i = 0; i < n; ++i) {
    row_scales[i] = row_scales[i] * row_factor[i];
    col_scales[i] = col_scales[i] * col_factor[i];
  }
  return {};
}

void scale_rows(MatrixView b, const double* s, const std::int32_t* q) noexcept {
  for (std::size_t j = 0; j < b.cols; ++j) {
    for (std::size_t i = 0; i < b.rows; ++i) {
      Complex& v = b(i, j);
      if (q[j] == 0) {
        v = v * s[i];
        continue;
      }
      int es = 0;
      const double mantissa = std::frexp(s[i], &es);
      const int exponent = es + q[j];
      v = {scale_part(v.re, mantissa, exponent), scale_part(v.im, mantissa, exponent)};
    }
  }
}

std::int32_t column_exponent(const Complex* column, std::ptrdiff_t row_stride, std::size_t n, const double* s) {
  const double upper = std::ldexp(1.0, 960), lower = std::ldexp(1.0, -1020);
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  int f = std::numeric_limits<int>::max(), g = std::numeric_limits<int>::min();
  bool any = false;
  auto visit = [&](double part, double scale) {
    if (part == 0.0 || std::isnan(part)) return;
    const double size = std::fabs(part);
    const double scaled = size * scale;
    largest = std::max(largest, scaled);
    smallest = std::min(smallest, scaled);
    int ep = 0, es = 0;
    std::frexp(size, &ep);
    std::frexp(scale, &es);
    f = std::min(f, ep + es);
    g = std::max(g, ep + es);
    any = true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Complex v = column[static_cast<std::ptrdiff_t>(i) * row_stride];
    visit(v.re, s[i]);
    visit(v.im, s[i]);
  }
  if (!any || (largest <= upper && smallest >= lower)) return 0;
  auto pick = [](int lo, int hi) { return lo > 0 ? lo : std::min(hi, 0); };
  const int lo = -1020 - f, hi = 960 - g;
  if (lo <= hi) return pick(lo, hi);
  const int wide_lo = -1072 - f, wide_hi = 1023 - g;
  if (wide_lo > wide_hi) return 0;
  return pick(wide_lo, wide_hi);
}

}  // namespace quorix_core::linalg
