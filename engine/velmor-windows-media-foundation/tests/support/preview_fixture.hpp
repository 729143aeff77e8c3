#pragma once
// What the preview reader tests share: a started platform, a canvas device with its decode
// manager, the tracks of ffmpeg-made files, a virtual wait clock and a scripted reader.

#include <chrono>
#include <memory>

#include "support/media_fixtures.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>

namespace velmor::windows_media_foundation::testing {

using ffmpeg::testing::Media;
using ffmpeg::testing::media;

class PlatformStarted {
 public:
  PlatformStarted();
  ~PlatformStarted();
};

[[nodiscard]] DecodeDeviceManager make_manager();
[[nodiscard]] PreviewTrack first_video_track(const std::filesystem::path& file);

// Installs a virtual wait clock (and every new reader's script, when given) for the scope.
class VirtualTime {
 public:
  explicit VirtualTime(std::shared_ptr<mf::ReaderScript> script = nullptr);
  ~VirtualTime();
  // Waits until `threads` threads block on the clock, then moves it on by `step`.
  void advance_when_waiting(std::uint32_t threads, std::chrono::nanoseconds step);
  void advance(std::chrono::nanoseconds step) { clock_->advance(step); }

 private:
  std::shared_ptr<gpu::VirtualWaitClock> clock_;
};

// Gives every new reader `script` for the scope, on the real clock.
class Scripted {
 public:
  explicit Scripted(std::shared_ptr<mf::ReaderScript> script) { mf::script_new_readers(std::move(script)); }
  ~Scripted() { mf::script_new_readers(nullptr); }
};

}  // namespace velmor::windows_media_foundation::testing
