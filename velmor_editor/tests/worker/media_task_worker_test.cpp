// Vocal separation and background removal run by the built worker: the stems connected below their
// clip, and a still's media replaced by its foreground.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/worker_session.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::editor {
namespace {

namespace fs = std::filesystem;
using project::Json;
using testing::WorkerSession;
using timeline::RationalTime;

const timeline::SequenceId kWorkerSequence("sequence-1");

// "music": 3 s of a stereo mix (a tone in the middle, another on the left); then "photo": 2 s of a
// red disc on blue.
project::TimelineDocument mixAndStillTimeline() {
  using namespace timeline;
  // The first letter of the id picks the length: "music" gets 3 s and anything else 2 s. Source
  // range and duration are equal, so neither clip is retimed. The still passes no media range.
  const auto clip = [](const char* id, const char* payload, std::optional<TimeRange> media) {
    return ElementDto(ElementId(id), ElementStructure::content,
                      TimeRange(RationalTime(0, 1), RationalTime(id[0] == 'm' ? 3 : 2, 1)),
                      RationalTime(id[0] == 'm' ? 3 : 2, 1),
                      {.payloadRef = PayloadRef(payload), .mediaRange = media, .name = std::string(id)});
  };
  // The storyline is serial, so the clips follow each other: music from 0 to 3 s, photo from 3 to
  // 5 s.
  TimelineDto sequence(
      SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("music"), ElementId("photo")}, TimeDomain::serial)},
      {clip("music", "p-music", TimeRange(RationalTime(0, 1), RationalTime(3, 1))),
       clip("photo", "p-photo", std::nullopt)});
  // The last argument of each payload names its asset. "mix" and "disc" must match the keys under
  // which the tests hand the files to WorkerSession.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-music", "audio", Json{{"audioTrackIndex", 0}}, {"mix"}),
      project::PayloadDocument("p-photo", "image", Json::object(), {"disc"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads)});
}

// Generates both source files when constructed. The project refers to them as external assets, so
// the tests declare this object before the session and it outlives it.
struct MixAndStill {
  MixAndStill() {
    // An intermediate file with 440 Hz on the left channel and 1000 Hz on the right, which the
    // remix below combines.
    const fs::path two = media.path() / "two.wav";
    testing::runCommand("sox -n -r 44100 -c 2 -e floating-point -b 32 '" + two.string() +
                        "' synth 3 sine 440 sine 1000");
    // The left output is half of each tone and the right output is half of the 440 Hz tone alone.
    // So 440 Hz sits in the middle and 1000 Hz only on the left, and the left peak stays within
    // 0.5 + 0.5 = 1. The -m option keeps sox from scaling the given volumes.
    testing::runCommand("sox '" + two.string() + "' '" + mix.string() + "' remix -m 1v0.5,2v0.5 1v0.5");
    // Pixels closer than 70 to the centre (128, 128) are red and the rest are blue. A corner lies
    // about 181 away, well outside the disc, which is what the alpha checks rely on.
    testing::runCommand(
        "ffmpeg -v error -f lavfi -i color=c=blue:s=256x256 -vf "
        "\"geq=r='if(lt(hypot(X-128,Y-128),70),255,0)':g=0:b='if(lt(hypot(X-128,Y-128),70),0,255)'\" "
        "-frames:v 1 '" +
        disc.string() + "'");
  }
  // Declared first because members are initialised in order and the two paths below are built from
  // it.
  project::testing::TemporaryFolder media;
  fs::path mix = media.path() / "mix.wav";
  fs::path disc = media.path() / "disc.png";
};

// The asset a clip's payload shows: its name and stored file.
std::pair<std::string, fs::path> shownAsset(WorkerSession& w, const std::string& clipId) {
  // Goes from the clip's payload to the bound media id, then finds the asset with that id in the
  // project and resolves it to a path. A missing binding or asset throws, which fails the calling
  // test.
  const std::optional<execution::EditorMediaBinding> binding =
      w.session->mediaBinding(w.clip(clipId).payloadRef()->value());
  if (!binding) throw std::runtime_error("the clip shows no media");
  for (const project::AssetDocument& asset : w.run(w.project->listAssets())) {
    if (asset.id() == binding->media.id()) {
      return {asset.name(), native_bridge::processingPathOf(w.run(w.project->resolveAsset(asset)))};
    }
  }
  throw std::runtime_error("the clip's asset is not in the project");
}

// On failure the events collected from the worker are added to the test output, since the status
// alone does not say what went wrong. The expectation does not stop the caller.
void expectSucceeded(WorkerSession& w, const Json& form) {
  EXPECT_EQ(form.at("status"), "succeeded") << form.dump();
  if (form.at("status") != "succeeded") {
    for (const auto& event : w.workerEvents) ADD_FAILURE() << event.operation << ": " << errorText(event.error);
  }
}

// Follows one mix through the real worker: start, wait, read the published stems back, insert both
// and inspect the clips, their connections and the files the project stored.
TEST(MediaTaskWorkerTest, SeparatedStemsOfAMixGoBelowItsClip) {
  const MixAndStill files;
  WorkerSession w(mixAndStillTimeline(), {{"mix", files.mix}, {"disc", files.disc}});
  const std::string taskId =
      w.execute(std::make_shared<StartVocalSeparation>("mix", std::nullopt, 0, 1)).at("taskId").get<std::string>();
  EditorVocalSeparations& separations = *w.session->vocalSeparations();
  // The start command answers as soon as the task exists, so its end has to be waited for. The
  // limit is generous because a real separation is running.
  w.until([&] { return separations.task(taskId)->terminal(); }, std::chrono::seconds(180));
  expectSucceeded(w, separations.task(taskId)->toJson());
  const auto& result = separations.task(taskId)->result;
  ASSERT_TRUE(result.has_value());
  async::Worker reader(w.executor, "stem reader");
  // The published folder is read back independently of the task, with the 3'000 ms of the 3 s mix
  // as the expected length.
  EXPECT_TRUE(w.run(native_bridge::recoverVocalArtifact(reader, result->directory, 3'000)).has_value());

  const Json applied = w.execute(std::make_shared<ApplyVocalSeparation>(
      taskId, "music", std::vector{VocalStem::vocals, VocalStem::instrumental}, true));
  ASSERT_EQ(applied.at("inserted"), true);
  // Stops the test here if the count is wrong, because the loop below indexes two entries.
  ASSERT_EQ(applied.at("clipIds").size(), 2U);
  const timeline::ElementDto music = w.clip("music");
  const timeline::TimelineDto sequence = w.saveSession->timeline(kWorkerSequence).exportDto();
  // Each pair holds the clip's name and the name of its asset; only the asset carries the file
  // extension.
  const std::pair<const char*, const char*> names[] = {{"人声", "人声.wav"}, {"伴奏", "伴奏.wav"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string id = applied.at("clipIds")[i].get<std::string>();
    SCOPED_TRACE(names[i].first);
    const timeline::ElementDto stem = w.clip(id);
    EXPECT_EQ(stem.name(), names[i].first);
    EXPECT_EQ(stem.sourceRange(), music.sourceRange());
    EXPECT_EQ(stem.duration(), music.duration());
    // A connection is found by its target, the stem; its anchor must then be the separated clip.
    const auto connection = std::ranges::find_if(
        sequence.connections(), [&](const timeline::ConnectionDto& c) { return c.targetId().value() == id; });
    ASSERT_NE(connection, sequence.connections().end());
    EXPECT_EQ(connection->anchorId().value(), "music");
    EXPECT_EQ(connection->side(), timeline::ConnectionSide::below);
    // The anchor time is zero, so the stem starts together with the clip.
    EXPECT_EQ(connection->anchorTime(), RationalTime::zero());
    const auto [asset, file] = shownAsset(w, id);
    EXPECT_EQ(asset, names[i].second);
    // The project keeps its own copy of each stem.
    EXPECT_EQ(testing::commandOutput("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" +
                                     file.string() + "'"),
              "pcm_f32le,2\n");
  }
}

// Unlike the stems, the foreground needs no apply command: once the task has succeeded, the clip
// already shows it. The test then checks the pixels, the stored timeline and the undo.
TEST(MediaTaskWorkerTest, AStillsBackgroundRemovalShowsItsForegroundUntilUndone) {
  const MixAndStill files;
  WorkerSession w(mixAndStillTimeline(), {{"mix", files.mix}, {"disc", files.disc}});
  // The operation id passed to execute becomes the task id, which the next check confirms.
  const std::string taskId = w.execute(std::make_shared<StartBackgroundRemoval>("photo", "disc", "disc.png"), "matte-1")
                                 .at("taskId")
                                 .get<std::string>();
  EXPECT_EQ(taskId, "matte-1");
  EditorBackgroundRemovals& removals = w.session->backgroundRemovals();
  w.until([&] { return removals.task(taskId)->terminal(); }, std::chrono::seconds(180));
  expectSucceeded(w, removals.task(taskId)->toJson());

  const auto [name, file] = shownAsset(w, "photo");
  EXPECT_EQ(name, "disc-foreground.png");
  const std::string pixels =
      testing::commandOutput("ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt rgba -");
  ASSERT_EQ(pixels.size(), 256U * 256 * 4);
  // Pixels are four bytes in RGBA order, row by row, so alpha is the fourth. For (128, 128) the
  // index is (128 * 256 + 128) * 4 + 3 = 131,587. The cast matters because char may be signed and
  // 250 would then read as negative.
  const auto alpha = [&](int x, int y) { return static_cast<unsigned char>(pixels[(y * 256 + x) * 4 + 3]); };
  for (const auto& [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_GE(alpha(128, 128), 250);
  // Saved: the stored timeline shows the foreground too.
  const project::TimelineDocument stored = w.run(w.project->loadTimeline("timeline-1"));
  for (const timeline::ElementDto& element : stored.sequences().front().elements()) {
    if (element.id().value() == "photo") {
      EXPECT_EQ(element.payloadRef(), w.clip("photo").payloadRef());
    }
  }

  // The undo brings back the earlier payload, and with it the original still.
  w.session->undo(kWorkerSequence);
  EXPECT_EQ(shownAsset(w, "photo").first, "disc.png");
}

}  // namespace
}  // namespace velmor::editor
