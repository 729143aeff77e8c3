/*
 * Builds timelines small enough to work out by hand. clipKernel() imports a single clip straight
 * into a kernel, with curves that curve() can supply. editorSequence() stays in the exchange form,
 * and editorDocument() wraps such sequences with the payloads their clips refer to.
 */
#include "editor_fixture.hpp"

#include <utility>

namespace velmor::editor::testing {

using namespace velmor::timeline;

// The limits lie evenly around zero, from -bound to bound, so `value` and the keys should stay
// within them.
ParameterCurveDto curve(const std::string& id, double value, std::vector<Key> keys, double bound) {
  std::vector<ParameterKeyframeDto> frames;
  for (const Key& k : keys) frames.emplace_back(k.at, k.value, k.interpolation);
  return ParameterCurveDto(TimelineParameterDefinition(id, value, -bound, bound), std::move(frames));
}

TimelineKernel clipKernel(std::int64_t seconds, std::vector<ParameterCurveDto> curves,
                          std::vector<RetimeSegmentDto> retime) {
  const TimeRange range(RationalTime(0, 1), RationalTime(seconds, 1));
  RationalTime duration(seconds, 1);
  // Retiming changes the clip's length on the timeline but not its source range: 4 s of source in
  // one segment with a project duration of 2 s gives a range of 4 s and a duration of 2 s.
  if (!retime.empty()) {
    duration = RationalTime::zero();
    for (const RetimeSegmentDto& s : retime) duration = duration + s.projectDuration();
  }
  // Moves the segments away, so the sum above has to come first.
  std::vector<ElementDto> elements{ElementDto(ElementId("clip"), ElementStructure::content, range, duration,
                                              {.retimeSegments = std::move(retime), .parameters = std::move(curves)})};
  return TimelineKernel::importDto(TimelineDto(
      SequenceId("s"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("clip")}, TimeDomain::serial)}, std::move(elements)));
}

// For "sequence-2" the clips become "a-sequence-2" and so on, and the connection
// "link-c-sequence-2".
TimelineDto editorSequence(const std::string& id) {
  // Element ids are unique across a timeline: sequences other than the first suffix theirs.
  const std::string suffix = id == "sequence-1" ? "" : "-" + id;
  // Uses the first 2 s of 10 s of media, which leaves 8 s after the clip's end.
  const auto clip = [&](const char* name, const char* payload) {
    return ElementDto(
        ElementId(name + suffix), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
        RationalTime(2, 1),
        {.payloadRef = PayloadRef(payload), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  std::vector<ElementDto> elements{clip("a", "payload-a"), clip("b", "payload-b"), clip("c", "payload-a")};
  // Ties the start of "c" to half a second into "a". Being 2 s long, it runs from 0.5 s to 2.5 s,
  // past the end of "a" and over "b".
  std::vector<ConnectionDto> connections{ConnectionDto(ConnectionId("link-c" + suffix), ElementId("a" + suffix),
                                                       ElementId("c" + suffix), RationalTime(1, 2), RationalTime(0, 1),
                                                       ConnectionSide::above)};
  // The storyline's id carries the sequence id even for the first one: "primary-sequence-1".
  return TimelineDto(SequenceId(id), TimelineFormat(RationalTime(1, 25)), StorylineId("primary-" + id),
                     {StorylineDto(StorylineId("primary-" + id), {ElementId("a" + suffix), ElementId("b" + suffix)},
                                   TimeDomain::serial)},
                     std::move(elements), std::move(connections));
}

project::TimelineDocument editorDocument(project::Json settings, std::vector<TimelineDto> sequences) {
  if (sequences.empty()) sequences.push_back(editorSequence());
  const project::Json video{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}};
  std::vector<project::PayloadDocument> payloads{project::PayloadDocument("payload-a", "video", video),
                                                 project::PayloadDocument("payload-b", "video", video)};
  // Copied out beforehand, because the call below moves the sequences away.
  std::optional<SequenceId> defaultId = sequences.front().id();
  return project::TimelineDocument("timeline-1", "Main", std::move(sequences), defaultId,
                                   {.payloads = std::move(payloads), .settings = std::move(settings)});
}

}  // namespace velmor::editor::testing
