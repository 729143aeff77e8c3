#pragma once
// The timeline exchange form: plain, immutable records that name everything by identifier and
// measure everything in RationalTime. They hold no handles and no ticks.
//
// Every list field is taken by value, so a record never shares a mutable list with its creator
// (pass with std::move to hand a list over without a copy). Constructors check nothing beyond the
// value types' own rules; a timeline's consistency is checked when the kernel imports it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline/model/parameter.hpp>
#include <velmor_timeline/model/rational_time.hpp>
#include <velmor_timeline/model/time_range.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::timeline {

// One piece of a retime map: projectDuration of storyline time reading source time from
// sourceStart across sourceDelta.
class RetimeSegmentDto {
 public:
  RetimeSegmentDto(RationalTime projectDuration, RationalTime sourceStart, RationalTime sourceDelta) noexcept
      : projectDuration_(projectDuration), sourceStart_(sourceStart), sourceDelta_(sourceDelta) {}
  [[nodiscard]] const RationalTime& projectDuration() const noexcept { return projectDuration_; }
  [[nodiscard]] const RationalTime& sourceStart() const noexcept { return sourceStart_; }
  [[nodiscard]] const RationalTime& sourceDelta() const noexcept { return sourceDelta_; }

 private:
  RationalTime projectDuration_, sourceStart_, sourceDelta_;
};

// One effect window of a transition, starting boundaryOffset from the boundary.
class TransitionEffectWindowDto {
 public:
  TransitionEffectWindowDto(RationalTime boundaryOffset, RationalTime projectDuration) noexcept
      : boundaryOffset_(boundaryOffset), projectDuration_(projectDuration) {}
  [[nodiscard]] const RationalTime& boundaryOffset() const noexcept { return boundaryOffset_; }
  [[nodiscard]] const RationalTime& projectDuration() const noexcept { return projectDuration_; }

 private:
  RationalTime boundaryOffset_, projectDuration_;
};

// One segment of a transition's phase map, covering projectDuration of storyline time.
class TransitionPhaseSegmentDto {
 public:
  TransitionPhaseSegmentDto(RationalTime projectDuration, RationalTime phaseStart, RationalTime phaseDelta) noexcept
      : projectDuration_(projectDuration), phaseStart_(phaseStart), phaseDelta_(phaseDelta) {}
  [[nodiscard]] const RationalTime& projectDuration() const noexcept { return projectDuration_; }
  [[nodiscard]] const RationalTime& phaseStart() const noexcept { return phaseStart_; }
  [[nodiscard]] const RationalTime& phaseDelta() const noexcept { return phaseDelta_; }

 private:
  RationalTime projectDuration_, phaseStart_, phaseDelta_;
};

// A gain envelope inherited from containers, nested without a fixed depth (every multi-segment
// retime adds a level). Copy and destruction walk the nesting iteratively, so no depth can exhaust
// the stack.
class AudioGainEnvelopeDto {
 public:
  AudioGainEnvelopeDto(std::vector<ParameterCurveDto> curves, std::vector<AudioGainEnvelopeDto> inputs,
                       std::vector<RetimeSegmentDto> retimeSegments, RationalTime offset, RationalTime rate);
  AudioGainEnvelopeDto(const AudioGainEnvelopeDto& other);
  AudioGainEnvelopeDto(AudioGainEnvelopeDto&&) noexcept = default;
  AudioGainEnvelopeDto& operator=(const AudioGainEnvelopeDto& other);
  AudioGainEnvelopeDto& operator=(AudioGainEnvelopeDto&&) noexcept = default;
  ~AudioGainEnvelopeDto();

  [[nodiscard]] const std::vector<ParameterCurveDto>& curves() const noexcept { return curves_; }
  [[nodiscard]] const std::vector<AudioGainEnvelopeDto>& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const std::vector<RetimeSegmentDto>& retimeSegments() const noexcept { return retimeSegments_; }
  [[nodiscard]] const RationalTime& offset() const noexcept { return offset_; }
  [[nodiscard]] const RationalTime& rate() const noexcept { return rate_; }

 private:
  std::vector<ParameterCurveDto> curves_;
  std::vector<AudioGainEnvelopeDto> inputs_;
  std::vector<RetimeSegmentDto> retimeSegments_;
  RationalTime offset_;
  RationalTime rate_;
};

// One storyline: its members in storyline order and how they share time.
class StorylineDto {
 public:
  StorylineDto(StorylineId id, std::vector<ElementId> elementIds, TimeDomain timeDomain,
               std::optional<std::string> name = std::nullopt)
      : id_(std::move(id)), elementIds_(std::move(elementIds)), timeDomain_(timeDomain), name_(std::move(name)) {}

  [[nodiscard]] const StorylineId& id() const noexcept { return id_; }
  [[nodiscard]] const std::vector<ElementId>& elementIds() const noexcept { return elementIds_; }
  [[nodiscard]] TimeDomain timeDomain() const noexcept { return timeDomain_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }

 private:
  StorylineId id_;
  std::vector<ElementId> elementIds_;
  TimeDomain timeDomain_;
  std::optional<std::string> name_;
};

// The optional fields of an element, with their defaults; set them by name:
// ElementDto(id, structure, range, duration, {.payloadRef = PayloadRef("p"), .enabled = false}).
struct ElementDtoOptions {
  std::vector<RetimeSegmentDto> retimeSegments{};  // empty: no retiming
  std::vector<ParameterCurveDto> parameters{};
  std::optional<AudioGainEnvelopeDto> inheritedAudioGain{};
  std::optional<PayloadRef> payloadRef{};
  std::optional<TimeRange> mediaRange{};  // the source media that exists
  bool sourceExtendable = false;          // only content without a finite media range may set it
  std::optional<StorylineId> containerStorylineId{};
  ContainerViewMode containerViewMode = ContainerViewMode::followDefinition;
  std::optional<ElementId> selectedChildId{};
  RationalTime parallelOffset{};  // the offset inside an offset time domain
  bool enabled = true;
  std::optional<std::string> name{};
};

// One element: clip, gap or container.
class ElementDto {
 public:
  // sourceRange: the part of the source the element plays; duration: its length on its storyline.
  ElementDto(ElementId id, ElementStructure structure, TimeRange sourceRange, RationalTime duration,
             ElementDtoOptions options = {})
      : id_(std::move(id)),
        structure_(structure),
        sourceRange_(sourceRange),
        duration_(duration),
        options_(std::move(options)) {}

  [[nodiscard]] const ElementId& id() const noexcept { return id_; }
  [[nodiscard]] ElementStructure structure() const noexcept { return structure_; }
  [[nodiscard]] const TimeRange& sourceRange() const noexcept { return sourceRange_; }
  [[nodiscard]] const RationalTime& duration() const noexcept { return duration_; }
  [[nodiscard]] const std::vector<RetimeSegmentDto>& retimeSegments() const noexcept { return options_.retimeSegments; }
  [[nodiscard]] const std::vector<ParameterCurveDto>& parameters() const noexcept { return options_.parameters; }
  [[nodiscard]] const std::optional<AudioGainEnvelopeDto>& inheritedAudioGain() const noexcept {
    return options_.inheritedAudioGain;
  }
  [[nodiscard]] const std::optional<PayloadRef>& payloadRef() const noexcept { return options_.payloadRef; }
  [[nodiscard]] const std::optional<TimeRange>& mediaRange() const noexcept { return options_.mediaRange; }
  [[nodiscard]] bool sourceExtendable() const noexcept { return options_.sourceExtendable; }
  [[nodiscard]] const std::optional<StorylineId>& containerStorylineId() const noexcept {
    return options_.containerStorylineId;
  }
  [[nodiscard]] ContainerViewMode containerViewMode() const noexcept { return options_.containerViewMode; }
  [[nodiscard]] const std::optional<ElementId>& selectedChildId() const noexcept { return options_.selectedChildId; }
  [[nodiscard]] const RationalTime& parallelOffset() const noexcept { return options_.parallelOffset; }
  [[nodiscard]] bool enabled() const noexcept { return options_.enabled; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return options_.name; }

 private:
  ElementId id_;
  ElementStructure structure_;
  TimeRange sourceRange_;
  RationalTime duration_;
  ElementDtoOptions options_;
};

// A connected element (target) attached to a point of its anchor; both times are measured from
// the start of their element.
class ConnectionDto {
 public:
  ConnectionDto(ConnectionId id, ElementId anchorId, ElementId targetId, RationalTime anchorTime,
                RationalTime targetTime, ConnectionSide side)
      : id_(std::move(id)),
        anchorId_(std::move(anchorId)),
        targetId_(std::move(targetId)),
        anchorTime_(anchorTime),
        targetTime_(targetTime),
        side_(side) {}

  [[nodiscard]] const ConnectionId& id() const noexcept { return id_; }
  [[nodiscard]] const ElementId& anchorId() const noexcept { return anchorId_; }
  [[nodiscard]] const ElementId& targetId() const noexcept { return targetId_; }
  [[nodiscard]] const RationalTime& anchorTime() const noexcept { return anchorTime_; }
  [[nodiscard]] const RationalTime& targetTime() const noexcept { return targetTime_; }
  [[nodiscard]] ConnectionSide side() const noexcept { return side_; }

 private:
  ConnectionId id_;
  ElementId anchorId_;
  ElementId targetId_;
  RationalTime anchorTime_;
  RationalTime targetTime_;
  ConnectionSide side_;
};

// The phase data of a transition, each field optional.
struct TransitionDtoOptions {
  std::optional<RationalTime> effectDuration{};
  std::vector<TransitionPhaseSegmentDto> phaseSegments{};
  std::vector<TransitionEffectWindowDto> effectWindows{};
  std::optional<RationalTime> overlapReduction{};
  std::optional<PayloadRef> payloadRef{};
};

// A transition at the boundary between leftId and rightId of a storyline. A transition without
// effect duration, segments, windows and overlap reduction keeps only its payload reference; the
// rest is held in one shared side record.
class TransitionDto {
 public:
  TransitionDto(TransitionId id, StorylineId storylineId, std::optional<ElementId> leftId,
                std::optional<ElementId> rightId, RationalTime duration, RationalTime startOffset,
                TransitionTiming timing, TransitionDtoOptions options = {});

  [[nodiscard]] const TransitionId& id() const noexcept { return id_; }
  [[nodiscard]] const StorylineId& storylineId() const noexcept { return storylineId_; }
  [[nodiscard]] const std::optional<ElementId>& leftId() const noexcept { return leftId_; }
  [[nodiscard]] const std::optional<ElementId>& rightId() const noexcept { return rightId_; }
  [[nodiscard]] const RationalTime& duration() const noexcept { return duration_; }
  [[nodiscard]] const RationalTime& startOffset() const noexcept { return startOffset_; }
  [[nodiscard]] TransitionTiming timing() const noexcept { return timing_; }
  [[nodiscard]] const std::optional<PayloadRef>& payloadRef() const noexcept { return payloadRef_; }

  // True when effect duration, segments, windows or an overlap reduction were given.
  [[nodiscard]] bool hasPhaseData() const noexcept { return phase_ != nullptr; }
  [[nodiscard]] std::optional<RationalTime> effectDuration() const noexcept;
  [[nodiscard]] const std::vector<TransitionPhaseSegmentDto>& phaseSegments() const noexcept;
  [[nodiscard]] const std::vector<TransitionEffectWindowDto>& effectWindows() const noexcept;
  // The given overlap reduction; when absent, duration for overlap timing and 0 for mediaHandles.
  [[nodiscard]] RationalTime overlapReduction() const noexcept;

 private:
  struct Phase {
    std::optional<RationalTime> effectDuration;
    std::vector<TransitionPhaseSegmentDto> phaseSegments;
    std::vector<TransitionEffectWindowDto> effectWindows;
    std::optional<RationalTime> overlapReduction;
  };

  TransitionId id_;
  StorylineId storylineId_;
  std::optional<ElementId> leftId_;
  std::optional<ElementId> rightId_;
  RationalTime duration_;
  RationalTime startOffset_;
  TransitionTiming timing_;
  std::optional<PayloadRef> payloadRef_;
  std::shared_ptr<const Phase> phase_;  // immutable, so copies of the record share it
};

// One timeline.
class TimelineDto {
 public:
  TimelineDto(SequenceId id, TimelineFormat format, StorylineId primaryStorylineId,
              std::vector<StorylineDto> storylines, std::vector<ElementDto> elements,
              std::vector<ConnectionDto> connections = {}, std::vector<TransitionDto> transitions = {},
              std::optional<std::string> name = std::nullopt)
      : id_(std::move(id)),
        format_(std::move(format)),
        primaryStorylineId_(std::move(primaryStorylineId)),
        storylines_(std::move(storylines)),
        elements_(std::move(elements)),
        connections_(std::move(connections)),
        transitions_(std::move(transitions)),
        name_(std::move(name)) {}
  // Defined in the source: the implicit ones would be compiled in every object that copies or
  // drops a timeline.
  TimelineDto(const TimelineDto&);
  TimelineDto(TimelineDto&&) noexcept;
  TimelineDto& operator=(const TimelineDto&);
  TimelineDto& operator=(TimelineDto&&) noexcept;
  ~TimelineDto();

  [[nodiscard]] const SequenceId& id() const noexcept { return id_; }
  [[nodiscard]] const TimelineFormat& format() const noexcept { return format_; }
  // The storyline at the root of the timeline.
  [[nodiscard]] const StorylineId& primaryStorylineId() const noexcept { return primaryStorylineId_; }
  [[nodiscard]] const std::vector<StorylineDto>& storylines() const noexcept { return storylines_; }
  [[nodiscard]] const std::vector<ElementDto>& elements() const noexcept { return elements_; }
  [[nodiscard]] const std::vector<ConnectionDto>& connections() const noexcept { return connections_; }
  [[nodiscard]] const std::vector<TransitionDto>& transitions() const noexcept { return transitions_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }

 private:
  SequenceId id_;
  TimelineFormat format_;
  StorylineId primaryStorylineId_;
  std::vector<StorylineDto> storylines_;
  std::vector<ElementDto> elements_;
  std::vector<ConnectionDto> connections_;
  std::vector<TransitionDto> transitions_;
  std::optional<std::string> name_;
};

}  // namespace velmor::timeline
