#pragma once
// Small exchange-form builders for the kernel tests. Times are given in ticks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline::kernel_test {

[[nodiscard]] RationalTime T(std::int64_t ticks);

struct Builder {
  std::string primary = "main";
  std::vector<StorylineDto> storylines;
  std::vector<ElementDto> elements;
  std::vector<ConnectionDto> connections;
  std::vector<TransitionDto> transitions;
  std::optional<std::string> name = "Timeline";

  Builder& storyline(const std::string& id, const std::vector<std::string>& members,
                     TimeDomain domain = TimeDomain::serial);
  // Content over source [0, duration).
  Builder& clip(const std::string& id, std::int64_t duration, ElementDtoOptions options = {});
  Builder& clipAt(const std::string& id, std::int64_t sourceStart, std::int64_t sourceDuration, std::int64_t duration,
                  ElementDtoOptions options = {}, ElementStructure structure = ElementStructure::content);
  // A container of the definition over source [0, duration).
  Builder& container(const std::string& id, const std::string& definition, std::int64_t duration,
                     ElementDtoOptions options = {});
  Builder& connect(const std::string& id, const std::string& anchor, const std::string& target, std::int64_t anchorTime,
                   std::int64_t targetTime, ConnectionSide side = ConnectionSide::above);
  Builder& transition(const std::string& id, const std::string& storyline, std::optional<std::string> left,
                      std::optional<std::string> right, std::int64_t duration, std::int64_t startOffset,
                      TransitionTiming timing = TransitionTiming::overlap, TransitionDtoOptions options = {});

  [[nodiscard]] TimelineDto dto() const;
  [[nodiscard]] TimelineKernel kernel() const { return TimelineKernel::importDto(dto()); }
};

// "<code>: <message>" for a model failure, "<Kind>: <message>" for the others, "imported" on success.
[[nodiscard]] std::string importOutcome(const TimelineDto& dto);

// Four time domains, head and tail transitions, a fragmented overlap, connections above and below
// (one chained), retimes, parameters and an inherited gain envelope.
[[nodiscard]] Builder richTimeline();

// main: c0 .. c29 of 100 ticks with box (inner: i0 .. i9 of 10 ticks, itself 100) at index 10: long
// enough that ranges over most of the tour find few selected elements by their own positions.
[[nodiscard]] TimelineKernel longBoxKernel();

// A preview of the current version whose roots were changed by hand, standing in for an edit.
[[nodiscard]] TimelineVersionRef versionWith(TimelineKernel& kernel, const std::function<void(VersionRoots&)>& change);

[[nodiscard]] ParameterCurveDto curve(const std::string& id, std::vector<ParameterKeyframeDto> keyframes,
                                      ParameterSemantic semantic = ParameterSemantic::scalar);

}  // namespace velmor::timeline::kernel_test
