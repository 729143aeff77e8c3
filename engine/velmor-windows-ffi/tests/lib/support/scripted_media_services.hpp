/*
 * Declares a media service double that does no media work: a test sets the answer fields, runs the
 * code under test, then reads the input fields. The fields are public and unlocked, so set them
 * before the calls and read them afterwards.
 */
#pragma once
// Media services whose answers a test sets and whose inputs it reads back.

#include <optional>
#include <string>

#include <velmor_media/media_services.hpp>

namespace velmor::ffi::testing {

class ScriptedMediaServices : public media::MediaServices {
 public:
  media::MediaResult<media::MediaInfo> probe_image(const std::string& path) override;
  media::MediaResult<std::vector<media::ThumbnailResult>> request_thumbnails(
      media::ThumbnailParameters parameters) override;
  media::MediaResult<media::WaveformData> compute_waveform(media::WaveformParameters parameters) override;
  media::BackendDecision evaluate_proxy(const media::TranscodeRequest& request) override;
  media::MediaResult<media::MediaRepresentation> create_proxy(const media::TranscodeRequest& request) override;
  media::MediaResult<std::string> run_proxy_task_queue(const media::TranscodeRequest& request) override;
  media::MediaResult<std::optional<media::MediaTaskSnapshot>> media_task_snapshot(std::string_view id) override;
  media::MediaResult<void> cancel_media_task(std::string_view id) override;

  // Answers; an error answers every call that can fail.
  std::optional<media::MediaServiceError> error;
  media::MediaInfo probed;
  std::vector<media::ThumbnailResult> thumbnails;
  media::WaveformData waveform;
  media::BackendDecision decision;
  media::MediaRepresentation representation;
  // Left empty, the snapshot call still succeeds and reports no task, which differs from failing
  // through the error field.
  std::optional<media::MediaTaskSnapshot> task;

  // Inputs.
  std::optional<std::string> probed_path;
  // The inputs stay empty until their call is made, so a test can also check that it never
  // happened.
  std::optional<media::ThumbnailParameters> thumbnail_parameters;
  std::optional<media::WaveformParameters> waveform_parameters;
  // Shared by the three proxy calls, so it holds only the latest request.
  std::optional<media::TranscodeRequest> transcode_request;
  std::optional<std::string> cancelled_id;
};

// m/n, reduced.
[[nodiscard]] media::MediaRational media_time(std::uint64_t value, std::uint32_t timescale = 1);

}  // namespace velmor::ffi::testing
