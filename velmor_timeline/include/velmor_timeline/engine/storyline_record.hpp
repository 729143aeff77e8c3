#pragma once
// StorylineRecord: one storyline of a version, kept in the version's storyline map by handle index.
//
// Immutable; each with... copy replaces one field and shares the rest (rope root, instance maps,
// interval tree). Instance maps are keyed by packed element handle key.
//
// Invariants kept by import and editing:
// - owner is the container that defines the storyline; absent for the primary storyline and for
//   storylines no container refers to;
// - additionalInstances only for serial and parallel definitions, absent when empty;
// - alternativeSelections (member key -> containers selecting it) for selection and
//   synchronizedSelection definitions that a container refers to, absent otherwise;
//   alternativeInstanceCount counts those containers, owner included, and is 0 for other domains;
// - syncIntervals only for a parallel storyline that a container refers to and that has members.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/rope_page.hpp>
#include <velmor_timeline/engine/sync_interval.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {

class StorylineRecord {
 public:
  using Instances = PersistentRadix<ElementHandle>;
  using Selections = PersistentRadix<Instances>;

  struct Fields {
    StorylineId id;
    RopeRoot root{};
    TimeDomain timeDomain = TimeDomain::serial;
    std::optional<std::string> name{};
    std::optional<ElementHandle> owner{};
    std::optional<Instances> additionalInstances{};
    std::optional<Selections> alternativeSelections{};
    std::int64_t alternativeInstanceCount = 0;
    SyncIntervalTree syncIntervals{};
  };

  explicit StorylineRecord(Fields fields) noexcept : f_(std::move(fields)) {}

  [[nodiscard]] const StorylineId& id() const noexcept { return f_.id; }
  // The rope of the members in order; null without members.
  [[nodiscard]] const RopeRoot& root() const noexcept { return f_.root; }
  [[nodiscard]] TimeDomain timeDomain() const noexcept { return f_.timeDomain; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return f_.name; }
  [[nodiscard]] const std::optional<ElementHandle>& owner() const noexcept { return f_.owner; }
  [[nodiscard]] const std::optional<Instances>& additionalInstances() const noexcept { return f_.additionalInstances; }
  [[nodiscard]] const std::optional<Selections>& alternativeSelections() const noexcept {
    return f_.alternativeSelections;
  }
  [[nodiscard]] std::int64_t alternativeInstanceCount() const noexcept { return f_.alternativeInstanceCount; }
  // Null when absent.
  [[nodiscard]] const SyncIntervalTree& syncIntervals() const noexcept { return f_.syncIntervals; }

  [[nodiscard]] StorylineRecord withRoot(RopeRoot root) const { return with(&Fields::root, std::move(root)); }
  [[nodiscard]] StorylineRecord withSyncIntervals(SyncIntervalTree tree) const {
    return with(&Fields::syncIntervals, std::move(tree));
  }
  [[nodiscard]] StorylineRecord withAlternativeInstanceCount(std::int64_t count) const {
    return with(&Fields::alternativeInstanceCount, count);
  }
  [[nodiscard]] StorylineRecord withAdditionalInstances(const std::optional<Instances>& instances) const {
    return with(&Fields::additionalInstances, instances);
  }
  [[nodiscard]] StorylineRecord withAlternativeSelections(const std::optional<Selections>& selections) const {
    return with(&Fields::alternativeSelections, selections);
  }
  [[nodiscard]] StorylineRecord withOwner(std::optional<ElementHandle> owner) const {
    return with(&Fields::owner, owner);
  }

 private:
  template <class T>
  [[nodiscard]] StorylineRecord with(T Fields::* field, T value) const {
    Fields next = f_;
    next.*field = std::move(value);
    return StorylineRecord(std::move(next));
  }
  // Engaging or resetting explicitly keeps GCC from reading a disengaged payload.
  template <class T>
  [[nodiscard]] StorylineRecord with(std::optional<T> Fields::* field, const std::optional<T>& value) const {
    Fields next = f_;
    if (value) {
      (next.*field).emplace(*value);
    } else {
      (next.*field).reset();
    }
    return StorylineRecord(std::move(next));
  }

  Fields f_;
};

}  // namespace velmor::timeline
