// A context record holding one of several core records between two bases.
// The variant's index is the family byte that leads the saved state; the
// bytes after it are the record's own state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "saved.hpp"

namespace quorix_native::family {

template <class... Records>
class FamilyRecord {
 public:
  using Record = std::variant<Records...>;

  explicit FamilyRecord(Record record) : record_(std::move(record)) {}

  std::uint8_t family() const noexcept { return std::uint8_t(record_.index()); }
  const Record& record() const noexcept { return record_; }

  // Md and Ms: the mode counts of the destination and source bases.
  std::array<std::uint64_t, 2> modes() const noexcept {
    return std::visit(
        [](const auto& record) {
          return std::array{std::uint64_t(record.destination().modes.size()),
                            std::uint64_t(record.source().modes.size())};
        },
        record_);
  }

  // The family byte, then the record's state; a record that can append to a
  // buffer writes behind the byte without a second copy.
  quorix_core::Result<quorix_core::saved::Bytes> save_state() const {
    return std::visit(
        [family = family()](const auto& record) -> quorix_core::Result<quorix_core::saved::Bytes> {
          if constexpr (requires(quorix_core::saved::Bytes& b) { record.write_state(b); }) {
            quorix_core::saved::Bytes bytes{family};
            record.write_state(bytes);
            return bytes;
          } else {
            auto state = record.save_state();
            if (!state.ok()) return state;
            auto bytes = quorix_core::numerics::memory::try_vector<std::uint8_t>(std::uint64_t(state->size()) + 1);
            if (!bytes.ok()) return bytes;
            (*bytes)[0] = family;
            std::copy(state->begin(), state->end(), bytes->begin() + 1);
            return bytes;
          }
        },
        record_);
  }

 protected:
  // The record of family byte state[0] restored from the rest; `empty_text`
  // for no bytes, `family_text` for a byte past the last family.
  template <class Derived>
  static quorix_core::Result<Derived> restore(std::span<const std::uint8_t> state, const char* empty_text,
                                              const char* family_text) {
    if (state.empty()) return quorix_core::Error::invalid(empty_text);
    return restore_from<Derived, 0>(state[0], state.subspan(1), family_text);
  }

 private:
  template <class Derived, std::size_t I>
  static quorix_core::Result<Derived> restore_from(std::uint8_t family, std::span<const std::uint8_t> rest,
                                                   const char* family_text) {
    if constexpr (I == sizeof...(Records)) {
      return quorix_core::Error::invalid(family_text);
    } else {
      if (family != I) return restore_from<Derived, I + 1>(family, rest, family_text);
      using Alternative = std::variant_alternative_t<I, Record>;
      auto record = Alternative::from_state(rest);
      if (!record.ok()) return std::move(record).error();
      return Derived(Record(std::in_place_index<I>, std::move(record).value()));
    }
  }

  Record record_;
};

}  // namespace quorix_native::family
