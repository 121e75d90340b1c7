/*
 * Encodes and decodes the saved states of Lu, SolveResidual, EigResidual and SvdvalsResidual. Each
 * state_size computes the exact byte length from the dimensions, rejecting zero dimensions and
 * element counts of 2^60 or more. save_state reserves that size and writes its fields in the order
 * from_state reads them. from_state reads the leading dimensions and requires the whole span to
 * have exactly the computed length before decoding anything else. It then validates each field and
 * ends with reader.finish. An Lu state has no header of its own and is embedded inside the
 * SolveResidual and EigResidual states.
 */
#include "linalg/saved.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>

#include "linalg/eig.hpp"
#include "linalg/svd.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::linalg {

namespace codec = quorix_core::saved;
using codec::StateSize;
using numerics::memory::try_vector;

namespace {

// Products of dimensions reach at most this many elements.
constexpr std::uint64_t max_elements = std::uint64_t{1} << 60;

// a b, or nothing when it overflows or reaches 2^60.
bool element_count(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // out is written even when the result is false; callers use it only after a true result.
  return !__builtin_mul_overflow(a, b, &out) && out < max_elements;
}

// The byte length of a whole state must be exactly its computed size.
Status expect_length(const Result<std::uint64_t>& size, std::size_t length) {
  // A size error is passed on unchanged; any other length mismatch is Invalid.
  if (!size) return size.error();
  if (*size != length) return codec::invalid();
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Lu of order n: factors, permutation, row scales, column scales.

Result<std::uint64_t> Lu::state_size(std::uint64_t n) {
  std::uint64_t n2 = 0;
  if (n == 0 || !element_count(n, n, n2)) return codec::invalid();
  // n² complex factors plus, per row, one u64 permutation entry and two f64 scales (3 * 8 bytes);
  // for n = 2 this is 16 * 4 + 24 * 2 = 112 bytes, as in 16 n² + 24 n.
  return StateSize().add(n2, codec::complex_bytes).add(n, 3 * 8).total();
}

void Lu::write_state(codec::Bytes& buffer) const {
  const std::size_t n = order();
  codec::write_matrix(buffer, view(factors_));
  for (std::uint64_t p : permutation_) codec::write_usize(buffer, p);
  // Scales are always written, as ones when there is no equilibration, so the layout depends on n
  // alone. The inverse permutation and interchanges are not saved; from_parts receives the inverse
  // that read_state rebuilds.
  if (equilibration_) {
    for (double s : equilibration_->row_scales) codec::write_f64(buffer, s);
    for (double s : equilibration_->col_scales) codec::write_f64(buffer, s);
  } else {
    for (std::size_t i = 0; i < 2 * n; ++i) codec::write_f64(buffer, 1.0);
  }
}

namespace {

// n positive finite scales.
Result<std::vector<double>> read_scales(codec::Reader& reader, std::uint64_t n) {
  // Every slot is overwritten. The test !(x > 0.0) rejects zero, -0.0, negatives and NaN.
  auto scales = try_vector<double>(n, 1.0);
  if (!scales) return scales;
  for (double& s : *scales) {
    auto x = reader.f64();
    if (!x) return x.error();
    if (!std::isfinite(*x) || !(*x > 0.0)) return codec::invalid();
    s = *x;
  }
  return scales;
}

// The identity factorisation of order n as an Lu state: the placeholder of
// an eigenvector matrix that could not be factored.
void write_identity_lu_state(codec::Bytes& buffer, std::uint64_t n) {
  // The unit diagonal is nonzero, the permutation is the identity and the scales are ones. The
  // placeholder therefore passes Lu::read_state and reads back with no equilibration.
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) codec::write_complex(buffer, Complex{i == j ? 1.0 : 0.0, 0.0});
  }
  for (std::uint64_t i = 0; i < n; ++i) codec::write_usize(buffer, i);
  for (std::uint64_t i = 0; i < 2 * n; ++i) codec::write_f64(buffer, 1.0);
}

}  // namespace

Result<Lu> Lu::read_state(codec::Reader& reader, std::uint64_t n) {
  // The bound on n keeps every row index representable as an int, the type of the 1-based
  // interchanges.
  if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return codec::invalid();
  auto factors = codec::read_matrix(reader, n, n);
  if (!factors) return std::move(factors).error();
  for (std::size_t i = 0; i < n; ++i) {
    const Complex d = (*factors)(i, i);
    // from_parts requires a U with no zero diagonal entry, so a state with one is rejected here.
    if (d.re == 0.0 && d.im == 0.0) return codec::invalid();
  }

  // Row indices: each below n and none twice. n marks an unseen inverse entry.
  auto permutation = try_vector<std::uint64_t>(n, 0);
  if (!permutation) return std::move(permutation).error();
  auto inverse = try_vector<std::uint64_t>(n, n);
  if (!inverse) return std::move(inverse).error();
  // A repeated index finds its inverse slot already set. With n = 3, the sequence 2, 0, 2 fails on
  // the third read, because inverse[2] is 0, not 3. n distinct indices below n form a permutation,
  // and inverse ends as its exact inverse.
  for (std::uint64_t i = 0; i < n; ++i) {
    auto p = reader.usize();
    if (!p) return p.error();
    if (*p >= n || (*inverse)[*p] != n) return codec::invalid();
    (*permutation)[i] = *p;
    (*inverse)[*p] = i;
  }

  auto row_scales = read_scales(reader, n);
  if (!row_scales) return std::move(row_scales).error();
  auto col_scales = read_scales(reader, n);
  if (!col_scales) return std::move(col_scales).error();
  const auto is_one = [](double s) { return s == 1.0; };
  std::optional<Equilibration> equilibration;
  // All-ones scales read back as no equilibration, which is how an Lu without one is written. An
  // equilibration whose scales are all one scales nothing, so dropping it changes no result.
  if (!std::all_of(row_scales->begin(), row_scales->end(), is_one) ||
      !std::all_of(col_scales->begin(), col_scales->end(), is_one)) {
    equilibration = Equilibration{std::move(*row_scales), std::move(*col_scales)};
  }

  return from_parts(std::move(*factors), std::move(*permutation), std::move(*inverse), std::move(equilibration));
}

// ---------------------------------------------------------------------------
// SolveResidual: u64 n, u64 m, Lu, X.

Result<std::uint64_t> SolveResidual::state_size(std::uint64_t n, std::uint64_t m) {
  auto lu = Lu::state_size(n);
  if (!lu) return lu;
  std::uint64_t nm = 0;
  // Lu::state_size has already checked n; here m must be nonzero and n m below 2^60. For n = 2 and
  // m = 1: 16 + 112 + 2 * 16 = 160 bytes.
  if (m == 0 || !element_count(n, m, nm)) return codec::invalid();
  return StateSize().add(2 * 8).add(*lu).add(nm, codec::complex_bytes).total();
}

Result<codec::Bytes> SolveResidual::save_state() const {
  auto size = state_size(x_.rows(), x_.cols());
  if (!size) return size.error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, x_.rows());
  codec::write_usize(*buffer, x_.cols());
  lu_.write_state(*buffer);
  codec::write_matrix(*buffer, view(x_));
  return buffer;
}

Result<SolveResidual> SolveResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  if (reader.remaining() < 2 * 8) return codec::invalid();
  // The check of remaining guarantees 16 bytes, so both u64 reads succeed and are dereferenced
  // unchecked.
  const std::uint64_t n = *reader.usize(), m = *reader.usize();
  // The exact length is checked before any allocation, so dimensions in the header cannot request
  // more storage than the supplied bytes describe.
  if (Status length = expect_length(state_size(n, m), state.size()); !length) return std::move(length).error();
  auto lu = Lu::read_state(reader, n);
  if (!lu) return std::move(lu).error();
  auto x = codec::read_matrix(reader, n, m);
  if (!x) return std::move(x).error();
  // Lu::read_state leaves finishing to its caller; this is the call.
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return SolveResidual(std::move(*lu), std::move(*x));
}

// ---------------------------------------------------------------------------
// EigResidual: u64 n, values, vectors, pivots, scale, factor kind, Lu.

namespace {

enum class FactorKind : std::uint8_t {
  Factored = 0,  // the Lu state of the eigenvectors follows
  Singular = 1,  // the eigenvectors are singular; an identity placeholder follows
};

}  // namespace

Result<std::uint64_t> EigResidual::state_size(std::uint64_t n) {
  std::uint64_t n2 = 0;
  if (n == 0 || !element_count(n, n, n2)) return codec::invalid();
  auto lu = Lu::state_size(n);
  if (!lu) return lu;
  // Fields in order: n, n complex values, n² vector entries, n u64 pivots, the f64 scale, the kind
  // byte, then an Lu state of order n.
  return StateSize()
      .add(8)
      .add(n, codec::complex_bytes)
      .add(n2, codec::complex_bytes)
      .add(n, 8)
      .add(8)
      .add(1)
      .add(*lu)
      .total();
}

Result<codec::Bytes> EigResidual::save_state() const {
  // Settles the once-computed factorisation before anything is written.
  auto lu = vectors_lu();
  // A Singular error is still saved, as kind Singular with the identity placeholder, so the state
  // keeps its fixed length. Any other error stops here, before the buffer is reserved.
  if (!lu && lu.error().kind() != ErrorKind::Singular) return lu.error();
  const std::size_t n = order();
  auto size = state_size(n);
  if (!size) return size.error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, n);
  codec::write_complexes(*buffer, values_);
  codec::write_matrix(*buffer, view(vectors_));
  for (std::uint64_t p : pivots_) codec::write_usize(*buffer, p);
  codec::write_f64(*buffer, scale_);
  if (lu) {
    codec::write_byte(*buffer, static_cast<std::uint8_t>(FactorKind::Factored));
    (*lu)->write_state(*buffer);
  } else {
    codec::write_byte(*buffer, static_cast<std::uint8_t>(FactorKind::Singular));
    write_identity_lu_state(*buffer, n);
  }
  return buffer;
}

Result<EigResidual> EigResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  if (reader.remaining() < 8) return codec::invalid();
  const std::uint64_t n = *reader.usize();
  if (Status length = expect_length(state_size(n), state.size()); !length) return std::move(length).error();
  auto values = try_vector<Complex>(n, Complex{0.0, 0.0});
  if (!values) return std::move(values).error();
  for (Complex& value : *values) {
    auto z = codec::read_complex(reader);
    if (!z) return z.error();
    value = *z;
  }
  auto vectors = codec::read_matrix(reader, n, n);
  if (!vectors) return std::move(vectors).error();
  auto pivots = try_vector<std::uint64_t>(n, 0);
  if (!pivots) return std::move(pivots).error();
  for (std::uint64_t& p : *pivots) {
    auto index = reader.usize();
    if (!index) return index.error();
    // Pivots are only range-checked; repeats are allowed.
    if (*index >= n) return codec::invalid();
    p = *index;
  }
  auto scale = codec::read_f64(reader);
  if (!scale) return scale.error();
  // This rejects zero, negatives and NaN.
  if (!(*scale > 0.0)) return codec::invalid();
  auto kind = reader.byte();
  if (!kind) return kind.error();
  // Both kinds carry a full Lu state, so it is read and validated the same way before the kind
  // byte is checked.
  auto lu = Lu::read_state(reader, n);
  if (!lu) return std::move(lu).error();
  if (*kind != static_cast<std::uint8_t>(FactorKind::Factored) &&
      *kind != static_cast<std::uint8_t>(FactorKind::Singular)) {
    return codec::invalid();
  }
  if (Status done = reader.finish(); !done) return std::move(done).error();

  EigResidual record = from_parts(std::move(*values), std::move(*vectors), std::move(*pivots), *scale);
  // For kind Singular the placeholder Lu is discarded, and the record is settled with the singular
  // error in its place.
  if (*kind == static_cast<std::uint8_t>(FactorKind::Factored)) {
    record.settle_lu(std::move(*lu));
  } else {
    record.settle_lu(Error::singular());
  }
  return record;
}

// Compile-time checks that each residual type satisfies the codec's SavedState requirements.
static_assert(codec::SavedState<SolveResidual>);
static_assert(codec::SavedState<EigResidual>);

// ---------------------------------------------------------------------------
// SvdvalsResidual: u64 rows, u64 cols, U, V, σ.

Result<std::uint64_t> SvdvalsResidual::state_size(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t k = std::min(rows, cols);
  std::uint64_t rows_k = 0, cols_k = 0;
  // k = min(rows, cols), and both U (rows x k) and V (cols x k) must stay below 2^60 elements. For
  // rows = 3 and cols = 2: 16 bytes of header, 6 and 4 complexes, and 2 reals.
  if (k == 0 || !element_count(rows, k, rows_k) || !element_count(cols, k, cols_k) ||
      k >= (std::uint64_t{1} << 61)) {
    return codec::invalid();
  }
  return StateSize()
      .add(2 * 8)
      .add(rows_k, codec::complex_bytes)
      .add(cols_k, codec::complex_bytes)
      .add(k, codec::real_bytes)
      .total();
}

Result<codec::Bytes> SvdvalsResidual::save_state() const {
  auto size = state_size(rows(), cols());
  if (!size) return size.error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, rows());
  codec::write_usize(*buffer, cols());
  // The write order is U, V, then the k singular values as f64, matching the order from_state
  // reads them.
  codec::write_matrix(*buffer, view(u_));
  codec::write_matrix(*buffer, view(v_));
  for (double value : values_) codec::write_f64(*buffer, value);
  return buffer;
}

Result<SvdvalsResidual> SvdvalsResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  if (reader.remaining() < 2 * 8) return codec::invalid();
  const std::uint64_t rows = *reader.usize(), cols = *reader.usize();
  if (Status length = expect_length(state_size(rows, cols), state.size()); !length) return std::move(length).error();
  const std::uint64_t k = std::min(rows, cols);
  auto u = codec::read_matrix(reader, rows, k);
  if (!u) return std::move(u).error();
  auto v = codec::read_matrix(reader, cols, k);
  if (!v) return std::move(v).error();
  auto values = try_vector<double>(k, 0.0);
  if (!values) return std::move(values).error();
  for (double& value : *values) {
    auto x = reader.f64();
    if (!x) return x.error();
    // -0.0 passes; the order is not checked.
    if (!std::isfinite(*x) || !(*x >= 0.0)) return codec::invalid();
    value = *x;
  }
  if (Status done = reader.finish(); !done) return std::move(done).error();
  // The constructor takes the values first, then U and V, unlike the order in the state.
  return SvdvalsResidual(std::move(*values), std::move(*u), std::move(*v));
}

static_assert(codec::SavedState<SvdvalsResidual>);

}  // namespace quorix_core::linalg
