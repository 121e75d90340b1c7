#include "sw/plan.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "basis.hpp"
#include "numerics/memory.hpp"
#include "special/wigner/three_j.hpp"
#include "sw/coupling.hpp"
#include "threads.hpp"

namespace quorix_core::sw::plan {

namespace {

using coupling::SymbolRow;

// Degrees run 1..128, so a label (l, m) packs into l * 257 + (m + 128).
constexpr std::size_t label_span = 257;
std::size_t label_key(std::int64_t l, std::int64_t m) {
  return static_cast<std::size_t>(l) * label_span + static_cast<std::size_t>(m + 128);
}

// The distinct labels of a list and, per mode, the position of its label.
struct Labels {
  std::vector<DegreeOrder> distinct;
  std::vector<std::uint32_t> of_mode;
};

Labels labels_of(std::span<const Mode> modes) {
  Labels out;
  out.of_mode.reserve(modes.size());
  std::unordered_map<std::size_t, std::uint32_t> position;
  for (const Mode& mode : modes) {
    const auto [it, inserted] =
        position.try_emplace(label_key(mode.l, mode.m), static_cast<std::uint32_t>(out.distinct.size()));
    if (inserted) out.distinct.emplace_back(static_cast<std::int32_t>(mode.l), mode.m);
    out.of_mode.push_back(it->second);
  }
  return out;
}

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Upper bound of the terms of one pair: the same-parity degree count when the
// polarizations agree, the opposite-parity count when (agree == helicity).
std::uint64_t reserved_terms(const Mode& d, const Mode& s, bool helicity) {
  const bool equal = d.polarization == s.polarization;
  std::uint64_t count = 0;
  if (equal) {
    const std::int64_t ls = s.l, ld = d.l;
    const std::int64_t lower = std::max(magnitude(ld - ls), magnitude(static_cast<std::int64_t>(s.m) - d.m));
    count += static_cast<std::uint64_t>((ls + ld - lower) / 2 + 1);
  }
  if (equal == helicity) count += static_cast<std::uint64_t>(coupling::degrees(s.l, s.m, d.l, d.m, 1).count);
  return count;
}

// The first error of a parallel build; a set flag stops the other groups.
class StopFlag {
 public:
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  void fail(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    stop_.store(true, std::memory_order_relaxed);
  }
  std::optional<Error> take() { return std::move(error_); }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// Runs body(i, state) for i in [0, n) inside the pool, with one State per
// claimed range of consecutive items, which its items see in increasing
// order; an exhausted allocation inside a body becomes OutOfMemory and stops
// the remaining items.
template <class State, class Body>
Status parallel_runs(std::size_t n, Body&& body) {
  StopFlag flag;
  threads::install([&] {
    threads::worker_pool::for_each_range(n, 1, [&](std::size_t first, std::size_t last) {
      State state{};
      for (std::size_t i = first; i < last; ++i) {
        if (flag.stopped()) return;
        try {
          Status status = body(i, state);
          if (!status.ok()) {
            flag.fail(std::move(status).error());
            return;
          }
        } catch (const std::bad_alloc&) {
          flag.fail(Error::out_of_memory_message("cannot allocate memory for a translation plan"));
          return;
        }
      }
    });
  });
  if (std::optional<Error> error = flag.take()) return std::move(*error);
  return {};
}

// The same without a state.
template <class Body>
Status parallel_items(std::size_t n, Body&& body) {
  struct None {};
  return parallel_runs<None>(n, [&body](std::size_t i, None&) { return body(i); });
}

// Compaction: chunks of at least this many reserved terms, at most this many.
constexpr std::uint64_t minimum_compaction_chunk = std::uint64_t{1} << 16;
constexpr std::uint64_t maximum_compaction_chunks = 64;

// The terms of a plan between their fill and their compaction. Source s holds
// used[s] terms from start[s], its pairs one after the other, with offsets[p]
// the position of pair p's first term. A source starts at its reservation
// reserved[s] or, when the same task wrote source s - 1 just before, right
// after it; starts thus ascend, the sources never overlap, and start[s] lies
// between the compacted position and reserved[s].
struct FilledTerms {
  Term* data;
  std::vector<std::uint64_t>& offsets;         // pairs + 1: per pair, then the end
  const std::vector<std::uint64_t>& reserved;  // sources + 1
  const std::vector<std::uint64_t>& start;     // sources
  const std::vector<std::uint64_t>& used;      // sources
  std::size_t pairs_per_source;

  // Lowers the pair offsets of source s as its terms move to `target`.
  void shift_offsets(std::size_t s, std::uint64_t target) const {
    const std::uint64_t shift = start[s] - target;
    if (shift == 0) return;
    for (std::size_t p = s * pairs_per_source, end = p + pairs_per_source; p < end; ++p) offsets[p] -= shift;
  }
};

// Moves every source down to the sum of the used terms before it, in source
// order on one thread; no allocation.
void compact_in_order(const FilledTerms& f) {
  const std::size_t sources = f.used.size();
  std::uint64_t w = 0;
  for (std::size_t s = 0; s < sources; ++s) {
    if (f.start[s] != w && f.used[s] != 0) std::memmove(f.data + w, f.data + f.start[s], f.used[s] * sizeof(Term));
    f.shift_offsets(s, w);
    w += f.used[s];
  }
  f.offsets.back() = w;
}

// The same move in chunks of consecutive sources on the pool. A source's terms
// only move down, by at most the total gap G (reserved minus used terms), so
// a chunk of more than G reserved terms writes below its own reserved start
// only into the tail of the previous chunk, [start of its compacted terms,
// end of the previous chunk's terms). Those tails are copied aside first; then
// every chunk moves its sources in order, reading its own tail from the copy,
// without waiting for the others. Falls back to the move in order when the
// copies cannot be allocated. Nothing moves when every source is in place, as
// after a fill on one thread.
void compact(const FilledTerms& f) {
  const std::size_t sources = f.used.size();
  const std::uint64_t reserved = f.reserved[sources];
  Result<std::vector<std::uint64_t>> compacted = numerics::memory::try_vector<std::uint64_t>(sources + 1);
  if (!compacted) return compact_in_order(f);
  std::vector<std::uint64_t>& to = *compacted;
  bool in_place = true;
  for (std::size_t s = 0; s < sources; ++s) {
    in_place = in_place && f.start[s] == to[s];
    to[s + 1] = to[s] + f.used[s];
  }
  f.offsets.back() = to[sources];
  if (in_place) return;
  const std::uint64_t gap = reserved - to[sources];

  // Chunk c holds sources [bounds[c], bounds[c + 1]).
  const std::uint64_t chunk_terms =
      std::max({reserved / maximum_compaction_chunks, gap + 1, minimum_compaction_chunk});
  std::vector<std::size_t> bounds;
  try {
    bounds.push_back(0);
    for (std::size_t s = 1; s < sources; ++s)
      if (f.reserved[s] - f.reserved[bounds.back()] >= chunk_terms) bounds.push_back(s);
    bounds.push_back(sources);
  } catch (const std::bad_alloc&) {
    return compact_in_order(f);
  }
  const std::size_t chunks = bounds.size() - 1;
  if (chunks < 2) return compact_in_order(f);

  // The tail of chunk c that chunk c + 1 may overwrite: from the compacted
  // start of chunk c + 1 to the end of chunk c's terms.
  const auto tail_of = [&](std::size_t c) -> std::pair<std::uint64_t, std::uint64_t> {
    const std::size_t last = bounds[c + 1] - 1;
    const std::uint64_t from = to[bounds[c + 1]], end = f.start[last] + f.used[last];
    return {from, std::max(from, end)};
  };
  std::vector<std::uint64_t> aside(chunks, 0);
  for (std::size_t c = 0; c + 1 < chunks; ++c) {
    const auto [from, end] = tail_of(c);
    aside[c + 1] = aside[c] + (end - from);
  }
  Result<TermBuffer> tails = TermBuffer::reserve(aside[chunks - 1]);
  if (!tails) return compact_in_order(f);
  Term* const saved = tails->data();

  (void)parallel_items(chunks - 1, [&](std::size_t c) -> Status {
    const auto [from, end] = tail_of(c);
    if (end > from) std::memcpy(saved + aside[c], f.data + from, (end - from) * sizeof(Term));
    return {};
  });
  (void)parallel_items(chunks, [&](std::size_t c) -> Status {
    const bool last = c + 1 == chunks;
    const std::uint64_t tail = last ? reserved : to[bounds[c + 1]];
    for (std::size_t s = bounds[c]; s < bounds[c + 1]; ++s) {
      const std::uint64_t source = f.start[s], target = to[s], n = f.used[s];
      // The part in place, then the part in the tail's copy.
      const std::uint64_t here = source >= tail ? 0 : std::min(n, tail - source);
      if (here != 0 && source != target) std::memmove(f.data + target, f.data + source, here * sizeof(Term));
      if (n > here)
        std::memcpy(f.data + target + here, saved + aside[c] + (source + here - tail), (n - here) * sizeof(Term));
      f.shift_offsets(s, target);
    }
    return {};
  });
}

}  // namespace

Result<TermBuffer> TermBuffer::reserve(std::uint64_t count) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{sizeof(Term)}, &bytes)) return Error::out_of_memory(count, sizeof(Term));
  if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return Error::out_of_memory(count, sizeof(Term));
  static_assert(alignof(Complex) >= alignof(Term));
  TermBuffer buffer;
  if (count == 0) return buffer;
  // Whole complex elements; the failure names the terms' bytes.
  Result<Matrix> storage = numerics::memory::uninitialized((bytes + sizeof(Complex) - 1) / sizeof(Complex), 1);
  if (!storage) return Error::out_of_memory(count, sizeof(Term));
  buffer.storage_ = std::move(*storage);
  buffer.size_ = static_cast<std::size_t>(count);
  return buffer;
}

void TermBuffer::truncate(std::size_t count) noexcept {
  assert(count <= size_);
  size_ = std::min(size_, count);
  if (size_ == 0) storage_ = Matrix();
}

std::vector<DegreeOrder> degree_orders(std::span<const Mode> modes) { return labels_of(modes).distinct; }

Result<TranslationPlan> TranslationPlan::between(std::span<const Mode> destination, std::span<const Mode> source,
                                                 bool helicity) {
  for (const Mode& mode : destination)
    if (auto status = basis::validate_mode(mode); !status) return std::move(status).error();
  for (const Mode& mode : source)
    if (auto status = basis::validate_mode(mode); !status) return std::move(status).error();

  const auto largest = [](std::span<const Mode> modes) {
    std::uint32_t l = 0;
    for (const Mode& mode : modes) l = std::max(l, mode.l);
    return l;
  };
  const std::uint32_t lmax = largest(destination) + largest(source);
  const std::uint64_t dn = destination.size(), sn = source.size();
  std::uint64_t pair_count = 0, offset_count = 0;
  if (__builtin_mul_overflow(dn, sn, &pair_count) || __builtin_add_overflow(pair_count, 1, &offset_count))
    return Error::out_of_memory_overflow();

  // Reservation: the upper bound of every pair, summed per source. The pair
  // offsets are set by the fill.
  Result<std::vector<std::uint64_t>> offsets = numerics::memory::try_vector<std::uint64_t>(offset_count);
  if (!offsets) return std::move(offsets).error();
  Result<std::vector<std::uint64_t>> reserved = numerics::memory::try_vector<std::uint64_t>(sn + 1);
  if (!reserved) return std::move(reserved).error();
  Result<std::vector<std::uint64_t>> start = numerics::memory::try_vector<std::uint64_t>(sn);
  if (!start) return std::move(start).error();
  Result<std::vector<std::uint64_t>> used = numerics::memory::try_vector<std::uint64_t>(sn);
  if (!used) return std::move(used).error();
  std::uint64_t total = 0;
  for (std::uint64_t s = 0; s < sn; ++s) {
    for (std::uint64_t d = 0; d < dn; ++d) total += reserved_terms(destination[d], source[s], helicity);
    (*reserved)[s + 1] = total;
  }
  Result<TermBuffer> terms = TermBuffer::reserve(total);
  if (!terms) return std::move(terms).error();

  try {
    const Labels source_labels = labels_of(source);
    const Labels destination_labels = labels_of(destination);
    const std::vector<DegreeOrder>& gs = source_labels.distinct;
    const std::vector<DegreeOrder>& gd = destination_labels.distinct;

    // One (l l' j; 0 0 0) row per distinct degree pair, in order of first use.
    std::vector<std::int32_t> row_index(label_span * label_span, -1);
    std::vector<std::pair<std::int32_t, std::int32_t>> degree_pairs;
    for (const DegreeOrder& a : gs) {
      for (const DegreeOrder& b : gd) {
        std::int32_t& at = row_index[static_cast<std::size_t>(a.first) * label_span + static_cast<std::size_t>(b.first)];
        if (at < 0) {
          at = static_cast<std::int32_t>(degree_pairs.size());
          degree_pairs.emplace_back(a.first, b.first);
        }
      }
    }
    std::vector<SymbolRow> rows(degree_pairs.size());
    if (Status status = parallel_items(degree_pairs.size(),
                                       [&](std::size_t i) -> Status {
                                         rows[i] = SymbolRow::create(degree_pairs[i].first,
                                                                       degree_pairs[i].second, 0, 0);
                                         return {};
                                       });
        !status.ok())
      return std::move(status).error();

    // The sources of each source label, in source order.
    std::vector<std::vector<std::uint32_t>> tasks(gs.size());
    for (std::uint64_t s = 0; s < sn; ++s) tasks[source_labels.of_mode[s]].push_back(static_cast<std::uint32_t>(s));

    Term* const term_data = terms->data();
    std::uint64_t* const offset_data = offsets->data();
    const std::uint64_t* const reserved_data = reserved->data();
    std::uint64_t* const start_data = start->data();
    std::uint64_t* const used_data = used->data();
    // One coupling term with the degree part p(p + 1) of its slot.
    struct Entry {
      Complex coefficient;
      std::int64_t degree_slot;
    };
    // Per task: the source a task wrote last and the end of its terms, and
    // the couplings of its current source (l, m) with every destination
    // (l, m), flattened: for destination label i, the same-parity terms are
    // entries[bounds[i]..bounds[i] + same[i]], the opposite-parity ones follow
    // up to bounds[i + 1]. The storage is kept from group to group.
    struct Run {
      std::uint64_t next_source = UINT64_MAX;
      std::uint64_t end = 0;
      std::vector<Entry> entries;
      std::vector<std::uint32_t> bounds;
      std::vector<std::uint32_t> same;
    };
    const Status filled = parallel_runs<Run>(gs.size(), [&](std::size_t g, Run& run) -> Status {
      const auto [ls, ms] = gs[g];
      // Each coupling is copied out and freed at once, so its lists reuse
      // the same small heap blocks.
      run.entries.clear();
      run.bounds.assign(1, 0);
      run.same.clear();
      for (const DegreeOrder& b : gd) {
        const SymbolRow& row =
            rows[static_cast<std::size_t>(row_index[static_cast<std::size_t>(ls) * label_span +
                                                    static_cast<std::size_t>(b.first)])];
        const coupling::Coupling c = coupling::Coupling::create(static_cast<std::uint32_t>(ls), ms,
                                                                static_cast<std::uint32_t>(b.first), b.second, row,
                                                                true, true);
        for (const coupling::CouplingEntry& e : c.same_parity)
          run.entries.push_back(Entry{e.coefficient, static_cast<std::int64_t>(e.p) * (e.p + 1)});
        for (const coupling::CouplingEntry& e : c.opposite_parity)
          run.entries.push_back(Entry{e.coefficient, static_cast<std::int64_t>(e.p) * (e.p + 1)});
        run.same.push_back(static_cast<std::uint32_t>(c.same_parity.size()));
        run.bounds.push_back(static_cast<std::uint32_t>(run.entries.size()));
      }
      const Entry* const entries = run.entries.data();
      for (const std::uint32_t s : tasks[g]) {
        const std::uint8_t ps = source[s].polarization;
        const double sigma = helicity ? (ps == 1 ? 1.0 : -1.0) : 1.0;
        // The pairs of s one after the other, right after the source before
        // it when this task wrote that one last, else from its reservation.
        const std::uint64_t begin = run.next_source == s ? run.end : reserved_data[s];
        [[maybe_unused]] const std::uint64_t room = reserved_data[s + 1] - begin;
        Term* const out = term_data + begin;
        std::uint64_t written = 0;
        for (std::uint64_t d = 0; d < dn; ++d) {
          offset_data[s * dn + d] = begin + written;
          const std::uint32_t i = destination_labels.of_mode[d];
          const std::uint32_t first = run.bounds[i], middle = first + run.same[i], last = run.bounds[i + 1];
          const bool equal = destination[d].polarization == ps;
          const std::int64_t q = static_cast<std::int64_t>(ms) - destination[d].m;
          // Each list holds at most the degrees reserved for it, so the
          // writes stay within the source's reservation.
          if (equal) {
            for (std::uint32_t k = first; k < middle; ++k) {
              const std::int64_t slot = entries[k].degree_slot + q;
              if (slot < 0) return Error::invalid(invalid_slot_text);
              assert(written < room);
              out[written++] = Term{entries[k].coefficient, static_cast<std::uint64_t>(slot)};
            }
          }
          if (equal == helicity) {
            for (std::uint32_t k = middle; k < last; ++k) {
              const std::int64_t slot = entries[k].degree_slot + q;
              if (slot < 0) return Error::invalid(invalid_slot_text);
              assert(written < room);
              const Complex c = entries[k].coefficient;
              out[written++] = Term{helicity ? c * sigma : c, static_cast<std::uint64_t>(slot)};
            }
          }
        }
        start_data[s] = begin;
        used_data[s] = written;
        run.next_source = std::uint64_t{s} + 1;
        run.end = begin + written;
      }
      return {};
    });
    if (!filled.ok()) return std::move(filled).error();
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate memory for a translation plan");
  }

  TermBuffer& list = *terms;
  std::vector<std::uint64_t>& offs = *offsets;
  compact(FilledTerms{list.data(), offs, *reserved, *start, *used, static_cast<std::size_t>(dn)});
  list.truncate(static_cast<std::size_t>(offs[pair_count]));
  try {
    return TranslationPlan(std::move(list), std::move(offs), special::harmonics::SolidTable::create(lmax), lmax,
                           destination.size(), source.size());
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate memory for a translation plan");
  }
}

}  // namespace quorix_core::sw::plan
