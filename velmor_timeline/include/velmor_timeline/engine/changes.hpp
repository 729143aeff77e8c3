#pragma once
// TimelineChangeSet: what differs between two versions of one kernel, as a description for
// readers that update what they derived instead of rebuilding it.
//
// A change set names changed element and storyline handles by packed key (the first kept apart
// from the rest) and changed connection orders by order key (storyline index * 2 + side), and
// raises coarse flags for everything else. The key lists are shared with the version's change
// record, never copied. A full-rebuild change set lists no handles: readers test fullRebuild first.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/model/enums.hpp>

namespace velmor::timeline {

// The change flags of a version, shared by its stored change and by change sets.
namespace change_flags {
inline constexpr std::uint32_t fullRebuild = 1;
inline constexpr std::uint32_t elements = 2;
inline constexpr std::uint32_t storylines = 4;
inline constexpr std::uint32_t connections = 8;
inline constexpr std::uint32_t transitions = 16;
inline constexpr std::uint32_t storylineMap = 32;
inline constexpr std::uint32_t connectionOrders = 64;
inline constexpr std::uint32_t allSix = 2 | 4 | 8 | 16 | 32 | 64;
}  // namespace change_flags

// An immutable list of packed keys, shared by reference.
using ChangedKeys = std::shared_ptr<const std::vector<std::int64_t>>;

struct ChangedConnectionOrder {
  StorylineHandle storyline;
  ConnectionSide side;
  friend constexpr bool operator==(const ChangedConnectionOrder&, const ChangedConnectionOrder&) noexcept = default;
};

// The first key (when 0 or more) and then the further keys, unpacked as they are read.
template <class Value, Value (*Unpack)(std::int64_t)>
class ChangedKeySequence {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = Value;
    using pointer = void;
    iterator() = default;
    iterator(const ChangedKeySequence* s, std::ptrdiff_t at) : s_(s), at_(at) {}
    Value operator*() const { return Unpack(at_ < 0 ? s_->first_ : (*s_->further_)[static_cast<std::size_t>(at_)]); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    void operator++(int) { ++at_; }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    const ChangedKeySequence* s_ = nullptr;
    std::ptrdiff_t at_ = 0;  // -1: the first key
  };

  ChangedKeySequence(std::int64_t first, ChangedKeys further) : first_(first), further_(std::move(further)) {}
  [[nodiscard]] iterator begin() const { return iterator(this, first_ >= 0 ? -1 : 0); }
  [[nodiscard]] iterator end() const { return iterator(this, further_ ? std::ssize(*further_) : 0); }
  [[nodiscard]] std::vector<Value> toVector() const { return std::vector<Value>(begin(), end()); }

 private:
  std::int64_t first_;
  ChangedKeys further_;
};

namespace detail {
[[nodiscard]] constexpr ElementHandle unpackElement(std::int64_t key) { return ElementHandle::unpack(key); }
[[nodiscard]] constexpr StorylineHandle unpackStoryline(std::int64_t key) { return StorylineHandle::unpack(key); }
[[nodiscard]] ChangedConnectionOrder unpackConnectionOrder(std::int64_t key);
}  // namespace detail

class TimelineChangeSet {
 public:
  // fromRevision absent, fullRebuild, all six flags, no handles.
  [[nodiscard]] static TimelineChangeSet initial(std::int64_t revision);
  [[nodiscard]] static TimelineChangeSet fullRebuild(std::int64_t from, std::int64_t to);
  // No handles, no connection orders, no flags.
  [[nodiscard]] static TimelineChangeSet empty(std::int64_t from, std::int64_t to);
  // An incremental change set; flags holds bits 1 to 6 (bit 0 is ignored). The lists are shared.
  [[nodiscard]] static TimelineChangeSet committedPacked(ChangedKeys furtherElements, ChangedKeys furtherStorylines,
                                                         ChangedKeys connectionOrderKeys, std::uint32_t flags,
                                                         std::int64_t firstElement, std::int64_t firstStoryline,
                                                         std::optional<std::int64_t> from, std::int64_t to);

  [[nodiscard]] const std::optional<std::int64_t>& fromRevision() const noexcept { return from_; }
  [[nodiscard]] std::int64_t toRevision() const noexcept { return to_; }
  [[nodiscard]] bool fullRebuild() const noexcept { return (flags_ & change_flags::fullRebuild) != 0; }
  [[nodiscard]] bool elementsChanged() const noexcept { return (flags_ & change_flags::elements) != 0; }
  [[nodiscard]] bool storylinesChanged() const noexcept { return (flags_ & change_flags::storylines) != 0; }
  [[nodiscard]] bool connectionsChanged() const noexcept { return (flags_ & change_flags::connections) != 0; }
  [[nodiscard]] bool connectionOrdersChanged() const noexcept { return (flags_ & change_flags::connectionOrders) != 0; }
  [[nodiscard]] bool transitionsChanged() const noexcept { return (flags_ & change_flags::transitions) != 0; }
  [[nodiscard]] bool storylineMapChanged() const noexcept { return (flags_ & change_flags::storylineMap) != 0; }
  // Bits 0 to 6 as in a version's stored change.
  [[nodiscard]] std::uint32_t flags() const noexcept { return flags_; }

  // Packed key, or -1.
  [[nodiscard]] std::int64_t firstChangedElement() const noexcept { return firstElement_; }
  [[nodiscard]] std::int64_t firstChangedStoryline() const noexcept { return firstStoryline_; }
  [[nodiscard]] const ChangedKeys& furtherChangedElements() const noexcept { return furtherElements_; }
  [[nodiscard]] const ChangedKeys& furtherChangedStorylines() const noexcept { return furtherStorylines_; }
  [[nodiscard]] const ChangedKeys& changedConnectionOrderKeys() const noexcept { return orderKeys_; }

  [[nodiscard]] ChangedKeySequence<ElementHandle, detail::unpackElement> changedElements() const {
    return {firstElement_, furtherElements_};
  }
  [[nodiscard]] ChangedKeySequence<StorylineHandle, detail::unpackStoryline> changedStorylines() const {
    return {firstStoryline_, furtherStorylines_};
  }
  // One entry per order key k: storyline (k / 2, 1), above for even k, below for odd.
  [[nodiscard]] ChangedKeySequence<ChangedConnectionOrder, detail::unpackConnectionOrder> changedConnectionOrders()
      const {
    return {-1, orderKeys_};
  }

  // From and to exchanged, everything else kept. StateFailure "the initial full-layout change
  // cannot be reversed" without a from revision.
  [[nodiscard]] TimelineChangeSet reversed() const;

 private:
  TimelineChangeSet() = default;

  std::optional<std::int64_t> from_;
  std::int64_t to_ = 0;
  std::uint32_t flags_ = 0;
  std::int64_t firstElement_ = -1;
  std::int64_t firstStoryline_ = -1;
  ChangedKeys furtherElements_;
  ChangedKeys furtherStorylines_;
  ChangedKeys orderKeys_;
};

}  // namespace velmor::timeline
