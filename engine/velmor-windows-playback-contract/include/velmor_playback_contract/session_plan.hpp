#pragma once
// A session's installed plan replaced as a whole ("load", "applySnapshot") or by a patch
// ("applyPatch"), all or nothing: the new plan is built and checked beside the installed one,
// handed to the canvas, and stored only when the canvas accepts it. Any failure leaves the
// installed plan and its revision exactly as they were.
//
// The caller holds the session's lock for the whole call, refuses a closed session before it, and
// for "load" sets the plan's revision (installed + 1) itself. The returned reference is the plan
// now in `installed`, valid while the lock is held and the slot is unchanged.

#include <functional>
#include <variant>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/plan_canvas.hpp>
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>

namespace velmor::playback_contract {

// A broken contract rule (reply through `runtime_error_from_contract_error`) or the canvas's
// refusal (passed on as the canvas reported it).
using PlanInstallFailure = std::variant<PlaybackContractError, RuntimeError>;

template <class T>
using PlanInstallResult = std::expected<T, PlanInstallFailure>;

// `install_playback_plan` on a copy of the installed slot, then the canvas, then the commit.
[[nodiscard]] PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_install_plan(
    InstalledPlan& installed, PlaybackPlan proposed, PlanCanvas& canvas);

// The patch merged into a new plan beside the installed one (`merged_playback_plan`, the same
// effect as `apply_playback_patch` on a working copy), then the canvas, then the commit.
[[nodiscard]] PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_apply_patch(
    InstalledPlan& installed, PlaybackPatch&& patch, PlanCanvas& canvas);

}  // namespace velmor::playback_contract
