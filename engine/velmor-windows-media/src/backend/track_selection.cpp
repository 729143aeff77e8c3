// Selections resolved against the tracks of a file's back-end assessment.

#include <velmor_media/track_selection.hpp>

#include <deque>
#include <limits>

#include <velmor_media/assessed_decoders.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>

namespace velmor::media {
namespace {

using playback_contract::ErrorCode;
using playback_contract::MediaReference;
using playback_contract::runtime_error;

// Turns the track selections of a playback plan into concrete tracks, using the back-end
// assessment of the media file. resolve_media_tracks validates selections made by ID across visual
// and audio layers, while the audio and video resolvers yield the track or ordinal to decode. A
// URI becomes a local path, the path an assessment, and the assessment a track list that is
// searched by kind. Failures leave as RuntimeError: this helper builds those for bad selections,
// and source_error_to_runtime_error converts those of the media layer.
std::unexpected<RuntimeError> refused(std::string_view message) { return std::unexpected(runtime_error(message)); }

const MediaReference* find_media(const PlaybackPlan& plan, std::string_view id) {
  for (const MediaReference& m : plan.media)
    if (m.id == id) return &m;
  return nullptr;
}

// Media errors are converted here, so the callers below can pass the error on as it is.
std::expected<std::shared_ptr<const AssessedMedia>, RuntimeError> assessment_of(const AssessmentRegistryRef& registry,
                                                                                const std::filesystem::path& path,
                                                                                const InterruptionCheck& check) {
  auto assessed = request_backend_assessment(registry, path, check);
  if (!assessed) return std::unexpected(source_error_to_runtime_error(assessed.error()));
  return std::move(*assessed);
}

// The position of the first track of `kind` with `id` among the tracks of that kind.
std::optional<std::uint64_t> position_of(const std::vector<NativeTrack>& tracks, TrackKind kind, std::int32_t id) {
  std::uint64_t before = 0;
  for (const NativeTrack& t : tracks) {
    if (t.kind != kind) continue;
    // Selection IDs are signed, so the stream index is cast just as it is for the assessment's
    // keys: index 4294967295 is matched by ID -1.
    if (static_cast<std::int32_t>(t.stream_index) == id) return before;
    ++before;
  }
  return std::nullopt;
}

// The per-call track lists, one assessment per file (paths compare by components).
class TrackLists {
 public:
  // Both arguments are kept by reference, so they must outlive this object.
  TrackLists(const AssessmentRegistryRef& registry, const InterruptionCheck& check)
      : registry_(registry), check_(check) {}

  // The returned pointer stays valid while later files are added, because a deque does not move
  // its elements when it grows at the back; a vector could. The stored list is a copy and does not
  // depend on the assessment staying alive. A failed assessment is not remembered, so asking again
  // requests it again.
  std::expected<const std::vector<NativeTrack>*, RuntimeError> of(const std::filesystem::path& path) {
    for (const auto& [known, tracks] : lists_)
      if (same_path_components(known, path)) return &tracks;
    auto assessed = assessment_of(registry_, path, check_);
    if (!assessed) return std::unexpected(std::move(assessed.error()));
    lists_.emplace_back(path, (*assessed)->summary.tracks);
    return &lists_.back().second;
  }

 private:
  const AssessmentRegistryRef& registry_;
  const InterruptionCheck& check_;
  std::deque<std::pair<std::filesystem::path, std::vector<NativeTrack>>> lists_;
};

struct IdCheck {
  TrackKind kind;
  const char* missing_media;
  const char* missing_track;
  const char* out_of_range;
};

// Checks that a selection by ID names an existing track of the rule's kind whose position fits 16
// bits. Other forms of selection pass before the media is even looked up, so a missing media entry
// goes unreported for them here.
std::expected<void, RuntimeError> check_id_selection(const PlaybackPlan& plan, std::string_view media_id,
                                                     const WireSelection& selection, const IdCheck& rule,
                                                     TrackLists& lists) {
  const auto* id = std::get_if<WireSelection::Id>(&selection.kind);
  if (id == nullptr) return {};
  const MediaReference* media = find_media(plan, media_id);
  if (media == nullptr) return refused(rule.missing_media);
  // Images are turned away before their file is assessed. The audio rule does not look at this
  // flag.
  if (rule.kind == TrackKind::Video && media->is_image) return refused("Images have no container track ID");
  auto path = local_media_path(media->uri);
  if (!path) return std::unexpected(std::move(path.error()));
  auto tracks = lists.of(*path);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  auto position = position_of(**tracks, rule.kind, id->value);
  if (!position) return refused(rule.missing_track);
  if (*position > std::numeric_limits<std::uint16_t>::max()) return refused(rule.out_of_range);
  return {};
}

}  // namespace

// An interruption becomes a cancelled error, which lets callers tell a superseded preroll from a
// real failure. Kinds without a case of their own keep their display text and are reported as
// failed.
RuntimeError source_error_to_runtime_error(const MediaError& error) {
  switch (error.kind()) {
    case MediaError::Kind::Interrupted:
      return RuntimeError{"Playback preroll superseded by control", std::nullopt, true, ErrorCode::cancelled};
    case MediaError::Kind::UnsupportedVideoConfiguration:
      return playback_contract::not_implemented_error(error.text());
    case MediaError::Kind::MissingVideoTrack:
      return runtime_error("Missing video track");
    case MediaError::Kind::Native:
      return playback_contract::runtime_error_from_windows(error.windows_error());
    default:
      return RuntimeError{error.message(), std::nullopt, true, ErrorCode::failed};
  }
}

std::expected<std::filesystem::path, RuntimeError> local_media_path(std::string_view uri) {
  auto path = playback_contract::resolve_uri_path(uri);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::filesystem::path(std::move(*path));
}

// An index counts audio tracks alone: with video, audio, audio in the file, index 1 picks the
// third track. With neither index nor ID, the first audio track is taken. The result refers into
// the given vector, which the caller must keep alive while using it.
std::expected<std::reference_wrapper<const NativeTrack>, RuntimeError> select_audio_track(
    const std::vector<NativeTrack>& tracks, const WireSelection& selection) {
  const auto* index = std::get_if<WireSelection::Index>(&selection.kind);
  const auto* id = std::get_if<WireSelection::Id>(&selection.kind);
  std::uint32_t seen = 0;
  for (const NativeTrack& t : tracks) {
    if (t.kind != TrackKind::Audio) continue;
    const bool chosen = index != nullptr ? seen == index->value
                        : id != nullptr  ? static_cast<std::int32_t>(t.stream_index) == id->value
                                         : true;
    if (chosen) return std::cref(t);
    ++seen;
  }
  return refused("Selected audio track does not exist");
}

// Index 0 is folded into the default selection, so a layer that spells it out and one that leaves
// the default share a key. A selection by ID keeps a key of its own, even if it names the first
// track. Lookups in the resolved map need keys built by this same rule.
ResolvedAudioKey resolved_audio_key(std::string media_id, const WireSelection& selection) {
  const auto* index = std::get_if<WireSelection::Index>(&selection.kind);
  if (index != nullptr && index->value == 0) return {std::move(media_id), WireSelection{}};
  return {std::move(media_id), selection};
}

// Stops at the first layer that fails and returns its error, not a partial map.
std::expected<ResolvedAudioMap, RuntimeError> resolve_audio_track_selection(const PlaybackPlan& plan,
                                                                            const AssessmentRegistryRef& registry,
                                                                            const InterruptionCheck& check) {
  ResolvedAudioMap resolved;
  for (const auto& layer : plan.audio_layers) {
    auto key = resolved_audio_key(layer.media_id, layer.track_selection);
    // Testing the key first spares repeated layers the path, assessment and track lookups.
    if (resolved.contains(key)) continue;
    const MediaReference* media = find_media(plan, layer.media_id);
    if (media == nullptr) return refused("Missing audio media");
    auto path = local_media_path(media->uri);
    if (!path) return std::unexpected(std::move(path.error()));
    auto assessed = assessment_of(registry, *path, check);
    if (!assessed) return std::unexpected(std::move(assessed.error()));
    auto track = select_audio_track((*assessed)->summary.tracks, layer.track_selection);
    if (!track) return std::unexpected(std::move(track.error()));
    // A track whose assessment holds an error fails the call here, so the map contains just tracks
    // with a verdict. The assessment is still held by the local pointer, which keeps the track
    // reference valid until the entry is built.
    auto assessment = lookup_assessed_track(**assessed, track->get().stream_index);
    if (!assessment) return std::unexpected(source_error_to_runtime_error(assessment.error()));
    resolved.emplace(std::move(key), ResolvedAudioTrack{*path, track->get().codec, track->get().stream_index,
                                                        assessment->get().use_ffmpeg});
  }
  return resolved;
}

std::expected<std::uint16_t, RuntimeError> resolve_video_track_selection(const std::filesystem::path& path,
                                                                         const WireSelection& selection,
                                                                         const AssessmentRegistryRef& registry,
                                                                         const InterruptionCheck& check) {
  // An index is passed through without consulting the file, so a track that does not exist is not
  // noticed here.
  if (const auto* index = std::get_if<WireSelection::Index>(&selection.kind)) return index->value;
  const auto* id = std::get_if<WireSelection::Id>(&selection.kind);
  // With neither index nor ID the first video track is meant, and no assessment is requested.
  if (id == nullptr) return std::uint16_t{0};
  auto assessed = assessment_of(registry, path, check);
  if (!assessed) return std::unexpected(std::move(assessed.error()));
  const std::vector<NativeTrack> tracks = (*assessed)->summary.tracks;
  auto position = position_of(tracks, TrackKind::Video, id->value);
  if (!position) return refused("Selected video track does not exist");
  // Position 65,535 still fits; 65,536 would wrap to 0 in the cast and pick the first track.
  if (*position > std::numeric_limits<std::uint16_t>::max())
    return refused("Video track ordinal exceeds supported range");
  return static_cast<std::uint16_t>(*position);
}

std::expected<void, RuntimeError> resolve_media_tracks(const PlaybackPlan& plan, const AssessmentRegistryRef& registry,
                                                       const InterruptionCheck& check) {
  // One cache serves both loops, so a file used by a visual and an audio layer is assessed once in
  // this call.
  TrackLists lists(registry, check);
  const IdCheck video{TrackKind::Video, "Missing video media", "Missing video track ID",
                      "Video track ordinal exceeds supported range"};
  const IdCheck audio{TrackKind::Audio, "Missing audio media", "Missing audio track ID",
                      "Audio track ordinal exceeds supported range"};
  // Visual layers are checked first, so when both kinds hold a bad ID, the video error is the one
  // returned.
  for (const auto& layer : plan.visual_layers)
    if (auto ok = check_id_selection(plan, layer.media_id, layer.track_selection, video, lists); !ok) return ok;
  for (const auto& layer : plan.audio_layers)
    if (auto ok = check_id_selection(plan, layer.media_id, layer.track_selection, audio, lists); !ok) return ok;
  return {};
}

}  // namespace velmor::media
