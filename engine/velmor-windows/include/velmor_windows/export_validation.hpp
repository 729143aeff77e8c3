#pragma once
// The one check every export request passes before any work starts: the first broken rule
// refuses it, and nothing but metadata queries on the destination and its folder happens.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::render_windows {

using playback_contract::EngineError;

// 100 ns ticks of n/d, truncated toward zero: "Zero time denominator", or "number too large
// (small) to fit in target type" beyond 64 bits; invalidArgument, domain render.
[[nodiscard]] std::expected<std::int64_t, EngineError> export_time_ticks(std::int64_t numerator,
                                                                         std::uint32_t denominator);

// Plan validation, then the canvas's visual-layer check; either refusal converted with domain
// playback.
[[nodiscard]] std::optional<EngineError> check_render_plan(const playback_contract::PlaybackPlan& plan);

// None when the request may be exported.
[[nodiscard]] std::optional<EngineError> validate_export_request(const ffi::ExportRequest& request);

// The assessment "renderEvaluate" answers: the refusal, if any, and the three fixed limitations.
[[nodiscard]] ffi::RenderAssessment evaluate_render_request(const ffi::ExportRequest& request);

}  // namespace velmor::render_windows
