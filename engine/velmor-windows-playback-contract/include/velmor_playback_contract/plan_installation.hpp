#pragma once
// Making a validated plan the installed one: the installed-plan slot accepts only a newer
// revision, or the same revision with the same content.

#include <functional>
#include <optional>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::playback_contract {

// The caller's slot (a session's state): empty until the first plan is installed. It holds the
// whole validated plan with its times reduced, nothing derived from it.
using InstalledPlan = std::optional<PlaybackPlan>;

// Validates `proposed` (its validation error is returned unchanged), then stores it when the slot
// is empty, when its revision is above the installed one, or when it has the installed revision
// and equal content; otherwise StaleRevision {installed, proposed, proposed}. Returns the plan now
// in the slot. On any failure the slot is unchanged and `proposed` is dropped.
[[nodiscard]] ContractResult<std::reference_wrapper<const PlaybackPlan>> install_playback_plan(InstalledPlan& slot,
                                                                                               PlaybackPlan proposed);

}  // namespace velmor::playback_contract
