#pragma once
// The change from one installed plan revision to the next, and its application.
//
// A patch names its base revision and the revision it proposes, replaces plan-level fields that
// it gives (absent and JSON null both mean "not given"), and removes or upserts media, visual
// layers and audio layers by identity. Identities are exact byte strings; the three lists are
// separate identity spaces. A patch never changes a plan in place: it is merged into a new plan
// that shares the layers it keeps, which must pass the plan validation before it replaces the
// working plan (checked as a patch of a valid plan, with the verdict of the whole-plan validator).

#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/plan_change.hpp>
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::playback_contract {

struct PlaybackPatch {
  std::optional<ToneMapping> tone_mapping;
  std::optional<ColorOverrides> input_color_overrides;  // given empty: clears the overrides
  std::optional<ColorSpace> output_color_space;
  std::uint64_t base_revision = 0;
  std::uint64_t revision = 0;
  std::optional<Time> duration;
  std::optional<Size> render_size;
  std::optional<Time> frame_duration;
  std::vector<std::string> removed_media_ids;  // in patch order, repeats kept
  std::vector<MediaReference> upserted_media;
  std::vector<std::string> removed_visual_layer_ids;
  std::vector<VideoLayer> upserted_visual_layers;
  std::vector<std::string> removed_audio_layer_ids;
  std::vector<AudioLayer> upserted_audio_layers;

  friend bool operator==(const PlaybackPatch&, const PlaybackPatch&) = default;
};

// Decodes the "patch" value of a request (consumed): 14 keys, visited in the parsed object's byte
// order; then the first missing of baseRevision, revision, removedMediaIds, upsertedMedia,
// removedVisualLayerIds, upsertedVisualLayers, removedAudioLayerIds, upsertedAudioLayers. Any
// failure is the malformedData error (domain platform) with the reader's text.
[[nodiscard]] std::expected<PlaybackPatch, EngineError> deserialize_playback_patch(Json&& value);

// The same decoding with the reader's failure kept as it is.
[[nodiscard]] ReadResult<PlaybackPatch> read_playback_patch(Json&& value);

// The plan that `patch` makes of `working` (read only), validated, with its times reduced. Checks
// in order: revisions (no working plan: StaleRevision {0, base, proposed}; else base must equal
// the working revision and the proposed revision exceed it); colour fields given without the tone
// mapping ("color changes require the complete tone mapping policy"); the media, visual and audio
// merges; the whole-plan validation.
[[nodiscard]] ContractResult<PlaybackPlan> merged_playback_plan(const InstalledPlan& working, PlaybackPatch&& patch);

// The merged plan with what the patch changed of the working plan. The merged plan shares every
// layer record the patch keeps, and is checked as `validate_patched_plan` checks it: the patch's
// own layers whole, the kept ones against the plan-wide values the patch changed; its failures are
// those `merged_playback_plan` gives.
struct PatchedPlan {
  PlaybackPlan plan;
  PlanChange change;
};
[[nodiscard]] ContractResult<PatchedPlan> patched_playback_plan(const InstalledPlan& working, PlaybackPatch&& patch);

// `merged_playback_plan`, then the merged plan replaces the working plan. On failure the working
// plan is left exactly as it was. Returns the plan now held in `working`.
[[nodiscard]] ContractResult<std::reference_wrapper<const PlaybackPlan>> apply_playback_patch(InstalledPlan& working,
                                                                                              PlaybackPatch&& patch);

// One list merged: installed records in their order, each replaced in place by the upserted
// record of its identity (an upsert wins over a removal), dropped when removed, else copied once;
// then the upserted records the list did not have, in patch order (removal does not apply to
// them). Removing an unknown identity does nothing. One identity twice among `upserted` fails
// with DuplicateIdentity. O((n + m) log m + r log r); the upserted records are moved.
template <class Record>
[[nodiscard]] ContractResult<std::vector<Record>> merge_playback_list(const std::vector<Record>& installed,
                                                                      const std::vector<std::string>& removed,
                                                                      std::vector<Record>&& upserted);

extern template ContractResult<std::vector<MediaReference>> merge_playback_list(const std::vector<MediaReference>&,
                                                                                const std::vector<std::string>&,
                                                                                std::vector<MediaReference>&&);
extern template ContractResult<std::vector<VideoLayer>> merge_playback_list(const std::vector<VideoLayer>&,
                                                                            const std::vector<std::string>&,
                                                                            std::vector<VideoLayer>&&);
extern template ContractResult<std::vector<AudioLayer>> merge_playback_list(const std::vector<AudioLayer>&,
                                                                            const std::vector<std::string>&,
                                                                            std::vector<AudioLayer>&&);

}  // namespace velmor::playback_contract
