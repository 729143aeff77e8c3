// A medium dragged over a sequence: placement previews that change nothing, the drop published
// in one commit with its payload document and asset, cancelling, and the failures that keep the
// incoming clip open.
#include <velmor_editor/session/incoming_clip.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor::incoming_clip_test {
namespace {

using project::Json;
using testing::failureOf;
using namespace velmor::timeline;

const SequenceId kSequence("sequence-1");

// The reference carries the fixed id "asset-9" whatever the uri is. Tests that commit a different
// asset id can thus tell the dragged medium from the stored one.
EditorIncomingClip begin(testing::SessionFixture& f, const std::string& type, bool hasAudio,
                         const std::string& uri = "file:///media/new.mp4") {
  return f.session->beginIncomingClip(RationalTime(3, 1), hasAudio, type, native_bridge::MediaReference("asset-9", uri),
                                      "New clip", kSequence);
}

// Gives null for an unknown id, so the tests use it to prove absence as well as presence. The
// record belongs to the kernel's current state and is looked up again after each edit.
const ElementRecord* findElement(const TimelineKernel& kernel, const ElementId& id) {
  const TimelineQuery& query = kernel.current()->sharedQuery();
  const std::optional<ElementHandle> handle = query.elementById(id);
  return handle ? &query.element(*handle) : nullptr;
}

// The dropped file, imported into the project as the drop target does before it commits.
project::AssetDocument importDropped(testing::SessionFixture& f) {
  const std::filesystem::path file = f.folder / "new.mp4";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the import reads it.
  std::ofstream(file, std::ios::binary) << "not really a movie";
  return f.run(f.project->importFile(file, "new.mp4"));
}

TEST(IncomingClipTest, TheDropIsOneCommitWithItsPayloadAndAssetAndIsSaved) {
  testing::SessionFixture f;
  const project::AssetDocument asset = importDropped(f);
  const std::string uri = f.run(f.project->resolveAsset(asset));
  // The clip is dragged as "asset-9" although the import gave the asset its own id; only the
  // commit below names the real one.
  EditorIncomingClip clip = begin(f, "video", true, uri);
  const std::string payloadId = clip.payloadId();
  EXPECT_EQ(f.session->payloadType(payloadId), "video");
  // The document has no payload for this id yet, so the binding can only come from what the
  // session holds for the open clip.
  const std::optional<execution::EditorMediaBinding> dragged = f.session->mediaBinding(payloadId);
  ASSERT_TRUE(dragged);
  EXPECT_EQ(dragged->media.uri(), uri);
  EXPECT_EQ(dragged->videoTrackIndex, 0);
  EXPECT_EQ(dragged->audioTrackIndex, 0);

  // Previews change nothing.
  EXPECT_FALSE(clip.layout());
  // Goes from a side to none and back, as a pointer might. The previews replace one another, and
  // only the last placement is dropped.
  clip.update(ConnectionSide::above, testing::kTicksPerSecond, 0);
  clip.update(std::nullopt, testing::kTicksPerSecond, 0);
  clip.update(ConnectionSide::above, testing::kTicksPerSecond, 0);
  ASSERT_TRUE(clip.layout());
  EXPECT_EQ(f.session->revision(), 0);
  EXPECT_FALSE(f.session->dirty());
  // The layout shows the clip by now, yet the kernel must not know it until the commit.
  EXPECT_EQ(findElement(f.saveSession->timeline(kSequence), clip.elementId()), nullptr);

  clip.commit(asset.id(), uri);
  EXPECT_TRUE(clip.closed());
  EXPECT_EQ(f.session->revision(), 1);
  EXPECT_TRUE(f.session->dirty());
  // Three previews and one commit publish a single layout, so previews do not count as published
  // ones.
  EXPECT_EQ(f.session->layoutsPublished, 1);
  EXPECT_EQ(f.session->insertedClips, std::vector{clip.elementId()});
  const TimelineKernel& kernel = f.saveSession->timeline(kSequence);
  const ElementRecord* element = findElement(kernel, clip.elementId());
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->payloadRef(), PayloadRef(payloadId));
  EXPECT_EQ(element->name(), "New clip");
  const TimelineQuery& query = kernel.current()->sharedQuery();
  EXPECT_EQ(query.connectionOrderLocation(*query.elementById(clip.elementId()))->side, ConnectionSide::above);
  const auto payload = f.session->payloadFor(payloadId);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->data().value().dump(), R"({"videoTrackIndex":0,"audioTrackIndex":0})");
  EXPECT_EQ(payload->assetIds(), std::vector<std::string>{asset.id()});
  EXPECT_EQ(f.session->assetUris().at(asset.id()), uri);
  // The held binding is gone; the document resolves to the same medium.
  const std::optional<execution::EditorMediaBinding> resolved = f.session->mediaBinding(payloadId);
  ASSERT_TRUE(resolved);
  // The id changes from the dragged "asset-9" to the imported asset's id, which shows that the
  // binding now comes from the document.
  EXPECT_EQ(resolved->media.id(), asset.id());
  EXPECT_EQ(resolved->media.uri(), uri);

  // After a drop, update reports the closed clip, whereas commit fails on the placement, which the
  // first commit has used up.
  EXPECT_EQ(failureOf([&] { clip.update(std::nullopt, 0, 0); }), "Incoming clip is closed");
  EXPECT_EQ(failureOf([&] { clip.commit("asset-9", "file:///x"); }), "No incoming placement");
  clip.cancel();
  EXPECT_EQ(f.session->payloadType(payloadId), "video") << "cancel after the drop forgets nothing";

  // The drop is one undo step of the sequence.
  const ElementId id = clip.elementId();
  // A single undo has to remove the whole drop; a second step left behind would keep the element
  // in the timeline.
  f.session->undo(kSequence);
  EXPECT_EQ(findElement(f.saveSession->timeline(kSequence), id), nullptr);
  f.session->redo(kSequence);
  EXPECT_NE(findElement(f.saveSession->timeline(kSequence), id), nullptr);
  // From here on only the copied id is used, and the kernel is fetched again, so the checks see
  // what was saved and not what the old session held.
  f.reopenProject();
  const ElementRecord* stored = findElement(f.saveSession->timeline(kSequence), id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(f.session->payloadType(stored->payloadRef()->value()), "video");
}

TEST(IncomingClipTest, EachKindOfMediumGetsItsTracksAndRange) {
  // The binding and the stored data can differ. A silent video leaves out the audio key, while
  // audio without a track stores it as null. An image is bound to video track 0, yet stores no
  // track and gets no media range.
  const struct {
    const char* type;
    bool hasAudio;
    std::optional<std::int64_t> video, audio;
    const char* data;
    bool mediaRange;
  } cases[] = {
      {"video", true, 0, 0, R"({"videoTrackIndex":0,"audioTrackIndex":0})", true},
      {"video", false, 0, std::nullopt, R"({"videoTrackIndex":0})", true},
      {"audio", true, std::nullopt, 0, R"({"audioTrackIndex":0})", true},
      {"audio", false, std::nullopt, std::nullopt, R"({"audioTrackIndex":null})", true},
      {"image", false, 0, std::nullopt, R"({})", false},
  };
  testing::SessionFixture f;
  std::int64_t start = 0;
  for (const auto& c : cases) {
    const std::string label = std::string(c.type) + (c.hasAudio ? " with audio" : " without audio");
    EditorIncomingClip clip = begin(f, c.type, c.hasAudio);
    const std::optional<execution::EditorMediaBinding> binding = f.session->mediaBinding(clip.payloadId());
    ASSERT_TRUE(binding) << label;
    EXPECT_EQ(binding->videoTrackIndex, c.video) << label;
    EXPECT_EQ(binding->audioTrackIndex, c.audio) << label;
    clip.update(ConnectionSide::below, start, 0);
    // The clips start at 0, 4, 8, 12 and 16 s, so each drop has its own place in the one shared
    // session.
    start += 4 * testing::kTicksPerSecond;
    clip.commit("asset-9", "file:///media/new.mp4");
    EXPECT_EQ(f.session->payloadFor(clip.payloadId())->data().value().dump(), c.data) << label;
    const ElementRecord* element = findElement(f.saveSession->timeline(kSequence), clip.elementId());
    ASSERT_NE(element, nullptr) << label;
    EXPECT_EQ(element->mediaDuration().has_value(), c.mediaRange) << label;
  }
  // Five cases with one commit each; a drop that took two edits would raise this number.
  EXPECT_EQ(f.session->revision(), 5);
}

TEST(IncomingClipTest, CancellingForgetsTheMediumAndFailuresKeepTheClipOpen) {
  testing::SessionFixture f;
  EditorIncomingClip cancelled = begin(f, "video", true);
  cancelled.update(ConnectionSide::above, 0, 0);
  cancelled.cancel();
  // A second cancel must be harmless, because the clip is already closed and its medium forgotten.
  cancelled.cancel();
  EXPECT_FALSE(cancelled.layout());
  EXPECT_FALSE(f.session->payloadType(cancelled.payloadId()));
  EXPECT_FALSE(f.session->mediaBinding(cancelled.payloadId()));
  EXPECT_EQ(failureOf([&] { cancelled.update(ConnectionSide::above, 0, 0); }), "Incoming clip is closed");
  EXPECT_EQ(failureOf([&] { cancelled.commit("asset-9", "file:///x"); }), "No incoming placement");

  EditorIncomingClip clip = begin(f, "video", true);
  // Committing before any placement is refused but does not close the clip, as the successful
  // update further down shows.
  EXPECT_EQ(failureOf([&] { clip.commit("asset-9", "file:///x"); }), "No incoming placement");
  // A start before tick 0 cannot be placed. Only the failure itself is checked here, not its
  // wording.
  EXPECT_NE(failureOf([&] { clip.update(ConnectionSide::above, -1, 0); }), "no failure");
  EXPECT_FALSE(clip.layout()) << "a failed placement leaves no preview";
  clip.update(ConnectionSide::above, 0, 0);

  // An edit meanwhile makes the placement stale: the drop fails and registers nothing.
  f.setOpacity("a", 0.5);
  // The preview was built on the timeline before the opacity edit, so it no longer fits the
  // current one.
  EXPECT_EQ(failureOf([&] { clip.commit("asset-9", "file:///media/new.mp4"); }),
            "connection preview is closed or its base is stale");
  EXPECT_FALSE(clip.closed());
  // Payload and asset uri belong to the same commit as the element, so a failed drop must leave
  // neither behind.
  EXPECT_FALSE(f.session->payloadFor(clip.payloadId()));
  EXPECT_FALSE(f.session->assetUris().contains("asset-9"));
  // The one revision is the opacity edit; the failed drop added none.
  EXPECT_EQ(f.session->revision(), 1);
  // A new placement is refused too and clears the old preview. After an outside edit this clip
  // cannot be placed any more, only cancelled.
  EXPECT_EQ(failureOf([&] { clip.update(ConnectionSide::above, 0, 0); }), "Timeline changed during incoming drag");
  EXPECT_FALSE(clip.layout());
  clip.cancel();
  // The failures left the clip open, so it is the cancel that releases the binding.
  EXPECT_FALSE(f.session->mediaBinding(clip.payloadId()));

  EXPECT_EQ(failureOf([&] {
              (void)f.session->beginIncomingClip(RationalTime(1, 1), false, "video",
                                                 native_bridge::MediaReference("m", "file:///m.mp4"), "M",
                                                 SequenceId("nowhere"));
            }),
            "missingSequence: Sequence does not exist");
  EXPECT_NE(failureOf([&] { (void)begin(f, "caption", false); }), "no failure");
  const async::SharedFuture<> closing = f.session->close();
  // New clips are refused as soon as the close has been requested, before it is awaited.
  EXPECT_EQ(failureOf([&] { (void)begin(f, "video", true); }), "closed: Project session is closing or closed");
  f.await(closing);
}

// Below the primary storyline an audio-only clip must lie outside the visual clips it overlaps,
// so a second drop at the tick of an earlier video drop is refused when asked inside that video.
TEST(IncomingClipTest, AnAudioDropBelowAVideoAtTheSameTickMustLieOutsideIt) {
  // Tops grow downwards, away from the primary storyline on this side. If the video's top were 40,
  // audio asked at 39 would be refused, while audio asked at 40 would be accepted and end up
  // beyond 40.
  const struct {
    const char* type;
    ConnectionSide side;
    std::int64_t topFromVideo;  // the requested top relative to the video's top
    const char* failure;
  } cases[] = {
      {"audio", ConnectionSide::below, -1, "Primary movement is blocked by placement policy"},
      {"audio", ConnectionSide::below, 0, "no failure"},
      {"audio", ConnectionSide::above, -1, "no failure"},  // asked above, it is put outside below
      {"video", ConnectionSide::below, -1, "no failure"},  // visual clips only stack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " at " + std::to_string(c.topFromVideo));
    // Each case gets a new session, so the first video always lands in the same surroundings and
    // the final revision can be compared with a fixed number.
    testing::SessionFixture f;
    EditorIncomingClip video = begin(f, "video", true);
    video.update(ConnectionSide::below, testing::kTicksPerSecond, 0);
    video.commit("asset-9", "file:///media/new.mp4");
    // Fetches the query and the layout anew on every call, because each commit changes both; a
    // handle kept from before the second drop could be out of date.
    const auto topOf = [&](const ElementId& id) {
      const TimelineQuery& query = f.saveSession->timeline(kSequence).current()->sharedQuery();
      return f.session->layout(kSequence)
          .current()
          ->placementOf(layout::LayoutBodyId::element(*query.elementById(id)))
          ->top;
    };
    // The video was requested at top 0, but the layout decides where it really lies, so the
    // offsets of the table are applied to the measured value.
    const std::int64_t videoTop = topOf(video.elementId());

    EditorIncomingClip second = begin(f, c.type, true);
    EXPECT_EQ(failureOf([&] { second.update(c.side, testing::kTicksPerSecond, videoTop + c.topFromVideo); }),
              c.failure);
    if (std::string(c.failure) != "no failure") {
      EXPECT_FALSE(second.layout()) << "a refused placement leaves no preview";
      EXPECT_EQ(failureOf([&] { second.commit("asset-9", "file:///media/new.mp4"); }), "No incoming placement");
      // Nothing was dropped, so the checks on side, top and revision below do not apply.
      continue;
    }
    second.commit("asset-9", "file:///media/new.mp4");
    const TimelineQuery& query = f.saveSession->timeline(kSequence).current()->sharedQuery();
    // Holds for all accepted cases, including the audio asked above: the requested side is a wish
    // that the placement may override.
    EXPECT_EQ(query.connectionOrderLocation(*query.elementById(second.elementId()))->side, ConnectionSide::below);
    if (std::string(c.type) == "audio") {
      EXPECT_GT(topOf(second.elementId()), videoTop) << "the audio lies outside";
    }
    // One revision for the video and one for the second clip, even where the placement chose
    // another side than asked.
    EXPECT_EQ(f.session->revision(), 2);
  }
}

}  // namespace
}  // namespace velmor::editor::incoming_clip_test
