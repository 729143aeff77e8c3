// Audio analysis and beat-cut plans through the session's own commands, over a real project
// folder: a connected music clip whose waveform clicks every half second, above two 4 s shots.
#include <velmor_editor/workflows/audio_analysis.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/media_fixture.hpp"
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/session_commands.hpp>

namespace velmor::editor::audio_analysis_test {
namespace {

using project::Json;
using testing::failureOf;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kBeatSequence("sequence-1");
// Ticks in one second, the denominator of the planned cut times. One frame at 30 fps is
// 1,411,200,000 / 30 = 47,040,000 ticks.
constexpr std::int64_t kBeatTicks = 1'411'200'000;

// 30 fps; "v1" and "v2" (`shot` seconds each) on the primary storyline, "music" (as long as both)
// connected below "v1" at its start.
project::TimelineDocument beatDocument(std::int64_t shot = 4) {
  using namespace timeline;
  // Each clip has at least 10 s of media behind it, however short it is: a 4 s shot uses the first
  // 4 s of 10, and the 8 s music leaves 2 s unused. A 60 s shot has exactly 60 s.
  const auto clip = [](const char* name, const char* payload, std::int64_t seconds) {
    return ElementDto(
        ElementId(name), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(seconds, 1)),
        RationalTime(seconds, 1),
        {.payloadRef = PayloadRef(payload),
         .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(std::max<std::int64_t>(seconds, 10), 1))});
  };
  // The storyline is serial, so by default v1 covers 0 to 4 s and v2 covers 4 to 8 s. The music is
  // not listed in the storyline; the connection alone places it.
  TimelineDto sequence(kBeatSequence, TimelineFormat(RationalTime(1, 30)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("v1"), ElementId("v2")}, TimeDomain::serial)},
                       {clip("v1", "p-v", shot), clip("v2", "p-v", shot), clip("music", "p-a", 2 * shot)},
                       {ConnectionDto(ConnectionId("l-m"), ElementId("v1"), ElementId("music"), RationalTime(0, 1),
                                      RationalTime(0, 1), ConnectionSide::below)});
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-v"}),
      project::PayloadDocument("p-a", "audio", Json{{"audioTrackIndex", 0}}, {"asset-a"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kBeatSequence,
                                   {.payloads = std::move(payloads)});
}

// `seconds` of one channel at 10 ms buckets (2 ms with `offset`): quiet, with a loud bucket every
// `period` seconds from `period` + `offset` on.
native_bridge::MediaWaveform clicks(double seconds, double period, double offset = 0) {
  // The finer grid is needed for small offsets: 0.016 s is exactly 8 buckets of 2 ms, but would be
  // 1.6 buckets of 10 ms and round to 20 ms.
  const std::int64_t perSecond = offset > 0 ? 500 : 100;
  native_bridge::MediaWaveform w{
      .sampleRate = 48'000, .sourceStartSeconds = 0, .frameCount = 0, .trackId = 1, .levels = {}};
  const auto buckets = static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(perSecond)));
  w.frameCount = buckets * (48'000 / perSecond);
  std::vector<float> channel;
  // A period of 0.5 s becomes 50 buckets at 100 a second, or 250 at 500 a second. A period of 0
  // becomes 0 and stands for a track without clicks.
  const auto every = static_cast<std::int64_t>(std::llround(period * static_cast<double>(perSecond)));
  const auto shift = static_cast<std::int64_t>(std::llround(offset * static_cast<double>(perSecond)));
  for (std::int64_t b = 0; b < buckets; ++b) {
    // Testing every > 0 first keeps the remainder from dividing by zero. Because b must exceed
    // shift, nothing clicks at the start: 10 s with a period of 0.5 s clicks at buckets 50, 100
    // and so on up to 950, which is 19 clicks.
    const bool click = every > 0 && b > shift && (b - shift) % every == 0;
    const float level = click ? 0.8F : 0.01F;
    // Three values go in for each bucket, so the channel is three times as long as the bucket
    // count: 1000 buckets give 3000 floats.
    channel.insert(channel.end(), {-level, level, level});
  }
  w.levels.push_back({.samplesPerBucket = 48'000 / perSecond, .channels = {std::move(channel)}});
  return w;
}

class AudioAnalysisTest : public ::testing::Test {
 protected:
  // The body runs after the session fixture is built, which works because the fixture holds a
  // pointer to the media table and the waveform is looked up when a command asks for it.
  AudioAnalysisTest() { media.waveforms["asset-a"] = clicks(10, 0.5); }

  // Runs the command to its end, so a refusal surfaces here as an exception; the tests turn it
  // into text with failureOf.
  EditorSessionCommandResult execute(std::shared_ptr<const EditorCommand> command) {
    return m.f.run(EditorSessionCommands(*m.f.session).executeCommand(kBeatSequence, std::move(command)));
  }
  Json analyze(std::string clip, double start = 0, double duration = 8, std::int64_t offset = 0,
               std::int64_t limit = 100) {
    return *execute(std::make_shared<const AnalyzeAudio>(std::move(clip), AudioWindow{start, duration}, offset, limit))
                .data;
  }
  // The reference clip is fixed to "music", so the targets and options are all that a test varies.
  Json plan(std::vector<std::string> targets, PlanBeatCutsOptions options = {}) {
    return *execute(std::make_shared<const PlanBeatCuts>("music", std::move(targets), options)).data;
  }
  // Runs a plan's tool actions as the session's split and trim commands.
  void run(const Json& actions) {
    // The order of the actions matters, since each is applied to the timeline the previous one
    // left. In their times the numerator is a JSON string and the denominator a number, hence the
    // two ways of reading them.
    for (const Json& action : actions) {
      const Json& a = action.at("arguments");
      const auto time = [](const Json& t) {
        return CommandTime(std::stoll(t.at("numerator").get<std::string>()), t.at("denominator").get<std::int64_t>());
      };
      if (action.at("tool") == "timeline_split") {
        (void)execute(std::make_shared<const SplitClip>(a.at("clipId").get<std::string>(), time(a.at("at"))));
      } else {
        (void)execute(std::make_shared<const TrimClip>(a.at("clipId").get<std::string>(), time(a.at("duration")),
                                                       a.at("leading").get<bool>()));
      }
    }
  }
  // The contract is taken by value because a workspace id is added to it. The timeline is saved
  // before the check, the order that the plan's own message asks for.
  Json verify(Json contract) {
    contract["workspaceId"] = "w1";
    m.f.run(m.f.session->saveTimeline());
    return *execute(std::make_shared<const VerifyEditorOutcomes>(std::vector<Json>{std::move(contract)})).data;
  }

  // Must stay declared before the session fixture, which takes its address while being built and
  // is destroyed first.
  testing::TableMediaService media;
  testing::MediaSessionFixture m{
      beatDocument(), {{"asset-v", "file:///m/v.mp4"}, {"asset-a", "file:///m/a.wav"}}, {.media = &media}};
};

TEST_F(AudioAnalysisTest, AnalysesTheClipsWaveformOnAWorkerAndPagesTheFeatures) {
  const EditorSessionCommandResult result =
      execute(std::make_shared<const AnalyzeAudio>("music", AudioWindow{0, 8}, 0, 100));
  EXPECT_EQ(result.message, "Audio features; energy and accents are candidates, not semantic labels");
  EXPECT_EQ(result.edit, EditorSessionEdit::notApplicable);
  EXPECT_EQ(result.preview, EditorSessionPreview::notRequested);
  const Json& data = *result.data;
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The keys are compared in the order in which the result lists them, so moving a field fails
  // this as much as renaming one.
  EXPECT_EQ(keys, (std::vector<std::string>{"clipId", "mediaId", "audioTrackIndex", "timeDomain", "sourceRange",
                                            "method", "resolutionSeconds", "bpm", "confidence", "confidenceKind",
                                            "waveform", "onsets", "beats", "highlights", "semanticClimaxVerified",
                                            "downbeatsVerified", "beatStatus"}));
  // One analysis reads the waveform once, for the asset behind the clip and audio track 0.
  EXPECT_EQ(media.calls, (std::vector<std::string>{"waveform asset-a 0"}));
  EXPECT_EQ(data["mediaId"], "asset-a");
  EXPECT_EQ(data["sourceRange"], (Json{{"startSeconds", 0.0}, {"durationSeconds", 8.0}}));
  EXPECT_NEAR(data["bpm"].get<double>(), 120, 1);
  EXPECT_EQ(data["beatStatus"], "estimated");
  // 8 s at 100 buckets a second are 800 items. The first page holds 100 of them and names 100 as
  // the place to go on from.
  EXPECT_EQ(data["waveform"]["total"], 800);
  EXPECT_EQ(data["waveform"]["items"].size(), 100U);
  EXPECT_EQ(data["waveform"]["nextOffset"], 100);

  // From offset 700 just 100 of the 800 items are left, fewer than the limit of 200, and a null
  // nextOffset marks the last page.
  const Json last = analyze("music", 0, 8, 700, 200);
  EXPECT_EQ(last["waveform"]["items"].size(), 100U);
  EXPECT_EQ(last["waveform"]["nextOffset"], nullptr);
}

TEST_F(AudioAnalysisTest, RefusesWhatItCannotAnalyse) {
  struct Case {
    const char* clip;
    double start;
    const char* failure;
  };
  // The three cases fail at different points: no such clip, a clip whose payload is video, and a
  // start at 20 s where the music has 10 s of media.
  const Case cases[] = {
      {"ghost", 0, "missingClip: Audio clip does not exist"},
      {"v1", 0, "missingAudio: Clip has no audio stream"},
      {"music", 20, "invalidTime: Requested source interval contains no audio; inspect clip sourceRange"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf([&] { (void)analyze(c.clip, c.start); }), c.failure) << c.clip;
  // A limit of 200 passes in the paging test, so 201 is the first value refused. This message
  // carries no code in front, unlike the others here.
  EXPECT_EQ(failureOf([&] { (void)analyze("music", 0, 8, 0, 201); }), "Invalid page");

  // Kept for last, because the cases above need the waveform in the table.
  media.waveforms.clear();
  EXPECT_EQ(failureOf([&] { (void)analyze("music"); }), "missingMedia: Audio asset is unavailable");
}

TEST_F(AudioAnalysisTest, AnEditWhileTheWaveformLoadsOrTheAnalysisRunsRefusesIt) {
  // The gate holds the waveform back, so the command is still waiting for it when the edit is
  // published.
  media.gate.emplace();
  async::Task<EditorSessionCommandResult> pending =
      EditorSessionCommands(*m.f.session)
          .executeCommand(kBeatSequence, std::make_shared<const AnalyzeAudio>("music", AudioWindow{0, 8}));
  // The edit touches v1 and not the analysed music clip: a new timeline version is enough to
  // refuse the result, whichever clip changed.
  m.f.session->publishParameters(kBeatSequence, ElementId("v1"), {testing::curve("canvas.position.x", 0.5)});
  media.gate->complete();
  EXPECT_EQ(failureOf([&] { (void)m.f.run(std::move(pending)); }),
            "staleVersion: Timeline changed during audio decoding; read current state");

  // The waveform in hand, the analysis runs on the worker while the edit lands.
  media.gate.emplace();
  // The same steps as above with two swapped: here the gate opens before the edit is published.
  // That moves the edit past the loading stage, and the refusal names the analysis instead of the
  // decoding.
  pending = EditorSessionCommands(*m.f.session)
                .executeCommand(kBeatSequence, std::make_shared<const AnalyzeAudio>("music", AudioWindow{0, 8}));
  media.gate->complete();
  m.f.session->publishParameters(kBeatSequence, ElementId("v1"), {testing::curve("canvas.position.x", 0.25)});
  EXPECT_EQ(failureOf([&] { (void)m.f.run(std::move(pending)); }), "staleVersion: Timeline changed during analysis");
}

TEST_F(AudioAnalysisTest, ASplitPlanCarriedOutVerifiesAndHalfOfItDoesNot) {
  // With beats half a second apart, taking every second one leaves a second between the selected
  // beats.
  const EditorSessionCommandResult result = execute(std::make_shared<const PlanBeatCuts>(
      "music", std::vector<std::string>{"v1", "v2"}, PlanBeatCutsOptions{.window = {0, 8}, .every = 2}));
  EXPECT_EQ(result.message,
            "Beat cut plan; execute actions sequentially using each latest version, then save and verify");
  const Json& planned = *result.data;
  EXPECT_EQ(planned["timeDomain"], "sequence");
  EXPECT_EQ(planned["maxFrameSnapErrorSeconds"], 0.0) << "half-second beats fall on frames at 30 fps";
  const Json& targets = planned["contract"]["targets"];
  ASSERT_EQ(targets.size(), 2U);
  // A beat on the cut between the shots (4 s) splits neither.
  for (const Json& cut : targets[0]["cuts"]) {
    // The bounds are strict, so a cut at either end of v1 would fail. Divisibility by 47,040,000
    // ticks shows that each cut lies on a frame.
    const std::int64_t t = std::stoll(cut["numerator"].get<std::string>());
    EXPECT_GT(t, 0);
    EXPECT_LT(t, 4 * kBeatTicks);
    EXPECT_EQ(t % (kBeatTicks / 30), 0);
  }
  const Json& actions = planned["actions"];
  ASSERT_GE(actions.size(), 4U);
  EXPECT_EQ(actions[0]["tool"], "timeline_split");
  EXPECT_EQ(actions[0]["arguments"]["clipId"], "v1");
  // Working from the back, a split leaves the part before it in place, so the earlier cuts still
  // fall inside the clip.
  EXPECT_EQ(actions[0]["arguments"]["at"], targets[0]["cuts"].back()) << "latest cut first";
  EXPECT_EQ(actions[0]["arguments"]["at"]["denominator"], kBeatTicks);

  // Integer division gives the smaller share to this half when the count is odd: of 7 actions 3
  // run now and 4 later.
  Json half = Json::array();
  for (std::size_t i = 0; i < actions.size() / 2; ++i) half.push_back(actions[i]);
  run(half);
  const Json partial = verify(planned["contract"]);
  EXPECT_EQ(partial["verified"], false);
  std::vector<std::string> kinds;
  for (const Json& issue : partial["issues"]) kinds.push_back(issue["kind"]);
  // These kinds must be among the issues; others may be reported too, so the list is searched
  // rather than compared whole.
  for (const char* kind : {"beatCutCount", "beatBoundary", "beatSourceChanged"}) {
    EXPECT_NE(std::ranges::find(kinds, kind), kinds.end()) << kind << " in " << partial["issues"].dump();
  }

  // The second half continues on the partly cut timeline, and the unchanged contract from the
  // original plan must then hold.
  Json rest = Json::array();
  for (std::size_t i = actions.size() / 2; i < actions.size(); ++i) rest.push_back(actions[i]);
  run(rest);
  const Json done = verify(planned["contract"]);
  EXPECT_EQ(done["issues"], Json::array());
  EXPECT_EQ(done["verified"], true);
}

TEST_F(AudioAnalysisTest, AFitClipsPlanTrimsEachShotToEndOnABeat) {
  // A beat at 4 s alone ends one shot of two; beats at 0.5 s and 5.5 s would lengthen the second.
  EXPECT_EQ(
      failureOf([&] { (void)plan({"v1", "v2"}, {.window = {0, 8}, .every = 8, .phase = 7, .mode = "fitClips"}); }),
      "noCuts: Not enough selected beats for all shots");
  // Beats 0.5 s and 5.5 s lie 5 s apart, more than the 4 s a shot has, and the mode does not
  // lengthen clips.
  EXPECT_EQ(failureOf([&] { (void)plan({"v1", "v2"}, {.window = {0, 8}, .every = 10, .mode = "fitClips"}); }),
            "sourceRange: fitClips only shortens ordinary 1x content; selected beat intervals must fit every shot");
  EXPECT_EQ(failureOf([&] { (void)plan({"v2", "v1"}, {.mode = "fitClips"}); }),
            "unsupportedTarget: fitClips requires all primary clips in their current order; it never reorders or "
            "drops unselected footage");
  // Every fifth beat from the first gives 0.5 s, 3 s and 5.5 s. The gaps of 2.5 s fit into shots
  // of 4 s, so this plan can be made.
  const Json planned = plan({"v1", "v2"}, {.window = {0, 8}, .every = 5, .phase = 0, .mode = "fitClips"});
  EXPECT_EQ(planned["mode"], "fitClips");
  const Json& actions = planned["actions"];
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions[0]["tool"], "timeline_trim");
  EXPECT_EQ(actions.back()["arguments"]["clipId"], "v1") << "last shot first";
  run(actions);
  const Json done = verify(planned["contract"]);
  EXPECT_EQ(done["issues"], Json::array());
  EXPECT_EQ(done["verified"], true);
}

TEST_F(AudioAnalysisTest, BeatsSnapToTheNearestFrame) {
  // Beats at 0.516 s, 1.016 s, … at 30 fps: each 0.016 s past a frame.
  media.waveforms["asset-a"] = clicks(10, 0.5, 0.016);
  const Json planned = plan({"v1"}, {.window = {0, 4}});
  // The first beat at 0.516 s lies 0.016 s after frame 15 (0.5 s) and about 0.0173 s before frame
  // 16, so it goes back to 0.5 s and the error is 0.016 s.
  EXPECT_NEAR(planned["maxFrameSnapErrorSeconds"].get<double>(), 0.016, 1e-9);
  const Json& cuts = planned["contract"]["targets"][0]["cuts"];
  // The beat at 1.016 s lands on frame 30, which is exactly one second, or 1,411,200,000 ticks.
  EXPECT_NE(std::ranges::find(cuts, Json{{"numerator", "1411200000"}, {"denominator", kBeatTicks}}), cuts.end())
      << cuts.dump();
  EXPECT_EQ(planned["resolutionSeconds"], 0.002);
}

TEST_F(AudioAnalysisTest, RefusesPlansItCannotMake) {
  const std::string arguments =
      "invalidArguments: Select 1\u2013100 distinct target clips other than the audio reference; phase must be less "
      "than every";
  // Six ways to break one rule share a single message: every too small, every too large, phase not
  // below every, no target, a repeated target, and the reference clip as its own target.
  EXPECT_EQ(failureOf([&] { (void)plan({"v1"}, {.every = 0}); }), arguments);
  EXPECT_EQ(failureOf([&] { (void)plan({"v1"}, {.every = 17}); }), arguments);
  EXPECT_EQ(failureOf([&] { (void)plan({"v1"}, {.every = 2, .phase = 2}); }), arguments);
  EXPECT_EQ(failureOf([&] { (void)plan({}); }), arguments);
  EXPECT_EQ(failureOf([&] { (void)plan({"v1", "v1"}); }), arguments);
  EXPECT_EQ(failureOf([&] { (void)plan({"v1", "music"}); }), arguments);
  // No clip is called "music2", yet the failure is about the mode, so the mode is checked before
  // the targets are looked up.
  EXPECT_EQ(failureOf([&] { (void)plan({"music2"}, {.mode = "shuffle"}); }),
            "invalidArguments: Unknown beat editing mode");
  EXPECT_EQ(failureOf([&] { (void)plan({"ghost"}); }),
            "unsupportedTarget: Beat cuts currently require primary storyline content clips");

  // A period of 0 leaves the level at 0.01 throughout, which gives the estimate nothing to find a
  // beat in.
  media.waveforms["asset-a"] = clicks(10, 0);
  EXPECT_EQ(failureOf([&] { (void)plan({"v1"}); }),
            "uncertainBeat: No sufficiently reliable beat estimate; inspect audio_analyze or use explicit "
            "user-supplied times. Do not invent beats.");
}

TEST(AudioAnalysisPlans, APlanOfMoreThan200CutsIsRefused) {
  testing::TableMediaService media;
  // Clicks every 0.4 s over 120 s, the first at 0.4 s, make 299. Even without the one at 60 s, on
  // the cut between the shots, that is well above 200.
  media.waveforms["asset-a"] = clicks(120, 0.4);
  testing::MediaSessionFixture m{
      beatDocument(60), {{"asset-v", "file:///m/v.mp4"}, {"asset-a", "file:///m/a.wav"}}, {.media = &media}};
  const auto plan = [&] {
    return m.f.run(EditorSessionCommands(*m.f.session)
                       .executeCommand(kBeatSequence, std::make_shared<const PlanBeatCuts>(
                                                          "music", std::vector<std::string>{"v1", "v2"},
                                                          PlanBeatCutsOptions{.window = {0, 120}})));
  };
  EXPECT_EQ(failureOf([&] { (void)plan(); }),
            "tooManyCuts: Plan exceeds 200 cuts; narrow the interval or increase every");
}

}  // namespace
}  // namespace velmor::editor::audio_analysis_test
