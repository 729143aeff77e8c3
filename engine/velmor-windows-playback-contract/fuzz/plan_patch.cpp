// Plans and patches from arbitrary JSON: decoding, validation, installation and merging must
// answer a value or an error, never crash, and a refused patch must leave the plan as it was. The
// first byte picks plan or patch; the rest is JSON text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/playback_patch.hpp>

namespace pc = velmor::playback_contract;

namespace {

// A small valid plan at revision 1 for patches to land on.
const pc::InstalledPlan& base_plan() {
  static const pc::InstalledPlan plan = [] {
    pc::InstalledPlan slot;
    auto decoded = pc::deserialize_playback_plan(pc::Json::parse(R"({
      "revision": "1", "duration": {"numerator": "10", "denominator": 1},
      "frameDuration": {"numerator": "1", "denominator": 30}, "renderSize": {"width": 64, "height": 36},
      "media": [{"id": "m", "uri": "file:///m.mp4"}],
      "visualLayers": [{"id": "v", "mediaId": "m", "lane": 0, "opacity": 1,
        "sourceRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "1", "denominator": 1}},
        "timelineRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "1", "denominator": 1}}}],
      "audioLayers": []})"));
    if (!decoded || !pc::install_playback_plan(slot, std::move(*decoded))) std::abort();
    return slot;
  }();
  return plan;
}

void fuzz_plan(pc::Json&& value) {
  auto plan = pc::deserialize_playback_plan(std::move(value));
  if (!plan) return;
  (void)pc::validated_plan_copy(*plan);
  pc::InstalledPlan slot = base_plan();
  (void)pc::install_playback_plan(slot, *plan);
  (void)pc::install_playback_plan(slot, std::move(*plan));
}

void fuzz_patch(pc::Json&& value) {
  auto patch = pc::deserialize_playback_patch(std::move(value));
  if (!patch) return;
  pc::InstalledPlan working = base_plan();
  if (!pc::apply_playback_patch(working, std::move(*patch)) && !(working == base_plan())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  pc::Json value = pc::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  if (data[0] % 2 == 0) {
    fuzz_plan(std::move(value));
  } else {
    fuzz_patch(std::move(value));
  }
  return 0;
}
