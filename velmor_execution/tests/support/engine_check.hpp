#pragma once
// The engine's side of the wire: a plan or patch map sent through the contract's parameter
// validation, the engine's decoders and validators, as the runtime channel would deliver it.

#include <string>

#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_playback_contract/playback_patch.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::execution::test {

// The engine's validated plan, or the first refusal's text in `error`.
[[nodiscard]] playback_contract::PlaybackPlan enginePlan(const native_bridge::ExecutionPlan& plan, std::string& error);
// The same without the contract's parameter check (the plan's own decoding and validation only).
[[nodiscard]] playback_contract::PlaybackPlan decodedPlan(const native_bridge::ExecutionPlan& plan, std::string& error);
[[nodiscard]] playback_contract::PlaybackPatch enginePatch(const native_bridge::ExecutionPatch& patch,
                                                           std::string& error);
// Equal plan fields, and the same media and layers by identity (list order aside).
// `revision`: whether the revisions must match too.
[[nodiscard]] std::string planDifference(const playback_contract::PlaybackPlan& a,
                                         const playback_contract::PlaybackPlan& b, bool revision = true);
// An installed plan against the plan of a full compilation: the plan difference without the
// revision, and the same drawing order (lane, then list order) for every two visual layers that
// overlap in time. Empty when they agree.
[[nodiscard]] std::string installedDifference(const playback_contract::PlaybackPlan& installed,
                                              const playback_contract::PlaybackPlan& full);

}  // namespace velmor::execution::test
