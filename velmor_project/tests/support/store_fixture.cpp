/*
 * Builds timeline documents over the fixture sequence and edits a live kernel for the store tests.
 * A document is not changed in place: withSequences and atRevision build a new one from the parts
 * of the old. Kernel edits go through commit, which forks the current version, runs the caller's
 * edit on the transaction and publishes the result.
 */
#include "store_fixture.hpp"

#include "timeline_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::project::testing {

std::vector<PayloadDocument> fixturePayloads() {
  std::vector<PayloadDocument> payloads;
  // These ids match the payload references in fixtureSequence, so a new reference there needs an
  // entry here.
  for (const char* id : {"payload-a", "payload-b", "payload-title", "payload-dissolve", "payload-wipe"}) {
    payloads.emplace_back(id, "video", Json{{"label", id}});
  }
  return payloads;
}

TimelineDocument fixtureDocument(const DocumentShape& shape) {
  return TimelineDocument(shape.id, shape.name, {fixtureSequence()}, timeline::SequenceId("sequence-1"),
                          {.payloads = shape.payloads, .settings = shape.settings, .revision = shape.revision});
}

TimelineDocument withSequences(const TimelineDocument& document, std::vector<timeline::TimelineDto> sequences) {
  // The default sequence id is carried over, so the list given has to keep a sequence with that
  // id.
  return TimelineDocument(
      document.id(), document.name(), std::move(sequences), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = document.revision()});
}

TimelineDocument atRevision(const TimelineDocument& document, std::int64_t revision) {
  return TimelineDocument(
      document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = revision});
}

std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "";
}

timeline::ElementHandle handleOf(const timeline::TimelineKernel& kernel, const char* id) {
  // The id must name an element of the current version, as the lookup result is dereferenced
  // directly.
  return *kernel.current()->query().elementById(timeline::ElementId(id));
}

void commit(timeline::TimelineKernel& kernel, const std::function<void(timeline::TimelineTransaction&)>& edit) {
  timeline::TimelineTransaction transaction = kernel.forkVersion(kernel.current());
  // An exception from the edit leaves before publishPreview, so nothing is published.
  edit(transaction);
  kernel.publishPreview(transaction.finishPreview());
}

void setOpacity(timeline::TimelineKernel& kernel, double value) {
  const timeline::ElementHandle clip = handleOf(kernel, "clip-a");
  // Takes the first parameter's definition, which is canvas.opacity in the fixture.
  const timeline::TimelineParameterDefinition definition =
      kernel.exportElementDto(clip).parameters().at(0).definition();
  commit(kernel, [&](timeline::TimelineTransaction& t) {
    t.setParameterCurve(clip, timeline::ParameterCurveDto(definition, {timeline::ParameterKeyframeDto(
                                                                          timeline::RationalTime(0, 1), value,
                                                                          timeline::ParameterInterpolation::linear)}));
  });
}

}  // namespace velmor::project::testing
