// Finished transcriptions and translations applied as captions: the mapping of millisecond cues
// through a clip's trim and retime segments, and the apply operations with their refusals.
#include <gtest/gtest.h>

#include "support/transcription_fixture.hpp"
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::caption_apply_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::sec;
using testing::TranscriptionHarness;
using timeline::RationalTime;
using timeline::RetimeSegmentDto;
using timeline::SequenceId;

// Ticks in one second; dividing a mapped cue's time by it gives seconds.
constexpr std::int64_t kTicks = 1'411'200'000;
const SequenceId kSequence("sequence-1");

// Seconds, compared exactly. That works because the expected values, such as 0.5 or 2.25, are
// exact in binary; a value like 0.1 would be open to rounding.
struct Span {
  double start;
  double end;
  friend bool operator==(const Span&, const Span&) = default;
};

// Lets GoogleTest print spans as seconds when a comparison fails, and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const Span& s) { return out << "[" << s.start << ", " << s.end << "]"; }

// One clip with that source interval and retiming, mapped with a track at `trackStart` seconds.
std::vector<Span> mapped(timeline::TimeRange source, std::vector<RetimeSegmentDto> retime,
                         std::vector<native_bridge::TranscriptionCue> cues, std::int64_t trackStart = 0) {
  using namespace timeline;
  // Without retiming the clip lasts as long as its source. With it, the length is the sum of the
  // segments' project durations: 10 s of source at double speed gives a 5 s clip.
  RationalTime duration = source.duration();
  if (!retime.empty()) {
    duration = RationalTime::zero();
    for (const RetimeSegmentDto& s : retime) duration = duration + s.projectDuration();
  }
  // The clip goes through a real import because mapCaptionCues takes an ElementRecord from a
  // query, not the DTO built here.
  const TimelineKernel kernel = TimelineKernel::importDto(
      TimelineDto(SequenceId("s"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                  {StorylineDto(StorylineId("primary"), {ElementId("clip")}, TimeDomain::serial)},
                  {ElementDto(ElementId("clip"), ElementStructure::content, source, duration,
                              {.retimeSegments = std::move(retime)})}));
  const TimelineQuery& query = kernel.current()->sharedQuery();
  const ElementRecord& clip = query.element(*query.elementById(ElementId("clip")));
  std::vector<Span> spans;
  // The track length of 1000 s lies far beyond every cue in the table, so only the clip's own
  // source range cuts cues off.
  for (const MappedCaptionCue& cue :
       mapCaptionCues(clip, cues, {native_bridge::MediaTime(trackStart, 1), native_bridge::MediaTime(1000, 1)})) {
    spans.push_back({static_cast<double>(cue.start) / kTicks, static_cast<double>(cue.end) / kTicks});
  }
  return spans;
}

TEST(MapCaptionCues, CuesFollowTheClipsTrimAndSpeed) {
  const timeline::TimeRange tenToTwenty(sec(10), sec(10));
  struct Case {
    const char* name;
    timeline::TimeRange source;
    // Each segment gives its project duration, the source time it starts from and the source
    // duration it covers. A negative source duration plays backwards, and zero holds a frame.
    std::vector<RetimeSegmentDto> retime;
    // Cue times are in milliseconds, counted from the start of the track, while the source and
    // segments are in seconds.
    std::vector<native_bridge::TranscriptionCue> cues;
    std::int64_t trackStart;
    // A cue does not always give one span: it gives none when its source is not used, and two when
    // it crosses a change of speed.
    std::vector<Span> expected;
  };
  // In the reverse case source 5 s plays first, so the cue at 4.5-5 s lands at 0-0.5 s and the one
  // at 3.5-4 s at 1-1.5 s: output follows the timeline, not the input. Across the speed change,
  // 11.5-12 s plays at normal speed to give 1.5-2 s, and 12-12.5 s at double speed gives 2-2.25 s.
  // After the held frame, source 10.5 s comes at 1 s of hold plus 0.5 s.
  const Case cases[] = {
      {"cut at the clip's start", tenToTwenty, {}, {{9500, 10500, "a"}, {15000, 16000, "b"}}, 0, {{0, 0.5}, {5, 6}}},
      {"double speed", tenToTwenty, {{sec(5), sec(10), sec(10)}}, {{15000, 16000, "b"}}, 0, {{2.5, 3}}},
      {"reverse ascending",
       timeline::TimeRange(sec(3), sec(2)),
       {{sec(2), sec(5), sec(-2)}},
       {{3500, 4000, "a"}, {4500, 5000, "b"}},
       0,
       {{0, 0.5}, {1, 1.5}}},
      {"across a speed change",
       timeline::TimeRange(sec(10), sec(6)),
       {{sec(2), sec(10), sec(2)}, {sec(2), sec(12), sec(4)}},
       {{11500, 12500, "a"}},
       0,
       {{1.5, 2}, {2, 2.25}}},
      {"a held frame shifts what follows",
       timeline::TimeRange(sec(10), sec(2)),
       {{sec(1), sec(10), sec(0)}, {sec(2), sec(10), sec(2)}},
       {{10500, 11000, "a"}},
       0,
       {{1.5, 2}}},
      {"track starting at 2 s", timeline::TimeRange(sec(0), sec(10)), {}, {{0, 1000, "a"}}, 2, {{2, 3}}},
      {"outside the used source", tenToTwenty, {}, {{0, 1000, "a"}, {21000, 22000, "b"}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapped(c.source, c.retime, c.cues, c.trackStart), c.expected);
  }
}

// Each test starts with a recognition of the "speech" clip that has already succeeded under the
// task id "rec", the id the apply commands refer to.
class CaptionApplyTest : public ::testing::Test {
 protected:
  CaptionApplyTest() {
    task = h.finished({.language = "en", .clipId = "speech"}, "rec");
    // ASSERT_EQ cannot be used in a constructor because it returns from the function, so a failure
    // here is recorded and the test body still runs.
    EXPECT_EQ(task->status, TranscriptionStatus::succeeded);
  }
  // Runs the command to its end through the session's general entry point and returns its answer.
  // A refusal comes out as an exception, which the tests turn into text with failureOf.
  Json apply(std::shared_ptr<const EditorCommand> command, std::function<bool()> cancelled = {}) {
    return *h.fx.f.run(EditorSessionCommands(h.session()).executeCommand(kSequence, std::move(command), cancelled))
                .data;
  }
  // Reads the captions back with a separate command, so the tests check what the timeline holds
  // and not just what the apply command answered.
  Json captions(const std::string& roleId) {
    return *h.fx.f
                .run(EditorSessionCommands(h.session())
                         .executeCommand(kSequence, std::make_shared<ListCaptions>(roleId)))
                .data;
  }

  // Declared before task so that it is destroyed after it.
  TranscriptionHarness h;
  std::shared_ptr<EditorTranscriptionTask> task;
};

TEST_F(CaptionApplyTest, RecognisedCuesBecomeCaptionsUnderTheClip) {
  // The speech clip plays source 10-20 s at 5 s; the track starts at 0.5 s and the window at 9.5 s,
  // so the cues at 0-0.4 s and 0.5-0.9 s of the window lie at 5-5.4 s and 5.5-5.9 s.
  ASSERT_EQ(task->sourceStartMs, 9500);
  const Json answer = apply(std::make_shared<ApplyTranscription>("rec", "speech"));
  EXPECT_EQ(answer.at("cueCount"), 2);
  const Json listed = captions(answer.at("roleId").get<std::string>());
  ASSERT_EQ(listed.at("cues").size(), 2U);
  EXPECT_EQ(listed.at("cues")[0].at("text"), "hello");
  // Times are listed as tick counts in decimal strings. The first cue is at 0.5 + 9.5 + 0 = 10 s
  // of source, which is where the clip begins, hence 5 s on the timeline.
  EXPECT_EQ(listed.at("cues")[0].at("start").at("numerator"), std::to_string(5 * kTicks));
  EXPECT_EQ(listed.at("cues")[1].at("start").at("numerator"), std::to_string(kTicks * 55 / 10));
}

TEST_F(CaptionApplyTest, ApplyRefusesBeforeChangingAnything) {
  // Taken before the first refusal and compared after the last of the table below, so one check
  // covers them all. It has to come before the opacity edit, which changes the version on purpose.
  const std::string version = h.session().version();
  // "lead" exists but plays another source than the one recognised, so its captions would not
  // match what is heard.
  EXPECT_EQ(failureOf([&] { (void)apply(std::make_shared<ApplyTranscription>("rec", "lead")); }),
            "sourceMismatch: Target must use the recognized source and audio stream");
  EXPECT_EQ(failureOf([&] { (void)apply(std::make_shared<ApplyTranscription>("nope", "speech")); }),
            "missingTask: Transcription task does not exist");
  EXPECT_EQ(failureOf([&] { (void)apply(std::make_shared<ApplyTranscription>("rec", "gone")); }),
            "missingClip: Target clip does not exist");
  // The caller cancels while the media is prepared.
  EXPECT_EQ(failureOf([&] {
              (void)h.fx.f.run(EditorCaptionEditing(h.session())
                                   .applyTranscription(kSequence, std::make_shared<ApplyTranscription>("rec", "speech"),
                                                       [] { return true; }));
            }),
            "cancelled: Cancelled before applying captions");

  struct Mapping {
    std::int64_t stream;
    std::int64_t startMs;
    const char* failure;
  };
  // No row names an existing task, so the message shows how far each got. The first two are one
  // past the limits for stream and start, and are refused before the task is looked up. The third
  // sits on both limits, which are inclusive, and so gets as far as the missing task.
  const Mapping mappings[] = {
      {64, 0, "invalidArguments: Invalid subtitle media mapping"},
      {0, 604'800'001, "invalidArguments: Invalid subtitle media mapping"},
      {63, 604'800'000, "missingTask: Subtitle translation task does not exist"},
  };
  for (const Mapping& m : mappings) {
    SCOPED_TRACE(m.failure);
    EXPECT_EQ(failureOf([&] {
                (void)apply(std::make_shared<ApplySubtitleTranslation>("nope", "speech", "/media/speech.mov", m.stream,
                                                                       m.startMs));
              }),
              m.failure);
  }
  EXPECT_EQ(h.session().version(), version);

  // An edit while the media is prepared.
  h.media.gate.emplace();
  // Only started here, not run to its end: the gate set above holds it while the media is being
  // prepared.
  auto applying = EditorSessionCommands(h.session())
                      .executeCommand(kSequence, std::make_shared<ApplyTranscription>("rec", "speech"));
  // Brings the command up to the gate. The edit must fall between this and opening the gate, or
  // nothing would change during the preparation.
  h.fx.f.executor.runUntilIdle();
  // The edit touches a different clip from the one being captioned, and the apply is refused all
  // the same: it is the version of the whole timeline that counts.
  h.fx.f.setOpacity("lead", 0.5);
  h.media.gate->complete();
  EXPECT_EQ(failureOf([&] { (void)h.fx.f.run(std::move(applying)); }),
            "staleVersion: Timeline changed during source preparation");
}

TEST_F(CaptionApplyTest, TranslatedCuesBecomeCaptionsOfTheTargetLanguage) {
  // The translation works from the subtitle file that the recognition in the constructor produced,
  // so it has the same two cues.
  const std::string subtitles = native_bridge::processingPathOf(task->result->subtitles());
  auto translation = h.fx.f.run(h.service().startTranslation(
      std::make_shared<StartSubtitleTranslation>(subtitles, "en", "es"), std::string("tr")));
  // Starting returns before the work is finished; the status is only meaningful once done has
  // fired.
  h.until([&] { return translation->done.fired(); });
  ASSERT_EQ(translation->status, TranscriptionStatus::succeeded);
  // The translation itself is fine; only the media path differs from the source that "speech"
  // plays.
  EXPECT_EQ(failureOf([&] {
              (void)apply(std::make_shared<ApplySubtitleTranslation>("tr", "speech", "/media/other.mov", 0, 9500));
            }),
            "sourceMismatch: Target must use the translated source and audio stream");
  // The command carries its own media path, stream and window start. 9500 is the start of the
  // recognition window, so the cues fall in the same places as the recognised ones.
  const Json answer = apply(std::make_shared<ApplySubtitleTranslation>("tr", "speech", "/media/speech.mov", 0, 9500));
  EXPECT_EQ(answer.at("cueCount"), 2);
  const Json listed = captions(answer.at("roleId").get<std::string>());
  // The prefix shows that the translated text was stored and not the recognised "hello".
  EXPECT_EQ(listed.at("cues")[0].at("text"), "es hello");
  // A window beyond the clip's source leaves nothing to add.
  EXPECT_EQ(failureOf([&] {
              (void)apply(std::make_shared<ApplySubtitleTranslation>("tr", "speech", "/media/speech.mov", 0, 50'000));
            }),
            "emptyCaptions: No translated cues overlap the current clip");
}

}  // namespace
}  // namespace velmor::editor::caption_apply_test
