/*
 * Decides whether an export request can be carried out, before a thread or file exists for it. The
 * checks run in a fixed order from the plan through container, outputs and range to the
 * destination, and the first refusal is returned; an empty optional means accepted. Times are
 * multiplied out in 128-bit integers before they are compared or narrowed. evaluate_render_request
 * wraps the same checks in an assessment, and export_time_ticks also serves the code that lays out
 * the frames.
 */
#include <velmor_windows/export_validation.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>

#include "render_errors.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::render_windows {
namespace {

using checked::i128;
using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;
using playback_contract::Time;

using detail::render_error;

EngineError invalid(std::string message) { return render_error(ErrorCode::invalidArgument, std::move(message)); }

// An even whole number from 2 to 8192; NaN and infinities fail every comparison.
bool valid_dimension(double value) {
  return value >= 2.0 && value <= 8192.0 && std::floor(value) == value && std::fmod(value, 2.0) == 0.0;
}

std::optional<EngineError> check_video(const ffi::VideoOutput& video, const playback_contract::PlaybackPlan& plan) {
  if (video.codec != ffi::VideoCodec::h264 && video.codec != ffi::VideoCodec::hevc) {
    return ffi::render_not_implemented_error("render.videoCodec");
  }
  if (video.alpha == ffi::AlphaPolicy::preserve) return ffi::render_not_implemented_error("render.alpha");
  // Without a size of its own the output takes the plan's, so an odd plan size is refused here
  // too.
  const auto size = video.size.value_or(plan.render_size);
  if (!valid_dimension(size.width) || !valid_dimension(size.height)) {
    return invalid("Video output needs even dimensions within 2..8192");
  }
  const Time cadence = video.frame_duration.value_or(plan.frame_duration);
  // The upper bound matters later: open_writer narrows the numerator to 32 bits.
  if (cadence.numerator < 1 || cadence.numerator > 0xFFFFFFFFLL || cadence.denominator == 0) {
    return invalid("Invalid output cadence");
  }
  // A cadence shorter than one tick truncates to 0 and would give its frames no length.
  if (auto ticks = export_time_ticks(cadence.numerator, cadence.denominator); !ticks || *ticks < 1) {
    return invalid("Invalid output cadence");
  }
  // The rate is also narrowed to 32 bits for the writer; none at all is accepted and gets a
  // default there.
  if (video.bit_rate && (*video.bit_rate < 1 || *video.bit_rate > 0xFFFFFFFFULL)) {
    return invalid("Invalid video bitrate");
  }
  return std::nullopt;
}

std::optional<EngineError> check_audio_output(const ffi::AudioOutput& output) {
  if (output.group || output.codec == ffi::AudioCodec::pcm)
    return ffi::render_not_implemented_error("render.audioFormat");
  // audio_frames_ceil counts at the engine's rate and the blocks hold two values a frame, so other
  // rates and layouts are refused.
  if (output.sample_rate != playback_contract::kEngineSampleRate ||
      output.layout.kind != ffi::AudioLayout::Kind::stereo) {
    return ffi::render_not_implemented_error("render.audioFormat");
  }
  if (output.id.empty()) return invalid("Empty audio output identity");
  return std::nullopt;
}

std::optional<EngineError> check_range(const ffi::ExportRequest& request) {
  const auto& plan = request.plan;
  const auto range = request.range.value_or(playback_contract::TimeRange{Time{0, 1}, plan.duration});
  if (range.start.denominator == 0 || range.duration.denominator == 0 || range.duration.numerator <= 0 ||
      range.start.numerator < 0) {
    return invalid("Export range outside timeline");
  }
  auto end = playback_contract::time_range_end(range);
  if (!end) return playback_contract::engine_error_from_contract(std::move(end.error()));
  // end > duration, cross-multiplied; both denominators are positive here.
  if (plan.duration.denominator == 0 ||
      i128{end->numerator} * plan.duration.denominator > i128{plan.duration.numerator} * end->denominator) {
    // An end of 7/2 s against a plan of 10/3 s gives 7 × 3 = 21 > 10 × 2 = 20 and is refused; an
    // end equal to the duration passes.
    return invalid("Export range outside timeline");
  }
  // Only whether the ticks fit 64 bits matters here; render_and_encode converts the duration again
  // for itself.
  if (auto ticks = export_time_ticks(range.start.numerator, range.start.denominator); !ticks) return ticks.error();
  if (auto ticks = export_time_ticks(range.duration.numerator, range.duration.denominator); !ticks) {
    return ticks.error();
  }
  return std::nullopt;
}

std::optional<EngineError> check_destination(const std::string& destination) {
  // lstat: a dangling link is something there too, and publishing would fail on it.
  struct stat info{};
  // This answers early with a clear message; a file that appears later still meets the exclusive
  // link or rename in publish_export_file.
  if (::lstat(destination.c_str(), &info) == 0) {
    return invalid("Destination already exists; export never overwrites a file");
  }
  const std::filesystem::path path(destination);
  const auto parent = path.parent_path();
  // stat follows links, so a link to a folder is accepted as the parent. A path ending in a slash
  // has no file name and is refused.
  if (!destination.starts_with('/') || parent.empty() || !path.has_filename() || ::stat(parent.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return invalid("Export needs an existing local parent directory");
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::int64_t, EngineError> export_time_ticks(std::int64_t numerator, std::uint32_t denominator) {
  if (denominator == 0) return std::unexpected(invalid("Zero time denominator"));
  // Division truncates toward zero: at 10,000,000 ticks a second, 1/3 s would become 3,333,333.
  const i128 ticks = i128{numerator} * playback_contract::kTicksPerSecond / denominator;
  if (ticks > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(invalid("number too large to fit in target type"));
  }
  if (ticks < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(invalid("number too small to fit in target type"));
  }
  return static_cast<std::int64_t>(ticks);
}

std::optional<EngineError> check_render_plan(const playback_contract::PlaybackPlan& plan) {
  // The validated copy is dropped; the plan is only tested, first against the contract and then
  // for what the canvas can draw.
  if (auto valid = playback_contract::validated_plan_copy(plan); !valid) {
    return playback_contract::runtime_error_from_contract_error(std::move(valid.error()));
  }
  if (auto drawable = runtime::validate_canvas_plan(plan); !drawable) {
    return ffi::engine_error_from_runtime(std::move(drawable.error()));
  }
  return std::nullopt;
}

std::optional<EngineError> validate_export_request(const ffi::ExportRequest& request) {
  const auto& plan = request.plan;
  if (auto refused = check_render_plan(plan)) return refused;
  if (request.container == ffi::MovieContainer::mov) return ffi::render_not_implemented_error("render.container.mov");
  if (!request.video && request.audio_outputs.empty()) return invalid("Export requires a video or audio output");
  if (!request.audio_outputs.empty() && plan.audio_layers.empty()) {
    return invalid("Audio output requires at least one audio layer");
  }
  if (request.video) {
    if (auto refused = check_video(*request.video, plan)) return refused;
  }
  if (request.media_selection == ffi::MediaSelection::preferredRepresentation) {
    return ffi::render_not_implemented_error("render.preferredRepresentation");
  }
  if (request.audio_outputs.size() > 1) return ffi::render_not_implemented_error("render.multipleAudioOutputs");
  if (request.audio_outputs.size() == 1) {
    if (auto refused = check_audio_output(request.audio_outputs.front())) return refused;
  }
  // The destination comes last, so the file system is touched only for a request that is otherwise
  // acceptable.
  if (auto refused = check_range(request)) return refused;
  return check_destination(request.destination);
}

ffi::RenderAssessment evaluate_render_request(const ffi::ExportRequest& request) {
  ffi::RenderAssessment assessment{.issues = {}, .limitations = {0, 1, 2}};
  // Checking stops at the first refusal, so at most one issue is listed.
  if (auto refused = validate_export_request(request)) assessment.issues.push_back(std::move(*refused));
  return assessment;
}

}  // namespace velmor::render_windows
