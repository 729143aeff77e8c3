/*
 * Builds a timeline document with an optional primary clip and an optional caption track, and
 * reads such a sequence back from a session. captionDocument() gathers elements, storylines,
 * connections and payloads in separate lists tied together by id, then moves them into one
 * sequence and its document. The position reads of CaptionReads go through the kernel's current
 * query, while text() and cueIds() take the route of the caption operations, so a test can compare
 * the two.
 */
#include "caption_fixture.hpp"

#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::testing {

using namespace velmor::timeline;
using project::Json;
using project::PayloadDocument;

namespace {

// The style is the same for each cue; only the text differs.
Json captionData(const std::string& text) {
  return Json{{"text", text},       {"fontSize", 48.0}, {"color", "#FFFFFF"}, {"strokeColor", "#000000"},
              {"strokeWidth", 0.0}, {"positionY", -0.3}};
}

}  // namespace

// The track's connection names clip "a", which is added only for a primary above zero.
project::TimelineDocument captionDocument(std::optional<FixtureTrack> track, RationalTime primary, Json settings) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> primaryMembers;
  std::vector<StorylineDto> storylines;
  std::vector<ConnectionDto> connections;
  // Stored even when no clip "a" is made to refer to it.
  std::vector<PayloadDocument> payloads{PayloadDocument("payload-a", "video", Json{{"videoTrackIndex", 0}})};
  if (primary > RationalTime::zero()) {
    elements.emplace_back(ElementId("a"), ElementStructure::content, TimeRange(RationalTime::zero(), primary), primary,
                          ElementDtoOptions{.payloadRef = PayloadRef("payload-a"),
                                            .mediaRange = TimeRange(RationalTime::zero(), primary)});
    primaryMembers.emplace_back("a");
  }
  storylines.emplace_back(StorylineId("primary"), primaryMembers, TimeDomain::serial);
  if (track) {
    std::vector<ElementId> members;
    // The latest end reached so far, which becomes the length of the track's container.
    RationalTime span = RationalTime::zero();
    // The gap keeps a parallel track at least `length` long. Without it the track ends with its
    // last cue. A serial track gets no gap, as it would push the cues back.
    if (track->withGap && !track->serial) {
      elements.emplace_back(ElementId("extent"), ElementStructure::gap, TimeRange(RationalTime::zero(), track->length),
                            track->length);
      members.emplace_back("extent");
      span = track->length;
    }
    for (const FixtureCue& cue : track->cues) {
      elements.emplace_back(ElementId(cue.id), ElementStructure::content, TimeRange(RationalTime::zero(), cue.duration),
                            cue.duration,
                            ElementDtoOptions{.payloadRef = PayloadRef(track->payloadPrefix + cue.id),
                                              .sourceExtendable = true,
                                              .parallelOffset = track->serial ? RationalTime::zero() : cue.offset,
                                              .name = cue.text});
      members.emplace_back(cue.id);
      // The key must be put together just as in the cue's payloadRef above, or the cue would name
      // a payload that is not there.
      payloads.emplace_back(track->payloadPrefix + cue.id, "caption", captionData(cue.text));
      // Serial cues add up: 2 s and 3 s give 2, then 5. Parallel cues count from their own offset:
      // with a 60 s gap, a cue at 58 s lasting 5 s moves the end to 63, and one that ends earlier
      // leaves it alone.
      const RationalTime end = track->serial ? span + cue.duration : cue.offset + cue.duration;
      if (end > span) span = end;
    }
    storylines.emplace_back(StorylineId("cues"), members, track->serial ? TimeDomain::serial : TimeDomain::parallel);
    // Added after the loop because its range and duration need the final span.
    elements.emplace_back(
        ElementId("role"), ElementStructure::container, TimeRange(RationalTime::zero(), span), span,
        ElementDtoOptions{
            .payloadRef = PayloadRef("role-doc"), .containerStorylineId = StorylineId("cues"), .name = "Track"});
    connections.emplace_back(ConnectionId("link-role"), ElementId("a"), ElementId("role"), track->start,
                             RationalTime::zero(), ConnectionSide::above);
    payloads.emplace_back("role-doc", "caption-role", Json{{"name", "Track"}, {"language", track->language}});
  }
  TimelineDto sequence(kCaptionSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       std::move(storylines), std::move(elements), std::move(connections));
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kCaptionSequence,
                                   {.payloads = std::move(payloads), .settings = std::move(settings)});
}

// Keeps the version in a member, so the returned reference has an owner after the call. The next
// read replaces that version, so don't hold the reference across an edit and another read.
const TimelineQuery& CaptionReads::query() const {
  version_ = session.timeline(kCaptionSequence).kernel.current();
  return version_->sharedQuery();
}

// The id must be in the sequence, since the result is dereferenced unchecked. Ask exists() first
// where it may be gone.
ElementHandle CaptionReads::handle(const std::string& id) const { return *query().elementById(ElementId(id)); }

// Being found by id is not enough: an element without an owner counts as absent.
bool CaptionReads::exists(const std::string& id) const {
  const auto found = query().elementById(ElementId(id));
  return found && query().ownerOf(*found).has_value();
}

std::int64_t CaptionReads::start(const std::string& id) const { return query().absoluteStart(handle(id)); }

std::int64_t CaptionReads::duration(const std::string& id) const { return query().element(handle(id)).duration(); }

// Zero for the cues of a serial track built above, whose place comes from their order.
std::int64_t CaptionReads::offset(const std::string& id) const { return query().element(handle(id)).parallelOffset(); }

std::string CaptionReads::text(const std::string& id) const {
  return EditorCaptionEditing(session).caption(kCaptionSequence, id).text();
}

std::vector<std::string> CaptionReads::cueIds(const std::string& roleId) const {
  std::vector<std::string> ids;
  // The loop ends only at a page whose nextOffset is null, after that page's ids were added. A
  // track of more than 100 cues therefore takes several calls.
  for (std::int64_t offset = 0;;) {
    const Json page = EditorCaptionEditing(session).listCaptions(kCaptionSequence, ListCaptions(roleId, offset, 100));
    for (const Json& cue : page.at("cues")) ids.push_back(cue.at("captionId").get<std::string>());
    if (page.at("nextOffset").is_null()) return ids;
    offset = page.at("nextOffset").get<std::int64_t>();
  }
}

}  // namespace velmor::editor::testing
