// The block list of the cylinder T-matrix, the mirrored blocks and the
// evaluation of the computed ones.
#include <bit>
#include <cmath>
#include <new>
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
  std::vector<Entry> entries;                                 // block order
  std::vector<std::pair<double, std::int32_t>> computed;      // (kz, m) to evaluate
  std::unordered_map<BlockKey, std::uint64_t, BlockKeyHash> index;  // (kz, m) -> record
};

// Blocks placed per pool task: a few pages of the diagonal each.
constexpr std::size_t placement_task = 64;

Result<Planned> plan(std::span<const double> kzs, std::uint32_t mmax) {
  std::unordered_set<std::uint64_t> present;
  present.reserve(kzs.size());
  for (double kz : kzs)
    if (!present.insert(kz_key(kz)).second) return Error::invalid(unique_text);
  const std::int32_t top = static_cast<std::int32_t>(mmax);
  Planned p;
  const std::uint64_t count = kzs.size() * (2 * std::uint64_t{mmax} + 1);
  if (auto st = numerics::memory::try_reserve(p.entries, count); !st) return std::move(st).error();
  for (std::size_t i = 0; i < kzs.size(); ++i) {
    const double kz = kzs[i];
    const bool partner = kz == 0.0 || present.contains(kz_key(-kz));
    for (std::int32_t m = -top; m <= top; ++m) {
      const bool mirrored = partner && (kz < 0.0 || (kz == 0.0 && m < 0));
      p.entries.push_back({i, kz, m, mirrored});
      if (mirrored) continue;
      p.index.emplace(BlockKey{kz_key(kz), m}, p.computed.size());
      p.computed.emplace_back(kz, m);
    }
  }
  return p;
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

  auto records = numerics::parallel::try_map(p.computed.size(), true, [&](std::size_t j) {
    return coeffs::mie_cyl::mie_cyl(p.computed[j].second, radii, materials, p.computed[j].first, k0);
  });
  if (!records) return std::move(records).error();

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
  // Each block writes its own two columns; placing them on the pool spreads
  // the first touches of the diagonal's pages over the workers.
  auto placed = numerics::parallel::try_for_each(residual.blocks.size(), placement_task, true, [&](std::size_t b) {
    detail::place(*t, b, (*records)[residual.blocks[b].record].coefficients);
    return Status{};
  });
  if (!placed) return std::move(placed).error();
  residual.records = std::move(*records);
  residual.kz_count = kzs.size();
  residual.layer_count = radii.size();
  return std::pair<Matrix, CylinderResidual>{std::move(*t), std::move(residual)};
}

}  // namespace quorix_core::tmatrix::cylinder
