#pragma once
// Kernel records: the immutable element and connection records of a timeline version.
//
// Records refer to elements and storylines only through handles, so versions share records and
// replace them one at a time. A change builds a new record (copyWith); a copy shares every
// referenced structure (retime map, parameter index, envelope). Records define no equality:
// comparing versions is the business of the difference queries. All times are ticks.
//
// ElementRecord invariants, kept by import and editing (the record itself checks nothing):
// - duration >= 1, sourceDuration >= 0, sourceStart + sourceDuration fits in 64 bits;
// - mediaStart and mediaDuration are both present or both absent; with them, mediaStart <=
//   sourceStart and the source range ends at or before the media range; mediaDuration >= 1;
// - containerStoryline is present exactly for a container; only a container is fixedRange;
// - a gap has neither parameters nor an inherited audio gain;
// - parallelOffset is non-zero only for members of an offset time domain.
//
// ConnectionRecord: a connected element (target) attached to a point of its anchor element. Both
// times are ticks on their own element's time axis, so the target starts at anchorTime - targetTime
// on the anchor's axis. The record carries no side: that comes from the connection order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <velmor_timeline/engine/audio_gain.hpp>
#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {

class ElementRecord {
 public:
  // Every field, in declaration order; absent optionals and null references mean "none".
  struct Fields {
    ElementId id;
    ElementStructure structure;
    std::int64_t sourceStart;
    std::int64_t sourceDuration;
    std::int64_t duration;
    bool enabled = true;
    std::int64_t parallelOffset = 0;
    RetimeMap retime{};
    std::optional<std::int64_t> mediaStart{};
    std::optional<std::int64_t> mediaDuration{};
    bool sourceExtendable = false;
    std::optional<PayloadRef> payloadRef{};
    std::optional<StorylineHandle> containerStoryline{};
    ContainerViewMode containerViewMode = ContainerViewMode::followDefinition;
    std::optional<ElementHandle> selectedChild{};
    std::optional<std::string> name{};
    std::optional<ParameterIndex> parameters{};
    AudioGainEnvelope inheritedAudioGain{};
  };

  explicit ElementRecord(Fields fields) noexcept : f_(std::move(fields)) {}

  [[nodiscard]] const ElementId& id() const noexcept { return f_.id; }
  [[nodiscard]] ElementStructure structure() const noexcept { return f_.structure; }
  [[nodiscard]] std::int64_t sourceStart() const noexcept { return f_.sourceStart; }
  [[nodiscard]] std::int64_t sourceDuration() const noexcept { return f_.sourceDuration; }
  [[nodiscard]] std::int64_t duration() const noexcept { return f_.duration; }
  [[nodiscard]] bool enabled() const noexcept { return f_.enabled; }
  [[nodiscard]] std::int64_t parallelOffset() const noexcept { return f_.parallelOffset; }
  // Element time to source time; its project duration equals duration. Null without retiming.
  [[nodiscard]] const RetimeMap& retime() const noexcept { return f_.retime; }
  [[nodiscard]] const std::optional<std::int64_t>& mediaStart() const noexcept { return f_.mediaStart; }
  [[nodiscard]] const std::optional<std::int64_t>& mediaDuration() const noexcept { return f_.mediaDuration; }
  [[nodiscard]] bool sourceExtendable() const noexcept { return f_.sourceExtendable; }
  [[nodiscard]] const std::optional<PayloadRef>& payloadRef() const noexcept { return f_.payloadRef; }
  [[nodiscard]] const std::optional<StorylineHandle>& containerStoryline() const noexcept {
    return f_.containerStoryline;
  }
  [[nodiscard]] ContainerViewMode containerViewMode() const noexcept { return f_.containerViewMode; }
  [[nodiscard]] const std::optional<ElementHandle>& selectedChild() const noexcept { return f_.selectedChild; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return f_.name; }
  // Keyframed parameters by definition id; absent when the element has none.
  [[nodiscard]] const std::optional<ParameterIndex>& parameters() const noexcept { return f_.parameters; }
  // Null when the element inherits no audio gain.
  [[nodiscard]] const AudioGainEnvelope& inheritedAudioGain() const noexcept { return f_.inheritedAudioGain; }

  // Arguments left out keep the receiver's value; a null retime or envelope counts as left out.
  // clearRetime and clearParameters win over a given retime or parameters. payloadRef,
  // containerStoryline and inheritedAudioGain can be replaced, not removed.
  struct Changes {
    std::optional<std::int64_t> sourceStart{};
    std::optional<std::int64_t> sourceDuration{};
    std::optional<std::int64_t> duration{};
    std::optional<std::int64_t> parallelOffset{};
    RetimeMap retime{};
    bool clearRetime = false;
    std::optional<PayloadRef> payloadRef{};
    std::optional<StorylineHandle> containerStoryline{};
    std::optional<ContainerViewMode> containerViewMode{};
    std::optional<ParameterIndex> parameters{};
    bool clearParameters = false;
    AudioGainEnvelope inheritedAudioGain{};
  };
  // Checks nothing: the editing operation that calls it keeps the invariants.
  [[nodiscard]] ElementRecord copyWith(Changes changes) const {
    Fields next = f_;
    if (changes.sourceStart) next.sourceStart = *changes.sourceStart;
    if (changes.sourceDuration) next.sourceDuration = *changes.sourceDuration;
    if (changes.duration) next.duration = *changes.duration;
    if (changes.parallelOffset) next.parallelOffset = *changes.parallelOffset;
    if (changes.clearRetime) {
      next.retime = nullptr;
    } else if (changes.retime) {
      next.retime = std::move(changes.retime);
    }
    if (changes.payloadRef) next.payloadRef = std::move(changes.payloadRef);
    if (changes.containerStoryline) next.containerStoryline = changes.containerStoryline;
    if (changes.containerViewMode) next.containerViewMode = *changes.containerViewMode;
    if (changes.clearParameters) {
      next.parameters.reset();
    } else if (changes.parameters) {
      next.parameters = std::move(changes.parameters);
    }
    if (changes.inheritedAudioGain) next.inheritedAudioGain = std::move(changes.inheritedAudioGain);
    return ElementRecord(std::move(next));
  }

 private:
  Fields f_;
};

class ConnectionRecord {
 public:
  ConnectionRecord(ConnectionId id, ElementHandle anchor, ElementHandle target, std::int64_t anchorTime,
                   std::int64_t targetTime)
      : id_(std::move(id)), anchor_(anchor), target_(target), anchorTime_(anchorTime), targetTime_(targetTime) {}

  [[nodiscard]] const ConnectionId& id() const noexcept { return id_; }
  [[nodiscard]] ElementHandle anchor() const noexcept { return anchor_; }
  [[nodiscard]] ElementHandle target() const noexcept { return target_; }
  [[nodiscard]] std::int64_t anchorTime() const noexcept { return anchorTime_; }
  [[nodiscard]] std::int64_t targetTime() const noexcept { return targetTime_; }

  struct Changes {
    std::optional<ElementHandle> anchor{};
    std::optional<std::int64_t> anchorTime{};
    std::optional<std::int64_t> targetTime{};
  };
  // Keeps id and target; replaces whichever of the rest are given. Checks nothing.
  [[nodiscard]] ConnectionRecord copyWith(const Changes& changes) const {
    return ConnectionRecord(id_, changes.anchor.value_or(anchor_), target_, changes.anchorTime.value_or(anchorTime_),
                            changes.targetTime.value_or(targetTime_));
  }

  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;

 private:
  ConnectionId id_;
  ElementHandle anchor_;
  ElementHandle target_;
  std::int64_t anchorTime_;
  std::int64_t targetTime_;
};

}  // namespace velmor::timeline
