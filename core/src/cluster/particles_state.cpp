// Saved state of a particle-cluster record (layout in particles.hpp).
#include <utility>

#include "cluster/particles.hpp"

namespace quorix_core::cluster::particles {

namespace codec = quorix_core::saved;

namespace {

// The kind byte and the two section sizes.
constexpr std::uint64_t header_bytes = 17;
// The stored first byte; 1 is also the largest kind from_state accepts.
constexpr std::uint8_t spherical_kind = 0;
constexpr std::uint8_t cylindrical_kind = 1;

// 17 + B + I, or the particle-cluster message on overflow.
Result<std::uint64_t> total_size(const SectionSizes& sections) {
  // Example: B = 100, I = 200 give 17 + 100 + 200 = 317 bytes.
  std::uint64_t total = 0;
  if (__builtin_add_overflow(header_bytes, sections.expansion, &total) ||
      __builtin_add_overflow(total, sections.interaction, &total)) {
    return invalid_state();
  }
  return total;
}

}  // namespace

Result<SectionSizes> ParticleClusterResidual::section_sizes(std::span<const std::uint64_t> block_sizes,
                                                           bool cylindrical) {
  // The interaction size depends only on the block sizes; its error is passed on unchanged.
  auto interaction = InteractionResidual::state_size(block_sizes);
  if (!interaction) return std::move(interaction).error();
  std::uint64_t modes = 0;
  for (std::uint64_t size : block_sizes) {
    // The block sizes sum to the mode count; a wrapping sum gives the particle-cluster message.
    if (__builtin_add_overflow(modes, size, &modes)) return invalid_state();
  }
  const std::uint64_t positions = block_sizes.size();
  // Destination and source get the same mode and position counts because the coupling maps the
  // basis onto itself; e.g. blocks {6, 4} give 10 modes and 2 positions on both sides.
  auto expansion = cylindrical ? cw::expansion::ExpansionResidual::state_size(modes, positions, modes, positions)
                               : sw::expansion::ExpansionResidual::state_size(modes, positions, modes, positions);
  if (!expansion) return std::move(expansion).error();
  return SectionSizes{*expansion, *interaction};
}

Result<std::uint64_t> ParticleClusterResidual::state_size(std::span<const std::uint64_t> block_sizes,
                                                          bool cylindrical) {
  auto sections = section_sizes(block_sizes, cylindrical);
  if (!sections) return std::move(sections).error();
  return total_size(*sections);
}

Result<codec::Bytes> ParticleClusterResidual::save_state() const {
  std::vector<std::uint64_t> sizes;
  // Block sizes come from the rows of the interaction's local blocks, so the sizes written match
  // those section_sizes yields for the same cluster.
  const auto& blocks = interaction_.factor().local().blocks();
  if (Status room = numerics::memory::try_reserve(sizes, blocks.size()); !room) return std::move(room).error();
  for (const Matrix& block : blocks) sizes.push_back(block.rows());
  auto sections = section_sizes(sizes, cylindrical());
  if (!sections) return std::move(sections).error();
  auto size = total_size(*sections);
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  // Header order, kind then B then I, has to match from_state; the two sections follow in the same
  // order.
  codec::write_byte(*buffer, cylindrical() ? cylindrical_kind : spherical_kind);
  codec::write_usize(*buffer, sections->expansion);
  codec::write_usize(*buffer, sections->interaction);
  std::visit([&](const auto& expansion) { expansion.write_state(*buffer); }, expansion_);
  interaction_.write_state(*buffer);
  return buffer;
}

Result<ParticleClusterResidual> ParticleClusterResidual::from_state(std::span<const std::uint8_t> state) {
  // The kind byte is read before the length check, so a bad kind gets the particle-cluster message
  // and a short input gets the generic one.
  if (state.empty()) return codec::invalid();
  const std::uint8_t kind = state[0];
  if (kind > cylindrical_kind) return invalid_state();
  if (state.size() < header_bytes) return codec::invalid();
  // The reader starts after the kind byte, so its two usize reads take bytes 1 to 16.
  codec::Reader reader(state.subspan(1));
  // Braced initialization evaluates left to right, so the first read is B and the second is I.
  const SectionSizes sections{*reader.usize(), *reader.usize()};
  auto size = total_size(sections);
  // An overflowing sum and a wrong total both give the particle-cluster message.
  if (!size || *size != state.size()) return invalid_state();

  // Both subspans stay in range because the total equals 17 + B + I; the interaction section is
  // the rest.
  const auto expansion_bytes = state.subspan(header_bytes, sections.expansion);
  const auto interaction_bytes = state.subspan(header_bytes + sections.expansion);
  auto expansion = [&]() -> Result<ParticleExpansion> {
    if (kind == cylindrical_kind) {
      auto record = cw::expansion::ExpansionResidual::from_state(expansion_bytes);
      if (!record) return std::move(record).error();
      return ParticleExpansion(std::move(*record));
    }
    auto record = sw::expansion::ExpansionResidual::from_state(expansion_bytes);
    if (!record) return std::move(record).error();
    return ParticleExpansion(std::move(*record));
  }();
  if (!expansion) return std::move(expansion).error();
  auto interaction = InteractionResidual::from_state(interaction_bytes);
  if (!interaction) return std::move(interaction).error();

  // Consistency check: the coupling's destination and source mode counts must equal the
  // interacting matrix's rows and columns, or the two decoded sections do not belong together.
  const Matrix& x = interaction->interacting();
  const auto [rows, cols] = std::visit(
      [](const auto& record) { return std::pair{record.destination().modes.size(), record.source().modes.size()}; },
      *expansion);
  if (rows != x.rows() || cols != x.cols()) return invalid_state();
  return ParticleClusterResidual(std::move(*interaction), std::move(*expansion));
}

}  // namespace quorix_core::cluster::particles
