#include "threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace quorix_core::threads {

namespace {

// Storage that is constant-initialised and never destroyed: pools cached here
// must outlive every static destructor (and are never shut down in a forked child).
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

constinit Immortal<std::array<Slot, slot_count>> slot_storage;

// --- UTF-8 text of environment values -------------------------------------

// Decodes strict UTF-8 into code points; nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + extra >= bytes.size()) return std::nullopt;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters shown escaped: controls, separators other than the space,
// invisible format characters, private use and noncharacters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c != 0x20 && is_white_space(c)) return false;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) {
    return false;
  }
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE0FFF)) return false;
  return true;
}

// The raw value between double quotes, with quotes, backslashes and
// unprintable characters escaped.
std::string quoted(const std::u32string& value) {
  std::string out = "\"";
  for (char32_t c : value) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        }
    }
  }
  out += '"';
  return out;
}

std::u32string trim(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

// An optional single "+" and one or more decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(const std::u32string& text) {
  std::size_t i = (!text.empty() && text[0] == U'+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, std::uint64_t{c - U'0'}, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::string> read_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// --- Pools -------------------------------------------------------------------

std::size_t requested_or_default() {
  const std::size_t requested = REQUESTED.load(std::memory_order_acquire);
  return requested != 0 ? requested : default_budget().threads;
}

// requested_or_default() for the noexcept thread counts: 1 where the default
// budget cannot be formed.
std::size_t requested_or_default_noexcept() noexcept {
  try {
    return requested_or_default();
  } catch (...) {
    return 1;
  }
}

PoolHandle create_pool(std::size_t threads) {
  return worker_pool::Pool::create(
      threads, [](std::size_t i) { return "quorix-" + std::to_string(i); },
      [] { numerics::fpmode::clear_flush_modes(); });
}

// Sets the slot to this process once; returns the process that owns it.
pid_t claim(Slot& slot, pid_t pid) {
  pid_t owner = slot.pid.load(std::memory_order_acquire);
  if (owner != 0) return owner;
  if (slot.pid.compare_exchange_strong(owner, pid, std::memory_order_acq_rel, std::memory_order_acquire)) return pid;
  return owner;  // another thread set it first
}

bool files(const std::optional<FiledPool>& entry, std::size_t count) {
  return entry.has_value() && entry->asked == count;
}

// Brings a pool filed under `count` from `previous` to `current`.
void promote(Pools& pools, std::size_t count) {
  if (files(pools.previous, count)) std::swap(pools.current, pools.previous);
}

}  // namespace

std::array<Slot, slot_count>& SLOTS = slot_storage.value;

void RwLock::lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
void RwLock::unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }
void RwLock::lock() noexcept { pthread_rwlock_wrlock(&lock_); }
void RwLock::unlock() noexcept { pthread_rwlock_unlock(&lock_); }

std::string BudgetSource::text() const {
  switch (kind) {
    case SetNumThreads:
      return "set_num_threads";
    case Environment:
      return variable;
    case AvailableParallelism:
      break;
  }
  return "available_parallelism";
}

namespace detail {

std::string oversubscription_diagnostic(const std::string& name, std::size_t threads, std::size_t available) {
  return name + " requests " + std::to_string(threads) + " threads but this process may use " +
         std::to_string(available) + " CPUs; oversubscription slows dense linear algebra";
}

Budget budget_from_environment(std::size_t available, VariableLookup lookup) {
  Budget result;
  result.available = std::max<std::size_t>(available, 1);
  const char* const variables[] = {rs_threads_variable, pool_threads_variable, omp_threads_variable};
  for (const char* name : variables) {
    const std::optional<std::string> raw = lookup(name);
    if (!raw) continue;
    const std::optional<std::u32string> value = decode_utf8(*raw);
    if (!value) continue;
    std::u32string text = trim(*value);
    const bool omp = std::string_view(name) == omp_threads_variable;
    if (omp) {
      const std::size_t comma = text.find(U',');
      if (comma != std::u32string::npos) text = trim(std::u32string_view(text).substr(0, comma));
    }
    if (text.empty()) continue;
    const std::optional<std::uint64_t> number = parse_unsigned(text);
    if (!number) {
      result.diagnostics.push_back(std::string("ignored ") + name + "=" + quoted(*value) +
                                   ": expected a positive integer");
      continue;
    }
    if (*number == 0) continue;
    const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(*number, max_threads));
    if (threads > result.available) {
      result.diagnostics.push_back(oversubscription_diagnostic(name, threads, result.available));
    } else if (omp && threads < result.available) {
      result.diagnostics.push_back("OMP_NUM_THREADS limits quorix-rs to " + std::to_string(threads) + " of " +
                                   std::to_string(result.available) +
                                   " CPUs; set QUORIX_RS_NUM_THREADS or call set_num_threads to override");
    }
    result.source = {BudgetSource::Environment, name};
    result.threads = threads;
    return result;
  }
  result.source = {BudgetSource::AvailableParallelism, {}};
  result.threads = result.available;
  return result;
}

std::size_t available_processors() noexcept {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

PoolHandle build_with(std::size_t n, PoolFactory factory) {
  std::size_t k = n == 0 ? 1 : n;
  for (;;) {
    if (PoolHandle built = factory(k)) return built;
    if (k == 1) return nullptr;
    k /= 2;
  }
}

}  // namespace detail

const Budget& default_budget() {
  if (const Budget* formed = DEFAULT.load(std::memory_order_acquire)) return *formed;
  auto* candidate =
      new Budget(detail::budget_from_environment(detail::available_processors(),
                                           [](const char* name) { return read_environment(name); }));
  const Budget* expected = nullptr;
  if (DEFAULT.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *candidate;
  }
  delete candidate;  // another thread stored its budget first
  return *expected;
}

Budget budget() {
  const Budget& fixed = default_budget();
  const std::size_t requested = REQUESTED.load(std::memory_order_acquire);
  if (requested == 0) return fixed;
  Budget result;
  result.source = {BudgetSource::SetNumThreads, {}};
  result.threads = requested;
  result.available = fixed.available;
  result.diagnostics = fixed.diagnostics;
  if (requested > fixed.available) {
    result.diagnostics.push_back(detail::oversubscription_diagnostic("set_num_threads", requested, fixed.available));
  }
  return result;
}

std::size_t current_num_threads() noexcept {
  if (const auto size = worker_pool::current_pool_size()) return *size;
  return requested_or_default_noexcept();
}

ThreadInfo info() {
  ThreadInfo result;
  const pid_t pid = getpid();
  const std::size_t g = GENERATION.load(std::memory_order_acquire);
  if (g >= slot_count) {
    result.forked = true;
  } else {
    Slot& slot = SLOTS[g];
    const pid_t owner = slot.pid.load(std::memory_order_acquire);
    if (owner == 0) {
      result.forked = g > 0;  // the slot stays unset
    } else if (owner == pid) {
      slot.lock.lock_shared();
      if (slot.pools.current) result.pool_threads = slot.pools.current->pool->num_threads();
      slot.lock.unlock_shared();
      result.forked = g > 0;
    } else {
      result.forked = true;
    }
  }
  result.budget = budget();
  return result;
}

Parallelism dense_parallelism(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) noexcept {
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(rows, cols, &work) || __builtin_mul_overflow(work, inner, &work)) {
    work = std::numeric_limits<std::uint64_t>::max();
  }
  if (work < dense_work_per_thread || rows == 1 || cols == 1) return Parallelism::sequential();
  const std::uint64_t by_work = work / dense_work_per_thread;
  const std::size_t planned = current_num_threads();
  return Parallelism::threads(static_cast<std::size_t>(std::min<std::uint64_t>(by_work, planned)));
}

PoolHandle build(std::size_t n) {
  return detail::build_with(n, [](std::size_t threads) { return create_pool(threads); });
}

PoolHandle pool() {
  const std::size_t count = requested_or_default();
  const pid_t pid = getpid();
  for (;;) {
    std::size_t g = GENERATION.load(std::memory_order_acquire);
    if (g >= slot_count) return build(count);
    Slot& slot = SLOTS[g];
    if (claim(slot, pid) != pid) {
      // The slot belongs to the parent of this forked process: move on.
      GENERATION.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire);
      continue;
    }
    {
      slot.lock.lock_shared();
      PoolHandle found = files(slot.pools.current, count) ? slot.pools.current->pool : nullptr;
      slot.lock.unlock_shared();
      if (found) return found;
    }
    {
      slot.lock.lock();
      promote(slot.pools, count);
      PoolHandle found = files(slot.pools.current, count) ? slot.pools.current->pool : nullptr;
      slot.lock.unlock();
      if (found) return found;
    }
    PoolHandle built = build(count);
    if (!built) return nullptr;
    PoolHandle result;
    std::optional<FiledPool> evicted;  // released after the lock
    slot.lock.lock();
    promote(slot.pools, count);
    if (files(slot.pools.current, count)) {
      result = slot.pools.current->pool;  // another thread built one meanwhile; ours is released
    } else {
      evicted = std::move(slot.pools.previous);
      slot.pools.previous = std::move(slot.pools.current);
      slot.pools.current = FiledPool{built, count};
      result = std::move(built);
    }
    slot.lock.unlock();
    return result;
  }
}

}  // namespace quorix_core::threads

extern "C" std::size_t quorix_rs_num_threads() noexcept {
  return quorix_core::threads::requested_or_default_noexcept();
}
