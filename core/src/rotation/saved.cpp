// Saved state of the rotation record (little-endian, no header):
//   u8 kind (1 spherical, 0 cylindrical), u64 A, u64 B, u64 C,
//   A + B i32 orders, C pairs (u64 row, u64 column), A B complex matrix entries
//   (column-major); then for kind 1: A i32 degrees, A + B complex phases,
//   u64 T and T tables (i32 degree l, (2l + 1)^2 f64, column-major).
#include <cstdlib>
#include <utility>

#include "rotation/coupling.hpp"
#include "rotation/residual.hpp"

namespace quorix_core::rotation {

namespace {

// 1 kind byte plus three u64 counts A, B and C: 1 + 3 * 8 = 25.
constexpr std::uint64_t header_bytes = 25;
constexpr std::uint64_t order_bytes = 4;
constexpr std::uint64_t pair_bytes = 16;
// The size of the u64 table count T.
constexpr std::uint64_t count_bytes = 8;
constexpr std::uint8_t cylindrical_kind = 0;
constexpr std::uint8_t spherical_kind = 1;

// 8 (2l + 1)^2 bytes of a table of degree l.
std::uint64_t table_bytes(std::uint64_t dimension) { return saved::real_bytes * dimension * dimension; }

// Skips n bytes of the reader.
Status skip(saved::Reader& reader, std::uint64_t n) {
  // Any failure from the reader's raw take is passed on unchanged.
  auto taken = reader.raw(n);
  if (!taken) return std::move(taken).error();
  return {};
}

// Pass 1: the whole state's framing, without allocating.
Status measure(std::span<const std::uint8_t> state) {
  // Uses its own reader over the same bytes, so from_state later reads again from the start.
  saved::Reader reader(state);
  auto kind = reader.byte();
  // Only kinds 0 and 1 are accepted; a missing byte is invalid too.
  if (!kind || (*kind != cylindrical_kind && *kind != spherical_kind)) return saved::invalid();
  auto a = reader.usize();
  if (!a) return std::move(a).error();
  auto b = reader.usize();
  if (!b) return std::move(b).error();
  auto c = reader.usize();
  if (!c) return std::move(c).error();
  std::uint64_t ab = 0;
  // A times B is checked for overflow before it sizes the matrix section.
  if (__builtin_mul_overflow(*a, *b, &ab)) return saved::invalid();
  auto body = saved::StateSize().add(*a, order_bytes).add(*b, order_bytes).add(*c, pair_bytes)
                  .add(ab, saved::complex_bytes).total();
  if (!body) return std::move(body).error();
  // Skipping the body checks that its bytes exist without reading any order, pair or entry.
  if (auto s = skip(reader, *body); !s) return s;
  if (*kind == spherical_kind) {
    // The spherical part holds A degrees, A destination phases and B source phases.
    auto part = saved::StateSize().add(*a, order_bytes).add(*a, saved::complex_bytes)
                    .add(*b, saved::complex_bytes).total();
    if (!part) return std::move(part).error();
    if (auto s = skip(reader, *part); !s) return s;
    auto tables = reader.count(order_bytes);
    if (!tables) return std::move(tables).error();
    // Each table is measured from its own degree, since tables differ in size; e.g. l = 2 needs 4
    // + 8 * 25 = 204 bytes.
    for (std::uint64_t t = 0; t < *tables; ++t) {
      auto l = reader.i32();
      if (!l) return std::move(l).error();
      auto n = table_dimension(*l);
      // A degree outside 1..128 fails here, before it is used to size a skip.
      if (!n) return std::move(n).error();
      if (auto s = skip(reader, table_bytes(*n)); !s) return s;
    }
  }
  // The result of finish, taken once every section has been skipped, is the result of measuring.
  return reader.finish();
}

// A complex values into a new vector, as many as the measured state holds.
Result<std::vector<Complex>> read_complexes(saved::Reader& reader, std::uint64_t count) {
  // Reads count complex values in a row into a new vector.
  return saved::read_sequence<saved::element::RawComplex>(reader, count);
}

}  // namespace

Result<std::uint64_t> state_size(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                 const std::set<std::int32_t>* degrees) {
  std::uint64_t ab = 0;
  // The same overflow check on A times B as in measure.
  if (__builtin_mul_overflow(a, b, &ab)) return saved::invalid();
  saved::StateSize size;
  // The sum follows the layout in the file header comment, section by section.
  size.add(header_bytes).add(a, order_bytes).add(b, order_bytes).add(c, pair_bytes).add(ab, saved::complex_bytes);
  if (degrees != nullptr) {
    size.add(a, order_bytes).add(a, saved::complex_bytes).add(b, saved::complex_bytes).add(count_bytes);
    // Degrees form a set, so each distinct degree adds one table, matching the map of tables that
    // save_state writes.
    for (const std::int32_t l : *degrees) {
      auto n = table_dimension(l);
      if (!n) return std::move(n).error();
      size.add(order_bytes).add(table_bytes(*n));
    }
  }
  return size.total();
}

Result<std::uint64_t> RotationResidual::sw_state_size(std::span<const sw::Mode> destination,
                                                      std::span<const sw::Mode> source) {
  // Every mode is validated first, so a bad mode reports its own error before any pair is counted.
  for (const auto modes : {destination, source})
    for (const sw::Mode& mode : modes)
      if (auto valid = basis::validate_mode(mode); !valid) return std::move(valid).error();
  // Pairs are counted, not formed, so the size is known without building the rotation.
  auto pairs = coupled_pair_count(coupling_keys(destination), coupling_keys(source));
  if (!pairs) return pairs;
  std::set<std::int32_t> degrees;
  // The table degrees are the distinct destination degrees, the same tables sw_rotation builds.
  for (const sw::Mode& mode : destination) degrees.insert(static_cast<std::int32_t>(mode.l));
  return state_size(destination.size(), source.size(), *pairs, &degrees);
}

Result<std::uint64_t> RotationResidual::cw_state_size(std::span<const cw::Mode> destination,
                                                      std::span<const cw::Mode> source) {
  for (const auto modes : {destination, source})
    for (const cw::Mode& mode : modes)
      if (auto valid = basis::validate_mode(mode); !valid) return std::move(valid).error();
  auto pairs = coupled_pair_count(coupling_keys(destination), coupling_keys(source));
  if (!pairs) return pairs;
  // A null degrees pointer leaves out the spherical part.
  return state_size(destination.size(), source.size(), *pairs, nullptr);
}

Result<saved::Bytes> RotationResidual::save_state() const {
  // The degrees are taken from the table keys, so the size counts exactly the tables written
  // below.
  std::set<std::int32_t> degrees;
  if (spherical_)
    for (const auto& [l, table] : spherical_->tables) degrees.insert(l);
  auto size = state_size(destination_orders_.size(), source_orders_.size(), pairs_.size(),
                         spherical_ ? &degrees : nullptr);
  if (!size) return std::move(size).error();
  // The buffer is reserved at the computed size before any field is written.
  auto out = saved::reserve_state(*size);
  if (!out) return out;
  saved::Bytes& bytes = *out;
  saved::write_byte(bytes, spherical_ ? spherical_kind : cylindrical_kind);
  saved::write_usize(bytes, destination_orders_.size());
  saved::write_usize(bytes, source_orders_.size());
  saved::write_usize(bytes, pairs_.size());
  for (const std::int32_t m : destination_orders_) saved::write_i32(bytes, m);
  for (const std::int32_t m : source_orders_) saved::write_i32(bytes, m);
  for (const IndexPair& p : pairs_) {
    saved::write_usize(bytes, p.row);
    saved::write_usize(bytes, p.column);
  }
  saved::write_matrix(bytes, matrix_.view());
  if (spherical_) {
    // Per-mode degrees and per-degree tables are both written, because the derivatives look up
    // each row's table by that row's degree.
    for (const std::int32_t l : spherical_->degrees) saved::write_i32(bytes, l);
    saved::write_complexes(bytes, spherical_->destination_phases);
    saved::write_complexes(bytes, spherical_->source_phases);
    saved::write_usize(bytes, spherical_->tables.size());
    for (const auto& [l, table] : spherical_->tables) {
      saved::write_i32(bytes, l);
      for (const double v : table.values) saved::write_f64(bytes, v);
    }
  }
  return out;
}

Result<RotationResidual> RotationResidual::from_state(std::span<const std::uint8_t> state) {
  // After measure succeeds, the framing reads below, such as kind, counts, matrix entries, table
  // count and degrees, are dereferenced without checks.
  if (auto measured = measure(state); !measured) return std::move(measured).error();

  saved::Reader reader(state);
  // The header is read again with a fresh reader starting at the first byte.
  const std::uint8_t kind = *reader.byte();
  const std::uint64_t a = *reader.usize(), b = *reader.usize(), c = *reader.usize();
  RotationResidual record;
  // Orders are checked to |m| <= 128 as they are read, and pairs to row < A and column < B.
  auto destination_orders = read_orders(reader, a);
  if (!destination_orders) return std::move(destination_orders).error();
  record.destination_orders_ = std::move(*destination_orders);
  auto source_orders = read_orders(reader, b);
  if (!source_orders) return std::move(source_orders).error();
  record.source_orders_ = std::move(*source_orders);
  auto pairs = read_index_pairs(reader, c, a, b);
  if (!pairs) return std::move(pairs).error();
  record.pairs_ = std::move(*pairs);
  auto matrix = numerics::memory::zeros(a, b);
  if (!matrix) return std::move(matrix).error();
  // The entries go straight into the matrix storage in the order they appear in the stream.
  for (std::size_t k = 0; k < matrix->size(); ++k) matrix->data()[k] = *reader.complex();
  record.matrix_ = std::move(*matrix);

  if (kind == spherical_kind) {
    Spherical part;
    // Degrees are read without a range check here; the checks after the tables tie them to the
    // stored tables.
    auto degrees = read_i32s(reader, a);
    if (!degrees) return std::move(degrees).error();
    part.degrees = std::move(*degrees);
    auto destination_phases = read_complexes(reader, a);
    if (!destination_phases) return std::move(destination_phases).error();
    part.destination_phases = std::move(*destination_phases);
    auto source_phases = read_complexes(reader, b);
    if (!source_phases) return std::move(source_phases).error();
    part.source_phases = std::move(*source_phases);
    const std::uint64_t tables = *reader.count(order_bytes);
    for (std::uint64_t t = 0; t < tables; ++t) {
      const std::int32_t l = *reader.i32();
      const std::uint64_t n = *table_dimension(l);
      // A repeated degree is rejected, so each degree has exactly one table.
      if (part.tables.contains(l)) return saved::invalid();
      SmallDMatrix table{l, {}};
      auto values = saved::read_sequence<saved::element::RawReal>(reader, n * n);
      if (!values) return std::move(values).error();
      table.values = std::move(*values);
      part.tables.emplace(l, std::move(table));
    }
    // What theta_derivative indexes: a table for every destination degree,
    // |m'| <= l per destination mode and |m| <= l per pair.
    for (std::size_t i = 0; i < a; ++i) {
      // A missing table or |m'| > l fails; e.g. l = 2 with m' = 3 would give row 5 in a 5-wide
      // table.
      const std::int32_t l = part.degrees[i];
      if (!part.tables.contains(l) || std::abs(record.destination_orders_[i]) > l) return saved::invalid();
    }
    // Source orders are checked only on coupled pairs, the only places theta_slope reads column l
    // + m.
    for (const IndexPair& p : record.pairs_)
      if (std::abs(record.source_orders_[p.column]) > part.degrees[p.row]) return saved::invalid();
    record.spherical_ = std::move(part);
  }
  // The bytes are finished only after every table and check has passed.
  if (auto done = reader.finish(); !done) return std::move(done).error();
  return record;
}

}  // namespace quorix_core::rotation
