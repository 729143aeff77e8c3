// Audio analysis of a click track that FFmpeg makes, its waveform read by the built engine over a
// real messenger: the tempo found from the engine's bucketed summary is the track's own.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "support/engine_runtime_plugin.hpp"
#include "support/media_fixture.hpp"
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::editor::audio_click_track_test {
namespace {

using project::Json;

// The library is loaded at the first call and then shared for the rest of the process.
const execution::test::EngineFunctions& clickEngine() {
  static const execution::test::EngineFunctions engine = execution::test::loadEngineLibrary(VELMOR_FFI_LIBRARY_PATH);
  return engine;
}

// 12 s of 48 kHz mono: a 10 ms 1 kHz click every half second.
const std::filesystem::path& clickTrack() {
  // The commas inside the expression are escaped because a bare comma separates filters in
  // FFmpeg's filter syntax. The first click comes at time 0, and each lasts 480 samples, ten
  // periods of the 1 kHz tone.
  const std::string recipe = "aevalsrc=if(lt(mod(t\\,0.5)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=12";
  return ffmpeg::testing::cached_media_file("click_120bpm.wav", recipe, [&](const std::filesystem::path& out) {
    (void)ffmpeg::testing::run_checked({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", recipe,
                                        "-c:a", "pcm_s16le", out.string()});
  });
}

// The project's one asset, its waveform asked of the runtime as the workspace does.
class RuntimeWaveformPort final : public EditorMediaService {
 public:
  RuntimeWaveformPort(const native_bridge::VelmorRuntime& runtime, std::string uri)
      : runtime_(runtime), uri_(std::move(uri)) {}
  async::Task<PreparedEditorMedia> prepare(std::string) override {
    // The co_return after the throw is never reached, but it makes the function a coroutine, so
    // the rejection arrives through the returned task and not at the call.
    throw CommandRejected("unsupported", "Not prepared here");
    co_return PreparedEditorMedia{};
  }
  async::Task<EditorMediaImportResult> importFile(std::string, std::function<bool()>) override {
    co_return EditorMediaImportResult{};
  }
  async::Task<std::vector<EditorMediaAsset>> query() override { co_return std::vector<EditorMediaAsset>{}; }
  async::Task<bool> remove(std::string) override { co_return false; }
  async::Task<bool> rename(std::string, std::string) override { co_return false; }
  async::Task<PreparedEditorMedia> importGenerated(std::string, std::string) override {
    throw CommandRejected("unsupported", "Not imported here");
    co_return PreparedEditorMedia{};
  }
  // The one method with real work behind it: it refuses ids other than the project's asset, then
  // passes the engine's answer or failure on to the analysis.
  async::Task<native_bridge::MediaWaveform> waveform(std::string mediaId, std::int64_t audioTrackIndex) override {
    if (mediaId != "asset-a") throw CommandRejected("missingMedia", "Audio asset is unavailable");
    auto loading =
        runtime_.waveform(editorWaveformRequest(native_bridge::MediaReference(mediaId, uri_), audioTrackIndex));
    co_return co_await loading;
  }

 private:
  // Held by reference, so the runtime must outlive the port; the fixture declares it first for
  // that reason.
  const native_bridge::VelmorRuntime& runtime_;
  std::string uri_;
};

project::TimelineDocument clickDocument() {
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-a", "audio", Json{{"audioTrackIndex", 0}}, {"asset-a"})};
  return project::TimelineDocument("timeline-1", "Main", {testing::sequenceOf("sequence-1", {{"music", "p-a"}})},
                                   timeline::SequenceId("sequence-1"), {.payloads = std::move(payloads)});
}

class AudioClickTrackTest : public ::testing::Test {
 protected:
  // The engine plugin goes first, as it uses both the messenger and the executor. Shutting the
  // messenger down may leave jobs queued, and draining the executor here runs them while the
  // fixture's members still exist.
  ~AudioClickTrackTest() override {
    engine.reset();
    messenger->shutdown();
    m.f.executor.runUntilIdle();
  }

  std::string uri = "file://" + std::filesystem::absolute(clickTrack()).string();
  // The callback uses m, which is declared further down, so no job may be posted until m has been
  // built.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { m.f.executor.post(std::move(job)); });
  // From here each member depends on earlier ones: the port on the runtime, the session fixture on
  // the port, the plugin on the messenger and the fixture's executor. Reordering them would hand
  // out references to objects not yet built.
  native_bridge::VelmorRuntime runtime{messenger->appEnd()};
  RuntimeWaveformPort port{runtime, uri};
  testing::MediaSessionFixture m{clickDocument(), {{"asset-a", uri}}, {.media = &port}};
  std::optional<testing::EngineRuntimePlugin> engine{std::in_place, messenger->platformEnd(), m.f.executor,
                                                     clickEngine()};
};

TEST_F(AudioClickTrackTest, TheEnginesWaveformOfA120BpmClickTrackGives120Bpm) {
  const EditorSessionCommandResult result =
      m.f.run(EditorSessionCommands(*m.f.session)
                  .executeCommand(timeline::SequenceId("sequence-1"),
                                  std::make_shared<const AnalyzeAudio>("music", AudioWindow{0, 10})));
  const Json& features = *result.data;
  // The tempo need not be a number when no beat is found, so this stops the test with the full
  // result before the value is read as a double.
  ASSERT_TRUE(features["bpm"].is_number()) << features.dump();
  EXPECT_NEAR(features["bpm"].get<double>(), 120, 1);
  EXPECT_GE(features["confidence"].get<double>(), 0.5);
  EXPECT_EQ(features["beatStatus"], "estimated");
  // Shows that the waveform came through the engine and was not supplied from elsewhere.
  EXPECT_GE(engine->requests, 1);
}

}  // namespace
}  // namespace velmor::editor::audio_click_track_test
