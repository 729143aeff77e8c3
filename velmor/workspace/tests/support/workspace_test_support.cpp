/*
 * Builds what the workspace tests run on: cached media files, timeline documents, a stream of
 * preset chunks and a workspace on a manual executor. A test usually creates a fixture, has it
 * write a project to disk and close it, and then opens a session on that project through the
 * workspace. The messenger, the project files and the workspace share the fixture's executor, so
 * work posted there goes on only while a test drives it.
 */
#include "workspace_test_support.hpp"

#include <cstdlib>
#include <unistd.h>

#include <support/media_fixtures.hpp>

#include "loopback_runtime_plugin.hpp"
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace::testing {

using namespace timeline;

void runShell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

void copyOfMade(const std::string& name, const std::string& command, const fs::path& file) {
  // The cached file is named after `name` and the target's extension: "clip" for a target a.mp4
  // asks for "workspace_clip.mp4". Commands with different results therefore need different names.
  // ffmpeg also picks the output format from that extension.
  const fs::path& made = ffmpeg::testing::cached_media_file(
      "workspace_" + name + file.extension().string(), command,
      [&command](const fs::path& out) { runShell(command + " '" + out.string() + "'"); });
  fs::copy_file(made, file, fs::copy_options::overwrite_existing);
}

void makeClip(const fs::path& file, bool withAudio) {
  std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=1";
  // ffmpeg applies options to the file that follows them, so the codec options come after the last
  // input and the output path is appended at the very end.
  if (withAudio) command += " -f lavfi -i sine=frequency=440:duration=1 -c:a aac";
  command += " -c:v libx264 -pix_fmt yuv420p";
  // The clip with sound and the one without can have the same extension, so they need separate
  // cache names.
  copyOfMade(withAudio ? "clip" : "silent_clip", command, file);
}

void makeStill(const fs::path& file) {
  copyOfMade("still", "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64 -frames:v 1", file);
}

TimelineDocument clipsTimeline(std::string id) {
  // Every element starts at 0 and lasts `seconds`. Videos get a media range of 0 to 10 s whatever
  // their length, more than the 1 s of file that makeClip writes; stills get none.
  const auto clip = [](const char* name, const char* payload, std::int64_t seconds, bool media) {
    return ElementDto(
        ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(seconds, 1)),
        RationalTime(seconds, 1),
        {.payloadRef = PayloadRef(payload),
         .mediaRange = media ? std::optional(TimeRange(RationalTime(0, 1), RationalTime(10, 1))) : std::nullopt,
         .name = std::string(name)});
  };
  std::vector<ElementDto> elements{clip("video", "p-video", 2, true), clip("still", "p-still", 2, false),
                                   clip("over", "p-over", 1, true), clip("logo", "p-logo", 1, false)};
  std::vector<ConnectionDto> connections{ConnectionDto(ConnectionId("link-over"), ElementId("video"), ElementId("over"),
                                                       RationalTime(1, 2), RationalTime(0, 1), ConnectionSide::above),
                                         ConnectionDto(ConnectionId("link-logo"), ElementId("still"), ElementId("logo"),
                                                       RationalTime(1, 2), RationalTime(0, 1), ConnectionSide::below)};
  // The storyline lists only "video" and "still". "over" and "logo" are in `elements` too, but
  // only the connections tie them to the timeline.
  TimelineDto sequence(
      kMainSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("video"), ElementId("still")}, TimeDomain::serial)},
      std::move(elements), std::move(connections));
  const project::Json video{{"videoTrackIndex", 0}};
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-video", "video", video, {"clip"}),
      project::PayloadDocument("p-over", "video", video, {"clip"}),
      project::PayloadDocument("p-still", "image", project::Json::object(), {"picture"}),
      project::PayloadDocument("p-logo", "image", project::Json::object(), {"picture"})};
  return TimelineDocument(std::move(id), "Clips", {std::move(sequence)}, kMainSequence,
                          {.payloads = std::move(payloads)});
}

TimelineDocument emptyTimeline(std::string id, int sequences) {
  std::vector<TimelineDto> dtos;
  // Ids count from 1: two sequences give "sequence-1" with "primary-1" and "sequence-2" with
  // "primary-2".
  for (int i = 1; i <= sequences; ++i) {
    const std::string suffix = std::to_string(i);
    dtos.emplace_back(SequenceId("sequence-" + suffix), TimelineFormat(RationalTime(1, 25)),
                      StorylineId("primary-" + suffix),
                      std::vector<StorylineDto>{StorylineDto(StorylineId("primary-" + suffix), {}, TimeDomain::serial)},
                      std::vector<ElementDto>{});
  }
  // front() on an empty vector is undefined, so a timeline of 0 sequences gets no default
  // sequence.
  std::optional<SequenceId> first;
  if (!dtos.empty()) first = dtos.front().id();
  return TimelineDocument(std::move(id), "Empty", std::move(dtos), first);
}

namespace {

// Holds a reference, so the reader must outlive its streams. The position is the stream's own: a
// second stream starts again at the first chunk, while the chunks, the failure text and the cancel
// count are shared through the reader.
class ChosenChunksStream final : public integrations::platform::MediaSourceStream {
 public:
  explicit ChosenChunksStream(ChosenChunksReader& reader) : reader_(reader) {}
  async::Task<std::optional<integrations::platform::MediaChunk>> next() override {
    // Checked first, so a cancelled stream ends quietly even with chunks left or a failure set.
    if (cancelled_) co_return std::nullopt;
    if (next_ < reader_.chunks.size()) co_return reader_.chunks[next_++];
    // `next_` stays past the last chunk, so a further call throws again unless the stream was
    // cancelled.
    if (reader_.failAfter) throw std::runtime_error(*reader_.failAfter);
    co_return std::nullopt;
  }
  async::SharedFuture<> cancel() override {
    // Counts cancelled streams, not calls: cancelling one stream twice adds 1.
    if (!cancelled_) ++reader_.cancelled;
    cancelled_ = true;
    return async::SharedFuture<>::ready();
  }

 private:
  ChosenChunksReader& reader_;
  std::size_t next_ = 0;
  bool cancelled_ = false;
};

}  // namespace

// The uri is only recorded; each one gets the same chunks.
std::unique_ptr<integrations::platform::MediaSourceStream> ChosenChunksReader::openRead(const std::string& uri) {
  opened.push_back(uri);
  return std::make_unique<ChosenChunksStream>(*this);
}

// An exception_ptr shows its type only by being rethrown and caught. A null pointer skips the
// throw and gives none, as does an exception of another type, so this result alone does not tell
// success from such a failure; textOf does.
std::optional<errors::AppErrorCode> codeOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const errors::AppException& e) {
    return e.failure().code();
  } catch (...) {}
  return std::nullopt;
}

std::string textOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
  return "no failure";
}

// The executor is declared before the messenger and `events` before the workspace, so both exist
// when the callbacks capturing `this` may use them. With `engine`, the plugin is attached to the
// platform end before the workspace gets the app end.
WorkspaceFixture::WorkspaceFixture(bool engine, std::shared_ptr<integrations::platform::MediaSourceReader> reader)
    : messenger(
          ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); })) {
  if (engine) {
    plugin = std::make_unique<native_bridge::testing::LoopbackRuntimePlugin>(
        messenger->platformEnd(), executor, native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH));
  }
  workspace = std::make_unique<ProjectWorkspace>(ProjectWorkspaceOptions{
      .executor = executor,
      .messenger = messenger->appEnd(),
      .names = {"Timeline 1", "Main sequence", "Main storyline"},
      .configuration = integrations::runtime::ProcessingConfiguration{},
      .sourceReader = std::move(reader),
      .diagnostics = [this](const native_bridge::DiagnosticEvent& event) { events.push_back(event); }});
}

WorkspaceFixture::~WorkspaceFixture() {
  try {
    // Closing runs on the executor and may throw; an exception leaving a destructor would end the
    // whole test program, hence the catch.
    if (workspace) await(workspace->close());
  } catch (...) {
    // A test that left the workspace failing still removes its folders.
  }
  // The order matters: the workspace and the plugin use the two ends of the messenger, so they go
  // before it shuts down. The last run lets jobs still queued finish while the fixture's members
  // exist.
  workspace.reset();
  plugin.reset();
  messenger->shutdown();
  executor.runUntilIdle();
}

void WorkspaceFixture::await(const async::SharedFuture<>& future) {
  // The lambda captures nothing, because captures would live in the temporary lambda object. The
  // future is a parameter by value, so the coroutine frame keeps its own copy for as long as the
  // task runs.
  run([](async::SharedFuture<> f) -> async::Task<void> { co_await f; }(future));
}

WorkspaceFixture::MadeProject WorkspaceFixture::makeProject(const std::string& name, TimelineDocument document) {
  const fs::path path = folder / (name + ".velmor");
  // The store refuses a timeline whose payloads name unknown assets: the assets go in first.
  std::unique_ptr<project::ProjectFile> file =
      run(project::ProjectFile::create(executor, path, emptyTimeline(document.id(), 1), name));
  const std::string id = file->info().id;
  for (const auto& [asset, leaf] : {std::pair{"clip", "clip.mp4"}, std::pair{"picture", "picture.png"}}) {
    const bool image = std::string(asset) == "picture";
    run(file->saveAsset(project::AssetDocument(asset, leaf, project::AssetStorage::external,
                                               project::fileUri(folder / leaf), std::nullopt,
                                               project::Json{{"kind", image ? "image" : "video"}})));
  }
  // The document is rebuilt with the revision now in the store, so it is saved as the successor of
  // the empty timeline and not under the revision it came with.
  const std::int64_t revision = run(file->loadTimeline(document.id())).revision();
  run(file->saveTimeline(TimelineDocument(
      document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = revision})));
  await(file->close());
  return {path, id};
}

std::shared_ptr<EditorTimelineSession> WorkspaceFixture::openSession(const MadeProject& project,
                                                                     const std::string& timeline) {
  (void)run(workspace->open(project.path, project.id));
  // Relies on the open just awaited to have cached the document. An unknown timeline id gives an
  // empty optional, reported here by name instead of being dereferenced.
  const std::optional<TimelineDocument> document = workspace->cachedTimelineDocument(project.id, timeline);
  if (!document) throw std::runtime_error("no document " + timeline);
  return run(workspace->openTimelineSession(project.id, *document));
}

}  // namespace velmor::workspace::testing
