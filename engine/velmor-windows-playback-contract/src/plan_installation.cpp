/*
 * Puts a whole new plan into the slot if it is valid and not stale. Validation runs first and
 * reduces the times in the proposal, so the comparison with the installed plan sees reduced
 * values. On failure the slot keeps its plan.
 */
#include <velmor_playback_contract/plan_installation.hpp>

#include <velmor_playback_contract/plan_validation.hpp>

namespace velmor::playback_contract {

ContractResult<std::reference_wrapper<const PlaybackPlan>> install_playback_plan(InstalledPlan& slot,
                                                                                 PlaybackPlan proposed) {
  if (auto valid = validate_playback_plan(proposed); !valid) return std::unexpected(std::move(valid.error()));
  if (slot) {
    const std::uint64_t installed = slot->revision;
    const std::uint64_t offered = proposed.revision;
    // With revision 5 installed, 5 is accepted again only with equal content, 4 is stale and 6
    // replaces the plan.
    const bool same_content_again = offered == installed && *slot == proposed;
    if (!same_content_again && installed >= offered) {
      return std::unexpected(PlaybackContractError{PlaybackContractError::StaleRevision{installed, offered, offered}});
    }
  }
  slot = std::move(proposed);
  return std::cref(*slot);
}

}  // namespace velmor::playback_contract
