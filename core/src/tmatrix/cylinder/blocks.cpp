// The block list of the cylinder T-matrix, the mirrored blocks and the
// evaluation of the computed ones.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "numerics/parallel.hpp"
#include "tmatrix/cylinder/residual.hpp"

namespace quorix_core::tmatrix::cylinder {

namespace {

// Key of an axial wavenumber: the bits of kz + 0.0, so that 0.0 and -0.0 agree.
std::uint64_t kz_key(double kz) { return std::bit_cast<std::uint64_t>(kz + 0.0); }

struct BlockKey {
  std::uint64_t kz;
  std::int32_t m;
  bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& k) const noexcept {
    // splitmix64 finaliser over the kz bits mixed with m
    std::uint64_t x = k.kz ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.m)) * 0x9E3779B97F4A7C15u);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

struct Planned {
  struct Entry {
    std::uint64_t kz_index;
    double kz;
    std::int32_t m;
    bool mirrored;
  };
  // Records evaluated by one task: the orders m and -m of one kz share their
  // radial functions; `second` is absent for a lone record.
  struct Task {
    std::uint64_t first;
    std::optional<std::uint64_t> second;
    std::size_t group;  // its kz in `kzs`
  };
  std::vector<Entry> entries;                                 // block order
  std::vector<std::pair<double, std::int32_t>> computed;      // (kz, m) to evaluate
  std::vector<Task> tasks;
  std::vector<double> kzs;                                    // the kz of every group of tasks
  std::unordered_map<BlockKey, std::uint64_t, BlockKeyHash> index;  // (kz, m) -> record
};

Result<Planned> plan(std::span<const double> kzs, std::uint32_t mmax) {
  std::unordered_set<std::uint64_t> present;
  present.reserve(kzs.size());
  for (double kz : kzs)
    if (!present.insert(kz_key(kz)).second) return Error::invalid(unique_text);
  const std::int32_t top = static_cast<std::int32_t>(mmax);
  Planned p;
  const std::uint64_t count = kzs.size() * (2 * std::uint64_t{mmax} + 1);
  if (auto st = numerics::memory::try_reserve(p.entries, count); !st) return std::move(st).error();
  p.index.reserve(count);  // no rehashing while it fills; bad_alloc is the caller's OutOfMemory
  for (std::size_t i = 0; i < kzs.size(); ++i) {
    const double kz = kzs[i];
    const bool partner = kz == 0.0 || present.contains(kz_key(-kz));
    const std::uint64_t base = p.computed.size();
    for (std::int32_t m = -top; m <= top; ++m) {
      const bool mirrored = partner && (kz < 0.0 || (kz == 0.0 && m < 0));
      p.entries.push_back({i, kz, m, mirrored});
      if (mirrored) continue;
      p.index.emplace(BlockKey{kz_key(kz), m}, p.computed.size());
      p.computed.emplace_back(kz, m);
    }
    const std::uint64_t computed = p.computed.size() - base;
    if (computed == 0) continue;
    const std::size_t group = p.kzs.size();
    p.kzs.push_back(kz);
    if (computed == 2 * std::uint64_t{mmax} + 1) {
      // records base .. base + 2 mmax hold m = -mmax .. mmax
      for (std::uint64_t n = 0; n <= mmax; ++n)
        p.tasks.push_back({base + mmax - n, n == 0 ? std::nullopt : std::optional(base + mmax + n), group});
    } else {
      for (std::uint64_t j = base; j < p.computed.size(); ++j) p.tasks.push_back({j, std::nullopt, group});
    }
  }
  return p;
}

using coeffs::mie_cyl::OutgoingRun;

// Heap bytes of `count` records of `layers` interfaces: their interfaces,
// radii and materials (a chunk header each).
std::size_t record_heap_bytes(std::size_t count, std::size_t layers) {
  constexpr std::size_t chunk_header = 16;
  const std::size_t per_record = layers * sizeof(coeffs::mie_cyl::Interface) + layers * sizeof(double) +
                                 (layers + 1) * sizeof(Material) + 3 * chunk_header;
  return count * per_record;
}

// The outgoing radial functions of the orders 0 .. mmax at every outgoing
// argument of each kz, one Hankel run each, on the pool. Invalid inputs give
// none: the evaluation of the blocks reports them.
Result<std::vector<std::vector<OutgoingRun>>> shared_hankels(std::span<const double> kzs, std::uint32_t mmax,
                                                             std::span<const double> radii,
                                                             std::span<const Material> materials, double k0) {
  auto runs = numerics::memory::try_vector<std::vector<OutgoingRun>>(kzs.size());
  if (!runs) return std::move(runs).error();
  if (!coeffs::material::validate_layers(radii, materials) || !(k0 > 0.0) || !std::isfinite(k0)) return runs;
  // Under the same floating-point guard as the blocks.
  const numerics::parallel::Chunks chunks(kzs.size(), 1);
  auto ran = numerics::parallel::run_chunks(chunks, true, numerics::parallel::Guard::cleared, [&](std::size_t g) {
    std::vector<OutgoingRun>& out = (*runs)[g];
    for (std::size_t i = 0; i < radii.size(); ++i)
      for (std::size_t layer = i == 0 ? 1 : i; layer <= i + 1; ++layer) {
        const auto x = coeffs::mie_cyl::side_arguments(k0, kzs[g], radii[i], materials[layer]);
        if (!x) continue;
        for (const Complex& arg : *x) {
          if (std::any_of(out.begin(), out.end(), [&](const OutgoingRun& r) {
                return std::bit_cast<std::array<std::uint64_t, 2>>(r.x) == std::bit_cast<std::array<std::uint64_t, 2>>(arg);
              }))
            continue;
          OutgoingRun run{arg, 0, 0, std::vector<special::bessel::RadialTriple>(mmax + 1)};
          std::tie(run.first, run.end) = special::bessel::outgoing_radial_orders(arg, run.triples);
          if (run.first < run.end) out.push_back(std::move(run));
        }
      }
    return Status{};
  });
  if (!ran) return std::move(ran).error();
  return runs;
}

// Blocks that one task of write_blocks writes.
constexpr std::size_t blocks_per_write_task = 128;

// Writes every block of the fresh zero matrix t from its record, on the pool,
// after all records are evaluated: each block's two columns then fault in
// their pages once, back to back, instead of between evaluations.
void write_blocks(Matrix& t, std::span<const Block> blocks, std::span<const MieCylResidual> records) {
  (void)numerics::parallel::try_for_each(blocks.size(), blocks_per_write_task, true, [&](std::size_t b) {
    detail::place(t, b, records[blocks[b].record].coefficients);
    return Status{};
  });
}

}  // namespace

Result<std::pair<Matrix, CylinderResidual>> cylinder(std::span<const double> kzs, std::uint32_t mmax,
                                                     std::span<const double> radii,
                                                     std::span<const Material> materials, double k0) {
  if (kzs.empty() || !numerics::all_finite(kzs) || mmax > max_order) return Error::invalid(arguments_text);
  Result<Planned> planned = Error::singular();
  try {
    planned = plan(kzs, mmax);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(kzs.size() * (2 * std::uint64_t{mmax} + 1), sizeof(Planned::Entry));
  }
  if (!planned) return std::move(planned).error();
  const Planned& p = *planned;

  CylinderResidual residual;
  if (auto st = numerics::memory::try_reserve(residual.blocks, p.entries.size()); !st) return std::move(st).error();
  for (const Planned::Entry& e : p.entries) {
    const BlockKey key = e.mirrored ? BlockKey{kz_key(-e.kz), -e.m} : BlockKey{kz_key(e.kz), e.m};
    const auto found = p.index.find(key);
    if (found == p.index.end()) return Error::invalid(missing_text);
    residual.blocks.push_back({e.kz_index, found->second, e.mirrored});
  }

  const std::uint64_t dimension = 2 * residual.blocks.size();
  auto t = numerics::memory::sparse_zeros(dimension, dimension);
  if (!t) return std::move(t).error();
  auto records = numerics::memory::try_vector<MieCylResidual>(p.computed.size());
  if (!records) return std::move(records).error();
  // The records' heap blocks, freed together when the record is, stay with
  // the C library for the next call instead of being trimmed and faulted in
  // afresh.
  numerics::memory::keep_heap_warm(record_heap_bytes(p.computed.size(), radii.size()));
  auto failures = numerics::memory::try_vector<std::optional<Error>>(p.computed.size());
  if (!failures) return std::move(failures).error();
  auto shared = shared_hankels(p.kzs, mmax, radii, materials, k0);
  if (!shared) return std::move(shared).error();

  auto evaluate = [&](std::uint64_t j, coeffs::mie_cyl::MirroredRadials& radials) {
    auto record = coeffs::mie_cyl::mie_cyl(p.computed[j].second, radii, materials, p.computed[j].first, k0, radials);
    if (!record) {
      (*failures)[j].emplace(std::move(record).error());
      return;
    }
    (*records)[j] = std::move(*record);
  };
  const numerics::parallel::Chunks chunks(p.tasks.size(), 1);
  auto ran = numerics::parallel::run_chunks(chunks, true, numerics::parallel::Guard::cleared, [&](std::size_t i) {
    coeffs::mie_cyl::MirroredRadials radials((*shared)[p.tasks[i].group]);
    evaluate(p.tasks[i].first, radials);
    if (p.tasks[i].second) evaluate(*p.tasks[i].second, radials);
    return Status{};
  });
  if (!ran) return std::move(ran).error();
  // The lowest failing record, as a sequential evaluation would report it.
  for (std::optional<Error>& failure : *failures)
    if (failure) return std::move(*failure);
  write_blocks(*t, residual.blocks, *records);

  residual.records = std::move(*records);
  residual.kz_count = kzs.size();
  residual.layer_count = radii.size();
  return std::pair<Matrix, CylinderResidual>{std::move(*t), std::move(residual)};
}

}  // namespace quorix_core::tmatrix::cylinder
