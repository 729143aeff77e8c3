// Speech under a clip recognised by the built worker, its cues applied as captions, its subtitles
// translated and applied too, and both tasks kept across a reopening of the project.

#include <gtest/gtest.h>

#include "support/worker_session.hpp"
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::editor {
namespace {

namespace fs = std::filesystem;
using project::Json;
using testing::WorkerSession;
using timeline::RationalTime;

// One movie of 10 s: a picture, and speech from 3 s on its one audio stream.
fs::path speechMovie(const fs::path& folder) {
  const fs::path speech = folder / "speech.wav";
  const fs::path movie = folder / "speech.mkv";
  // The speech is synthesised, so the test knows the language and roughly the length without
  // needing a recording.
  testing::runCommand("espeak-ng -s 140 -w '" + speech.string() +
                      "' 'hello world. this is a test of speech recognition'");
  // adelay puts 3 s of silence before the speech and apad adds silence after it, so the sound
  // lasts as long as the picture and -t cuts both at 10 s. The speech ends up as 16 kHz mono PCM.
  testing::runCommand("ffmpeg -v error -f lavfi -i testsrc2=s=64x64:d=10 -i '" + speech.string() +
                      "' -filter_complex '[1:a]adelay=3000,apad,aresample=16000[sp]' -map 0:v -map '[sp]' -t 10 "
                      "-c:v libx264 -preset ultrafast -c:a pcm_s16le -ac 1 '" +
                      movie.string() + "'");
  return movie;
}

// "lead" (video only, 2 s), then "speech": source 2-8 s of the movie with its sound, at 2 s.
project::TimelineDocument speechTimeline() {
  using namespace timeline;
  // The values from and seconds choose the part of the movie that is used, while the media range
  // is always the full 10 s. The clip lasts as long as its source part, so it plays at normal
  // speed.
  const auto clip = [](const char* id, const char* payload, std::int64_t from, std::int64_t seconds) {
    return ElementDto(
        ElementId(id), ElementStructure::content, TimeRange(RationalTime(from, 1), RationalTime(seconds, 1)),
        RationalTime(seconds, 1),
        {.payloadRef = PayloadRef(payload), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))});
  };
  // The lead fills 0 to 2 s and the speech clip 2 to 8 s. That clip also starts at 2 s in the
  // movie, so a moment in the movie and on the timeline has the same number, which keeps the cue
  // checks simple.
  TimelineDto sequence(
      SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("lead"), ElementId("speech")}, TimeDomain::serial)},
      {clip("lead", "p-lead", 0, 2), clip("speech", "p-speech", 2, 6)});
  // Both payloads use the same movie, but only the second has an audio track index, so the lead is
  // silent.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-lead", "video", Json{{"videoTrackIndex", 0}}, {"movie"}),
      project::PayloadDocument("p-speech", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"movie"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads)});
}

// The numerator is written as a string and the denominator as a number, so they are read
// differently. A numerator of "5" over 2 gives 2.5.
double seconds(const Json& time) {
  return static_cast<double>(std::stoll(time.at("numerator").get<std::string>())) /
         static_cast<double>(time.at("denominator").get<std::int64_t>());
}

// The caption tracks by name, with their role ids.
std::map<std::string, std::string> trackRoles(WorkerSession& w) {
  // The tracks are listed anew on each call, so the result reflects whatever has been applied up
  // to then. Track names act as keys and have to differ for the size to equal the number of
  // tracks.
  std::map<std::string, std::string> roles;
  const Json listed = w.execute(std::make_shared<ListCaptions>());
  for (const Json& track : listed.at("tracks")) {
    roles[track.at("name").get<std::string>()] = track.at("roleId").get<std::string>();
  }
  return roles;
}

// Waits for the end of the task's run; its query form.
Json finishedTask(WorkerSession& w, const std::function<Json()>& query) {
  // Any status other than queued or running counts as the end, so a failed task returns at once
  // instead of using up the time limit.
  w.until([&] { return query().at("status") != "queued" && query().at("status") != "running"; },
          std::chrono::seconds(180));
  const Json form = query();
  // A failure is only reported here, together with the worker's events. The form is still
  // returned, and the caller decides whether to go on.
  if (form.at("status") != "succeeded") {
    for (const auto& event : w.workerEvents) ADD_FAILURE() << event.operation << ": " << errorText(event.error);
  }
  return form;
}

// The steps build on each other: recognition gives the cues and the subtitles, the translation
// starts from those subtitles, and the reopened project must answer for both tasks without another
// run.
TEST(SubtitleWorkerTest, RecognisedAndTranslatedSpeechBecomesCaptionsThatSurviveAReopening) {
  // Declared before the session so that it is destroyed after it; the project only refers to the
  // movie in this folder.
  const project::testing::TemporaryFolder media;
  const fs::path movie = speechMovie(media.path());
  WorkerSession w(speechTimeline(), {{"movie", movie}});

  // Naming the clip limits recognition to the part of the movie that it shows. The sourceStartMs
  // check below expects 2'000 because the clip begins 2 s into the source.
  const Json started = w.execute(std::make_shared<StartTranscription>(
      "movie", StartTranscriptionOptions{.language = "en", .clipId = "speech", .threads = 1}));
  const std::string recognitionId = started.at("taskId").get<std::string>();
  const Json recognised = finishedTask(w, [&] { return w.session->transcriptions()->task(recognitionId)->toJson(); });
  ASSERT_EQ(recognised.at("status"), "succeeded");
  EXPECT_EQ(recognised.at("sourceStartMs"), 2'000);
  ASSERT_GT(recognised.at("result").at("cueCount").get<int>(), 0);

  const Json applied = w.execute(std::make_shared<ApplyTranscription>(recognitionId, "speech"));
  EXPECT_EQ(applied.at("cueCount"), recognised.at("result").at("cueCount"));
  ASSERT_EQ(trackRoles(w).count("Captions (en)"), 1U);
  // The speech starts 1 s into the clip (at 3 s), for about three seconds; the clip ends at 8 s.
  const Json english = w.execute(std::make_shared<ListCaptions>(trackRoles(w).at("Captions (en)")));
  for (const Json& cue : english.at("cues")) {
    SCOPED_TRACE(cue.dump());
    // The speech begins at 3 s; the bound leaves 0.3 s for a cue that starts a little early.
    EXPECT_GE(seconds(cue.at("start")), 2.7);
    EXPECT_LE(seconds(cue.at("start")) + seconds(cue.at("duration")), 8.0);
    EXPECT_FALSE(cue.at("text").get<std::string>().empty());
  }

  const std::string subtitles = recognised.at("result").at("subtitles").get<std::string>();
  const Json translating =
      w.execute(std::make_shared<StartSubtitleTranslation>(subtitles, "en", "es", std::nullopt, 1));
  const std::string translationId = translating.at("taskId").get<std::string>();
  const Json translated =
      finishedTask(w, [&] { return w.session->transcriptions()->translationTask(translationId)->toJson(); });
  ASSERT_EQ(translated.at("status"), "succeeded");
  // The translation was started from the subtitles alone, so the source is named here: the movie,
  // its stream 0 and the start at 2'000 ms. The start equals the sourceStartMs of the recognition,
  // which puts both languages at the same place.
  const Json appliedSpanish =
      w.execute(std::make_shared<ApplySubtitleTranslation>(translationId, "speech", movie.string(), 0, 2'000));
  EXPECT_GT(appliedSpanish.at("cueCount").get<int>(), 0);
  const std::map<std::string, std::string> roles = trackRoles(w);
  ASSERT_EQ(roles.count("Captions (es)"), 1U);
  const Json spanish = w.execute(std::make_shared<ListCaptions>(roles.at("Captions (es)")));
  // Comparing the first cues makes sure the Spanish track is not just the English text again.
  EXPECT_NE(spanish.at("cues")[0].at("text"), english.at("cues")[0].at("text"));
  std::string shown;
  for (const Json& cue : english.at("cues")) shown += cue.at("text").get<std::string>() + " | ";
  for (const Json& cue : spanish.at("cues")) shown += cue.at("text").get<std::string>() + " | ";
  // The wording is printed for whoever reads the log. It is not checked, since the exact text
  // depends on the models.
  std::fprintf(stderr, "captions: %s\n", shown.c_str());
  const int runs = w.processing->starts;
  // One run for the recognition and one for the translation; listing and applying captions start
  // none.
  EXPECT_EQ(runs, 2);

  // The session object is replaced here, so everything below goes through w again and nothing is
  // kept from the old session.
  w.reopenProject();
  EXPECT_EQ(w.execute(std::make_shared<QueryTranscription>(recognitionId)).at("status"), "succeeded");
  EXPECT_EQ(w.execute(std::make_shared<QuerySubtitleTranslation>(translationId)).at("status"), "succeeded");
  EXPECT_EQ(trackRoles(w).size(), 2U);
  // The options repeat the first start exactly. The answer must therefore be the stored task under
  // its old id, already succeeded.
  const Json again = w.execute(std::make_shared<StartTranscription>(
      "movie", StartTranscriptionOptions{.language = "en", .clipId = "speech", .threads = 1}));
  EXPECT_EQ(again.at("taskId"), recognitionId);
  EXPECT_EQ(again.at("status"), "succeeded");
  const Json translatedAgain =
      w.execute(std::make_shared<StartSubtitleTranslation>(subtitles, "en", "es", std::nullopt, 1));
  EXPECT_EQ(translatedAgain.at("taskId"), translationId);
  // The counter belongs to the processing object, which is kept across the reopening, so an
  // unchanged value means that neither repeated start reached the worker.
  EXPECT_EQ(w.processing->starts, runs);
}

}  // namespace
}  // namespace velmor::editor
