#pragma once
// The rope locator: for every element handle, the leaf that holds it and its offset there.
//
// Invariants: a locator page covers the 256 handles whose slot / 256 is its page number; entry e is
// the handle with slot pageNumber * 256 + e. A page is immutable once it belongs to a RopeState; an
// editor writes only its own copies (copied on first write) and hands them over with freeze.
// Leaf ids are 32-bit (page ids stay below 2^31), offsets 16-bit (a leaf holds at most 65,535
// members), generations the low 16 bits of the handle's generation.

#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>

#include <array>
#include <cstdint>

namespace velmor::timeline {

class RopeLocatorPage final : public RefCounted {
 public:
  static constexpr std::int64_t kEntries = 256;

  // Every entry empty: leaf id -1, offset 0, generation 0.
  [[nodiscard]] static Ref<RopeLocatorPage> empty();
  // A writable copy with its own three arrays.
  [[nodiscard]] Ref<RopeLocatorPage> copy() const;

  [[nodiscard]] std::int32_t leafId(std::int64_t entry) const noexcept { return leafIds_[index(entry)]; }
  [[nodiscard]] std::uint16_t offset(std::int64_t entry) const noexcept { return offsets_[index(entry)]; }
  [[nodiscard]] std::uint16_t generation(std::int64_t entry) const noexcept { return generations_[index(entry)]; }

  // Only on a page the caller owns (an editor's dirty page).
  void write(std::int64_t entry, std::int32_t leafId, std::uint16_t offset, std::uint16_t generation) noexcept {
    leafIds_[index(entry)] = leafId;
    offsets_[index(entry)] = offset;
    generations_[index(entry)] = generation;
  }

 private:
  RopeLocatorPage() noexcept = default;
  static constexpr std::size_t index(std::int64_t entry) noexcept { return static_cast<std::size_t>(entry); }

  std::array<std::int32_t, kEntries> leafIds_{};
  std::array<std::uint16_t, kEntries> offsets_{};
  std::array<std::uint16_t, kEntries> generations_{};
};

struct RopeLocatorDirectory {
  PersistentRadix<Ref<RopeLocatorPage>> pages;
};

// Result of a locator lookup.
struct RopeLocation {
  std::int64_t leafId = -1;
  std::int64_t offset = 0;
  friend constexpr bool operator==(const RopeLocation&, const RopeLocation&) noexcept = default;
};

}  // namespace velmor::timeline
