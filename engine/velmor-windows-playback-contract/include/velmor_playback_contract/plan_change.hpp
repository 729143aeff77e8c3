#pragma once
// What a patch changed in the plan it was merged into, for the checks of the merged plan: which
// of its layers are the base's very records (checked when the base was installed, so only the
// rules whose plan-wide values changed need asking again of them) and which plan-wide values the
// patch gave anew.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::playback_contract {

struct PlanChange {
  std::uint64_t base_revision = 0;
  // Per layer of the merged plan: true when it is the base's record, kept by the patch.
  std::vector<bool> visual_kept;
  std::vector<bool> audio_kept;
  bool visual_removed = false;  // some layer of the base is gone
  bool media = false;           // media upserted or removed
  bool duration = false;        // another duration or frame duration
  bool render_size = false;
  bool colour = false;  // tone mapping, output colour space or input colour overrides given

  [[nodiscard]] bool kept_visual(std::size_t i) const noexcept { return i < visual_kept.size() && visual_kept[i]; }
  [[nodiscard]] bool kept_audio(std::size_t i) const noexcept { return i < audio_kept.size() && audio_kept[i]; }
};

}  // namespace velmor::playback_contract
