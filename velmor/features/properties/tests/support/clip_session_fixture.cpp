/*
 * Builds two timeline documents in memory and carries one of them, or a caller's own, through a
 * project on disk into an editor session. The constructor fills the project in order of dependency
 * (empty timeline, assets, then the document) and opens the save session and editor session on the
 * result; the destructor unwinds them in reverse. `run` finishes the project's asynchronous calls
 * on the fixture's executor before the next step begins. `record` and `start` read the current
 * version through the view, while `failures` filters the events the session's callback collected.
 */
#include "clip_session_fixture.hpp"

#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::properties::testing {

namespace {

using namespace velmor::timeline;

RationalTime seconds(std::int64_t s) { return RationalTime(s, 1); }

// `length` seconds on the storyline showing `source` seconds of its media from its start.
ElementDto clip(const std::string& id, const char* payload, std::int64_t length, ElementDtoOptions options = {},
                std::int64_t source = 0) {
  options.payloadRef = PayloadRef(payload);
  options.mediaRange = TimeRange(seconds(0), seconds(20));
  // Zero means the clip uses as much media as it lasts. "segmented" passes 6: its 2 s at 1× use 2
  // s of media and its 2 s at 2× use 4 s, all within 4 s of storyline.
  if (source == 0) source = length;
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(seconds(0), seconds(source)), seconds(length),
                    std::move(options));
}

// The storyline is serial, so the lengths decide the starts: "av" 0 s, "silent" 4 s, "segmented" 6
// s, "detached" 10 s, "still" 12 s and the extras from 14 s, one second apart. Changing a length
// or inserting a clip moves those that follow.
project::TimelineDocument clipDocument(int extra) {
  std::vector<ElementDto> elements{
      clip("av", "p-av", 4),
      clip("silent", "p-silent", 2),
      clip("segmented", "p-av", 4,
           {.retimeSegments = {RetimeSegmentDto(seconds(2), seconds(0), seconds(2)),
                               RetimeSegmentDto(seconds(2), seconds(2), seconds(4))}},
           6),
      clip("detached", "p-av", 2,
           {.parameters = {editor::ClipAudioGain::detachmentCurve(true), editor::ClipAudioGain::muteCurve(true)}}),
      clip("still", "p-still", 2),
  };
  for (int i = 0; i < extra; ++i) elements.push_back(clip("extra-" + std::to_string(i), "p-av", 1));
  // The ids have to be copied out before `elements` is moved into the sequence below.
  std::vector<ElementId> order;
  for (const ElementDto& e : elements) order.push_back(e.id());
  TimelineDto sequence(kClipSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(order), TimeDomain::serial)},
                       std::move(elements));
  // The last argument names the assets a payload needs, and the constructor stores just "clip" and
  // "picture". "p-silent" differs from "p-av" by its missing audio track index.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-av", "video", {{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"clip"}),
      project::PayloadDocument("p-silent", "video", {{"videoTrackIndex", 0}}, {"clip"}),
      project::PayloadDocument("p-still", "image", project::Json::object(), {"picture"}),
  };
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kClipSequence,
                                   {.payloads = std::move(payloads)});
}

}  // namespace

namespace {

RationalTime secondsOf(std::int64_t s) { return RationalTime(s, 1); }

ElementDto clipOf(const std::string& id, const char* payload, std::int64_t length) {
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(secondsOf(0), secondsOf(length)),
                    secondsOf(length),
                    {.payloadRef = PayloadRef(payload), .mediaRange = TimeRange(secondsOf(0), secondsOf(20))});
}

}  // namespace

// Starts on the primary storyline: "av" 0 s, "gap" 4 s, "compound" 6 s, "silent" 7 s, "still" 9 s.
// The compound clip reaches "inner" through `containerStorylineId`; both sit in one flat element
// list, and the storylines' orders tell which line each belongs to.
project::TimelineDocument shellDocument() {
  std::vector<ElementDto> elements{
      clipOf("av", "p-av", 4),
      ElementDto(ElementId("gap"), ElementStructure::gap, TimeRange(secondsOf(0), secondsOf(2)), secondsOf(2)),
      ElementDto(ElementId("compound"), ElementStructure::container, TimeRange(secondsOf(0), secondsOf(1)),
                 secondsOf(1), {.containerStorylineId = StorylineId("inner-line")}),
      clipOf("inner", "p-av", 1),
      clipOf("silent", "p-silent", 2),
      clipOf("still", "p-still", 2),
  };
  TimelineDto first(
      kClipSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"),
                    {ElementId("av"), ElementId("gap"), ElementId("compound"), ElementId("silent"), ElementId("still")},
                    TimeDomain::serial),
       StorylineDto(StorylineId("inner-line"), {ElementId("inner")}, TimeDomain::serial)},
      std::move(elements));
  TimelineDto second(kSecondSequence, TimelineFormat(RationalTime(1, 30)), StorylineId("primary-2"),
                     {StorylineDto(StorylineId("primary-2"), {ElementId("b")}, TimeDomain::serial)},
                     {clipOf("b", "p-av", 3)});
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-av", "video", {{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"clip"}),
      project::PayloadDocument("p-silent", "video", {{"videoTrackIndex", 0}}, {"clip"}),
      project::PayloadDocument("p-still", "image", project::Json::object(), {"picture"}),
  };
  return project::TimelineDocument("timeline-1", "Main", {std::move(first), std::move(second)}, kClipSequence,
                                   {.payloads = std::move(payloads)});
}

ClipSessionFixture::ClipSessionFixture(int extra) : ClipSessionFixture(clipDocument(extra)) {}

// The document's id has to be "timeline-1", since the create, load and save session calls use that
// literal.
ClipSessionFixture::ClipSessionFixture(const project::TimelineDocument& document) {
  // The store refuses payloads that name unknown assets: the assets go in first.
  project = run(project::ProjectFile::create(
      executor, folder / "p.velmor", project::TimelineDocument("timeline-1", "Main", {}, std::nullopt, {}), "Clips"));
  for (const auto& [asset, leaf, kind] :
       {std::tuple{"clip", "clip.mp4", "video"}, {"picture", "picture.png", "image"}}) {
    run(project->saveAsset(project::AssetDocument(asset, leaf, project::AssetStorage::external,
                                                  "file:///media/" + std::string(leaf), std::nullopt,
                                                  project::Json{{"kind", kind}})));
  }
  // The empty timeline created above already has a revision in the store; the document is saved
  // over it under that revision, not the one it came with.
  const std::int64_t revision = run(project->loadTimeline("timeline-1")).revision();
  run(project->saveTimeline(project::TimelineDocument(
      document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = revision})));
  saveSession = run(project->openTimelineSaveSession("timeline-1"));
  // The callback keeps `this`, so the fixture must stay at its address while the session lives.
  session = std::make_unique<workspace::EditorTimelineSession>(
      executor,
      std::map<std::string, std::string>{{"clip", "file:///media/clip.mp4"}, {"picture", "file:///media/picture.png"}},
      [this](const editor::DiagnosticEvent& e) { events.push_back(e); }, run(project->loadTimeline("timeline-1")),
      *saveSession);
  if (!document.sequences().empty()) (void)view();
}

// The order matters: the session was given `*saveSession`, and its callback writes to `events`,
// which is declared last and would otherwise be destroyed first. The project is closed while the
// executor and the folder still exist.
ClipSessionFixture::~ClipSessionFixture() {
  if (session && !session->disposed()) session->dispose();
  session.reset();
  saveSession.reset();
  if (project) {
    // `run` takes a Task, so a small coroutine awaits the close; the future is its parameter and
    // therefore lives in the coroutine frame.
    run([](async::SharedFuture<> f) -> async::Task<void> { co_await f; }(project->close()));
  }
}

// `id` must exist in the version the view shows, because the lookup's result is dereferenced
// unchecked.
const timeline::ElementRecord& ClipSessionFixture::record(const std::string& id) {
  const TimelineQuery& query = view().version().kernel()->sharedQuery();
  return query.element(*query.elementById(ElementId(id)));
}

std::int64_t ClipSessionFixture::start(const std::string& id) {
  const TimelineQuery& query = view().version().kernel()->sharedQuery();
  return query.absoluteStart(*query.elementById(ElementId(id)));
}

std::vector<editor::DiagnosticEvent> ClipSessionFixture::failures() const {
  std::vector<editor::DiagnosticEvent> found;
  for (const editor::DiagnosticEvent& event : events) {
    if (event.error) found.push_back(event);
  }
  return found;
}

}  // namespace velmor::features::properties::testing
