// The source preview: its plan, loading, still images, seeks, scrubbing and close, on the scripted
// engine (still images from files made by the ffmpeg command).

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include <velmor_editor/commands/result.hpp>
#include <velmor_preview/source_preview_controller.hpp>

namespace velmor::preview::testing {
namespace {

using editor::CommandTime;
using editor::SourcePreviewAction;
using native_bridge::MediaInfo;
using native_bridge::MediaTime;
using native_bridge::RenderColorSpace;

// Qt keeps references to argc and argv for as long as the application lives, so all three are
// static. The application is created on first use and never deleted, because a process may hold
// only one and its teardown at exit would depend on the order of other statics.
QGuiApplication& guiApplication() {
  static int argc = 1;
  static char name[] = "velmor_preview_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

// Builds a probe answer whose counts and lists agree. The track arguments are counts, but the
// lists hold at most one entry, so callers pass 0 or 1. Without a colour space the entry is null,
// which says the track exists but its space is unknown. The audio track spans the whole duration
// from zero.
WireMap mediaReply(MediaTime duration, std::int64_t video, std::int64_t audio,
                   std::optional<RenderColorSpace> space = std::nullopt) {
  WireMap reply = probeReply();
  reply["duration"] = duration.toMap();
  reply["videoTrackCount"] = video;
  reply["videoTrackIds"] = video > 0 ? WireMap::array({1}) : WireMap::array();
  reply["videoDisplaySizes"] = video > 0 ? WireMap::array({{{"width", 1280}, {"height", 720}}}) : WireMap::array();
  reply["videoColorSpaces"] =
      video > 0 ? WireMap::array({space ? WireMap(std::string(native_bridge::name(*space))) : WireMap(nullptr)})
                : WireMap::array();
  reply["audioTrackCount"] = audio;
  reply["audioTrackIds"] = audio > 0 ? WireMap::array({2}) : WireMap::array();
  reply["audioTracks"] = audio > 0
                             ? WireMap::array({{{"start", MediaTime::zero().toMap()}, {"duration", duration.toMap()}}})
                             : WireMap::array();
  return reply;
}

// Connects a SourcePreviewController to a scripted engine over a real messenger. All jobs go to
// one manual executor, so nothing advances until a test runs it, and a test can stop at any point
// between a request and its answer.
class SourceFixture {
 public:
  explicit SourceFixture(std::string uri = "file:///media/s.mp4", bool image = false)
      : media_("asset-s", std::move(uri), std::nullopt, image) {
    messenger =
        ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
    engine.emplace(messenger->platformEnd(), executor);
    runtime.emplace(messenger->appEnd(), [this](const native_bridge::DiagnosticEvent& e) { events.push_back(e); });
    // The controller is not handed the medium itself but a function that runs an action with it.
    // The positions it reports back are recorded in order, so the last entry is the newest.
    source = std::make_unique<SourcePreviewController>(
        executor, timeline::RationalTime(1, 25),
        [this](std::function<async::Task<void>(native_bridge::MediaReference)> action) { return action(media_); },
        startTick, [this](std::int64_t tick) { positions.push_back(tick); }, *runtime);
  }
  // Takes the layers down from the top: the controller first, then the runtime it refers to, then
  // the engine. Closing needs the engine to answer, so it comes before all of that, and is skipped
  // where a test has already closed or disposed of the source. The last run drains jobs that are
  // still queued.
  ~SourceFixture() {
    if (!source->closed()) close();
    source.reset();
    runtime.reset();
    engine.reset();
    messenger->shutdown();
    executor.runUntilIdle();
  }
  // A medium that can't be shown doesn't fail the initialize() task. The error is kept in
  // source->failure(), so tests of bad media call load() as well and check that afterwards.
  void load() {
    const auto out = watch(source->initialize());
    executor.runUntil([&] { return out->done; });
    EXPECT_EQ(out->failure, "");
  }
  std::shared_ptr<Outcome> close() {
    const auto out = watch(source->close());
    executor.runUntil([&] { return out->done; });
    return out;
  }
  // Returns the failure text of the action, or an empty string when it succeeded, so a test can
  // compare both outcomes in one line.
  std::string control(SourcePreviewAction action, std::optional<CommandTime> at = std::nullopt) {
    const auto out = watch(source->control(action, at));
    executor.runUntil([&] { return out->done; });
    return out->failure;
  }

  // Declared first and therefore destroyed last, because the messenger, the engine and the
  // controller all post to it.
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* messenger;
  std::optional<ScriptedRuntime> engine;
  std::vector<native_bridge::DiagnosticEvent> events;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::int64_t startTick = 0;
  std::vector<std::int64_t> positions;
  std::unique_ptr<SourcePreviewController> source;

 private:
  native_bridge::MediaReference media_;
};

TEST(SourcePreviewPlanTest, LayersAndToneMappingFollowTheProbe) {
  const native_bridge::MediaReference media("asset-s", "file:///media/s.mp4");
  struct Case {
    const char* name;
    std::int64_t video;
    std::optional<RenderColorSpace> firstSpace;
    std::vector<std::optional<RenderColorSpace>> spaces;
    std::optional<RenderColorSpace> input;
    bool toneMapped;
  };
  // PQ and HLG are tone mapped, SDR is not. The last two cases differ on purpose: a listed track
  // with an unknown space is taken as rec709, while a missing list leaves the layer's input space
  // unset.
  const std::vector<Case> cases{
      {"PQ", 1, RenderColorSpace::rec2020PQ, {RenderColorSpace::rec2020PQ}, RenderColorSpace::rec2020PQ, true},
      {"HLG", 1, RenderColorSpace::rec2020HLG, {RenderColorSpace::rec2020HLG}, RenderColorSpace::rec2020HLG, true},
      {"SDR", 1, RenderColorSpace::rec709, {RenderColorSpace::rec709}, RenderColorSpace::rec709, false},
      {"unknown entry", 1, std::nullopt, {std::nullopt}, RenderColorSpace::rec709, false},
      {"no list", 1, std::nullopt, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    MediaInfo info;
    info.duration = MediaTime(5, 1);
    info.videoTrackCount = c.video;
    info.videoColorSpaces = c.spaces;
    const native_bridge::ExecutionPlan plan = sourcePreviewPlan(media, info, timeline::RationalTime(1, 25));
    ASSERT_EQ(plan.visualLayers().size(), 1U) << c.name;
    EXPECT_EQ(plan.visualLayers()[0]->id(), "source-video") << c.name;
    EXPECT_EQ(plan.visualLayers()[0]->inputColorSpace(), c.input) << c.name;
    EXPECT_EQ(plan.toneMapping(), c.toneMapped ? native_bridge::RenderToneMapping::headroom(4, 1)
                                               : native_bridge::RenderToneMapping::none())
        << c.name;
    EXPECT_TRUE(plan.audioLayers().empty()) << c.name;
  }
}

TEST(SourcePreviewPlanTest, TheAudioSpanIsCutToTheMedium) {
  const native_bridge::MediaReference media("asset-s", "file:///media/s.wav");
  struct Case {
    MediaTime start;
    MediaTime duration;
    // The start and the duration expected of the audio layer, not its start and end. Empty means
    // that no layer is expected.
    std::optional<std::pair<MediaTime, MediaTime>> layer;
  };
  // The medium lasts 5 s. A track from -1/2 s lasting 2 s ends at 3/2 s, so cutting off the part
  // before zero leaves 0 with a duration of 3/2. A track from 1 s to 11 s is cut at 5 s and keeps
  // 4 s. The last two lie wholly before zero or after the end and give no layer.
  const std::vector<Case> cases{
      {MediaTime(-1, 2), MediaTime(2, 1), std::pair(MediaTime(0, 1), MediaTime(3, 2))},
      {MediaTime(1, 1), MediaTime(10, 1), std::pair(MediaTime(1, 1), MediaTime(4, 1))},
      {MediaTime(-3, 1), MediaTime(2, 1), std::nullopt},
      {MediaTime(6, 1), MediaTime(2, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    MediaInfo info;
    info.duration = MediaTime(5, 1);
    info.audioTrackCount = 1;
    info.audioTracks = {{c.start, c.duration}};
    const native_bridge::ExecutionPlan plan = sourcePreviewPlan(media, info, timeline::RationalTime(1, 25));
    EXPECT_TRUE(plan.visualLayers().empty());
    if (!c.layer) {
      EXPECT_TRUE(plan.audioLayers().empty()) << c.start.seconds();
      continue;
    }
    ASSERT_EQ(plan.audioLayers().size(), 1U) << c.start.seconds();
    EXPECT_EQ(plan.audioLayers()[0]->id(), "source-audio");
    EXPECT_TRUE(plan.audioLayers()[0]->timelineRange().start().sameValue(c.layer->first)) << c.start.seconds();
    EXPECT_TRUE(plan.audioLayers()[0]->timelineRange().duration().sameValue(c.layer->second)) << c.start.seconds();
  }
}

TEST(SourcePreviewTest, AMediumOfAnOddDurationAcceptsASeekToItsEnd) {
  SourceFixture f;
  // At 25 frames per second 0.35 s is 8.75 frames, so the end of the medium doesn't fall on a
  // frame boundary. In ticks it is 0.35 × 1,411,200,000 = 493,920,000.
  f.engine->probes["asset-s"] = mediaReply(MediaTime(35, 100), 1, 1);
  f.load();
  EXPECT_EQ(f.source->durationTicks(), 493'920'000);
  EXPECT_TRUE(f.source->canPlay());
  EXPECT_EQ(f.control(SourcePreviewAction::seek, CommandTime(35, 100)), "");
  const Call seek = f.engine->callsOf("seek").back();
  // The engine must receive the exact end, not a time rounded to a frame. One hundredth of a
  // second further is already refused.
  EXPECT_TRUE(MediaTime::fromMap(seek.request["time"]).sameValue(MediaTime(35, 100)));
  EXPECT_EQ(f.control(SourcePreviewAction::seek, CommandTime(36, 100)), "Seek exceeds source duration");
  // Play is refused when it comes with a time, and so is a bare query.
  EXPECT_EQ(f.control(SourcePreviewAction::play, CommandTime(1, 100)), "Invalid source control");
  EXPECT_EQ(f.control(SourcePreviewAction::query), "Invalid source control");
}

TEST(SourcePreviewTest, AudioOnlyPlaysOneAudioLayerAtSixteenByNine) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(3, 1), 0, 1);
  f.load();
  EXPECT_TRUE(f.source->audioOnly());
  // Without a video track there is no display size to take a ratio from, so 16:9 stands in.
  EXPECT_DOUBLE_EQ(f.source->aspectRatio(), 16.0 / 9.0);
  const WireMap plan = f.engine->callsOf("load").back().request["plan"];
  EXPECT_TRUE(plan["visualLayers"].empty());
  ASSERT_EQ(plan["audioLayers"].size(), 1U);
  EXPECT_EQ(plan["audioLayers"][0]["id"], "source-audio");
}

TEST(SourcePreviewTest, AMediumWithoutTracksCannotBePreviewed) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(3, 1), 0, 0);
  f.load();
  ASSERT_TRUE(f.source->failure());
  EXPECT_FALSE(f.source->busy());
  // The probe alone shows that there is nothing to play, so the load gives up before it creates an
  // engine session.
  EXPECT_EQ(f.engine->sessionsCreated(), 0U);
}

TEST(SourcePreviewTest, QuickInteractiveSeeksSendTheFirstAndTheLast) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(10, 1), 1, 1);
  f.load();
  f.engine->clearCalls();
  // The first seek stays unanswered, so the next two arrive while it is under way. Only the newest
  // waiting position is kept: 3 s replaces 2 s, which is never sent.
  f.engine->script("seek", {Answer::hold()});
  const auto first = watch(f.source->seekInteractive(kSecond));
  const auto second = watch(f.source->seekInteractive(2 * kSecond));
  const auto third = watch(f.source->seekInteractive(3 * kSecond));
  f.executor.runUntilIdle();
  EXPECT_EQ(f.source->positionTick(), 3 * kSecond) << "the newest request shows at once";
  f.engine->release("seek");
  f.executor.runUntil([&] { return first->done && second->done && third->done; });
  std::vector<std::int64_t> sent;
  for (const Call& call : f.engine->callsOf("seek"))
    sent.push_back(floorTicks(MediaTime::fromMap(call.request["time"])));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{kSecond, 3 * kSecond}));
  EXPECT_EQ(f.positions.back(), 3 * kSecond);
  // Interactive seeks stop at the last frame's start.
  const auto end = watch(f.source->seekInteractive(10 * kSecond));
  f.executor.runUntil([&] { return end->done; });
  // One frame at 25 per second is 56,448,000 ticks, so the position stops that far before 10 s. A
  // seek through control() differs, as it accepts the end itself.
  EXPECT_EQ(f.source->positionTick(), 10 * kSecond - kSecond / 25);
}

TEST(SourcePreviewTest, ScrubbingBeginsOnceSkimsAndEndsAtTheLastPosition) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(10, 1), 1, 1);
  f.load();
  f.engine->clearCalls();
  // None of these calls is awaited, and the executor runs only after the last. The controller
  // therefore has to keep the order itself: skimming may not end before it has begun, and two
  // updates may not begin it twice.
  f.source->beginScrubbing();
  f.source->updateScrubbing(kSecond);
  f.source->updateScrubbing(2 * kSecond);
  f.source->endScrubbing();
  f.executor.runUntilIdle();
  const std::vector<std::string> operations = f.engine->operations();
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.front(), "beginSkimming");
  EXPECT_EQ(operations.back(), "endSkimming");
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "beginSkimming"), 1);
  const Call end = f.engine->callsOf("endSkimming").back();
  // The end carries the position of the last update, so the engine settles where the user let go.
  EXPECT_EQ(floorTicks(MediaTime::fromMap(end.request["time"])), 2 * kSecond);
}

TEST(SourcePreviewTest, PlayAtTheEndSeeksToZeroFirst) {
  SourceFixture f;
  f.startTick = 99 * kSecond;
  // The fixture's controller was already built with a start of 0, so a second one takes its place
  // before anything is loaded. Its start of 99 s lies beyond the medium, whose duration is not
  // known until the probe answers.
  f.source = std::make_unique<SourcePreviewController>(
      f.executor, timeline::RationalTime(1, 25),
      [](std::function<async::Task<void>(native_bridge::MediaReference)> action) {
        return action(native_bridge::MediaReference("asset-s", "file:///media/s.mp4"));
      },
      f.startTick, [](std::int64_t) {}, *f.runtime);
  f.engine->probes["asset-s"] = mediaReply(MediaTime(2, 1), 1, 1);
  f.load();
  EXPECT_EQ(f.source->positionTick(), 2 * kSecond) << "the start is clamped to the duration";
  f.engine->clearCalls();
  const auto toggled = watch(f.source->togglePlayback());
  f.executor.runUntil([&] { return toggled->done; });
  // At the end there is nothing left to play, so the seek back has to reach the engine before the
  // play does.
  EXPECT_EQ(f.engine->operations(), (std::vector<std::string>{"seek", "play"}));
}

TEST(SourcePreviewTest, ClosingWhileLoadingReleasesTheSession) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(10, 1), 1, 1);
  f.engine->script("load", {Answer::hold()});
  const auto loaded = watch(f.source->initialize());
  f.executor.runUntilIdle();
  ASSERT_EQ(f.engine->held("load"), 1U);
  const auto closed = watch(f.source->close());
  f.executor.runUntilIdle();
  // Closing waits for the load under way, since the session can only be released once the engine
  // has answered.
  EXPECT_FALSE(closed->done);
  f.engine->release("load");
  f.executor.runUntil([&] { return closed->done && loaded->done; });
  EXPECT_EQ(closed->failure, "");
  EXPECT_EQ(f.engine->sessionsClosed(), 1U);
  EXPECT_TRUE(f.engine->callsOf("seek").empty()) << "the load body stops at its next check";
  const auto again = watch(f.source->initialize());
  f.executor.runUntilIdle();
  // Unlike a medium that can't be shown, starting a closed source fails the task itself.
  EXPECT_EQ(again->failure, "Bad state: Source preview is closed");
}

TEST(SourcePreviewLifecycleTest, DisposeClosesAndSilencesTheListeners) {
  SourceFixture f;
  f.engine->probes["asset-s"] = mediaReply(MediaTime(4, 1), 1, 1);
  f.load();
  int notified = 0;
  // Added only after the load, so the count covers nothing but the dispose. The position callback
  // is separate from the listeners and still runs.
  f.source->addListener([&] { ++notified; });
  const auto disposed = watch(f.source->dispose());
  f.executor.runUntil([&] { return disposed->done; });
  EXPECT_EQ(disposed->failure, "");
  EXPECT_TRUE(f.source->closed());
  EXPECT_EQ(f.engine->sessionsClosed(), 1U);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(f.positions.back(), f.source->positionTick()) << "the position is handed back on close";
}

class StillImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guiApplication();
    // The process id keeps test runs going on at the same time out of each other's folders. Tests
    // within one process share the path, which TearDown() empties after each.
    folder = std::filesystem::temp_directory_path() / ("velmor-preview-still-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(StillImageTest, AFileWhoseThumbnailFailsIsDecodedHereAsPng) {
  const auto file = folder / "wide.png";
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=3000x1000 -frames:v 1 " + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  SourceFixture f("file://" + file.string(), true);
  f.load();
  ASSERT_FALSE(f.source->failure());
  ASSERT_TRUE(f.source->stillImage());
  // The ratio comes from the source's 3000 × 1000. Taken from the reduced picture it would be 2048
  // / 683, about 2.9985, and fail this check.
  EXPECT_DOUBLE_EQ(f.source->aspectRatio(), 3.0);
  EXPECT_FALSE(f.source->canPlay()) << "a still image plays nothing";
  QByteArray bytes(reinterpret_cast<const char*>(f.source->stillImage()->data()),
                   static_cast<qsizetype>(f.source->stillImage()->size()));
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer);
  EXPECT_EQ(reader.format(), "png");
  // The longer side is brought down to 2048, and the shorter follows as 1000 × 2048 / 3000 =
  // 682.67, rounded to 683.
  EXPECT_EQ(reader.size(), QSize(2048, 683));
  EXPECT_EQ(f.engine->sessionsCreated(), 0U);
}

TEST_F(StillImageTest, AHeaderBeyondTheDecoderLimitFailsClearly) {
  // A PNG header declaring 60000 × 60000 pixels and nothing after it.
  const auto file = folder / "huge.png";
  const std::string command = "ffmpeg -v error -y -f lavfi -i color=size=16x16 -frames:v 1 " + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<char> png((std::istreambuf_iterator<char>(std::ifstream(file, std::ios::binary).rdbuf())),
                        std::istreambuf_iterator<char>());
  // The signature takes 8 bytes and the header chunk 25: length, type, 13 bytes of data and a
  // checksum. The edits below stay within these 33 bytes, and the 16 × 16 image data stays behind
  // them.
  ASSERT_GT(png.size(), 33U);
  // Writes a number with its highest byte first, as PNG stores them: 60000 becomes 00 00 EA 60.
  // The width is at byte 16 and the height at byte 20.
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put(16, 60000);
  put(20, 60000);
  // The header's checksum must match the new size, or a reader could reject the file as damaged
  // before it looks at the dimensions. This is the CRC-32 that PNG uses, over the chunk's type and
  // data in bytes 12 to 28. It starts from all ones and is stored inverted at byte 29.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<std::uint8_t>(png[i]);
    // The subtraction turns a low bit of 1 into a mask of all ones and a 0 into zero, so the
    // polynomial is applied only when the bit shifted out was set.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  put(29, ~crc);
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before the preview opens it.
  std::ofstream(file, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  SourceFixture f("file://" + file.string(), true);
  f.load();
  ASSERT_TRUE(f.source->failure());
  try {
    std::rethrow_exception(f.source->failure());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Bad state: Image is larger than the decoder allows");
  }
}

TEST_F(StillImageTest, AnImageThatIsNoFileFailsWithTheThumbnailsFailure) {
  // Decoding the picture here needs a local file, so for this address the thumbnail's failure is
  // final. The load must still finish and clear its busy state.
  SourceFixture f("https://example.invalid/a.png", true);
  f.load();
  ASSERT_TRUE(f.source->failure());
  EXPECT_FALSE(f.source->busy());
}

}  // namespace
}  // namespace velmor::preview::testing
