// Caption tracks and cue appending: the routine every caption-adding operation ends in, an empty
// new track, and cues with explicit timing or timing copied from existing captions.
#include <algorithm>
#include <limits>

#include "../commands/text.hpp"
#include "caption_support.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_connected_insert_edit.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using detail::hasPayloadType;
using detail::kCaptionRoleType;
using detail::reject;
using timeline::ElementDto;
using timeline::ElementHandle;
using timeline::ElementId;
using timeline::ElementRecord;
using timeline::RationalTime;
using timeline::TimelineClock;
using timeline::TimelineQuery;
using timeline::TimeRange;

// Applies to the text of each cue, not to the sum of all cues in a request.
constexpr std::int64_t kMaximumCaptionBytes = 65536;
// Enforced in addCaptions alone. Cues imported from a file reach appendCaptionCues without passing
// this limit.
constexpr std::size_t kMaximumAddedCues = 200;

// A caption cue element: placed by its offset in the track, named by the text it was made with.
ElementDto cueElement(const ElementId& id, const MappedCaptionCue& cue, std::int64_t roleStart,
                      const std::string& payloadId) {
  // The cue carries sequence times and the element needs track times: a cue from 130 to 150 in a
  // track at 100 gets offset 30 and length 20. The caller must have ruled out a cue that starts
  // before the track.
  const RationalTime length = TimelineClock::fromTicks(cue.end - cue.start);
  return ElementDto(id, timeline::ElementStructure::content, TimeRange(RationalTime::zero(), length), length,
                    {.payloadRef = timeline::PayloadRef(payloadId),
                     .sourceExtendable = true,
                     .containerViewMode = timeline::ContainerViewMode::followDefinition,
                     .parallelOffset = TimelineClock::fromTicks(cue.start - roleStart),
                     .enabled = true,
                     .name = cue.text});
}

// numerator x ticks per second / denominator, the fraction dropped; none beyond 64 bits.
std::optional<std::int64_t> truncatedTicks(const CommandTime& time) {
  // Rounds toward zero, where the file import refuses times that are not whole ticks. If a second
  // had 1000 ticks, 1/3 second would become 333.
  const checked::Checked<std::int64_t> ticks =
      checked::mul_div(time.numerator(), TimelineClock::ticksPerSecond, time.denominator());
  return ticks ? std::optional(*ticks) : std::nullopt;
}

}  // namespace

// Settles the target track, builds all documents and checks cue starts before it publishes one
// edit. Callers must have checked the open state, the expected version and the cue times. The list
// may be empty, which is how a bare track is made. The returned caption ids follow the order of
// the cues passed in.
Json EditorCaptionEditing::appendCaptionCues(const SequenceId& sequence, const std::vector<MappedCaptionCue>& cues,
                                             const std::string& language, const AppendTarget& target) {
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const TimelineQuery& query = version->sharedQuery();

  // The track is chosen in three ways: a given id must name an existing caption role, a request
  // for a new role skips the search, and otherwise a role is looked up by language. An empty
  // result here means that a track will be created.
  std::optional<ElementHandle> role;
  if (target.roleId) {
    role = detail::elementNamed(query, *target.roleId);
    if (!role || !hasPayloadType(session_, query.element(*role), kCaptionRoleType)) {
      reject("missingCaptionRole", "Target caption role does not exist");
    }
  } else if (!target.newRole) {
    role = captionRole(sequence, language);
  }
  const timeline::StorylineHandle primary = version->roots().primaryStoryline;
  std::optional<ElementHandle> anchor;
  // A new track is connected to the first element of the primary storyline. An existing track
  // already has its place, so an empty primary storyline is refused only when a track must be
  // created.
  if (query.storylineLength(primary) > 0) anchor = query.elementAt(primary, 0);
  if (!role && !anchor) reject("missingCaptionAnchor", "Captions require content on the primary storyline");
  const std::string roleId = role ? query.element(*role).id().value() : project::randomUuidV4();
  if (role && !query.element(*role).containerStoryline()) {
    reject("invalidCaptionRole", "Caption role has no cue storyline");
  }
  const std::string storylineId = project::randomUuidV4();

  // Scales the text with the canvas, 48 at a height of 1080: a height of 720 gives 32 and 2160
  // gives 96.
  const double fontSize = session_.canvas().height * 48 / 1080;
  std::vector<ElementId> cueIds;
  std::vector<project::PayloadDocument> captions;
  cueIds.reserve(cues.size());
  captions.reserve(cues.size());
  // Ids and documents are built in step, so index i means the same cue in cues, cueIds and
  // captions. The insertion below relies on that.
  for (const MappedCaptionCue& cue : cues) {
    cueIds.emplace_back(project::randomUuidV4());
    try {
      captions.push_back(detail::captionDocument(EditorCaption(cue.text, fontSize)));
    } catch (const native_bridge::WireArgumentError&) {
      reject("invalidCaptions", "Invalid generated text");
    }
  }
  // Matters for a new track only; an existing one keeps the name it has.
  const std::string roleName = target.name.value_or(EditorCaptionRole::defaultName(language));
  std::vector<project::PayloadDocument> documents;
  documents.reserve(captions.size() + 1);
  if (!role) {
    documents.emplace_back(project::randomUuidV4(), kCaptionRoleType, EditorCaptionRole{roleName, language}.toJson());
  }
  // The role's document is the first one added, so its id can be taken from the front. This must
  // happen before the captions are moved in behind it.
  const std::string roleDocumentId = role ? std::string() : documents.front().id();
  std::ranges::move(captions, std::back_inserter(documents));
  // Skips the role's document when there is one: the third cue uses documents[2] in an existing
  // track and documents[3] in a new one.
  const std::size_t firstCaption = role ? 0 : 1;

  const std::int64_t roleStart = role ? query.absoluteStart(*role) : 0;
  std::int64_t latestEnd = 0;
  for (const MappedCaptionCue& cue : cues) {
    // Such a cue would need a negative offset: in a track at 100, a cue at 90 would land at -10.
    if (cue.start < roleStart) {
      reject("captionBeforeRole", "Target captions start before the connected caption role");
    }
    latestEnd = std::max(latestEnd, cue.end);
  }
  const std::int64_t span = query.storylineSpan(primary);
  // The track reaches to the last new cue or to the end of the primary storyline, whichever is
  // later. With a track at 100 and a span of 1000, cues ending at 800 give 900 ticks, and cues
  // ending at 1300 give 1200.
  const std::int64_t roleLength = std::max(latestEnd - roleStart, checked::saturating_sub(span, roleStart));

  // Shared by both branches, so cues are placed the same way in an existing and in a new track.
  const auto insertCues = [&](timeline::TimelineTransaction& t, timeline::StorylineHandle storyline) {
    for (std::size_t i = 0; i < cues.size(); ++i) {
      (void)t.append(cueElement(cueIds[i], cues[i], roleStart, documents[firstCaption + i].id()), storyline);
    }
  };

  if (role) {
    const timeline::StorylineHandle storyline = *query.element(*role).containerStoryline();
    // The first gap in the storyline serves as the track's extent, the member whose duration
    // stands for the track's length.
    std::optional<ElementHandle> extent;
    for (const ElementHandle member : query.storylineElements(storyline)) {
      if (query.element(member).structure() == timeline::ElementStructure::gap) {
        extent = member;
        break;
      }
    }
    publishWithDocuments(sequence, documents, [&] {
      if (!extent) reject("invalidCaptionRole", "Caption role has no extent gap");
      const std::int64_t extentLength = query.element(*extent).duration();
      const auto edit = [&](timeline::TimelineTransaction& t) {
        // The extent is lengthened when needed but not shortened: 900 grows to a needed 1000,
        // while 1200 stays, so earlier captions near the end remain covered.
        if (extentLength < roleLength) t.setDuration(*extent, TimelineClock::fromTicks(roleLength));
        insertCues(t, storyline);
      };
      const timeline::layout::TimelineLayoutComponentsRef components = access.layout.currentComponents();
      if (!components) throw timeline::StateFailure("Sequence has no published layout");
      return timeline::layout::detail::prepareConnectionEdit(
          edit, access.layout, access.kernel, components->sceneProjection(),
          {.componentInvalidated = {timeline::layout::LayoutBodyId::element(*role)}});
    });
  } else {
    const RationalTime length = TimelineClock::fromTicks(roleLength);
    const TimeRange extentRange(RationalTime::zero(), length);
    // Creates the storyline first because the returned container refers to it by id. The gap is
    // appended along with the cues because later appends search the storyline for it; it has the
    // same length as the container.
    const auto build = [&](timeline::TimelineTransaction& t) {
      const timeline::StorylineHandle storyline = t.createStoryline(timeline::StorylineId(storylineId), roleName);
      (void)t.append(ElementDto(ElementId(project::randomUuidV4()), timeline::ElementStructure::gap, extentRange,
                                length, {.parallelOffset = RationalTime::zero()}),
                     storyline);
      insertCues(t, storyline);
      return ElementDto(ElementId(roleId), timeline::ElementStructure::container, extentRange, length,
                        {.payloadRef = timeline::PayloadRef(roleDocumentId),
                         .containerStorylineId = timeline::StorylineId(storylineId),
                         .containerViewMode = timeline::ContainerViewMode::followDefinition,
                         .name = roleName});
    };
    publishWithDocuments(sequence, documents, [&] {
      const timeline::layout::TimelineLayoutComponentsRef components = access.layout.currentComponents();
      if (!components) throw timeline::StateFailure("Sequence has no published layout");
      // The anchor can be dereferenced because a missing role together with a missing anchor was
      // rejected at the start.
      return timeline::layout::kLayoutConnectedInsertEdit.preview(
          *anchor, build, timeline::ConnectionId(project::randomUuidV4()), access.layout, access.kernel,
          components->sceneProjection());
    });
  }

  Json ids = Json::array();
  for (const ElementId& id : cueIds) ids.push_back(id.value());
  return Json{{"roleId", roleId}, {"captionIds", std::move(ids)}, {"cueCount", cues.size()}};
}

// Passes no cues and asks for a new role, so a further track is made even if one with that
// language exists. Its length is then the primary storyline's span, and the call is rejected if
// that storyline has no content.
Json EditorCaptionEditing::createCaptionTrack(const SequenceId& sequence, const CreateCaptionTrack& command) {
  session_.checkOpen(sequence);
  if (command.expectedVersion() && *command.expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  // Trimming serves the test only. Name and language are passed on exactly as given.
  if (detail::trimmed(command.name()).empty() || detail::trimmed(command.language()).empty()) {
    reject("invalidCaptionRole", "Name and language are required");
  }
  return appendCaptionCues(sequence, {}, command.language(), {.name = command.name(), .newRole = true});
}

// Turns each input into a cue with sequence times, either from explicit timing or by copying an
// existing caption's timing. One bad cue rejects the request before anything is appended.
Json EditorCaptionEditing::addCaptions(const SequenceId& sequence, const AddCaptions& command) {
  session_.checkOpen(sequence);
  if (command.expectedVersion() && *command.expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  if (command.cues().empty() || command.cues().size() > kMaximumAddedCues) {
    reject("invalidCaptions", "Supply between 1 and 200 cues");
  }
  // Fetched when the first cue refers to an existing caption and then kept, so all copied timings
  // come from the same version.
  std::optional<timeline::TimelineVersionRef> version;
  std::vector<MappedCaptionCue> cues;
  cues.reserve(command.cues().size());
  for (const CaptionCueInput& input : command.cues()) {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    if (!input.sourceCaptionId) {
      if (!input.start || !input.duration) {
        reject("invalidCaptions", "Supply sourceCaptionId OR both start and duration");
      }
      // Both values are cut to whole ticks, so a duration shorter than one tick becomes 0 and is
      // refused by the timing test below.
      const std::optional<std::int64_t> s = truncatedTicks(*input.start);
      const std::optional<std::int64_t> d = truncatedTicks(*input.duration);
      if (!s || !d) reject("invalidCaptions", "Caption time is too large");
      start = *s;
      duration = *d;
    } else {
      if (input.start || input.duration) reject("invalidCaptions", "Do not combine sourceCaptionId and timing");
      (void)caption(sequence, *input.sourceCaptionId);
      if (!version) version = session_.saveSession_.timeline(sequence).current();
      const TimelineQuery& query = (*version)->sharedQuery();
      // Dereferenced without a test, so it depends on the caption call above rejecting an id that
      // names no caption.
      const ElementHandle source = *query.elementById(ElementId(*input.sourceCaptionId));
      // The sequence time is copied, not the offset within the source's track, so the new cue
      // coincides with its source even when the two tracks start at different times.
      start = query.absoluteStart(source);
      duration = query.element(source).duration();
    }
    // The cue's own limit counts UTF-8 bytes; the UTF-16 limit alone lets wide scripts through.
    const bool textOk = !detail::trimmed(input.text).empty() && detail::utf16Length(input.text) <= 65536 &&
                        static_cast<std::int64_t>(input.text.size()) <= kMaximumCaptionBytes;
    // Written as a subtraction so that the test itself cannot overflow. The duration must be
    // tested first, since a negative one would push the difference past the maximum. It also makes
    // the sum on the next lines fit in 64 bits.
    const bool timingOk = duration >= 1 && start >= 0 && start <= std::numeric_limits<std::int64_t>::max() - duration;
    if (!textOk || !timingOk) reject("invalidCaptions", "Invalid caption text or timing");
    cues.push_back(MappedCaptionCue{start, start + duration, input.text});
  }
  // The returned caption ids therefore follow start time and not the order of the request; cues
  // with equal starts keep their given order.
  std::ranges::stable_sort(cues, {}, &MappedCaptionCue::start);
  // With no role id given, "und" is the language used to look for a track and, failing that, to
  // create one. With a role id the language has no effect on the track.
  return appendCaptionCues(sequence, cues, "und", {.roleId = command.roleId()});
}

}  // namespace velmor::editor
