#pragma once
// TimelineLayoutMediaIndex: how many audio-only and other media leaves every element and storyline
// of one kernel version holds, so placement can tell audio-only connected bodies from the rest.
//
// A plain clip is one leaf (classified by the caller's classifier), a gap none, a container the sum
// of its nested storyline: its serial members and the connected elements above and below it,
// recursively. Sums are memoised per storyline, per element and per rope page (stamped with the
// page object's identity), so an update recomputes only the paths to what changed plus the pages
// the update created; every unchanged entry is shared with the previous index.
//
// Immutable value handle; UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/layout/layout_update.hpp>

namespace velmor::timeline::layout {

enum class LayoutMediaLeafClass : std::uint8_t { audioOnly, nonAudio, gap };

// Leaf counts; sums are checked ("audio leaves", "non-audio leaves").
struct LayoutMediaAggregate {
  std::int64_t audioLeaves = 0;
  std::int64_t nonAudioLeaves = 0;

  [[nodiscard]] static constexpr LayoutMediaAggregate zero() noexcept { return {}; }
  [[nodiscard]] LayoutMediaAggregate plus(const LayoutMediaAggregate& other) const;
  // At least one audio leaf and no other leaf.
  [[nodiscard]] constexpr bool isAudioOnly() const noexcept { return audioLeaves > 0 && nonAudioLeaves == 0; }
  friend constexpr bool operator==(const LayoutMediaAggregate&, const LayoutMediaAggregate&) noexcept = default;
};

using LayoutMediaClassifier = std::function<LayoutMediaLeafClass(const ElementRecord&)>;

class TimelineLayoutMediaIndex {
 public:
  // The aggregate stored for one rope page object.
  struct MediaPage {
    std::uint64_t stamp = 0;
    LayoutMediaAggregate aggregate;
    friend bool operator==(const MediaPage&, const MediaPage&) = default;
  };
  using Aggregates = PersistentRadix<LayoutMediaAggregate>;
  using Pages = PersistentRadix<MediaPage>;

  // Page keys: page id shifted left once, bit 0 set for pages of connection sequences.
  [[nodiscard]] static constexpr std::int64_t pageKey(std::int64_t pageId, bool connection) noexcept {
    return (pageId << 1) | (connection ? 1 : 0);
  }

  // The index of every storyline of the version, from scratch; every element reached is changed.
  // LayoutStructuralError "media definition cycle", "content cannot be classified as a structural
  // gap"; LayoutNumericOverflow from the sums.
  [[nodiscard]] static TimelineLayoutMediaIndex build(LayoutMediaClassifier classifier, TimelineVersionRef version);

  // The index of update's target. explicitTargets are recomputed although the change set does not
  // name them. State errors "media update requires its exact adjacent version" (a full update or
  // another base), "explicit media target must be live"; the failures of build otherwise.
  [[nodiscard]] TimelineLayoutMediaIndex update(std::span<const ElementHandle> explicitTargets,
                                                const TimelineLayoutUpdate& update) const;

  // State error "stale or detached media element" for an element without an owner in the version.
  [[nodiscard]] LayoutMediaAggregate forElement(ElementHandle element) const;

  [[nodiscard]] const TimelineVersionRef& version() const noexcept { return data_->version; }
  [[nodiscard]] const LayoutMediaClassifier& classifier() const noexcept { return data_->classifier; }
  [[nodiscard]] const Aggregates& definitions() const noexcept { return data_->definitions; }
  [[nodiscard]] const Aggregates& elements() const noexcept { return data_->elements; }
  [[nodiscard]] const Pages& pages() const noexcept { return data_->pages; }
  // Elements whose aggregate is new or differs from the previous index, in first-found order.
  [[nodiscard]] const std::vector<ElementHandle>& changedElements() const noexcept { return data_->changedElements; }
  [[nodiscard]] bool isIdenticalTo(const TimelineLayoutMediaIndex& other) const noexcept {
    return data_ == other.data_;
  }

 private:
  friend class MediaIndexBuilder;
  struct Data {
    TimelineVersionRef version;
    LayoutMediaClassifier classifier;
    Aggregates definitions;
    Aggregates elements;
    Pages pages;
    std::vector<ElementHandle> changedElements;
  };
  explicit TimelineLayoutMediaIndex(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

}  // namespace velmor::timeline::layout
