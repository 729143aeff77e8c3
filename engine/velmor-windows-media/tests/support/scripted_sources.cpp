/*
 * Lets a test decide what the assessment of a media file says. Adding a source writes a one-byte
 * file and stores its summary under the canonical path; the registry's callback looks there first
 * and falls back to the engine's own assessment. The map is shared between test code and whichever
 * thread runs the callback, so each access takes the mutex. The callback holds a pointer to this
 * object, which must therefore outlive every assessment made through the registry.
 */
#include "support/scripted_sources.hpp"

#include <fstream>

#include <velmor_media/native_assessment.hpp>

namespace velmor::media::testing {

using windows_media_foundation::TrackKind;

NativeTrack scripted_track(TrackKind kind, std::uint32_t id) {
  NativeTrack t;
  t.kind = kind;
  t.stream_index = id;
  t.codec = kind == TrackKind::Video ? "h264" : "aac";
  return t;
}

NativeTrack scripted_video(std::uint32_t id, std::uint32_t width, std::uint32_t height, bool hdr) {
  auto t = scripted_track(TrackKind::Video, id);
  t.display_width = width;
  t.display_height = height;
  t.width = width;
  t.height = height;
  t.hdr = hdr;
  return t;
}

ScriptedSources::ScriptedSources()
    : registry_(new_backend_assessment_registry(
          [this](const std::filesystem::path& path,
                 const InterruptionCheck& check) -> std::expected<AssessedMedia, playback_contract::MediaError> {
            {
              // The lock is confined to the lookup, so a real assessment further down does not
              // block other users of the map.
              std::lock_guard lock(mutex_);
              if (auto found = summaries_.find(path); found != summaries_.end()) {
                AssessedMedia media;
                media.summary = found->second;
                return media;
              }
            }
            return assess_native_tracks(path, check);
          },
          64)) {}

std::string ScriptedSources::add(std::vector<NativeTrack> tracks, bool is_protected) {
  std::lock_guard lock(mutex_);
  // The number in the name is the current size of the map, so it is read under the same lock as
  // the insertion.
  const auto path = folder_.path() / ("source-" + std::to_string(summaries_.size()) + ".mp4");
  std::ofstream(path) << "x";
  // canonical() fails for a path that does not exist, which is why the file is written first.
  auto& summary = summaries_[std::filesystem::canonical(path)];
  summary.tracks = std::move(tracks);
  summary.is_protected = is_protected;
  return path.native();
}

void ScriptedSources::describe(const std::filesystem::path& path, MediaSummary summary) {
  std::lock_guard lock(mutex_);
  // The file may not exist yet, so the weak form is used: it resolves the part that exists and
  // keeps the rest.
  summaries_[std::filesystem::weakly_canonical(path)] = std::move(summary);
}

ProxyContext ScriptedSources::context(ProxyTranscoder transcode) const {
  return ProxyContext{.assessment_registry = registry_,
                      .task_registry = std::make_shared<MediaTaskRegistry>(),
                      .proxy_queue = std::make_shared<ProxyQueue>(),
                      .task_counter = std::make_shared<std::atomic<std::uint64_t>>(0),
                      .transcode = std::move(transcode)};
}

}  // namespace velmor::media::testing
