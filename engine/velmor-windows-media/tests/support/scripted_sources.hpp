#pragma once
// Media sources whose assessments a test writes: each is a small file of its own, served through a
// real registry with the summary the test gave it; any other file gets the engine's own assessment.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <support/media_fixtures.hpp>

#include <velmor_media/proxies.hpp>

namespace velmor::media::testing {

[[nodiscard]] NativeTrack scripted_track(windows_media_foundation::TrackKind kind, std::uint32_t id);
[[nodiscard]] NativeTrack scripted_video(std::uint32_t id, std::uint32_t width, std::uint32_t height, bool hdr = false);

class ScriptedSources {
 public:
  ScriptedSources();

  // A new source file with these tracks; its path as written.
  std::string add(std::vector<NativeTrack> tracks, bool is_protected = false);
  // The summary a file at `path` is to get once it exists (a proxy still to be written).
  void describe(const std::filesystem::path& path, MediaSummary summary);

  // A fresh proxy context over the registry (no tasks yet), with `transcode` as its transcoder.
  [[nodiscard]] ProxyContext context(ProxyTranscoder transcode = {}) const;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  ffmpeg::testing::TempDir folder_;
  std::mutex mutex_;
  std::map<std::filesystem::path, MediaSummary> summaries_;
  AssessmentRegistryRef registry_;
};

}  // namespace velmor::media::testing
