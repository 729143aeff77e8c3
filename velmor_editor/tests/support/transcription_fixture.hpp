/*
 * Runs speech recognition and subtitle translation through a real session in tests, with scripted
 * cues in place of models. The harness gives each service its own scripted backend and shares one
 * manual executor between them and the session. Recognition reports its cues, passes the gate and
 * the stop check and leaves a transcript on disk; translation reads a cue document from its source
 * and writes a translated one. Tests start work through the harness and wait with until(), which
 * also moves the virtual clock that held runs depend on.
 */
#pragma once
// A session with speech recognition and subtitle translation over a real project folder: the
// processing backend is a scripted stand-in that publishes its output the way the worker does
// (so that recovery reads it back), counts its starts and can be held at a gate; media come from
// a table whose audio track starts at 0.5 s.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include <velmor_async/delay.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor::testing {

namespace nb = native_bridge;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and the file can be read at once.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Starts from an explicit array, so an empty cue list is written as [] and not as null.
inline project::Json cueJson(const std::vector<nb::TranscriptionCue>& cues) {
  project::Json list = project::Json::array();
  for (const auto& cue : cues) list.push_back({{"startMs", cue.startMs}, {"endMs", cue.endMs}, {"text", cue.text}});
  return list;
}

// Implements both transcription and translation, but the harness makes one instance for each, so
// counters, gates and scripts stay separate.
class ScriptedProcessing final : public nb::VelmorProcessing {
 public:
  // Counted before the gate, so held, cancelled and interrupted runs are included.
  int starts = 0;
  std::vector<nb::AudioTranscriptionFields> transcriptions;
  std::vector<nb::SubtitleTranslationFields> translations;
  // Two cues with a gap of 100 ms between them, from 400 to 500 ms. Set other cues before a run
  // starts; a run works on the copy it took.
  std::vector<nb::TranscriptionCue> cues{{0, 400, "hello"}, {500, 900, "world"}};
  std::vector<std::string> detected{"en"};
  // While set and open, a run waits here after reporting its cues (and publishing, when early).
  std::optional<async::Completer<>> gate;
  // When true, the transcript is on disk while the run is still held, so a test can stop the
  // session between the output and the result.
  bool publishBeforeGate = false;
  // Where the held run polls its stop signal, as the real client does.
  async::Executor* executor = nullptr;

  // Cues are reported before the gate, so a listener sees them all even when the run is then
  // cancelled. Files come after the stop check unless publishBeforeGate is set, in which case a
  // stopped run leaves them behind.
  async::Task<nb::AudioTranscriptionResult> transcribe(nb::AudioTranscriptionRequest request,
                                                       nb::TranscriptionCueCallback onCue,
                                                       nb::TranscriptionProgressCallback onProgress,
                                                       nb::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    const nb::AudioTranscriptionFields fields = request.fields();
    transcriptions.push_back(fields);
    // The copy keeps reported, published and returned cues equal even if a test changes cues while
    // the run is held. The detected languages are not copied and are read when they are needed.
    const std::vector<nb::TranscriptionCue> script = cues;
    if (onProgress) onProgress(nb::TranscriptionProgress{{"recognise", 1, 2}});
    for (const auto& cue : script) onCue(cue);
    if (publishBeforeGate) publishTranscript(fields, script);
    auto holding = hold(taskSignal);
    co_await std::move(holding);
    // Needed after the wait because hold() also returns on a stop request, without saying which
    // one it was.
    stopIfAsked(taskSignal);
    if (!publishBeforeGate) publishTranscript(fields, script);
    co_return nb::AudioTranscriptionResult{.directory = fields.destination,
                                           .durationMs = fields.sourceDurationMs,
                                           .cues = script,
                                           .detectedLanguages = detected};
  }

  // Follows the same order as transcribe(), but the source is read only after the gate and the
  // stop check, so it has to exist by then.
  async::Task<nb::SubtitleTranslationResult> translateSubtitles(nb::SubtitleTranslationRequest request,
                                                                nb::ProcessingProgressCallback onProgress,
                                                                nb::ProcessingTaskSignalCallback taskSignal) override {
    ++starts;
    const nb::SubtitleTranslationFields fields = request.fields();
    translations.push_back(fields);
    if (onProgress) onProgress(nb::ProcessingProgress{"translate", 1, 1});
    auto holding = hold(taskSignal);
    co_await std::move(holding);
    stopIfAsked(taskSignal);
    co_return publishTranslation(fields);
  }

  // The translated document: each source cue's text with the target language in front.
  static nb::SubtitleTranslationResult publishTranslation(const nb::SubtitleTranslationFields& fields) {
    // Both source and destination are URIs and are turned into paths before use.
    const std::filesystem::path out = nb::processingPathOf(fields.destination);
    std::ifstream in(nb::processingPathOf(fields.source));
    const project::Json source = project::Json::parse(in);
    project::Json translated = project::Json::array();
    project::Json subtitles = project::Json::array();
    std::vector<nb::TranslatedSubtitleCue> cues;
    for (const auto& cue : source.at("cues")) {
      // For target language "fr" the cue "hello" becomes "fr hello", so a test can tell from the
      // text which language and which source cue it came from.
      const std::string text = fields.targetLanguage + " " + cue.at("text").get<std::string>();
      translated.push_back(
          {{"startMs", cue.at("startMs")}, {"endMs", cue.at("endMs")}, {"sourceText", cue.at("text")}, {"text", text}});
      subtitles.push_back({{"startMs", cue.at("startMs")}, {"endMs", cue.at("endMs")}, {"text", text}});
      cues.push_back({cue.at("startMs").get<std::int64_t>(), cue.at("endMs").get<std::int64_t>(), text});
    }
    // This document keeps the source text beside the translation, while subtitles.json below holds
    // only the translated text. Times are copied unchanged into both.
    writeFile(out / "translation.json", project::Json{{"schemaVersion", 1},
                                                      {"provider", "m2m100418m"},
                                                      {"sourceLanguage", fields.sourceLanguage},
                                                      {"targetLanguage", fields.targetLanguage},
                                                      {"cues", translated}}
                                            .dump());
    writeFile(out / "subtitles.json",
              project::Json{{"schemaVersion", 1}, {"language", fields.targetLanguage}, {"cues", subtitles}}.dump());
    // The SRT and VTT files hold no cues; the text is found in the JSON files.
    writeFile(out / "subtitles.srt", "1\n");
    writeFile(out / "subtitles.vtt", "WEBVTT\n");
    // subtitles.json has to be written before this point, because the returned document is read
    // back from that file.
    return nb::SubtitleTranslationResult{
        .directory = fields.destination,
        .document = nb::SubtitleDocument::readFile(nb::fileUriOf((out / "subtitles.json").string())),
        .targetLanguage = fields.targetLanguage,
        .cues = cues};
  }

 private:
  // Looks again every 50 ms of virtual time and ends when the gate is completed or removed, or
  // when the signal asks for a stop. Without a moving clock a held run stays here.
  async::Task<void> hold(nb::ProcessingTaskSignalCallback signal) {
    while (gate && !gate->isCompleted()) {
      if (signal && signal() != nb::ProcessingTaskSignal::none) co_return;
      auto delaying = async::delay(*executor, std::chrono::milliseconds(50));
      co_await std::move(delaying);
    }
  }
  // Without a signal a run cannot be stopped. Cancel and interrupt end it with different error
  // codes.
  static void stopIfAsked(const nb::ProcessingTaskSignalCallback& signal) {
    if (!signal) return;
    const nb::ProcessingTaskSignal now = signal();
    if (now == nb::ProcessingTaskSignal::cancel) throw nb::ProcessingException("cancelled", "Processing cancelled");
    if (now == nb::ProcessingTaskSignal::interrupt) {
      throw nb::ProcessingException("interrupted", "Processing host interrupted the task");
    }
  }
  // Called at most once in a run, either before or after the gate. The transcript records where
  // the audio came from, with the source as a path and not a URI, and both JSON files carry the
  // same cues.
  void publishTranscript(const nb::AudioTranscriptionFields& fields, const std::vector<nb::TranscriptionCue>& script) {
    const std::filesystem::path out = nb::processingPathOf(fields.destination);
    writeFile(out / "transcript.json", project::Json{{"schemaVersion", 1},
                                                     {"sourcePath", nb::processingPathOf(fields.source)},
                                                     {"sourceStartMs", fields.sourceStartMs},
                                                     {"audioStream", fields.audioStream},
                                                     {"durationMs", fields.sourceDurationMs},
                                                     {"detectedLanguages", detected},
                                                     {"cues", cueJson(script)}}
                                           .dump());
    writeFile(out / "subtitles.json", project::Json{{"schemaVersion", 1}, {"cues", cueJson(script)}}.dump());
    writeFile(out / "subtitles.srt", "1\n");
    writeFile(out / "subtitles.vtt", "WEBVTT\n");
  }
};

// Exact fractions, so sec(20001, 10000) is 2.0001 s without rounding.
inline timeline::RationalTime sec(std::int64_t n, std::int64_t d = 1) { return timeline::RationalTime(n, d); }

// Primary storyline of asset-1 clips: "lead" 5 s (video only, no audio index), "speech" 10 s of
// source 10-20 s at 5 s, "window" 2 s over source 1.0-3.0001 s, "frozen" (a held frame),
// "reverse" (source 5 s back to 3 s) and "early" (source 0-0.4 s, before the audio track).
inline project::TimelineDocument speechDocument() {
  using namespace timeline;
  // Every clip may draw on 0-100 s of the asset; a clip without retime segments passes none.
  const auto clip = [](const char* id, const char* payload, TimeRange source, RationalTime duration,
                       std::vector<RetimeSegmentDto> retime = {}) {
    return ElementDto(ElementId(id), ElementStructure::content, source, duration,
                      {.retimeSegments = std::move(retime),
                       .payloadRef = PayloadRef(payload),
                       .mediaRange = TimeRange(sec(0), sec(100))});
  };
  // Clips start at 0, 5, 15, 17, 19 and 21 s. A segment gives the timeline length, the source
  // start and the signed source length. "window" therefore fits 2.0001 s of source into 2 s,
  // "frozen" stays at 3 s because its length is 0, and "reverse" runs from 5 s by -2 s, showing
  // source 4 s after 1 s, although its source range is still written forwards as 3-5 s.
  std::vector<ElementDto> elements{
      clip("lead", "p-lead", TimeRange(sec(0), sec(5)), sec(5)),
      clip("speech", "p-speech", TimeRange(sec(10), sec(10)), sec(10)),
      clip("window", "p-speech", TimeRange(sec(1), sec(20001, 10000)), sec(2), {{sec(2), sec(1), sec(20001, 10000)}}),
      clip("frozen", "p-speech", TimeRange(sec(3), sec(0)), sec(2), {{sec(2), sec(3), sec(0)}}),
      clip("reverse", "p-speech", TimeRange(sec(3), sec(2)), sec(2), {{sec(2), sec(5), sec(-2)}}),
      clip("early", "p-speech", TimeRange(sec(0), sec(2, 5)), sec(2, 5))};
  // Collected while the elements are still here, since the sequence takes them over below.
  std::vector<ElementId> order;
  for (const ElementDto& e : elements) order.push_back(e.id());
  TimelineDto sequence(SequenceId("sequence-1"), TimelineFormat(sec(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), order, TimeDomain::serial)}, std::move(elements));
  // p-lead has no audio track index, so "lead" is the case of a clip without a chosen audio track;
  // the other five clips share p-speech.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-lead", "video", project::Json{{"videoTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("p-speech", "video", project::Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}},
                               {"asset-1"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads)});
}

// Also the source of asset-1 in the media task harness, so both suites use the same URI.
inline constexpr const char* kSpeechUri = "file:///media/speech.mov";
inline constexpr const char* kRecognitionModel = "file:///models/asr";
inline constexpr const char* kTranslationModel = "file:///models/mt";

// Owns the media table, the two backends and the session. The helpers use the session held by fx
// at the moment of the call, so they keep working after restart().
struct TranscriptionHarness {
  // With translation false the session gets an empty pair for it, while recognition stays
  // available.
  explicit TranscriptionHarness(bool translation = true)
      : recognition(std::make_shared<ScriptedProcessing>()),
        translator(std::make_shared<ScriptedProcessing>()),
        fx(speechDocument(), {{"asset-1", kSpeechUri}},
           EditorSessionServices{
               .media = &media,
               .processing = {.recognition = {recognition, kRecognitionModel},
                              .translation = translation ? ProcessingBackendPair{translator, kTranslationModel}
                                                         : ProcessingBackendPair{}}}) {
    // The audio track starts at 0.5 s, so the clip "early", which covers source 0-0.4 s, ends
    // before there is any audio.
    media.media["asset-1"] =
        PreparedEditorMedia{.asset = {.mediaId = "asset-1", .name = "Speech"},
                            .sourceUri = kSpeechUri,
                            .duration = sec(100),
                            .kind = EditorMediaKind::video,
                            .hasAudio = true,
                            .audioTrackTimings = {nb::MediaTrackTiming{nb::MediaTime(1, 2), nb::MediaTime(100, 1)}}};
    // The executor belongs to fx, so it can be set only now; a held run needs it for its delays.
    recognition->executor = &fx.f.executor;
    translator->executor = &fx.f.executor;
  }

  // Lets every task end before the project goes.
  ~TranscriptionHarness() {
    // Gates that are still closed are completed first, otherwise the tasks waiting at them could
    // not end and the wait below would run out.
    for (auto* gate : {&recognition->gate, &translator->gate, &media.gate}) {
      if (*gate && !(*gate)->isCompleted()) (*gate)->complete();
    }
    if (fx.f.session && fx.f.session->transcriptions() != nullptr) {
      until([&] {
        // The list is fetched anew at each check. With no tasks the condition holds at once.
        const auto& tasks = fx.f.session->transcriptions()->transcriptionTaskList();
        return std::ranges::all_of(tasks, [](const auto& t) { return t->terminal(); });
      });
    }
  }

  [[nodiscard]] EditorSession& session() { return *fx.f.session; }
  [[nodiscard]] EditorTranscriptions& service() { return *session().transcriptions(); }
  // Runs the loop, moving the virtual clock on while nothing else is left, until the condition
  // holds.
  void until(const std::function<bool()>& done) {
    // Gives up after 400 turns, at most 20 s of virtual time. The 50 ms step matches the delay in
    // hold(), so a held run can look at its gate once a turn.
    for (int turn = 0; turn < 400 && !done(); ++turn) {
      if (!fx.f.executor.runUntil(done, std::chrono::milliseconds(20)))
        fx.f.executor.advance(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done());
  }
  // First turns the loop with the clock until the future is completed, then awaits it to take its
  // outcome.
  void await(const async::SharedFuture<>& future) {
    until([&] { return future.isCompleted(); });
    fx.f.await(future);
  }
  // Returns when the service has handed over the task, which may still be running or held at the
  // gate.
  std::shared_ptr<EditorTranscriptionTask> start(StartTranscriptionOptions options, std::optional<std::string> id = {},
                                                 const std::string& mediaId = "asset-1") {
    return fx.f.run(service().start(std::make_shared<StartTranscription>(mediaId, std::move(options)), std::move(id),
                                    SequenceId("sequence-1")));
  }
  // Starts and waits for the end of the run.
  std::shared_ptr<EditorTranscriptionTask> finished(StartTranscriptionOptions options,
                                                    std::optional<std::string> id = {}) {
    auto task = start(std::move(options), std::move(id));
    until([&] { return task->done.fired(); });
    return task;
  }
  // The session closed and a new one opened over the same project.
  void restart() {
    // The stored timeline, the backends and the media table stay, so starts tells whether
    // restoring ran the recognition again.
    await(fx.f.session->close());
    fx.open();
    fx.f.await(fx.f.session->restoreProcessingTasks());
  }
  [[nodiscard]] std::filesystem::path records() const {
    return fx.f.folder / "p.velmor" / "artifacts" / project::base64Url("timeline-1") / "records";
  }

  // Declared in this order because fx is built with the address of media and with both backends,
  // and has to be destroyed before them.
  TableMediaService media;
  std::shared_ptr<ScriptedProcessing> recognition;
  std::shared_ptr<ScriptedProcessing> translator;
  MediaSessionFixture fx;
};

}  // namespace velmor::editor::testing
