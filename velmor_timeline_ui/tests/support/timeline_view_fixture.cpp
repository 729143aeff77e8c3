/*
 * Builds one small project with round times and binds a timeline view controller to a live editing
 * session over it. The document goes into f, which holds the session; the options take the layout
 * engine from that session, and the fixture's constructor adds callbacks that send commits, undo
 * and caption edits back to it. On the way those callbacks record edit names, failures and splits
 * for the tests to read. They hold plain references to the session and the fixture, so both have
 * to outlive the view.
 */
#include "timeline_view_fixture.hpp"

#include <QtCore/QUuid>

#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline_ui::testing {

using namespace velmor::timeline;

// Shared by all fixtures in the process and not reset by any of them, so a test should compare the
// value before and after its own action.
int connectionIdsMade = 0;

namespace {

RationalTime s(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// The source range is as long as the clip, so it plays at normal speed from media time 0. The
// payload reference is overwritten even when the caller passes one, while a media range given by
// the caller is kept.
ElementDto clip(const std::string& id, RationalTime duration, ElementDtoOptions options = {}) {
  options.payloadRef = PayloadRef("payload-" + id);
  if (!options.mediaRange) options.mediaRange = TimeRange(s(0), s(10));
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(s(0), duration), duration, std::move(options));
}

std::string uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

}  // namespace

project::TimelineDocument viewDocument() {
  std::vector<ElementDto> elements;
  elements.push_back(clip("a", s(2)));
  // Starts 1 s into its media, so there is unused material before the cut for the transition "ab";
  // "a" uses 2 s of its 10 s and has material left after it.
  elements.push_back(ElementDto(ElementId("b"), ElementStructure::content, TimeRange(s(1), s(2)), s(2),
                                {.payloadRef = PayloadRef("payload-b"), .mediaRange = TimeRange(s(0), s(10))}));
  elements.push_back(ElementDto(ElementId("gap"), ElementStructure::gap, TimeRange(s(0), s(1)), s(1)));
  // Keyframe times are source times. "d" shows 2 s of source in 4 s, so the key at 0.5 s falls 0.5
  // * 4 / 2 = 1 s after its start at 5 s.
  const std::vector<editor::testing::Key> keys{{s(1, 2), 0.2}, {s(1), 0.5}, {s(3, 2), 0.8}};
  elements.push_back(ElementDto(ElementId("d"), ElementStructure::content, TimeRange(s(0), s(2)), s(4),
                                {.retimeSegments = {RetimeSegmentDto(s(4), s(0), s(2))},
                                 .parameters = {editor::testing::curve("canvas.opacity", 1, keys, 1)},
                                 .payloadRef = PayloadRef("payload-d"),
                                 .mediaRange = TimeRange(s(0), s(10))}));
  elements.push_back(clip("c", s(1)));
  elements.push_back(clip("e", s(1)));
  elements.push_back(clip("f", s(1)));
  elements.push_back(clip("g", s(1)));
  // Offsets count timeline time from the parent's start, not source time: "f" sits at 5/2 on "d",
  // which has only 2 s of source, and lands at 5 + 2.5 = 7.5 s.
  const std::vector<ConnectionDto> connections{
      ConnectionDto(ConnectionId("link-c"), ElementId("a"), ElementId("c"), s(1, 2), s(0), ConnectionSide::above),
      ConnectionDto(ConnectionId("link-e"), ElementId("b"), ElementId("e"), s(1, 2), s(0), ConnectionSide::below),
      ConnectionDto(ConnectionId("link-f"), ElementId("d"), ElementId("f"), s(5, 2), s(0), ConnectionSide::below),
      ConnectionDto(ConnectionId("link-g"), ElementId("a"), ElementId("g"), s(1, 2), s(0), ConnectionSide::below)};
  const std::vector<TransitionDto> transitions{TransitionDto(TransitionId("ab"), StorylineId("primary"), ElementId("a"),
                                                             ElementId("b"), s(1, 2), s(-1, 4),
                                                             TransitionTiming::mediaHandles)};
  // Only the four primary elements are listed in the storyline; "c", "e", "f" and "g" get their
  // place from the connections alone.
  TimelineDto sequence(
      SequenceId("sequence-1"), TimelineFormat(s(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("a"), ElementId("b"), ElementId("gap"), ElementId("d")},
                    TimeDomain::serial)},
      std::move(elements), connections, transitions);
  const project::Json video{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}};
  // Each content clip needs a payload with the id its reference names. The gap refers to none, so
  // it is left out here.
  std::vector<project::PayloadDocument> payloads;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"})
    payloads.emplace_back(std::string("payload-") + id, "video", video);
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads), .settings = project::Json::object()});
}

// Leaves the host callbacks empty; the fixture fills them in afterwards when asked to. The engine
// is passed as a pointer into the session, not as a copy.
TimelineViewController::EditableOptions editableOptions(editor::EditorSession& session, TimelineCamera camera) {
  layout::TimelineLayoutEngine& engine = session.layout(kSequence);
  return TimelineViewController::EditableOptions{camera,
                                                 &engine,
                                                 TimelineViewportGeometry({}, 88, 0),
                                                 [] {
                                                   ++connectionIdsMade;
                                                   return ConnectionId(uuid());
                                                 },
                                                 [] { return ElementId(uuid()); },
                                                 {}};
}

ViewFixture::ViewFixture(project::TimelineDocument document, bool bindHost) : f(std::move(document)) {
  TimelineViewController::EditableOptions options =
      editableOptions(session(), TimelineCamera(0, 100.0 / kSecond));  // 100 px a second
  if (bindHost) {
    // Capturing this reference by reference binds the callbacks to the session itself, not to the
    // local name, so they still work after the constructor returns.
    editor::EditorSession& s = session();
    // The hook runs after the view has planned its edit and before the action is applied, which
    // lets a test change the kernel in between.
    options.host.commit = [this, &s](const std::function<layout::LayoutApplyResult()>& action) {
      if (beforeCommit) beforeCommit();
      return s.commit(action, kSequence);
    };
    // Name and context are stored before the body runs, so an edit that fails is recorded too.
    options.host.runEdit = [this, &s](const std::string& name, const nlohmann::json& context,
                                      const std::function<void()>& body) {
      editNames.push_back(name);
      editContexts.push_back(context);
      editor::runEdit(s, name, kSequence, body, context);
    };
    options.host.reportEditFailure = [this, &s](const std::exception_ptr& error, const std::string& trace) {
      ++reportedFailures;
      editor::reportEditFailure(s, error, trace);
    };
    options.host.canUndo = [&s]() -> std::optional<bool> { return s.canUndo(kSequence); };
    options.host.canRedo = [&s]() -> std::optional<bool> { return s.canRedo(kSequence); };
    options.host.undo = [&s] { s.undo(kSequence); };
    options.host.redo = [&s] { s.redo(kSequence); };
    options.host.resolveCaptionComponent = [&s](const layout::LayoutBodyId& body, const TimelineQuery&) {
      return editor::EditorCaptionEditing(s).resolveCaptionComponent(kSequence, body);
    };
    options.host.setCaptionComponentInterval = [&s](const layout::LayoutBodyId& body, std::int64_t start,
                                                    std::int64_t duration) {
      editor::EditorCaptionEditing(s).setCaptionComponentInterval(kSequence, body, start, duration);
    };
    // Replaces the map each time, so it holds the pieces of the latest split only: the handle of
    // the clip that was cut, mapped to the id of its new piece.
    options.host.onSplit = [this](const std::map<ElementHandle, ElementId>& pieces) { splits = pieces; };
    // Posted jobs wait in the fixture's executor until a test runs it.
    options.host.post = [this](std::function<void()> job) { f.executor.post(std::move(job)); };
  }
  view = TimelineViewController::editable(std::move(options));
  // Added once the view exists, so the count starts after construction.
  view->addListener([this] { ++notifications; });
}

// Members are destroyed in reverse order, so without this reset beforeCommit, splits and the edit
// records would go before the view whose callbacks use them.
ViewFixture::~ViewFixture() { view.reset(); }

// Looks the id up in the current kernel version on each call, so call it again after an edit. An
// unknown id throws, which ends the test with the id in the message.
ElementHandle ViewFixture::handle(const std::string& id) {
  const auto found = query().elementById(ElementId(id));
  if (!found) throw std::runtime_error("no element " + id);
  return *found;
}

layout::LayoutVersion ViewFixture::freshLayout() { return session().refreshLayoutGeometry(kSequence).layout(); }

}  // namespace velmor::timeline_ui::testing
