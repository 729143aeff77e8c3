// The media commands through a real session over a project folder: insertion of prepared project
// media as one undoable clip (stored with its payload), its refusals, the session changing while
// the workspace prepares, and import, removal and renaming handed to the project's media service.
#include <velmor_editor/session/media_commands.hpp>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/media_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::editor::media_commands_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::kTicksPerSecond;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");
const SequenceId kEmpty("sequence-2");

// "sequence-1": primary clips "a" and "b" of 2 s; "sequence-2": an empty primary storyline.
project::TimelineDocument commandDocument() {
  // Both clips share the one payload "p-v", so the payload list starts with a single entry and the
  // tests compare its size before and after an insertion instead of expecting fixed counts.
  return project::TimelineDocument(
      "timeline-1", "Main",
      {testing::sequenceOf(kSequence.value(), {{"a", "p-v"}, {"b", "p-v"}}), testing::sequenceOf(kEmpty.value(), {})},
      kSequence, {.payloads = {project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}}, {"asset-1"})}});
}

// Whatever its kind, a medium is 5 s long. An insertion that gives no duration therefore makes a 5
// s clip, and the range refusals below are worked out against that length.
PreparedEditorMedia prepared(const std::string& id, EditorMediaKind kind, bool hasAudio) {
  return PreparedEditorMedia{.asset = {.mediaId = id, .name = "Name of " + id},
                             .sourceUri = "file:///media/" + id,
                             .duration = RationalTime(5, 1),
                             .kind = kind,
                             .hasAudio = hasAudio,
                             .audioTrackTimings = {}};
}

class MediaCommandsTest : public ::testing::Test {
 protected:
  // The table is filled after `m` has been built with a pointer to it, so the session sees these
  // entries when a command later asks for a medium.
  MediaCommandsTest() {
    media.media = {{"m-video", prepared("m-video", EditorMediaKind::video, true)},
                   {"m-audio", prepared("m-audio", EditorMediaKind::audio, false)},
                   {"m-image", prepared("m-image", EditorMediaKind::image, false)}};
    // The catalogue holds the media the session does not know yet, so that saves can name them.
    for (const auto& [id, item] : media.media) {
      // Saving to the catalogue leaves the session's own asset list alone: `hasAsset` stays false
      // for these ids until an insertion succeeds, which the refusal tests rely on.
      m.f.run(m.f.project->saveAsset(project::AssetDocument(id, item.asset.name, project::AssetStorage::external,
                                                            item.sourceUri, std::nullopt, Json::object())));
    }
  }

  void insert(const std::string& mediaId, InsertMediaOptions options, const SequenceId& sequence = kSequence) {
    // Runs the command to its end, so a refusal leaves here as an exception that `failureOf` can
    // turn into text.
    m.f.run(commands().insertMedia(mediaId, sequence, std::move(options)));
  }
  // Built anew over whatever session the fixture holds at that moment, so it still works after
  // `reopenProject`.
  EditorMediaCommands commands() { return EditorMediaCommands(*m.f.session); }
  // Goes to the save session's kernel and not through the editor session, and asks for the current
  // version on each call, so an assertion after an edit sees the published timeline.
  [[nodiscard]] const timeline::TimelineQuery& query(const SequenceId& sequence = kSequence) {
    return m.f.saveSession->timeline(sequence).current()->sharedQuery();
  }
  [[nodiscard]] const timeline::ElementRecord& record(const std::string& clip, const SequenceId& sequence = kSequence) {
    // The lookup is dereferenced unchecked: the clip must exist in the given sequence. `start` has
    // the same precondition.
    return query(sequence).element(*query(sequence).elementById(ElementId(clip)));
  }
  [[nodiscard]] std::int64_t start(const std::string& clip, const SequenceId& sequence = kSequence) {
    return query(sequence).absoluteStart(*query(sequence).elementById(ElementId(clip)));
  }
  // The insertion picks the payload's id itself, so a test finds the payload through the clip. The
  // clip must have one, as the reference is dereferenced unchecked.
  [[nodiscard]] std::string payloadOf(const std::string& clip, const SequenceId& sequence = kSequence) {
    return record(clip, sequence).payloadRef()->value();
  }

  // Declared before `m`, which keeps its address: members are destroyed in reverse order, so the
  // service outlives the session that uses it.
  testing::TableMediaService media;
  // Only "asset-1" has a URI at the start. The URI of an "m-" medium can reach the session through
  // an insertion alone.
  testing::MediaSessionFixture m{commandDocument(), {{"asset-1", "file:///media/a.mp4"}}, {.media = &media}};
};

TEST_F(MediaCommandsTest, PreparedMediaBecomesOneUndoableClipWithItsPayload) {
  const std::int64_t undos = m.f.session->undoPosition(kSequence);
  insert("m-video", {.clipId = "new", .index = 1});
  // Before the insertion "a" covers 0 to 2 s and "b" 2 to 4 s. The 5 s clip takes 2 to 7 s and
  // ripples "b" to 7 s.
  EXPECT_EQ(start("new"), 2 * kTicksPerSecond) << "index 1 starts after the first member";
  EXPECT_EQ(start("b"), 7 * kTicksPerSecond);
  // Payload, asset and clip count as one step; a second step would let an undo stop halfway
  // through the insertion.
  EXPECT_EQ(m.f.session->undoPosition(kSequence), undos + 1);
  EXPECT_EQ(m.f.session->insertedClips, (std::vector<ElementId>{ElementId("new")}));
  const timeline::ElementRecord& clip = record("new");
  EXPECT_EQ(clip.name(), "Name of m-video");
  EXPECT_EQ(clip.duration(), 5 * kTicksPerSecond);
  const std::string payload = payloadOf("new");
  // The comparison covers the whole object: sound in the medium adds "audioTrackIndex" 0 beside
  // the video track, and no other key may appear.
  EXPECT_EQ(m.f.session->payloadFor(payload)->data().value(), (Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}));
  EXPECT_EQ(m.f.session->payloadFor(payload)->assetIds(), (std::vector<std::string>{"m-video"}));
  EXPECT_EQ(m.f.session->assetUris().at("m-video"), "file:///media/m-video");
  EXPECT_TRUE(m.f.session->hasAudio(clip));

  // An audio medium without sound keeps an empty track key; at a position, 1 s into the media.
  insert("m-audio", {.clipId = "sound",
                     .duration = RationalTime(2, 1),
                     .position = 2 * kTicksPerSecond,
                     .sourceStart = RationalTime(1, 1)});
  // The 2 s mark is the boundary between "a" and "new", and the sound goes in at that boundary,
  // before "new". Its range runs from 1 s to 3 s, inside the 5 s medium.
  EXPECT_EQ(start("sound"), 2 * kTicksPerSecond);
  // The key is present with a null value, which differs from leaving it out. The next check shows
  // that the clip still counts as audio without a track to play.
  EXPECT_EQ(m.f.session->payloadFor(payloadOf("sound"))->data().value(), (Json{{"audioTrackIndex", nullptr}}));
  EXPECT_EQ(m.f.session->classify(record("sound")), timeline::layout::LayoutMediaLeafClass::audioOnly);

  // A still is not held to its media length and has no media range.
  insert("m-image",
         {.clipId = "still", .duration = RationalTime(9, 1), .index = 0, .sourceStart = RationalTime(60, 1)});
  EXPECT_EQ(start("still"), 0);
  // A duration of 9 s from 60 s on would be refused for the video or audio medium, both 5 s long.
  // Here it passes, and no media length is recorded on the clip.
  EXPECT_FALSE(record("still").mediaDuration());
  EXPECT_EQ(m.f.session->payloadFor(payloadOf("still"))->data().value(), Json::object());

  // What the session inserted is stored with its payloads.
  m.f.reopenProject();
  // `payload` is a copied string and so outlives the reopening. The reference `clip` was taken
  // from the earlier session's timeline and must not be used past that point.
  EXPECT_EQ(m.f.session->payloadFor(payload)->type(), "video");
  EXPECT_EQ(record("still").name(), "Name of m-image");
}

TEST_F(MediaCommandsTest, AnEmptyStorylineTakesTheInsertionAtTickZero) {
  insert("m-video", {.clipId = "first", .position = 7 * kTicksPerSecond}, kEmpty);
  // The requested 7 s is dropped and not kept as a gap before the clip.
  EXPECT_EQ(start("first", kEmpty), 0);
  // Empties the storyline again. With a member in it, the position -5 below would be refused, as
  // "negative position" is in the next test.
  m.f.session->undo(kEmpty);
  insert("m-video", {.clipId = "again", .position = -5}, kEmpty);
  EXPECT_EQ(start("again", kEmpty), 0) << "no position is needed while the storyline is empty";
  m.f.session->undo(kEmpty);
  // An empty storyline waives the position but not the index check: 1 lies past its zero members.
  EXPECT_EQ(failureOf([&] { insert("m-video", {.index = 1}, kEmpty); }), "invalidIndex: Invalid insertion index");
}

// The cases run one after another on the same session. The checks after each one also prove that
// the next case starts from the same timeline.
TEST_F(MediaCommandsTest, RefusedInsertionsChangeNothing) {
  struct Case {
    const char* name;
    std::string mediaId;
    InsertMediaOptions options;
    std::string failure;
    SequenceId sequence = kSequence;
  };
  const std::string exceeds = "sourceRange: Insertion exceeds available media";
  // The range cases count against 5 s of media: 3 s from 3 s on ends at 6 s, and the whole 5 s
  // from tick 1 on ends one tick too late. Index 3 lies past the two members, while 2 would
  // append.
  const std::vector<Case> cases{
      {"stale",
       "m-video",
       {.expectedVersion = "other:0", .index = 0},
       "staleVersion: Timeline changed before preparation"},
      {"cancelled",
       "m-video",
       {.index = 0, .isCancelled = [] { return true; }},
       "cancelled: Cancelled before insertion"},
      {"negative start", "m-video", {.index = 0, .sourceStart = RationalTime::timelineTicks(-1)}, exceeds},
      {"empty duration", "m-video", {.duration = RationalTime::zero(), .index = 0}, exceeds},
      {"past the media",
       "m-video",
       {.duration = RationalTime(3, 1), .index = 0, .sourceStart = RationalTime(3, 1)},
       exceeds},
      {"whole media from 1 tick", "m-audio", {.index = 0, .sourceStart = RationalTime::timelineTicks(1)}, exceeds},
      {"duplicate clip", "m-video", {.clipId = "a", .index = 0}, "duplicateClip: Clip ID already exists"},
      {"index past the end", "m-video", {.index = 3}, "invalidIndex: Invalid insertion index"},
      {"negative index", "m-video", {.index = -1}, "invalidIndex: Invalid insertion index"},
      {"no position", "m-video", {}, "invalidArguments: Insertion requires a position"},
      {"negative position", "m-video", {.position = -1}, "invalidArguments: Insertion requires a position"},
      {"unknown media", "m-gone", {.index = 0}, "Media no longer exists"},
      {"unknown sequence", "m-video", {.index = 0}, "missingSequence: Sequence does not exist", SequenceId("nope")},
  };
  const std::string version = m.f.session->version();
  const std::size_t payloads = m.f.session->payloads().size();
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { insert(c.mediaId, c.options, c.sequence); }), c.failure) << c.name;
    EXPECT_EQ(m.f.session->version(), version) << c.name;
    EXPECT_EQ(m.f.session->payloads().size(), payloads) << c.name;
    // "m-video" is in the project's catalogue, yet a refused insertion must not make it known to
    // the session.
    EXPECT_FALSE(m.f.session->hasAsset(c.mediaId)) << c.name;
  }
  // Index 2 equals the member count and appends. That the version string read before the loop is
  // still accepted confirms that no refusal moved it.
  insert("m-video", {.expectedVersion = version, .index = 2});
  EXPECT_EQ(m.f.session->payloads().size(), payloads + 1) << "the version read before preparation is accepted";
}

TEST_F(MediaCommandsTest, TheSessionChangingDuringPreparationRefusesTheInsertion) {
  // The gate holds back the service's answer, so the insertion is still waiting for its medium
  // when the edit below is published.
  media.gate.emplace();
  async::Task<void> pending = commands().insertMedia("m-video", kSequence, {.index = 0});
  // The edit must come before the gate opens. It changes a parameter of "a" and moves nothing, yet
  // it makes a new version, and that is enough to refuse the insertion.
  m.f.session->publishParameters(kSequence, ElementId("a"), {testing::curve("canvas.position.x", 0.5)});
  media.gate->complete();
  EXPECT_EQ(failureOf([&] { m.f.run(std::move(pending)); }), "staleVersion: Timeline changed during media preparation");

  // The first gate is already complete and would hold nothing back, so the second insertion needs
  // a new one.
  media.gate.emplace();
  pending = commands().insertMedia("m-video", kSequence, {.index = 0});
  const async::SharedFuture<> closing = m.f.session->close();
  media.gate->complete();
  // The closing session is reported as such and not as a stale version, and the asset stays
  // unknown to it.
  EXPECT_EQ(failureOf([&] { m.f.run(std::move(pending)); }), "closed: Project session is closing or closed");
  m.f.await(closing);
  EXPECT_FALSE(m.f.session->hasAsset("m-video"));
}

// The kernel moved on without its layout: the insertion's layout cannot be prepared, and the
// payload, its type and the asset's URI are withdrawn again.
TEST_F(MediaCommandsTest, AFailedInsertionLeavesNoPayloadBehind) {
  timeline::TimelineKernel& kernel = m.f.saveSession->timeline(kSequence);
  (void)m.f.session->layout(kSequence);
  // The layout was requested just before, for the version current then. Publishing straight to the
  // kernel skips the session, which leaves that layout one version behind.
  auto tx = kernel.forkVersion(kernel.current());
  tx.rippleTrim(*query().elementById(ElementId("b")), RationalTime(1, 1));
  (void)kernel.publishPreview(tx.finishPreview());
  // Taken after the preview, so the comparison below shows that the insertion published nothing on
  // top of it.
  const timeline::TimelineVersionRef before = kernel.current();
  const std::size_t payloads = m.f.session->payloads().size();
  const std::int64_t undos = m.f.session->undoPosition(kSequence);

  // Index, clip id and media range are all valid here, so the command gets past its argument
  // checks and fails later, while the layout is prepared. This is the case in which something has
  // to be withdrawn.
  EXPECT_EQ(failureOf([&] { insert("m-video", {.clipId = "new", .index = 2}); }),
            "Primary components require the exact published component base");
  EXPECT_EQ(kernel.current(), before);
  EXPECT_EQ(m.f.session->payloads().size(), payloads);
  EXPECT_FALSE(m.f.session->hasAsset("m-video"));
  EXPECT_EQ(m.f.session->undoPosition(kSequence), undos);
  EXPECT_TRUE(m.f.session->insertedClips.empty());
}

TEST_F(MediaCommandsTest, ImportRemovalAndRenamingGoToTheProjectMedia) {
  media.importResult = {.media = {{.mediaId = "m-new", .name = "New"}}, .added = 1, .duplicates = 2};
  bool callerCancelled = false;
  const EditorMediaImportResult imported =
      m.f.run(commands().importMedia("/home/u/clip.mov", [&] { return callerCancelled; }));
  EXPECT_EQ(imported.added, 1);
  EXPECT_EQ(imported.duplicates, 2);
  EXPECT_EQ(imported.media.at(0).mediaId, "m-new");
  // Asserted and not merely expected, because calling an empty `std::function` would throw.
  ASSERT_TRUE(media.importCancellation);
  EXPECT_FALSE(media.importCancellation());
  // The lambda holds the flag by reference, so the function given to the service answers with the
  // caller's state at the moment of asking, even after the import has returned.
  callerCancelled = true;
  EXPECT_TRUE(media.importCancellation());
  // Reset, so that the cancellation seen further down can come from nothing but the closing
  // session.
  callerCancelled = false;

  EXPECT_TRUE(m.f.run(commands().removeMedia("m-1")));
  EXPECT_TRUE(m.f.run(commands().renameMedia("m-1", "  Interview  ")));
  // The name reaches the service trimmed: "  Interview  " arrives as 'Interview'.
  EXPECT_EQ(media.calls, (std::vector<std::string>{"import /home/u/clip.mov", "remove m-1", "rename m-1 'Interview'"}));

  const std::vector<std::pair<std::function<void()>, std::string>> refusals{
      {[&] { (void)m.f.run(commands().removeMedia("")); }, "invalidArguments: Media ID is required"},
      {[&] { (void)m.f.run(commands().renameMedia("", "Name")); }, "invalidArguments: Media ID and name are required"},
      {[&] { (void)m.f.run(commands().renameMedia("m-1", " \t")); },
       "invalidArguments: Media ID and name are required"},
  };
  // A name of blanks is trimmed to nothing and gets the same refusal as an empty id.
  for (const auto& [call, failure] : refusals) EXPECT_EQ(failureOf(call), failure);

  // The import in flight learns of the closing session.
  const async::SharedFuture<> closing = m.f.session->close();
  // Asked before the closing is awaited: cancellation must show as soon as closing begins, or a
  // long import could not stop for it.
  EXPECT_TRUE(media.importCancellation());
  m.f.await(closing);
  const std::string closed = "closed: Project session is closing or closed";
  EXPECT_EQ(failureOf([&] { (void)m.f.run(commands().importMedia("/x.mov")); }), closed);
  EXPECT_EQ(failureOf([&] { (void)m.f.run(commands().removeMedia("m-1")); }), closed);
  EXPECT_EQ(failureOf([&] { (void)m.f.run(commands().renameMedia("m-1", "n")); }), closed);
  // Still the three calls from above: neither the argument refusals nor the three refusals after
  // closing reached the service.
  EXPECT_EQ(media.calls.size(), 3U);
}

}  // namespace
}  // namespace velmor::editor::media_commands_test
