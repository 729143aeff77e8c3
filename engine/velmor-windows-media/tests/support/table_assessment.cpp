/*
 * Supplies assessment registries to tests. The plain one runs the engine's own assessment. The
 * other builds the file's real native track table, copies the probe's findings into the summary
 * and marks the audio and video tracks as needing FFmpeg, which lets a test take the FFmpeg path
 * with a file that would not need it.
 */
#include "support/table_assessment.hpp"

#include <velmor_media/native_assessment.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media::testing {

namespace {

AssessmentRegistryRef make_registry(bool ffmpeg_throughout) {
  if (!ffmpeg_throughout) return new_backend_assessment_registry(assess_native_tracks, 64);
  return new_backend_assessment_registry(
      [ffmpeg_throughout](const std::filesystem::path& path,
                          const InterruptionCheck&) -> std::expected<AssessedMedia, MediaError> {
        auto table = windows_media_foundation::build_native_track_table(path);
        // A file whose table cannot be built passes its error on, so a broken file still fails as
        // such.
        if (!table) return std::unexpected(table.error());
        AssessedMedia media;
        media.summary = MediaSummary{.source = path,
                                     .container = table->probe.container,
                                     .tracks = table->probe.tracks,
                                     .duration = table->probe.duration,
                                     .is_playable = table->probe.has_timed_media,
                                     .is_protected = table->probe.is_protected};
        for (const NativeTrack& track : table->probe.tracks) {
          // Other kinds of track stay in the summary but get no assessment entry.
          if (track.kind != TrackKind::Audio && track.kind != TrackKind::Video) continue;
          const bool ffmpeg = ffmpeg_throughout || track.software;
          // The assessments are keyed by stream index, not by position in the track list.
          media.track_assessments.emplace(static_cast<std::int32_t>(track.stream_index),
                                          TrackAssessment{.use_ffmpeg = ffmpeg,
                                                          .reason = {ffmpeg ? AssessmentReason::Kind::FfmpegRequired
                                                                            : AssessmentReason::Kind::NativeVerified,
                                                                     {}}});
        }
        return media;
      },
      64);
}

}  // namespace

// Both registries are built on the first call, whichever is asked for. Initialisation of function
// statics is thread-safe, so tests may call this from several threads.
AssessmentRegistryRef table_assessment_registry(bool ffmpeg_throughout) {
  // One of each a test program: a file's assessment is made once, as in the engine.
  static const AssessmentRegistryRef native = make_registry(false), ffmpeg = make_registry(true);
  return ffmpeg_throughout ? ffmpeg : native;
}

}  // namespace velmor::media::testing
