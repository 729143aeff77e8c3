/*
 * Answers the playback snapshot and the video scope requests. Each handler refuses a closed
 * session before it touches the canvas, then shapes the canvas's answer as JSON. Scope settings
 * arrive through configure_video_scopes, and sample_video_scopes takes no parameters of its own,
 * so what it measures depends on the configuration set earlier.
 */
#include <cmath>

#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_ffi/lib/media_parameters.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::ffi::detail {
namespace {

using nlohmann::json;
using playback_contract::revision_value;

std::string_view state_word(CanvasPlaybackState::Kind kind) { return runtime::playback_state_name(kind); }

// Counts go out as decimal text, so a reader that keeps numbers as doubles loses no digits above
// 2^53. An absent count is null, which keeps it apart from "0".
json count_text(const std::optional<std::uint64_t>& count) {
  return count ? json(std::to_string(*count)) : json(nullptr);
}

// Merges three sources: figures from the canvas snapshot, the state word and failure message from
// the playback state, and the revision from the session's installed plan.
json snapshot_value(const CanvasSnapshot& snapshot, const CanvasPlaybackState& state, const NativeSession& session) {
  // JSON has no form for NaN or infinity, so a gap that is not finite is sent as null, like an
  // absent one.
  const auto& gap = snapshot.maximum_video_frame_gap_ms;
  const bool failed = state.kind == CanvasPlaybackState::Kind::failed;
  std::optional<std::uint64_t> revision;
  if (session.installed_plan) revision = session.installed_plan->revision;
  return json{
      {"droppedVideoFrameCount", count_text(snapshot.dropped_video_frame_count)},
      {"maximumVideoFrameGapAfterFrame", count_text(snapshot.maximum_video_frame_gap_after_frame)},
      {"maximumVideoFrameGapMs", gap && std::isfinite(*gap) ? json(*gap) : json(nullptr)},
      {"message", failed && state.failure ? json(state.failure->message) : json(nullptr)},
      {"position", playback_contract::time_value(snapshot.position)},
      {"presentedVideoFrameCount", count_text(snapshot.presented_video_frame_count)},
      {"rate", static_cast<double>(snapshot.rate)},
      {"revision", revision_value(revision, json())},
      {"state", state_word(state.kind)},
  };
}

std::expected<ScopeConfiguration, json> decode_scope_configuration(const json& configuration) {
  ScopeConfiguration decoded;
  struct Member {
    const char* name;
    std::uint32_t ScopeConfiguration::* field;
  };
  constexpr Member members[] = {
      {"histogramBinCount", &ScopeConfiguration::histogram_bin_count},
      {"waveformWidth", &ScopeConfiguration::waveform_width},
      {"waveformHeight", &ScopeConfiguration::waveform_height},
      {"vectorscopeSize", &ScopeConfiguration::vectorscope_size},
      {"maximumSampleCount", &ScopeConfiguration::maximum_sample_count},
  };
  // All five sizes go through the same check, and the first one refused ends the decoding with an
  // error made for that name.
  for (const Member& m : members) {
    auto value = decode_positive_u32(parameter(configuration, m.name), m.name);
    if (!value) return std::unexpected(std::move(value.error()));
    // Member access binds tighter than the pointer-to-member operator, so this writes the field of
    // decoded that the row points at.
    decoded.*m.field = *value;
  }
  return decoded;
}

json counts(const std::vector<std::uint32_t>& values) { return json(values); }

json scope_frame_value(const std::optional<ScopeFrame>& frame) {
  // No frame becomes a JSON null, not an object with empty lists.
  if (!frame) return nullptr;
  return json{{"blueHistogram", counts(frame->blue_histogram)},
              {"greenHistogram", counts(frame->green_histogram)},
              {"lumaHistogram", counts(frame->luma_histogram)},
              {"redHistogram", counts(frame->red_histogram)},
              {"sampledPixelCount", frame->sampled_pixel_count},
              {"vectorscope", counts(frame->vectorscope)},
              {"waveform", counts(frame->waveform)}};
}

}  // namespace

DispatchOutcome snapshot(SessionCall& call, json&) {
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  auto queried = session.canvas->query_snapshot();
  if (!queried) return runtime_failure(std::move(queried.error()));
  return snapshot_value(*queried, session.canvas->playback_state(), session);
}

DispatchOutcome configure_video_scopes(SessionCall& call, json& request) {
  std::optional<ScopeConfiguration> configuration;
  // A null configuration is valid and reaches the canvas as an empty optional. Decoding comes
  // before the closed check, so a malformed configuration gets its argument error even on a closed
  // session.
  if (const json& value = parameter(request, "configuration"); !value.is_null()) {
    auto decoded = decode_scope_configuration(value);
    if (!decoded) return failure(std::move(decoded.error()));
    configuration = *decoded;
  }
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->configure_scopes(configuration));
}

DispatchOutcome sample_video_scopes(SessionCall& call, json&) {
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  auto frame = session.canvas->compute_scopes();
  if (!frame) return runtime_failure(std::move(frame.error()));
  return scope_frame_value(*frame);
}

}  // namespace velmor::ffi::detail
