/*
 * Computes the byte sizes of, writes, and reads the saved states of the interaction factor and of
 * the two residual records. Every reader first takes the block count and sizes, works out the
 * expected total with the same size arithmetic the writers follow, and rejects a short input
 * before allocating any block. The factor body is written as count, sizes, blocks, coupling
 * matrix, then the Lu state, and read_body reads the rest in that same order. InteractionResidual
 * adds X after the body, while IlluminateResidual puts the column count first and E and Y after
 * it.
 */
#include "cluster/interaction/state.hpp"

#include <utility>

#include "linalg/saved.hpp"

namespace quorix_core::cluster::interaction {

namespace codec = quorix_core::saved;

namespace state {

namespace {

// Products of dimensions reach at most this many elements.
constexpr std::uint64_t max_elements = std::uint64_t{1} << 60;

bool element_count(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // True only when a * b neither overflows nor reaches 2^60 elements. For example, n = 2^30 gives
  // n² = 2^60, which is rejected.
  return !__builtin_mul_overflow(a, b, &out) && out < max_elements;
}

}  // namespace

Error invalid() { return Error::invalid("invalid cluster derivative state"); }

Result<Dimensions> dimensions(std::span<const std::uint64_t> sizes) {
  Dimensions d;
  for (std::uint64_t size : sizes) {
    std::uint64_t square = 0;
    // Each size must be nonzero, and n, its square and both running sums must fit in 64 bits. For
    // sizes {2, 3} this gives n = 5 and s = 4 + 9 = 13.
    if (size == 0 || __builtin_mul_overflow(size, size, &square) || __builtin_add_overflow(d.n, size, &d.n) ||
        __builtin_add_overflow(d.s, square, &d.s)) {
      return invalid();
    }
  }
  return d;
}

Result<std::uint64_t> factor_size(std::uint64_t k, std::uint64_t n, std::uint64_t s) {
  std::uint64_t n2 = 0;
  // n² bounds the coupling matrix C, so it must pass the same element limit before it is used in
  // the byte count.
  if (!element_count(n, n, n2)) return invalid();
  auto lu = linalg::Lu::state_size(n);
  if (!lu) return lu;
  // 8 bytes for k, 8 per size, s complex entries for the diagonal blocks, n² for C, then the Lu
  // state. An overflow anywhere in the sum is reported as the cluster message.
  auto total = codec::StateSize().add(8).add(k, 8).add(s, codec::complex_bytes).add(n2, codec::complex_bytes).add(*lu).total();
  if (!total) return invalid();
  return total;
}

Result<std::vector<std::uint64_t>> read_sizes(codec::Reader& reader) {
  auto k = reader.usize();
  if (!k) return std::move(k).error();
  // Bounded by the bytes left before anything is allocated for it.
  if (*k == 0 || *k > reader.remaining() / 8) return invalid();
  std::vector<std::uint64_t> sizes;
  if (Status room = numerics::memory::try_reserve(sizes, *k); !room) return std::move(room).error();
  // Callers check these values through dimensions() before reading any block.
  for (std::uint64_t i = 0; i < *k; ++i) sizes.push_back(*reader.usize());
  return sizes;
}

Result<Matrix> read_matrix(codec::Reader& reader, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  // The entries must remain before the matrix is allocated.
  if (__builtin_mul_overflow(rows, cols, &count) || count > reader.remaining() / codec::complex_bytes) {
    return codec::invalid();
  }
  auto m = numerics::memory::zeros(rows, cols);
  if (!m) return m;
  // Entries are filled in storage order, which matches the column-major order write_matrix emits.
  for (std::size_t e = 0; e < m->size(); ++e) m->data()[e] = *reader.complex();
  return m;
}

}  // namespace state

// ---------------------------------------------------------------------------
// Factor body.

void InteractionFactor::write_state(codec::Bytes& buffer) const {
  const auto& blocks = local_.blocks();
  // The write order here (count, sizes, blocks, C, Lu) is exactly the order read_sizes and
  // read_body expect. Changing one side breaks every saved state.
  codec::write_usize(buffer, blocks.size());
  // Blocks are square, so the row count alone records each block's size.
  for (const Matrix& b : blocks) codec::write_usize(buffer, b.rows());
  for (const Matrix& b : blocks) codec::write_matrix(buffer, view(b));
  codec::write_matrix(buffer, view(coupling_));
  lu_.write_state(buffer);
}

// Expects the count and sizes to have been consumed already by read_sizes. It reads the square
// blocks in order, then C as n x n, then the Lu state of order n.
Result<InteractionFactor> InteractionFactor::read_body(codec::Reader& reader, std::span<const std::uint64_t> sizes,
                                                       std::uint64_t n) {
  std::vector<Matrix> blocks;
  if (Status room = numerics::memory::try_reserve(blocks, sizes.size()); !room) return std::move(room).error();
  for (std::uint64_t size : sizes) {
    auto block = state::read_matrix(reader, size, size);
    if (!block) return std::move(block).error();
    blocks.push_back(std::move(*block));
  }
  auto coupling = state::read_matrix(reader, n, n);
  if (!coupling) return std::move(coupling).error();
  auto lu = linalg::Lu::read_state(reader, n);
  if (!lu) return std::move(lu).error();
  return InteractionFactor(LocalMatrix(std::move(blocks)), std::move(*coupling), std::move(*lu));
}

namespace {

// Recovers the sizes from the stored blocks, so that save_state can compute the same total a
// reader will later check.
std::vector<std::uint64_t> block_sizes(const LocalMatrix& local) {
  std::vector<std::uint64_t> sizes;
  for (const Matrix& b : local.blocks()) sizes.push_back(b.rows());
  return sizes;
}

}  // namespace

// ---------------------------------------------------------------------------
// InteractionResidual: the factor body, X.

Result<std::uint64_t> InteractionResidual::state_size(std::span<const std::uint64_t> sizes) {
  auto d = state::dimensions(sizes);
  if (!d) return std::move(d).error();
  auto body = state::factor_size(sizes.size(), d->n, d->s);
  if (!body) return body;
  // The body plus X, n x n complex entries.
  auto total = codec::StateSize().add(*body).add(d->n * d->n, codec::complex_bytes).total();
  if (!total) return state::invalid();
  return total;
}

void InteractionResidual::write_state(codec::Bytes& buffer) const {
  factor_.write_state(buffer);
  codec::write_matrix(buffer, view(interacting_));
}

Result<codec::Bytes> InteractionResidual::save_state() const {
  auto size = state_size(block_sizes(factor_.local()));
  if (!size) return std::move(size).error();
  // Reserves the exact computed size before writing.
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  write_state(*buffer);
  return buffer;
}

Result<InteractionResidual> InteractionResidual::read_state(codec::Reader& reader) {
  auto sizes = state::read_sizes(reader);
  if (!sizes) return std::move(sizes).error();
  auto size = state_size(*sizes);
  if (!size) return std::move(size).error();
  // What follows the count and the sizes.
  if (reader.remaining() < *size - 8 - 8 * sizes->size()) return state::invalid();
  auto d = state::dimensions(*sizes);
  if (!d) return std::move(d).error();
  auto factor = InteractionFactor::read_body(reader, *sizes, d->n);
  if (!factor) return std::move(factor).error();
  auto x = state::read_matrix(reader, d->n, d->n);
  if (!x) return std::move(x).error();
  return InteractionResidual(std::move(*factor), std::move(*x));
}

Result<InteractionResidual> InteractionResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  auto record = read_state(reader);
  if (!record) return record;
  // Any bytes left after X make the whole read fail.
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return record;
}

// ---------------------------------------------------------------------------
// IlluminateResidual: u64 c, the factor body, E, Y.

Result<std::uint64_t> IlluminateResidual::state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns) {
  // A record with no illumination columns is rejected.
  if (columns == 0) return state::invalid();
  auto d = state::dimensions(sizes);
  if (!d) return std::move(d).error();
  auto body = state::factor_size(sizes.size(), d->n, d->s);
  if (!body) return body;
  std::uint64_t nc = 0;
  if (!state::element_count(d->n, columns, nc)) return state::invalid();
  // 8 bytes for c, the body, and n x c complex entries for each of E and Y.
  auto total = codec::StateSize().add(8).add(*body).add(nc, 2 * codec::complex_bytes).total();
  if (!total) return state::invalid();
  return total;
}

Result<codec::Bytes> IlluminateResidual::save_state(std::uint64_t spare) const {
  auto size = state_size(block_sizes(factor_->local()), scattered_.cols());
  if (!size) return std::move(size).error();
  std::uint64_t capacity = 0;
  // spare only enlarges the reserved capacity. The bytes written are exactly *size, and an
  // overflow of the sum is an out-of-memory error.
  if (__builtin_add_overflow(*size, spare, &capacity)) return Error::out_of_memory_overflow();
  auto buffer = codec::reserve_state(capacity);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, scattered_.cols());
  factor_->write_state(*buffer);
  codec::write_matrix(*buffer, view(exciting_));
  codec::write_matrix(*buffer, view(scattered_));
  return buffer;
}

Result<IlluminateResidual> IlluminateResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  auto columns = reader.usize();
  if (!columns) return std::move(columns).error();
  auto sizes = state::read_sizes(reader);
  if (!sizes) return std::move(sizes).error();
  auto size = state_size(*sizes, *columns);
  if (!size) return std::move(size).error();
  // The whole input length must equal the computed total. Because c and the sizes are both
  // included, this is checked once, before any block is allocated.
  if (*size != state.size()) return state::invalid();
  auto d = state::dimensions(*sizes);
  if (!d) return std::move(d).error();
  auto factor = InteractionFactor::read_body(reader, *sizes, d->n);
  if (!factor) return std::move(factor).error();
  // The factor is moved into share, and the shared result is stored in the record.
  auto shared = InteractionFactor::share(std::move(*factor));
  if (!shared) return std::move(shared).error();
  auto exciting = state::read_matrix(reader, d->n, *columns);
  if (!exciting) return std::move(exciting).error();
  auto scattered = state::read_matrix(reader, d->n, *columns);
  if (!scattered) return std::move(scattered).error();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return IlluminateResidual(std::move(*exciting), std::move(*scattered), std::move(*shared));
}

}  // namespace quorix_core::cluster::interaction
