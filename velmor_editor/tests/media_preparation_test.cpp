// Media preparation of a session over a real project folder: which payloads are probed, what
// each binding carries, the refusals of track and colour choices, the media queries, and an
// execution binding that brings an edit's plan to the built engine.
#include <velmor_editor/session/media_preparation.hpp>

#include <limits>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>

#include "support/editor_fixture.hpp"
#include "support/media_fixture.hpp"
#include <loopback_runtime_session.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::media_preparation_test {
namespace {

using execution::EditorExecutionMedia;
using native_bridge::MediaInfo;
using native_bridge::MediaTime;
using native_bridge::MediaTrackTiming;
using native_bridge::RenderColorSpace;
using native_bridge::TrackSelection;
using project::Json;
using testing::failureOf;
using timeline::ElementId;
using timeline::PayloadRef;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// One clip for each way a payload can name its media: by index, by track id, with a null track,
// without a track, or as a list of frames. "p-a" and "p-n" share "asset-a", which lets the tests
// tell a payload's state from its asset's. The caption payloads sit in the second sequence and
// stay out of the prepared one.
project::TimelineDocument preparationDocument() {
  // A frame lasts 1/25 s. The numerator is given as a string and the denominator as a number, so
  // both spellings have to be read.
  const Json frames{{"frameDuration", {{"numerator", "1"}, {"denominator", 25}}}};
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-v"}),
      project::PayloadDocument("p-a", "audio", Json{{"audioTrackIndex", 0}}, {"asset-a"}),
      project::PayloadDocument("p-i", "image", Json::object(), {"asset-i"}),
      project::PayloadDocument("p-s", "imageSequence", frames, {"frame-1", "frame-2"}),
      project::PayloadDocument("p-u", "video", Json{{"videoTrackIndex", 0}}, {"asset-u"}),
      project::PayloadDocument("p-id", "video", Json{{"videoTrackIndex", 0}, {"videoTrackID", 7}}, {"asset-id"}),
      project::PayloadDocument("p-n", "audio", Json{{"audioTrackIndex", nullptr}}, {"asset-a"}),
      project::PayloadDocument("p-cap", "caption", Json{{"text", "Hello there"}}, {}),
      project::PayloadDocument("p-role", "caption-role", Json{{"name", "Speaker"}}, {})};
  std::vector<timeline::TimelineDto> sequences{
      testing::sequenceOf(
          "sequence-1",
          {{"v", "p-v"}, {"a", "p-a"}, {"i", "p-i"}, {"s", "p-s"}, {"u", "p-u"}, {"id", "p-id"}, {"n", "p-n"}},
          {"i", "s"}),
      testing::sequenceOf("sequence-2", {{"cap", "p-cap"}, {"role", "p-role"}})};
  return project::TimelineDocument("timeline-1", "Main", std::move(sequences), kSequence,
                                   {.payloads = std::move(payloads)});
}

// Each asset named by a payload has a URI, so a payload left unbound in these tests is never due
// to a missing address.
const std::map<std::string, std::string> kUris{{"asset-v", "file:///m/v.mp4"},  {"asset-a", "file:///m/a.wav"},
                                               {"asset-i", "file:///m/i.png"},  {"frame-1", "file:///m/f1.png"},
                                               {"frame-2", "file:///m/f2.png"}, {"asset-u", "file:///m/u.mp4"},
                                               {"asset-id", "file:///m/id.mp4"}};

// An empty `colors` means that the medium reports no colour per track. A list holding nullopt
// means that it reports the track but not its colour. Preparation treats the two differently.
MediaInfo videoInfo(std::vector<std::int64_t> videoIds, std::vector<std::optional<RenderColorSpace>> colors,
                    std::vector<std::int64_t> audioIds = {}) {
  MediaInfo info;
  info.duration = MediaTime(10, 1);
  info.videoTrackIds.assign(videoIds.begin(), videoIds.end());
  info.videoColorSpaces = std::move(colors);
  for (std::size_t i = 0; i < audioIds.size(); ++i) {
    // Audio track i starts at i/10 s and lasts 9.9 s. That differs from the medium's 10 s, so a
    // test can tell which of the two lengths a binding took.
    info.audioTracks.push_back({MediaTime(static_cast<std::int64_t>(i), 10), MediaTime(99, 10)});
  }
  info.audioTrackIds.assign(audioIds.begin(), audioIds.end());
  return info;
}

class MediaPreparationTest : public ::testing::Test {
 protected:
  MediaPreparationTest() {
    // "asset-u" has no entry on purpose: probing it would throw, so the default `prepare` succeeds
    // only if an unavailable asset is left alone.
    probe.answers = {{"asset-v", videoInfo({1}, {std::nullopt}, {2})},
                     {"asset-a", videoInfo({}, {}, {5})},
                     {"asset-i", videoInfo({1}, {})},
                     {"asset-id", videoInfo({3, 7}, {RenderColorSpace::rec2020PQ, std::nullopt})}};
  }
  EditorExecutionMedia prepare(bool imageProbing = false, std::set<std::string> unavailable = {"asset-u"}) {
    // Prepares against the version current at the call, so colour choices published shortly before
    // are in place when the bindings are made.
    return m.f.run(prepareEditorMedia(probe.function(), kSequence, *m.f.session, imageProbing, std::move(unavailable),
                                      m.f.saveSession->timeline(kSequence).current()));
  }
  [[nodiscard]] const timeline::ElementRecord& record(const std::string& clip, const SequenceId& sequence = kSequence) {
    const timeline::TimelineQuery& q = m.f.saveSession->timeline(sequence).current()->sharedQuery();
    // The clip must exist in the given sequence, as the lookup is dereferenced unchecked.
    return q.element(*q.elementById(ElementId(clip)));
  }

  testing::MediaSessionFixture m{preparationDocument(), kUris};
  testing::TableProbe probe;
};

TEST_F(MediaPreparationTest, ProbesWhatDependsOnTracksAndBindsEachPlayablePayload) {
  const EditorExecutionMedia media = prepare();
  EXPECT_EQ(probe.probed, (std::vector<std::string>{"asset-v", "asset-a", "asset-id"}))
      << "a still without image probing, an image sequence and an unavailable asset are not probed";
  // The caller names assets, the answer names payloads: "asset-u" comes back as "p-u".
  EXPECT_EQ(media.unavailable, (std::unordered_set<PayloadRef>{PayloadRef("p-u")}));
  EXPECT_FALSE(media.mediaBindings.contains(PayloadRef("p-u")));
  // A payload without a track is neither bound nor listed as unavailable, so a missing binding
  // alone does not mean missing media.
  EXPECT_FALSE(media.mediaBindings.contains(PayloadRef("p-n"))) << "an audio payload without a track plays nothing";
  EXPECT_TRUE(media.visualBindings.empty());

  const auto& video = *media.mediaBindings.at(PayloadRef("p-v"));
  EXPECT_EQ(video.videoSelection(), TrackSelection::index(0));
  EXPECT_EQ(video.audioSelection(), TrackSelection::index(0));
  // The list {nullopt} falls back to Rec. 709. With an empty list the binding would carry no
  // colour at all, as for "p-u" in the next test.
  EXPECT_EQ(video.colorSpace(), RenderColorSpace::rec709) << "per-track colour reported, the track's unknown";
  ASSERT_TRUE(video.audioTiming());
  // 9.9 s is the length of the audio track, not the 10 s of the medium.
  EXPECT_EQ(video.audioTiming()->duration, MediaTime(99, 10));
  // The payload sets no policy, so this is the default.
  EXPECT_EQ(video.pitchPolicy(), "shift");

  const auto& audio = *media.mediaBindings.at(PayloadRef("p-a"));
  EXPECT_FALSE(audio.videoSelection());
  EXPECT_FALSE(audio.colorSpace());
  ASSERT_TRUE(audio.audioTiming()) << "an audio-only payload is always probed and timed";

  const auto& still = *media.mediaBindings.at(PayloadRef("p-i"));
  // The payload names no track and nothing was probed, yet a still is bound to its first video
  // track.
  EXPECT_EQ(still.videoSelection(), TrackSelection::index(0));
  EXPECT_FALSE(still.colorSpace());
  EXPECT_FALSE(still.audioTiming());
  EXPECT_TRUE(media.mediaBindings.at(PayloadRef("p-s"))->media()->imageSequence());

  const auto& byId = *media.mediaBindings.at(PayloadRef("p-id"));
  // "p-id" holds both index 0 and id 7, and the id wins. The medium's tracks are 3 and 7, so id 7
  // is the second one. Going by the index would have picked track 3 and its PQ colour.
  EXPECT_EQ(byId.videoSelection(), TrackSelection::id(7));
  EXPECT_EQ(byId.colorSpace(), RenderColorSpace::rec709) << "track id 7 is the second track, colour unknown";
}

TEST_F(MediaPreparationTest, ImageProbingAndNullAnswersDecideAvailability) {
  // A nullopt answer means that the medium cannot be used, and preparation goes on without it. A
  // missing entry throws instead, as the end of this test shows.
  probe.answers["asset-i"] = std::nullopt;
  probe.answers["asset-a"] = std::nullopt;
  probe.answers["asset-u"] = videoInfo({1}, {});
  const EditorExecutionMedia media = prepare(true, {});
  // With image probing on and nothing marked unavailable, the still and "asset-u" join the list.
  // The image sequence stays unprobed even now.
  EXPECT_EQ(probe.probed, (std::vector<std::string>{"asset-v", "asset-a", "asset-i", "asset-u", "asset-id"}));
  // "p-n" also names "asset-a", but it needs no track from it and so is not reported.
  EXPECT_EQ(media.unavailable, (std::unordered_set<PayloadRef>{PayloadRef("p-a"), PayloadRef("p-i")}));
  EXPECT_FALSE(media.mediaBindings.contains(PayloadRef("p-i")));
  EXPECT_FALSE(media.mediaBindings.at(PayloadRef("p-u"))->colorSpace()) << "no per-track colour: the engine decides";

  // With the entry gone the probe throws, and that failure passes through `prepare` unchanged and
  // is not turned into an unavailable payload.
  probe.answers.erase("asset-v");
  EXPECT_EQ(failureOf([&] { (void)prepare(); }), "probe failed for asset-v") << "other probe failures pass";
}

TEST_F(MediaPreparationTest, TrackAndColourChoicesTheMediaCannotHonourFail) {
  struct Case {
    const char* name;
    MediaInfo info;
    std::optional<RenderColorSpace> chosen;
    std::string failure;
  };
  // "p-v" asks for video track 0 and audio track 0, so lacking either one is an invalid track. A
  // chosen colour needs a colour report to override: sRGB is refused with an empty list but
  // replaces a reported HLG.
  const std::vector<Case> cases{
      {"no video track", videoInfo({}, {}, {2}), std::nullopt, "EditorMediaException(invalidTrack, asset-v)"},
      {"no audio track", videoInfo({1}, {std::nullopt}), std::nullopt, "EditorMediaException(invalidTrack, asset-v)"},
      {"chosen colour, none reported", videoInfo({1}, {}, {2}), RenderColorSpace::sRGB,
       "EditorMediaException(unsupportedColorInterpretation, asset-v)"},
      {"chosen colour, reported", videoInfo({1}, {RenderColorSpace::rec2020HLG}, {2}), RenderColorSpace::sRGB,
       "no failure"},
  };
  for (const Case& c : cases) {
    probe.answers["asset-v"] = c.info;
    // Published anew in each round, including nullopt for no choice, so a round does not depend on
    // the choice of the one before.
    m.f.session->publishMediaColorInterpretation("asset-v", 0, c.chosen);
    // Stays empty when `prepare` throws, so the colour is compared just for the case that is
    // expected to succeed.
    std::optional<EditorExecutionMedia> media;
    EXPECT_EQ(failureOf([&] { media = prepare(); }), c.failure) << c.name;
    if (media) {
      EXPECT_EQ(media->mediaBindings.at(PayloadRef("p-v"))->colorSpace(), c.chosen) << c.name;
    }
  }
  try {
    // Caught by hand because `failureOf` gives only text, while callers need the error code and
    // media id. The sRGB choice of the last case is still in force and this medium reports no
    // colour, yet the track error is the one raised: tracks are checked before colours.
    probe.answers["asset-v"] = videoInfo({}, {});
    (void)prepare();
    FAIL() << "no video track";
  } catch (const EditorMediaException& e) {
    EXPECT_EQ(e.error(), EditorMediaError::invalidTrack);
    EXPECT_EQ(e.mediaId(), "asset-v");
  }
}

TEST_F(MediaPreparationTest, MediaQueriesReadPayloadsBindingsAndStatus) {
  using timeline::layout::LayoutMediaLeafClass;
  EditorSession& s = *m.f.session;
  EXPECT_EQ(s.classify(record("a")), LayoutMediaLeafClass::audioOnly);
  EXPECT_EQ(s.classify(record("v")), LayoutMediaLeafClass::nonAudio);
  EXPECT_FALSE(s.hasVisual(record("a")));
  EXPECT_TRUE(s.hasVisual(record("i")));
  EXPECT_TRUE(s.hasAudio(record("v")));
  EXPECT_TRUE(s.hasAudio(record("a")));
  // What counts is the payload's track key, not its type: "n" is an audio payload whose index is
  // null, and "u" is a video payload without the key.
  EXPECT_FALSE(s.hasAudio(record("n")));
  EXPECT_FALSE(s.hasAudio(record("u")));
  // The title comes from "text" for a caption and from "name" for a caption role. A media clip has
  // none of its own.
  EXPECT_EQ(s.contentTitle(record("cap", SequenceId("sequence-2"))), "Hello there");
  EXPECT_EQ(s.contentTitle(record("role", SequenceId("sequence-2"))), "Speaker");
  EXPECT_EQ(s.contentTitle(record("v")), std::nullopt);

  EXPECT_EQ(s.mediaStatus(record("u")), std::nullopt);
  // Counted from here, as building the session may already have notified.
  const int before = m.f.notifications;
  s.setUnavailableAssets({{"asset-u", "resourceMissing"}});
  EXPECT_EQ(m.f.notifications, before + 1);
  EXPECT_EQ(s.mediaStatus(record("u")), "resourceMissing");
  EXPECT_EQ(s.mediaStatus(record("v")), std::nullopt);
  s.setUnavailableAssets({{"asset-u", "resourceMissing"}});
  EXPECT_EQ(m.f.notifications, before + 1) << "an equal map notifies nobody";
  // The same asset with another reason is a change: the whole map is compared, not just its keys.
  s.setUnavailableAssets({{"asset-u", "decodeFailed"}});
  EXPECT_EQ(m.f.notifications, before + 2);
}

TEST(PreparedEditorMediaTest, AudioTrackDurationRoundsUpToWholeMilliseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  PreparedEditorMedia media;
  media.audioTrackTimings = {{MediaTime::zero(), MediaTime(1, 3)},
                             {MediaTime::zero(), MediaTime(2, 1)},
                             {MediaTime::zero(), MediaTime(0, 1)},
                             {MediaTime::zero(), MediaTime(kMax, 1)},
                             {MediaTime::zero(), MediaTime(1, 4294967295)}};
  // One third of a second is 333.3 ms and gives 334, and the shortest length still gives 1. The
  // largest length would overflow when multiplied by 1000 and stays at the maximum. A length of
  // zero and a track outside 0 to 4 give nothing.
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> cases{
      {0, 334}, {1, 2000}, {2, std::nullopt}, {3, kMax}, {4, 1}, {-1, std::nullopt}, {5, std::nullopt}};
  for (const auto& [track, ms] : cases) EXPECT_EQ(media.audioTrackDurationMs(track), ms) << "track " << track;
}

// An execution bound through the session: its media come from the session's preparation, and an
// edit reaches the engine as the next revision.
TEST(AttachedExecutionTest, AnEditReachesTheEngineWithPreparedMedia) {
  const std::filesystem::path file = ffmpeg::testing::media(ffmpeg::testing::Media::h264_small);
  // Two clips on one payload, so that counts per clip and per asset differ in the checks below.
  project::TimelineDocument document(
      "timeline-1", "Main", {testing::sequenceOf("sequence-1", {{"v", "p-v"}, {"w", "p-v"}})}, kSequence,
      {.payloads = {project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-v"})}});
  testing::MediaSessionFixture m(std::move(document), {{"asset-v", "file://" + file.string()}});
  testing::TableProbe probe;
  probe.answers["asset-v"] = videoInfo({1}, {std::nullopt});
  std::set<std::string> unavailable;

  execution::test::LoopbackRuntimeSession runtime(m.f.executor,
                                                  execution::test::loadEngineLibrary(VELMOR_FFI_LIBRARY_PATH));
  // The last callback reads `unavailable` by reference. Assigning the set later changes what the
  // next preparation sees, with no further call to the session.
  const std::shared_ptr<execution::EditorExecution> execution = m.f.session->attachExecution(
      native_bridge::RenderToneMapping::none(), [] { return false; }, probe.function(),
      [] { return std::optional(kSequence); }, false, runtime, [&] { return unavailable; });
  // The execution drives the runtime: whatever the outcome, the session lets go of it first.
  const std::unique_ptr<void, std::function<void(void*)>> release(&runtime, [&](void*) {
    // The test closes the session itself when it gets that far, so the deleter disposes it only on
    // an early exit.
    if (!m.f.session->disposed()) m.f.session->dispose();
    m.f.executor.runUntil([&] { return execution->state().status == execution::ExecutionSyncStatus::disposed; });
    m.f.executor.runUntilIdle();
  });
  // Drives the executor until the given revision is synchronized. Otherwise the message carries
  // the status, the revision (-1 for none) and the text of the stored error, which is rethrown
  // inside `failureOf` to read it.
  const auto settle = [&](std::int64_t revision) -> ::testing::AssertionResult {
    if (m.f.executor.runUntil([&] {
          return execution->state().status == execution::ExecutionSyncStatus::synchronized &&
                 execution->state().revision == revision;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << execution::toString(execution->state().status) << " at revision "
                                         << execution->state().revision.value_or(-1) << ": " << failureOf([&] {
                                              if (execution->state().error) {
                                                std::rethrow_exception(execution->state().error);
                                              }
                                            });
  };
  ASSERT_TRUE(settle(1));
  ASSERT_TRUE(execution->applied());
  EXPECT_TRUE(execution->applied()->unavailable().empty());
  // Both clips use the asset, but it is probed once.
  EXPECT_EQ(probe.probed, (std::vector<std::string>{"asset-v"}));

  // Set before the edit, because it is the edit that makes the execution prepare its media again.
  unavailable = {"asset-v"};
  m.f.session->publishParameters(kSequence, ElementId("v"), {testing::curve("canvas.position.x", 0.25)});
  ASSERT_TRUE(settle(2)) << "the edit is patched in as the next revision";
  // This list counts clips, so one payload used twice gives 2, unlike the payload set returned by
  // `prepareEditorMedia`.
  EXPECT_EQ(execution->applied()->unavailable().size(), 2U) << "both clips of the unavailable asset";
  EXPECT_EQ(probe.probed.size(), 1U) << "an unavailable asset is not probed";

  m.f.await(m.f.session->close());
  EXPECT_EQ(execution->state().status, execution::ExecutionSyncStatus::disposed) << "closing disposes the binding";
  EXPECT_EQ(failureOf([&] {
              (void)m.f.session->attachExecution(native_bridge::RenderToneMapping::none(), {}, probe.function(), {},
                                                 false, runtime, {});
            }),
            "closed: Project session is closing or closed");
}

}  // namespace
}  // namespace velmor::editor::media_preparation_test
