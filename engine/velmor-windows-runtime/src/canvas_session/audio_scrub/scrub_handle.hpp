#pragma once
// The scrub state as the session's preview audio holds it, for code that also sees the session's
// own `PreparedAudio` record (which shares its name with the mixers' one).

#include <memory>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::runtime {

struct ScrubState;
struct ScrubStateRelease {
  void operator()(ScrubState* state) const noexcept;
};
using ScrubStateHandle = std::unique_ptr<ScrubState, ScrubStateRelease>;

[[nodiscard]] ScrubStateHandle make_scrub_state(media::AssessmentRegistryRef registry);
void set_scrub_audible(ScrubState& state, bool audible);
void scrub_to_position(ScrubState& state, playback_contract::Time position,
                       const playback_contract::PlaybackPlan* plan);
void stop_scrub(ScrubState& state);
void reset_scrub(ScrubState& state);

}  // namespace velmor::runtime
