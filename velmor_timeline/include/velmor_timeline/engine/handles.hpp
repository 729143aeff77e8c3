#pragma once
// Handles: the small integer addresses of elements and storylines inside a version.
//
// A handle is a slot and a generation. Its packed key, slot * 65536 + generation (generation in the
// low 16 bits), keys every handle index. Storyline handles always carry generation 1.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmor::timeline {

namespace detail {
template <class Tag>
class Handle {
 public:
  constexpr Handle(std::int32_t slot, std::int32_t generation) noexcept : slot_(slot), generation_(generation) {}

  [[nodiscard]] constexpr std::int32_t slot() const noexcept { return slot_; }
  [[nodiscard]] constexpr std::int32_t generation() const noexcept { return generation_; }
  [[nodiscard]] constexpr std::int64_t packedKey() const noexcept {
    return (static_cast<std::int64_t>(slot_) << 16) | (generation_ & 0xffff);
  }
  // Slot = key shifted right by 16 (arithmetic), generation = the low 16 bits.
  [[nodiscard]] static constexpr Handle unpack(std::int64_t key) noexcept {
    return Handle(static_cast<std::int32_t>(key >> 16), static_cast<std::int32_t>(key & 0xffff));
  }
  // "ElementHandle(12:1)" / "StorylineHandle(3:1)".
  [[nodiscard]] std::string toString() const {
    // One named string appended to: g++ 12 reports a chain of + falsely as out of bounds in some batches.
    std::string text(Tag::name);
    text += '(';
    text += std::to_string(slot_);
    text += ':';
    text += std::to_string(generation_);
    text += ')';
    return text;
  }

  friend constexpr bool operator==(Handle, Handle) noexcept = default;
  friend constexpr auto operator<=>(Handle, Handle) noexcept = default;

 private:
  std::int32_t slot_;
  std::int32_t generation_;
};

struct ElementTag {
  static constexpr const char* name = "ElementHandle";
};
struct StorylineTag {
  static constexpr const char* name = "StorylineHandle";
};
}  // namespace detail

using ElementHandle = detail::Handle<detail::ElementTag>;
using StorylineHandle = detail::Handle<detail::StorylineTag>;

// A storyline handle for a storyline index (generation 1).
[[nodiscard]] constexpr StorylineHandle storylineHandleAt(std::int32_t index) noexcept {
  return StorylineHandle(index, 1);
}

}  // namespace velmor::timeline

template <class Tag>
struct std::hash<velmor::timeline::detail::Handle<Tag>> {
  std::size_t operator()(velmor::timeline::detail::Handle<Tag> h) const noexcept {
    return std::hash<std::int64_t>{}(h.packedKey());
  }
};
