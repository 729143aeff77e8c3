#pragma once
// The rope locator: for every element handle, the leaf that holds it and its offset there.
//
// Invariants: a locator page covers the 256 handles whose slot / 256 is its page number; entry e is
// the handle with slot pageNumber * 256 + e. A page is immutable once it belongs to a RopeState; an
// editor writes only its own copies (copied on first write) and hands them over with freeze.
// Leaf ids are 32-bit (page ids stay below 2^31), offsets 16-bit (a leaf holds at most 65,535
// members), generations the low 16 bits of the handle's generation. The three fields of an entry
// sit together in one 8-byte record, so a lookup reads one cache line.

#include <array>
#include <cstdint>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

class RopeLocatorPage final : public RefCounted {
 public:
  static constexpr std::int64_t kEntries = 256;

  // Where a handle's entry lives (its slot must not be negative), and the generation stored for it.
  [[nodiscard]] static constexpr std::int64_t pageNumberOf(ElementHandle h) noexcept { return h.slot() / kEntries; }
  [[nodiscard]] static constexpr std::int64_t entryOf(ElementHandle h) noexcept { return h.slot() % kEntries; }
  [[nodiscard]] static constexpr std::uint16_t storedGeneration(ElementHandle h) noexcept {
    return static_cast<std::uint16_t>(h.generation() & 0xffff);
  }

  // Every entry empty: leaf id -1, offset 0, generation 0.
  [[nodiscard]] static Ref<RopeLocatorPage> empty();
  // A writable copy with its own entries.
  [[nodiscard]] Ref<RopeLocatorPage> copy() const;

  [[nodiscard]] std::int32_t leafId(std::int64_t entry) const noexcept { return entries_[index(entry)].leafId; }
  [[nodiscard]] std::uint16_t offset(std::int64_t entry) const noexcept { return entries_[index(entry)].offset; }
  [[nodiscard]] std::uint16_t generation(std::int64_t entry) const noexcept {
    return entries_[index(entry)].generation;
  }

  // Only on a page the caller owns (an editor's dirty page).
  void write(std::int64_t entry, std::int32_t leafId, std::uint16_t offset, std::uint16_t generation) noexcept {
    entries_[index(entry)] = Entry{leafId, offset, generation};
  }

 private:
  struct Entry {
    std::int32_t leafId = 0;
    std::uint16_t offset = 0;
    std::uint16_t generation = 0;
  };
  static_assert(sizeof(Entry) == 8);

  RopeLocatorPage() noexcept = default;
  static constexpr std::size_t index(std::int64_t entry) noexcept { return static_cast<std::size_t>(entry); }

  std::array<Entry, kEntries> entries_{};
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
