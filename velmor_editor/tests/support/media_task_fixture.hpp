/*
 * Runs vocal separation and background removal through a real editing session in tests, with no
 * model behind them. The harness builds the project, points both features at one worker, and
 * offers helpers that start tasks, wait for them and read back records and clips. A run counts its
 * start, records its input, reports progress, waits at the gate and checks its stop signal before
 * it writes anything. Worker and session share one manual executor, so a held run moves on only
 * while a helper such as until() turns the loop and the virtual clock.
 */
#pragma once
// A session with vocal separation and background removal over a real project folder: the
// processing backend is a scripted stand-in that publishes its output the way the worker does (so
// that recovery reads it back), counts its starts and can be held at a gate; project media come
// from a table, generated files are imported into the project itself.

#include "transcription_fixture.hpp"
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>

namespace velmor::editor::testing {

// Stems as the worker leaves them: RF64 files of the manifest's length and the manifest.
inline void publishStems(const std::string& destinationUri, std::int64_t totalSamples) {
  // The destination comes as a URI here, so it is turned into a path before file names are added
  // to it.
  const std::filesystem::path out = nb::processingPathOf(destinationUri);
  // The size follows totalSamples: 8 bytes for each sample, 88 more zeros and the 4 bytes of the
  // tag. With 44,100 samples that is 352,800 + 88 + 4 = 352,892 bytes.
  const std::string stem = "RF64" + std::string(static_cast<std::size_t>(totalSamples * 8 + 88), '\0');
  writeFile(out / "vocals.wav", stem);
  writeFile(out / "instrumental.wav", stem);
  // Written last, so both files it names are in place once the manifest exists. Its totalSamples
  // is the number that set the file size above, and the two have to stay in step.
  writeFile(out / "manifest.json", project::Json{{"version", 1},
                                                 {"container", "rf64"},
                                                 {"vocals", "vocals.wav"},
                                                 {"instrumental", "instrumental.wav"},
                                                 {"sampleRate", 44'100},
                                                 {"channels", 2},
                                                 {"totalSamples", totalSamples}}
                                       .dump());
}

// One instance serves both kinds of work: separateVocals() for stems and execute() for background
// removal. Both follow the same steps and share the counter, the gate and the stop check.
class ScriptedMediaWorker final : public nb::VelmorProcessing {
 public:
  // Goes up before the gate and the stop check, so a run that is later cancelled or interrupted
  // still counts.
  int starts = 0;
  // Filled before the run can wait, so a test can look at the input while the run is held.
  std::vector<nb::VocalSeparationFields> separations;
  std::vector<project::Json> executed;
  // Read when the stems are published, after the gate, so a change made while a run is held still
  // takes effect.
  std::int64_t totalSamples = 44'100;
  // While set and open, a run waits here after its progress report, polling its stop signal.
  std::optional<async::Completer<>> gate;
  // What `execute` answers; by default the destination it was given, written first.
  std::function<nb::ProcessingResult(const project::Json& operation)> answer;
  // Has to be set before a run meets a gate that is not completed, because hold() dereferences it.
  async::Executor* executor = nullptr;

  // Nothing is on disk until the gate has been passed and the stop check has let the run through,
  // so a cancelled separation leaves no stems behind.
  async::Task<nb::VocalSeparationResult> separateVocals(nb::VocalSeparationRequest request,
                                                        nb::VocalSeparationProgressCallback onProgress,
                                                        nb::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    const nb::VocalSeparationFields fields = request.fields();
    separations.push_back(fields);
    if (onProgress) onProgress(nb::VocalSeparationProgress{{"separate", 1, 2}});
    auto holding = hold(taskSignal);
    co_await std::move(holding);
    // hold() returns in the same way for a completed gate and for a stop request, so the signal is
    // asked again here to tell them apart.
    stopIfAsked(taskSignal);
    publishStems(fields.destination, totalSamples);
    // The division drops the remainder: 44,100 samples give 1000 ms, 22,050 give 500 ms and 100
    // give 2 ms.
    co_return nb::VocalSeparationResult{.directory = fields.destination, .durationMs = totalSamples * 1000 / 44'100};
  }

  // Works like separateVocals(), but the input is kept as the JSON of the operation and the output
  // is a single file.
  async::Task<nb::ProcessingResult> execute(const nb::NativeProcessingRequest& request,
                                            nb::ProcessingProgressCallback onProgress,
                                            nb::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    // Copied out before the first wait; the request is only a reference, and nothing after the
    // wait uses it.
    const project::Json operation = request.toNativeJson().at("operation");
    executed.push_back(operation);
    if (onProgress) onProgress(nb::ProcessingProgress{"matte", 1, 2});
    auto holding = hold(taskSignal);
    co_await std::move(holding);
    stopIfAsked(taskSignal);
    // A stop request wins over a scripted answer. When an answer is set, no file is written here,
    // so the function has to create whatever its result points to.
    if (answer) co_return answer(operation);
    // Here the destination is a plain path, written to directly and turned into a URI only for the
    // result.
    const std::string destination = operation.at("destination").get<std::string>();
    writeFile(destination, "foreground");
    co_return nb::ProcessingResult(nb::ProcessingArtifactResult{nb::fileUriOf(destination)});
  }

 private:
  // An absent signal counts as none. Cancel and interrupt throw different codes, which is how a
  // caller can tell a user's stop from a host that went away.
  static void stopIfAsked(const nb::ProcessingTaskSignalCallback& signal) {
    const nb::ProcessingTaskSignal now = signal ? signal() : nb::ProcessingTaskSignal::none;
    if (now == nb::ProcessingTaskSignal::cancel) throw nb::ProcessingException("cancelled", "Processing cancelled");
    if (now == nb::ProcessingTaskSignal::interrupt) {
      throw nb::ProcessingException("interrupted", "Processing host interrupted the task");
    }
  }
  // Returns at once without a gate. Otherwise it looks at the gate and the signal every 50 ms of
  // virtual time, so a completed gate is noticed at the next look and not at the moment of
  // completion.
  async::Task<void> hold(nb::ProcessingTaskSignalCallback signal) {
    while (gate && !gate->isCompleted()) {
      if (signal && signal() != nb::ProcessingTaskSignal::none) co_return;
      auto delaying = async::delay(*executor, std::chrono::milliseconds(50));
      co_await std::move(delaying);
    }
  }
};

// Neither model is opened by the scripted worker; the URIs are only handed to the services as
// configuration.
inline constexpr const char* kSeparationModel = "file:///models/melband.onnx";
inline constexpr const char* kMattingModel = "file:///models/birefnet.onnx";

// Primary storyline: "speech" (4 s over source 1-5 s of asset-1's video with its audio track 0),
// "slow" (2 s retimed over source 0-1 s of the same), "second" (asset-1 with audio track 1),
// "music" (asset-2, audio only), "photo" (asset-3, a still) and "mute" (asset-4, video without audio).
inline project::TimelineDocument mediaTaskDocument() {
  using namespace timeline;
  // A still gets no media range, while the other clips may draw on 0-100 s of their asset. The
  // clip's name is the same as its id.
  const auto clip = [](const char* id, const char* payload, TimeRange source, RationalTime duration,
                       std::vector<RetimeSegmentDto> retime = {}, bool still = false) {
    return ElementDto(ElementId(id), ElementStructure::content, source, duration,
                      {.retimeSegments = std::move(retime),
                       .payloadRef = PayloadRef(payload),
                       .mediaRange = still ? std::nullopt : std::optional(TimeRange(sec(0), sec(100))),
                       .name = std::string(id)});
  };
  // The clips follow one another in this order: speech 0-4 s, slow 4-6 s, second 6-8 s, music 8-10
  // s, photo 10-12 s and mute 12-14 s. The one retime segment of "slow" spreads 1 s of source over
  // 2 s, which is half speed.
  std::vector<ElementDto> elements{
      clip("speech", "p-speech", TimeRange(sec(1), sec(4)), sec(4)),
      clip("slow", "p-speech", TimeRange(sec(0), sec(1)), sec(2), {{sec(2), sec(0), sec(1)}}),
      clip("second", "p-second", TimeRange(sec(0), sec(2)), sec(2)),
      clip("music", "p-music", TimeRange(sec(0), sec(2)), sec(2)),
      clip("photo", "p-photo", TimeRange(sec(0), sec(2)), sec(2), {}, true),
      clip("mute", "p-mute", TimeRange(sec(0), sec(2)), sec(2))};
  // The ids have to be collected before the elements are moved into the sequence below.
  std::vector<ElementId> order;
  for (const ElementDto& e : elements) order.push_back(e.id());
  TimelineDto sequence(SequenceId("sequence-1"), TimelineFormat(sec(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), order, TimeDomain::serial)}, std::move(elements));
  using project::Json;
  // "speech" and "slow" share p-speech. p-second points to the same asset and differs only in its
  // audio track index, and p-mute has no audio index at all, so each case of choosing a stream has
  // a payload.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-speech", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("p-second", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 1}}, {"asset-1"}),
      project::PayloadDocument("p-music", "audio", Json{{"audioTrackIndex", 0}}, {"asset-2"}),
      project::PayloadDocument("p-photo", "image", Json::object(), {"asset-3"}),
      project::PayloadDocument("p-mute", "video", Json{{"videoTrackIndex", 0}}, {"asset-4"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads)});
}

// Owns everything a test needs and ties it together. Helpers that return a shared task give it
// back once it has started; separated() also waits for its end.
struct MediaTaskHarness {
  // With separation false the session gets an empty backend pair for vocal separation, while
  // background removal is still configured. The session receives the address of the media table,
  // so entries added in the body are seen by it.
  explicit MediaTaskHarness(bool separation = true, const project::TimelineDocument& document = mediaTaskDocument())
      : worker(std::make_shared<ScriptedMediaWorker>()),
        fx(document,
           {{"asset-1", kSpeechUri},
            {"asset-2", "file:///media/music.wav"},
            {"asset-3", "file:///media/photo.final.jpg"},
            {"asset-4", "file:///media/clip"}},
           EditorSessionServices{
               .media = &media,
               .processing = {.vocalSeparation = separation ? ProcessingBackendPair{worker, kSeparationModel}
                                                            : ProcessingBackendPair{}}}) {
    const auto track = [](std::int64_t seconds) {
      return nb::MediaTrackTiming{nb::MediaTime(0, 1), nb::MediaTime(seconds, 1)};
    };
    // Two track timings, because the clip "second" reads audio track 1 of this asset.
    media.media["asset-1"] = PreparedEditorMedia{.asset = {.mediaId = "asset-1", .name = "speech.mov"},
                                                 .sourceUri = kSpeechUri,
                                                 .duration = sec(100),
                                                 .kind = EditorMediaKind::video,
                                                 .hasAudio = true,
                                                 .audioTrackTimings = {track(100), track(100)}};
    media.media["asset-2"] = PreparedEditorMedia{.asset = {.mediaId = "asset-2", .name = "music.wav"},
                                                 .sourceUri = "file:///media/music.wav",
                                                 .duration = sec(100),
                                                 .kind = EditorMediaKind::audio,
                                                 .hasAudio = true,
                                                 .audioTrackTimings = {track(100)}};
    // This name has two dots and the next asset's has no extension, so names derived from them
    // meet both cases.
    media.media["asset-3"] = PreparedEditorMedia{.asset = {.mediaId = "asset-3", .name = "photo.final.jpg"},
                                                 .sourceUri = "file:///media/photo.final.jpg",
                                                 .duration = sec(5),
                                                 .kind = EditorMediaKind::image,
                                                 .audioTrackTimings = {}};
    media.media["asset-4"] = PreparedEditorMedia{.asset = {.mediaId = "asset-4", .name = "clip"},
                                                 .sourceUri = "file:///media/clip",
                                                 .duration = sec(100),
                                                 .kind = EditorMediaKind::video,
                                                 .audioTrackTimings = {}};
    // The project and the executor exist only once fx is built, so they are connected here and not
    // in the initialiser list.
    media.project = fx.f.project.get();
    worker->executor = &fx.f.executor;
    configureRemovals();
  }

  // Lets held work finish before the members go. Gates are completed first, since a task waiting
  // at one would otherwise keep the close from ending.
  ~MediaTaskHarness() {
    for (auto* gate : {&worker->gate, &media.gate, &media.importGate}) {
      if (*gate && !(*gate)->isCompleted()) (*gate)->complete();
    }
    if (fx.f.session) {
      // Bounded at 400 turns and without an assertion, so a close that does not end cannot hang
      // the test here.
      const async::SharedFuture<> closing = fx.f.session->close();
      for (int turn = 0; turn < 400 && !closing.isCompleted(); ++turn) {
        if (!fx.f.executor.runUntil([&] { return closing.isCompleted(); }, std::chrono::milliseconds(20)))
          fx.f.executor.advance(std::chrono::milliseconds(50));
      }
    }
  }

  // The matting backend is set on the session object and is not part of the services, so each new
  // session needs this call again.
  void configureRemovals() {
    session().backgroundRemovals().configure(backgroundRemovalBackendOf(worker), kMattingModel);
  }
  [[nodiscard]] EditorSession& session() { return *fx.f.session; }
  [[nodiscard]] EditorVocalSeparations& separations() { return *session().vocalSeparations(); }
  [[nodiscard]] EditorBackgroundRemovals& removals() { return session().backgroundRemovals(); }

  // Each turn runs the loop with a 20 ms limit and, if the condition still does not hold, moves
  // the virtual clock on by 50 ms, the same step hold() waits for. 400 turns allow at most 20 s of
  // virtual time.
  void until(const std::function<bool()>& done) {
    for (int turn = 0; turn < 400 && !done(); ++turn) {
      if (!fx.f.executor.runUntil(done, std::chrono::milliseconds(20)))
        fx.f.executor.advance(std::chrono::milliseconds(50));
    }
    // A failure returns from this function only; the calling helper goes on with its next line.
    ASSERT_TRUE(done());
  }
  // Runs the loop, with the clock, until the task ends; its result or its failure.
  template <class T>
  T run(async::Task<T> task) {
    until([&] { return task.done(); });
    return task.result();
  }

  // Waits for start() to hand over the task and not for the separation, so a test can hold, cancel
  // or inspect the run that follows.
  std::shared_ptr<EditorVocalSeparationTask> separate(std::optional<std::string> id = {}, std::int64_t threads = 2,
                                                      std::string mediaId = "asset-1", std::int64_t stream = 0) {
    return fx.f.run(
        separations().start(std::make_shared<StartVocalSeparation>(mediaId, std::nullopt, stream, threads), id));
  }
  std::shared_ptr<EditorVocalSeparationTask> separated(std::optional<std::string> id = {}, std::int64_t threads = 2) {
    auto task = separate(std::move(id), threads);
    until([&] { return task->done.fired(); });
    return task;
  }
  // The task is returned unfinished. Pass it to run() to get the JSON or the exception of a
  // rejected edit.
  async::Task<project::Json> apply(std::string taskId, std::vector<VocalStem> stems,
                                   std::optional<std::string> clipId = std::nullopt, bool insert = false) {
    return EditorVocalSeparationEditing::applyVocalSeparation(
        session(), SequenceId("sequence-1"),
        std::make_shared<ApplyVocalSeparation>(std::move(taskId), std::move(clipId), std::move(stems), insert), {});
  }

  // Returns the started removal; a test waits for its end with until().
  std::shared_ptr<BackgroundRemovalTask> removeBackground(const std::string& clipId, const std::string& mediaId,
                                                          const std::string& name,
                                                          std::optional<std::string> operationId = {}) {
    return fx.f.run(removals().start(clipId, mediaId, name, SequenceId("sequence-1"),
                                     BackgroundRemovalStart{.operationId = std::move(operationId)}));
  }

  // The session closed and a new one opened over the same project, its tasks restored.
  void restart() {
    // Worker and media table outlive the session, so worker->starts keeps its count and shows
    // whether restoring ran a task again or took its stored output.
    const async::SharedFuture<> closing = session().close();
    until([&] { return closing.isCompleted(); });
    fx.f.await(closing);
    fx.open();
    // Has to come after open(), which makes the new session, and before the restore, which may
    // need the backend.
    configureRemovals();
    fx.f.await(session().restoreProcessingTasks());
  }
  [[nodiscard]] std::filesystem::path records() const {
    return fx.f.folder / "p.velmor" / "artifacts" / project::base64Url("timeline-1") / "records";
  }
  // Reads the file on disk and not the session's state. The file name is the SHA-256 of the task
  // id in hex, so any id gives a valid name.
  [[nodiscard]] project::Json storedRecord(const std::string& taskId) const {
    std::ifstream in(records() / (project::sha256Hex(taskId) + ".json"));
    return project::Json::parse(in);
  }
  // The clip's record in the current version.
  [[nodiscard]] timeline::ElementDto clip(const std::string& id) {
    // Taken from the save session's kernel, so a published edit is visible without waiting for the
    // database. The clip has to exist, because the lookup is dereferenced.
    timeline::TimelineKernel& kernel = fx.f.saveSession->timeline(SequenceId("sequence-1"));
    return kernel.exportElementDto(*kernel.current()->sharedQuery().elementById(timeline::ElementId(id)));
  }

  // The order of these members matters: the session inside fx holds a pointer to media and shares
  // the worker, so fx is built last and destroyed first.
  TableMediaService media;
  std::shared_ptr<ScriptedMediaWorker> worker;
  MediaSessionFixture fx;
};

}  // namespace velmor::editor::testing
