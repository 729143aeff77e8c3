/*
 * Checks how a layer's track selection turns into a concrete track. The first tests call the
 * selection, path and error-mapping functions directly on hand-made values. The later ones go
 * through a registry whose assessment callback is replaced by a fixture: a test adds files with
 * their tracks, builds a plan whose media URIs point at them, resolves it, and compares the
 * result, the error message and the number of assessments. A file has to be added before it is
 * resolved, since the callback looks it up by file name with a throwing lookup.
 */
#include <velmor_media/track_selection.hpp>

#include <atomic>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"

namespace velmor::media {
namespace {

using playback_contract::AudioLayer;
using playback_contract::ErrorCode;
using playback_contract::MediaReference;
using playback_contract::VideoLayer;

// The id becomes the stream index, which is what a selection by id is matched against. It is
// independent of the track's position in the list.
NativeTrack native_track(TrackKind kind, std::uint32_t id, std::string codec = "aac") {
  NativeTrack t;
  t.kind = kind;
  t.stream_index = id;
  t.codec = std::move(codec);
  return t;
}
constexpr auto V = TrackKind::Video;
constexpr auto A = TrackKind::Audio;

WireSelection by_default() { return WireSelection{}; }
WireSelection by_id(std::int32_t id) { return WireSelection{WireSelection::Id{id}}; }
// An index counts from zero among the tracks of the wanted kind only, not over the whole list.
WireSelection by_index(std::uint16_t index) { return WireSelection{WireSelection::Index{index}}; }

TEST(TrackSelection, SelectAudioTrack) {
  // The audio tracks sit at positions 1, 3 and 4, so audio indexes 0, 1 and 2 mean aac, opus and
  // flac. Id 1 appears twice on purpose, and the differing codecs show which of the two was
  // picked.
  const std::vector<NativeTrack> tracks{native_track(V, 0), native_track(A, 1, "aac"), native_track(V, 2),
                                        native_track(A, 3, "opus"), native_track(A, 1, "flac")};
  struct Case {
    const char* name;
    WireSelection selection;
    std::optional<std::string> codec;  // none: does not exist
  };
  // Index 3 is a valid position in the whole list but lies past the three audio tracks, so it must
  // fail. Id 0 exists too, but only on a video track.
  const Case cases[] = {
      {"default: the first audio track", by_default(), "aac"},
      {"index 1: the fourth track", by_index(1), "opus"},
      {"index past the audio tracks", by_index(3), std::nullopt},
      {"id: the first audio track with it", by_id(1), "aac"},
      {"a video track's id does not count", by_id(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = select_audio_track(tracks, c.selection);
    if (c.codec) {
      ASSERT_TRUE(selected.has_value());
      EXPECT_EQ(selected->get().codec, *c.codec);
    } else {
      ASSERT_FALSE(selected.has_value());
      EXPECT_EQ(selected.error().message, "Selected audio track does not exist");
      EXPECT_EQ(selected.error().code, ErrorCode::invalidArgument);
    }
  }
  // With no audio track even the default selection is an error, and id 1 fails although a video
  // track carries it.
  const std::vector<NativeTrack> video_only{native_track(V, 0), native_track(V, 1)};
  for (const auto& selection : {by_default(), by_index(0), by_id(1)})
    EXPECT_FALSE(select_audio_track(video_only, selection).has_value());
}

TEST(TrackSelection, LocalMediaPath) {
  // The expected result equals a path only when it holds a value, so these comparisons also check
  // for success. Percent escapes are decoded in a file URI.
  EXPECT_EQ(local_media_path("file:///media/a%20b.mp4"), std::filesystem::path("/media/a b.mp4"));
  // Text without the file scheme is taken as a path as it stands, backslashes included.
  EXPECT_EQ(local_media_path("C:\\media\\a.mp4"), std::filesystem::path("C:\\media\\a.mp4"));
  // The scheme is matched case-sensitively: with a capital F the whole text counts as a plain
  // path.
  EXPECT_EQ(local_media_path("File:///media/a.mp4"), std::filesystem::path("File:///media/a.mp4"));
  EXPECT_EQ(local_media_path(""), std::filesystem::path(""));
  auto remote = local_media_path("file://server.example/share/a.mp4");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().message, "Invalid local file URI");
  // A malformed host is reported as a retryable failure, not as an invalid argument.
  auto broken = local_media_path("file://bad host/a.mp4");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, ErrorCode::failed);
  EXPECT_TRUE(broken.error().retryable);
}

TEST(TrackSelection, SourceErrorsAsRuntimeErrors) {
  struct Case {
    MediaError error;
    std::string message;
    ErrorCode code;
    bool retryable;
  };
  // An interruption maps to a retryable cancellation, while unsupported and missing-track errors
  // are final. The number given to the missing track error does not show up in the message.
  const Case cases[] = {
      {MediaError::interrupted(), "Playback preroll superseded by control", ErrorCode::cancelled, true},
      {MediaError::unsupported_video_configuration("media.x"), "media.x is not implemented on Windows",
       ErrorCode::unsupported, false},
      {MediaError::missing_video_track(4), "Missing video track", ErrorCode::invalidArgument, false},
      {MediaError::invalid_decoded_media("Unknown assessed track ID"), "Unknown assessed track ID", ErrorCode::failed,
       true},
  };
  for (const Case& c : cases) {
    const RuntimeError e = source_error_to_runtime_error(c.error);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.retryable, c.retryable) << c.message;
  }
}

// Real files whose assessment is given: the registry's identity and caching stay real.
class AssessedFiles : public ::testing::Test {
 protected:
  // Writes a real file, so the registry has something on disk to identify, and records the answer
  // the callback will give for it. The record is keyed by the last path component, so adding the
  // same name again replaces the earlier entry.
  std::filesystem::path add(const std::string& name, std::vector<NativeTrack> tracks,
                            std::map<std::int32_t, TrackAssessment> assessments = {}) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << name;
    files_[path.filename().string()] = {std::move(tracks), std::move(assessments)};
    return path;
  }
  // Nothing is percent-encoded here, so names passed to add must not need escaping.
  std::string uri(const std::filesystem::path& path) const { return "file://" + path.string(); }

  ffmpeg::testing::TempDir dir_;
  // Declared before the registry, as is the counter: members are destroyed in reverse order, so
  // the fixture lets go of the registry before the data its callback reads through this.
  std::map<std::string, std::pair<std::vector<NativeTrack>, std::map<std::int32_t, TrackAssessment>>> files_;
  // Counts callback runs, which shows whether the registry answered from its cache. It is atomic
  // so that the count holds on whichever thread the callback runs.
  std::atomic<int> assessments_{0};
  AssessmentRegistryRef registry_ = new_backend_assessment_registry(
      [this](const std::filesystem::path& path, const InterruptionCheck&) -> std::expected<AssessedMedia, MediaError> {
        ++assessments_;
        const auto& [tracks, entries] = files_.at(path.filename().string());
        AssessedMedia assessed;
        assessed.summary.source = path;
        assessed.summary.tracks = tracks;
        // Only tracks given an assessment get an entry, which lets a test describe a track that
        // exists but was never assessed.
        for (const auto& [id, entry] : entries) assessed.track_assessments.emplace(id, entry);
        return assessed;
      },
      8);
  InterruptionCheck never_ = [] { return false; };
};

MediaReference media_ref(std::string id, std::string uri, bool is_image = false) {
  MediaReference m;
  m.id = std::move(id);
  m.uri = std::move(uri);
  m.is_image = is_image;
  return m;
}
AudioLayer audio_layer(std::string media_id, WireSelection selection) {
  AudioLayer layer;
  layer.media_id = std::move(media_id);
  layer.track_selection = selection;
  return layer;
}
VideoLayer visual_layer(std::string media_id, WireSelection selection) {
  VideoLayer layer;
  layer.media_id = std::move(media_id);
  layer.track_selection = selection;
  return layer;
}

TEST_F(AssessedFiles, AudioSelectionsResolveOncePerKey) {
  const TrackAssessment ffmpeg{true, {AssessmentReason::Kind::FfmpegRequired, {}}};
  const TrackAssessment native{false, {AssessmentReason::Kind::NativeVerified, {}}};
  const auto clip = add("clip.mp4", {native_track(V, 0), native_track(A, 1, "ac3"), native_track(A, 2, "aac")},
                        {{1, ffmpeg}, {2, native}});
  PlaybackPlan plan;
  plan.media = {media_ref("m", uri(clip))};
  // The default selection and index 0 lead to the same key, so three layers leave two resolved
  // entries.
  plan.audio_layers = {audio_layer("m", by_default()), audio_layer("m", by_index(0)), audio_layer("m", by_id(2))};
  auto resolved = resolve_audio_track_selection(plan, registry_, never_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  ASSERT_EQ(resolved->size(), 2U);
  // The last field follows the assessment of the chosen track: true for stream 1, which requires
  // FFmpeg, and false for stream 2.
  EXPECT_EQ(resolved->at(resolved_audio_key("m", by_index(0))), (ResolvedAudioTrack{clip, "ac3", 1, true}));
  EXPECT_EQ(resolved->at(resolved_audio_key("m", by_id(2))), (ResolvedAudioTrack{clip, "aac", 2, false}));
  EXPECT_EQ(assessments_.load(), 1);

  // The media list still holds only m, so the lookup fails before any track is chosen.
  plan.audio_layers = {audio_layer("other", by_default())};
  EXPECT_EQ(resolve_audio_track_selection(plan, registry_, never_).error().message, "Missing audio media");
  // The track itself can be selected here; what is absent is its assessment, and that is a
  // separate error.
  const auto unassessed = add("unassessed.mp4", {native_track(A, 0)});
  plan.media = {media_ref("m", uri(unassessed))};
  plan.audio_layers = {audio_layer("m", by_default())};
  auto unknown = resolve_audio_track_selection(plan, registry_, never_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown assessed track ID");
}

TEST_F(AssessedFiles, VideoOrdinals) {
  const auto clip = add("two_video.mkv", {native_track(V, 4), native_track(A, 5), native_track(V, 6)});
  // An index is handed back unchecked, even 9 for a file with two video tracks.
  EXPECT_EQ(resolve_video_track_selection(clip, by_index(9), registry_, never_), 9U);
  EXPECT_EQ(resolve_video_track_selection(clip, by_default(), registry_, never_), 0U);
  EXPECT_EQ(assessments_.load(), 0) << "default and index never consult the file";
  // An id needs the file's track list. Stream 6 is the second video track, and the audio track
  // between them is not counted, so the ordinal is 1.
  EXPECT_EQ(resolve_video_track_selection(clip, by_id(6), registry_, never_), 1U);
  EXPECT_EQ(resolve_video_track_selection(clip, by_id(5), registry_, never_).error().message,
            "Selected video track does not exist");
}

TEST_F(AssessedFiles, MediaTracksAreCheckedOncePerFile) {
  const auto clip = add("clip.mov", {native_track(V, 1), native_track(A, 2), native_track(V, 3)});
  const auto still = add("still.png", {native_track(A, 7)});
  PlaybackPlan plan;
  plan.media = {media_ref("m", uri(clip)), media_ref("s", uri(still), true)};
  // Index 40 passes because only ids are checked against the file here. The two ids name different
  // tracks of the same file, which still costs one assessment.
  plan.visual_layers = {visual_layer("m", by_id(1)), visual_layer("m", by_id(3)), visual_layer("m", by_index(40))};
  // An audio layer may name a track by id even in media marked as an image; the first case below
  // shows that a visual layer may not.
  plan.audio_layers = {audio_layer("s", by_id(7)), audio_layer("m", by_default())};
  EXPECT_TRUE(resolve_media_tracks(plan, registry_, never_).has_value());
  EXPECT_EQ(assessments_.load(), 2) << "one per file";

  struct Case {
    const char* name;
    std::vector<VideoLayer> visual;
    std::vector<AudioLayer> audio;
    std::string message;
  };
  // Ids 2 and 1 both exist in the clip, but on tracks of the other kind, so these cases fail only
  // if the kind is compared as well as the id.
  const Case cases[] = {
      {"an image has no track ID", {visual_layer("s", by_id(7))}, {}, "Images have no container track ID"},
      {"no such video track", {visual_layer("m", by_id(2))}, {}, "Missing video track ID"},
      {"no such audio track", {}, {audio_layer("m", by_id(1))}, "Missing audio track ID"},
      {"no video media", {visual_layer("x", by_id(1))}, {}, "Missing video media"},
      {"no audio media", {}, {audio_layer("x", by_id(1))}, "Missing audio media"},
  };
  for (const Case& c : cases) {
    // Both lists are replaced each time, so that no layer of an earlier case can raise the error;
    // the media list stays the same.
    plan.visual_layers = c.visual;
    plan.audio_layers = c.audio;
    auto checked = resolve_media_tracks(plan, registry_, never_);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace velmor::media
