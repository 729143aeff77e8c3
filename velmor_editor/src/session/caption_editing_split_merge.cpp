// Splitting one caption at a time and a text boundary, and merging captions of one track.
#include <algorithm>
#include <functional>
#include <set>

#include "../commands/text.hpp"
#include "caption_support.hpp"
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using detail::reject;
using timeline::ElementDto;
using timeline::ElementHandle;
using timeline::ElementId;
using timeline::ElementRecord;
using timeline::RationalTime;
using timeline::TimelineClock;
using timeline::TimelineQuery;

// Prevents an edit from being prepared without a layout, since both callers go on to read the
// scene projection from the result.
timeline::layout::TimelineLayoutComponentsRef publishedComponents(EditorTimelineAccess& access) {
  timeline::layout::TimelineLayoutComponentsRef components = access.layout.currentComponents();
  if (!components) throw timeline::StateFailure("Sequence has no published layout");
  return components;
}

// A caption with the text and another caption's style; the text is a part of a valid caption's.
EditorCaption restyled(std::string text, const EditorCaption& style) {
  // Font size and style are copied together, so the parts of a split and the result of a merge
  // look like the caption they came from.
  return EditorCaption(std::move(text), style.fontSize(), style.style());
}

}  // namespace

// Runs the actual split inside runEdit, which gets the operation's name and a diagnostic context.
// The callback borrows both arguments, so it must not outlive this call.
void EditorCaptionEditing::splitCaption(const SequenceId& sequence, const SplitCaption& command) {
  runEdit(
      session_, "splitCaption", sequence, [&] { splitCaptionNow(sequence, command); }, diagnosticContextFor(command));
}

// The existing element becomes the first part and keeps its id, so references to the caption go on
// pointing to its beginning. The second part is a new element on the same storyline.
void EditorCaptionEditing::splitCaptionNow(const SequenceId& sequence, const SplitCaption& command) {
  session_.checkOpen(sequence);
  if (command.expectedVersion() && *command.expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  EditorTimelineAccess access = session_.timeline(sequence);
  // Held for the whole method because the query and the element record are references reached
  // through this version.
  const timeline::TimelineVersionRef version = access.kernel.current();
  const TimelineQuery& query = version->sharedQuery();
  const std::optional<ElementHandle> handle = detail::elementNamed(query, command.captionId());
  if (!handle) reject("missingCaption", "Caption does not exist");
  const timeline::StorylineHandle storyline = query.localContext(*handle).storyline;
  // Both parts are placed by their parallel offset, so the split needs a storyline in the parallel
  // time domain.
  if (query.storylineTimeDomain(storyline) != timeline::TimeDomain::parallel) {
    reject("unsupported", "Caption is not in a parallel role");
  }
  const EditorCaption current = caption(sequence, command.captionId());
  const ElementRecord& record = query.element(*handle);

  // The offset counts from the caption's own start, not from the start of the sequence or the
  // track.
  std::int64_t at = 0;
  try {
    at = EditorPropertyCommands::ticks(command.offset());
  } catch (const timeline::TimelineFailure&) {
    reject("invalidTime", "Time must fit the timeline clock");
  }
  // Both ends are excluded so that each part lasts at least one tick: a caption of 10 ticks can be
  // split at 1 to 9.
  if (at <= 0 || at >= record.duration()) reject("invalidTime", "Split must be inside caption");

  const std::string& text = current.text();
  std::size_t boundary = 0;
  if (!command.textIndex()) {
    // Without a given index the text is cut at the middle entry of its code point offsets, so no
    // multi-byte character is torn. Requiring two entries keeps the index above 0: five entries
    // give index 2, two give index 1.
    const std::vector<std::size_t> points = detail::codePointOffsets(text);
    if (points.size() < 2) reject("invalidArguments", "Caption text is too short");
    boundary = points[points.size() / 2];
  } else {
    // The index counts UTF-16 units but the text is stored as UTF-8. In "éab" index 2 is byte 3,
    // because the first letter is one unit and two bytes. Index 0 and the full length are refused
    // since they leave one side empty.
    const std::int64_t index = *command.textIndex();
    const std::optional<std::size_t> offset = detail::utf8OffsetOfUtf16(text, index);
    if (index < 1 || index >= detail::utf16Length(text) || !offset) {
      reject("invalidArguments", "Invalid text boundary");
    }
    boundary = *offset;
  }
  // White space is removed only at the cut: "one two" cut at byte 4 becomes "one" and "two", while
  // space at the outer ends of the whole text stays.
  std::string firstText = detail::trimmedEnd(std::string_view(text).substr(0, boundary));
  std::string secondText = detail::trimmedStart(std::string_view(text).substr(boundary));
  // A cut next to trailing blanks passes the index test but leaves nothing to show, as with "ab  "
  // cut at byte 2, so the trimmed parts are tested as well.
  if (detail::trimmed(firstText).empty() || detail::trimmed(secondText).empty()) {
    reject("invalidArguments", "Both captions need text");
  }

  // Each part gets a payload document of its own. The caption's previous document is not altered;
  // the element is pointed to the new one in the edit.
  const project::PayloadDocument first = detail::captionDocument(restyled(firstText, current));
  const project::PayloadDocument second = detail::captionDocument(restyled(secondText, current));
  // The parts meet without gap or overlap. A caption at offset 100 with 10 ticks, split at 4,
  // becomes 100 to 104 and 104 to 110, so the rest is 6.
  const RationalTime rest = TimelineClock::fromTicks(record.duration() - at);
  const ElementDto added(ElementId(project::randomUuidV4()), timeline::ElementStructure::content,
                         timeline::TimeRange(RationalTime::zero(), rest), rest,
                         {.payloadRef = timeline::PayloadRef(second.id()),
                          .sourceExtendable = true,
                          .containerViewMode = timeline::ContainerViewMode::followDefinition,
                          .parallelOffset = TimelineClock::fromTicks(record.parallelOffset() + at),
                          .enabled = true,
                          .name = secondText});
  const auto edit = [&](timeline::TimelineTransaction& t) {
    t.setPayloadRef(*handle, timeline::PayloadRef(first.id()));
    t.setDuration(*handle, TimelineClock::fromTicks(at));
    (void)t.append(added, storyline);
  };
  // The two documents are handed over together with the edit because its elements refer to them by
  // id.
  publishWithDocuments(sequence, {first, second}, [&] {
    const timeline::layout::TimelineLayoutComponentsRef components = publishedComponents(access);
    return timeline::layout::detail::prepareConnectionEdit(edit, access.layout, access.kernel,
                                                           components->sceneProjection());
  });
}

// Folds the captions into the one that starts first. That element keeps its id and style, its span
// is stretched over all of them, and the other elements are erased.
void EditorCaptionEditing::mergeCaptions(const SequenceId& sequence, const MergeCaptions& command) {
  session_.checkOpen(sequence);
  if (command.expectedVersion() && *command.expectedVersion() != session_.version()) {
    reject("staleVersion", "Edit context changed");
  }
  const std::vector<std::string>& ids = command.captionIds();
  // The set drops repeated ids, so a size mismatch reveals a duplicate: a, a, b gives 2 against 3.
  // A duplicate would add its text twice and erase one position twice.
  if (ids.size() < 2 || std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    reject("invalidSelection", "Select distinct captions");
  }
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const TimelineQuery& query = version->sharedQuery();
  // The record pointers lead into the query of the version held above, so members must not be used
  // beyond that version's life.
  struct Member {
    ElementHandle handle;
    const ElementRecord* record;
    EditorCaption caption;
  };
  std::vector<Member> members;
  std::optional<timeline::StorylineHandle> storyline;
  for (const std::string& id : ids) {
    const std::optional<ElementHandle> handle = detail::elementNamed(query, id);
    if (!handle || !query.ownerOf(*handle)) reject("missingCaption", "Caption does not exist");
    EditorCaption content = caption(sequence, id);
    const timeline::StorylineHandle own = query.localContext(*handle).storyline;
    // The first caption fixes the storyline and each later one must match it, because the edit
    // erases by position within a single storyline.
    if ((storyline && own != *storyline) || query.storylineTimeDomain(own) != timeline::TimeDomain::parallel) {
      reject("invalidSelection", "Captions must share one role");
    }
    storyline = own;
    members.push_back({*handle, &query.element(*handle), std::move(content)});
  }
  // Equal starts keep the order they were given in.
  std::ranges::stable_sort(members, {}, [](const Member& m) { return m.record->parallelOffset(); });
  // After the sort the front member is the earliest, whatever order the ids came in. It decides
  // the style and is the one that survives.
  const Member& keeper = members.front();
  const std::int64_t start = keeper.record->parallelOffset();
  std::int64_t end = start;
  std::string text;
  for (const Member& m : members) {
    // The last caption to start need not be the last to end: 0 to 10 and 2 to 5 must give 10.
    // Pauses between captions are covered too, so 0 to 3 and 8 to 10 also merge to 0 to 10.
    end = std::max(end, m.record->parallelOffset() + m.record->duration());
    // The line break goes between texts only, so "one" and "two" become two lines with no leading
    // break.
    if (!text.empty()) text += '\n';
    text += detail::trimmed(m.caption.text());
  }
  std::optional<project::PayloadDocument> merged;
  try {
    merged.emplace(detail::captionDocument(restyled(std::move(text), keeper.caption)));
  } catch (const native_bridge::WireArgumentError&) {
    // The joined texts can pass the caption's length limit.
    reject("invalidCaptions", "Invalid generated text");
  }
  std::vector<std::int64_t> positions;
  // Counting starts at 1 to leave out the keeper, which must not be erased.
  for (std::size_t i = 1; i < members.size(); ++i) positions.push_back(query.positionOf(members[i].handle).index);
  // Erasing from the highest position down keeps the remaining ones valid. With 3 and 5, erasing 3
  // first would move the element at 5 to 4.
  std::ranges::sort(positions, std::greater<>());

  const auto edit = [&](timeline::TimelineTransaction& t) {
    t.setPayloadRef(keeper.handle, timeline::PayloadRef(merged->id()));
    t.setParallelOffset(keeper.handle, TimelineClock::fromTicks(start));
    // Only the length changes in practice, since start is the keeper's own offset. The result is
    // end minus start, for example 0 to 10 gives 10 ticks.
    t.setDuration(keeper.handle, TimelineClock::fromTicks(end - start));
    for (const std::int64_t position : positions) t.erase(position, *storyline);
  };
  publishWithDocuments(sequence, {*merged}, [&] {
    const timeline::layout::TimelineLayoutComponentsRef components = publishedComponents(access);
    return timeline::layout::detail::prepareConnectionEdit(edit, access.layout, access.kernel,
                                                           components->sceneProjection());
  });
}

}  // namespace velmor::editor
