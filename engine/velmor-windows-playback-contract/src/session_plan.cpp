#include <velmor_playback_contract/session_plan.hpp>

namespace velmor::playback_contract {
namespace {

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> commit(InstalledPlan& installed, PlaybackPlan&& plan,
                                                                     PlanCanvas& canvas) {
  if (auto accepted = canvas.canvas_install_plan(plan); !accepted) {
    return std::unexpected(PlanInstallFailure{std::move(accepted.error())});
  }
  installed = std::move(plan);
  return std::cref(*installed);
}

}  // namespace

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_install_plan(InstalledPlan& installed,
                                                                                   PlaybackPlan proposed,
                                                                                   PlanCanvas& canvas) {
  InstalledPlan candidate = installed;
  if (auto stored = install_playback_plan(candidate, std::move(proposed)); !stored) {
    return std::unexpected(PlanInstallFailure{std::move(stored.error())});
  }
  return commit(installed, std::move(*candidate), canvas);
}

PlanInstallResult<std::reference_wrapper<const PlaybackPlan>> session_apply_patch(InstalledPlan& installed,
                                                                                  PlaybackPatch&& patch,
                                                                                  PlanCanvas& canvas) {
  auto merged = merged_playback_plan(installed, std::move(patch));
  if (!merged) return std::unexpected(PlanInstallFailure{std::move(merged.error())});
  return commit(installed, std::move(*merged), canvas);
}

}  // namespace velmor::playback_contract
