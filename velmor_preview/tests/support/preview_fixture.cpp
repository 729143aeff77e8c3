/*
 * Builds a timeline document from a short list of clips and runs a PreviewController on it against
 * the scripted engine. The constructor wires the parts from the engine up: messenger, engine with
 * its probe replies, runtime client, timeline view, and last the preview, which uses them all.
 * They share one manual executor, so asynchronous work moves on when a test runs it, and start and
 * closePreview do so until their task has ended. The destructor takes the parts down in the
 * opposite direction, draining the executor between the steps.
 */
#include "preview_fixture.hpp"

#include <QtCore/QUuid>

#include <velmor_async/task.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/model/media.hpp>

namespace velmor::preview::testing {

using namespace velmor::timeline;

project::TimelineDocument previewDocument(const std::vector<Clip>& clips, RationalTime frame) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  std::vector<project::PayloadDocument> payloads;
  std::set<std::string> assets;
  // The order of the clips matters: those without an anchor join the serial storyline in list
  // order, while anchored ones become connections and stay out of its members.
  for (const Clip& clip : clips) {
    const RationalTime length(clip.seconds, 1);
    // Clips of one asset share a payload, while each title gets its own: two clips of "asset-v"
    // both refer to "p-asset-v", and a title with id "t" refers to "p-title-t".
    const std::string payload = clip.title.empty() ? "p-" + clip.asset : "p-title-" + clip.id;
    ElementDtoOptions options{.payloadRef = PayloadRef(payload)};
    if (clip.title.empty()) options.mediaRange = TimeRange(RationalTime::zero(), RationalTime(20, 1));
    if (!clip.name.empty()) options.name = clip.name;
    elements.emplace_back(ElementId(clip.id), ElementStructure::content, TimeRange(RationalTime::zero(), length),
                          length, std::move(options));
    if (clip.anchor.empty()) {
      members.emplace_back(clip.id);
    } else {
      // The connection joins `at` seconds into the anchor to the very start of the connected clip.
      connections.emplace_back(ConnectionId("link-" + clip.id), ElementId(clip.anchor), ElementId(clip.id),
                               RationalTime(clip.at, 1), RationalTime::zero(), ConnectionSide::above);
    }
    if (!clip.title.empty()) {
      payloads.emplace_back(
          payload, "title",
          project::Json{{"text", clip.title}, {"fontSize", 96}, {"color", "#FFFFFF"}, {"positionY", 0}},
          std::vector<std::string>{});
    } else if (assets.insert(clip.asset).second) {
      payloads.emplace_back("p-" + clip.asset, "video", project::Json{{"videoTrackIndex", 0}},
                            std::vector<std::string>{clip.asset});
    }
  }
  TimelineDto sequence(kSequence, TimelineFormat(frame), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(members), TimeDomain::serial)},
                       std::move(elements), std::move(connections));
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads), .settings = project::Json::object()});
}

// The medium and its audio track get the same length; the default of 20 s matches the media range
// previewDocument gives its media clips.
WireMap probeReply(std::int64_t seconds) {
  return WireMap{{"duration", native_bridge::MediaTime(seconds, 1).toMap()},
                 {"videoTrackCount", 1},
                 {"audioTrackCount", 1},
                 {"videoTrackIds", {1}},
                 {"audioTrackIds", {2}},
                 {"isProtected", false},
                 {"audioTracks",
                  {{{"start", native_bridge::MediaTime::zero().toMap()},
                    {"duration", native_bridge::MediaTime(seconds, 1).toMap()}}}},
                 {"videoDisplaySizes", {{{"width", 1920}, {"height", 1080}}}},
                 {"videoColorSpaces", {nullptr}}};
}

std::shared_ptr<Outcome> watch(async::SharedFuture<> future) {
  // Shared by the caller and the coroutine, so the coroutine can still write to it if the caller
  // has let its pointer go.
  auto out = std::make_shared<Outcome>();
  // The future and the outcome are passed as parameters, which the coroutine frame keeps. Captures
  // would live in the lambda object, which is gone at the end of this statement while the
  // coroutine may still be suspended.
  [](async::SharedFuture<> f, std::shared_ptr<Outcome> o) -> async::Task<void> {
    try {
      co_await f;
    } catch (const std::exception& e) {
      o->failure = e.what();
      o->error = std::current_exception();
    } catch (...) {
      o->failure = "unknown failure";
      o->error = std::current_exception();
    }
    // Set last, on success and failure alike, so whoever waits for done finds failure and error
    // already filled in.
    o->done = true;
  }(std::move(future), out)
                                                                 .detach();
  return out;
}

std::shared_ptr<Outcome> watch(async::Task<void> task) { return watch(async::SharedFuture<>::from(std::move(task))); }

namespace {

std::map<std::string, std::string> assetUris(const std::vector<Clip>& clips) {
  std::map<std::string, std::string> uris;
  for (const Clip& clip : clips) {
    // Titles have no medium, so they get no address here and no probe reply in the constructor.
    if (clip.title.empty()) uris[clip.asset] = "file:///media/" + clip.asset + ".mp4";
  }
  return uris;
}

}  // namespace

PreviewFixture::PreviewFixture(std::vector<Clip> clips, RationalTime frame, bool withSink)
    : m(previewDocument(clips, frame), assetUris(clips)) {
  // The messenger's jobs go to the virtual-clock executor, the same one that runUntilIdle and
  // advance drive.
  messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor().post(std::move(job)); });
  engine.emplace(messenger->platformEnd(), executor());
  // The probe replies are in place before the preview exists, so its first probe already finds
  // them.
  for (const Clip& clip : clips) {
    if (clip.title.empty()) engine->probes[clip.asset] = probeReply();
  }
  native_bridge::DiagnosticSink sink;
  if (withSink) sink = [this](const native_bridge::DiagnosticEvent& e) { events.push_back(e); };
  runtime.emplace(messenger->appEnd(), std::move(sink));
  layout::TimelineLayoutEngine& layout = session().layout(kSequence);
  timeline_ui::TimelineViewController::EditableOptions options{
      timeline_ui::TimelineCamera(0, 60.0 / kSecond),
      &layout,
      layout::TimelineViewportGeometry({}, 88, 0),
      [] { return ConnectionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
      [] { return ElementId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
      {}};
  // Edits made through the view are committed by the session, on the same sequence that the
  // preview shows.
  options.host.commit = [this](const std::function<layout::LayoutApplyResult()>& action) {
    return session().commit(action, kSequence);
  };
  options.host.post = [this](std::function<void()> job) { executor().post(std::move(job)); };
  view = timeline_ui::TimelineViewController::editable(std::move(options));
  // The first callback reads `active` at each call, so a test can switch or clear the active
  // sequence later. The last one yields a view for kSequence and null for any other sequence.
  preview = std::make_unique<PreviewController>(
      [this] { return active; }, *runtime, session(),
      [this](const SequenceId& sequence) { return sequence == kSequence ? view.get() : nullptr; });
  preview->addListener([this] { ++notifications; });
  preview->positionNotifier().addListener([this] { ++positionNotifications; });
}

// The preview is closed while the engine can still answer it. The view goes before the session is
// disposed, because it points at the session's layout. The engine goes before the messenger shuts
// down, so it can still take its handler off the channel. The executor runs in between because
// queued jobs may refer to the parts about to go.
PreviewFixture::~PreviewFixture() {
  if (preview && !preview->closed()) closePreview();
  executor().runUntilIdle();
  preview.reset();
  view.reset();
  // A test may have disposed of the session itself, so it is checked first.
  if (m.f.session && !m.f.session->disposed()) m.f.session->dispose();
  executor().runUntilIdle();
  runtime.reset();
  engine.reset();
  messenger->shutdown();
  executor().runUntilIdle();
}

void PreviewFixture::start() {
  const auto out = watch(preview->initialize());
  executor().runUntil([&] { return out->done; });
  // Work that initialisation queued behind its own end is run too, so a test starts from a settled
  // state.
  executor().runUntilIdle();
}

void PreviewFixture::edit(double value, const std::string& clip) {
  session().publishParameters(kSequence, ElementId(clip), {editor::testing::curve("canvas.position.x", value)});
}

// The outcome returned is already complete, so a test can read a failed close from it at once.
std::shared_ptr<Outcome> PreviewFixture::closePreview() {
  const auto out = watch(preview->close());
  executor().runUntil([&] { return out->done; });
  return out;
}

std::vector<std::int64_t> PreviewFixture::seekTicks() const {
  std::vector<std::int64_t> ticks;
  // Reads the engine's recorded calls, so seeks from before a clearCalls are missing; the order is
  // that of arrival.
  for (const Call& call : engine->callsOf("seek")) {
    ticks.push_back(floorTicks(native_bridge::MediaTime::fromMap(call.request["time"])));
  }
  return ticks;
}

// Gives -1 while there is no execution or it has no plan applied yet, so a test can compare
// without a check for null.
std::int64_t PreviewFixture::revision() const {
  const auto& execution = preview->execution();
  return execution && execution->applied() ? execution->applied()->plan().revision() : -1;
}

}  // namespace velmor::preview::testing
