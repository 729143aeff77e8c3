/*
 * Reads a playback patch from JSON and merges it over the installed plan into a new one. A patch
 * is accepted only if it was made for the installed revision; then plan-wide values are replaced
 * where given, and media and layers are merged by id. The merge records what changed and which
 * layers were kept, so validation can skip work on those. The installed plan is only read during
 * all this, and apply_playback_patch replaces it once everything has succeeded.
 */
#include <velmor_playback_contract/playback_patch.hpp>

#include <map>
#include <set>
#include <string_view>

#include <velmor_playback_contract/layer_list.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace playback_patch_fields {
namespace {

enum Field : std::size_t {
  toneMapping,
  inputColorOverrides,
  outputColorSpace,
  baseRevision,
  revision,
  duration,
  renderSize,
  frameDuration,
  removedMediaIds,
  upsertedMedia,
  removedVisualLayerIds,
  upsertedVisualLayers,
  removedAudioLayerIds,
  upsertedAudioLayers,
};
constexpr FieldKeys<14> kKeys = {
    "toneMapping",
    "inputColorOverrides",
    "outputColorSpace",
    "baseRevision",
    "revision",
    "duration",
    "renderSize",
    "frameDuration",
    "removedMediaIds",
    "upsertedMedia",
    "removedVisualLayerIds",
    "upsertedVisualLayers",
    "removedAudioLayerIds",
    "upsertedAudioLayers",
};
// Only the count and the last key are compared. Two keys swapped in the middle would compile and
// send values to the wrong fields, so edit both lists together.
static_assert(kKeys.size() == upsertedAudioLayers + 1 && kKeys[upsertedAudioLayers] == "upsertedAudioLayers",
              "fields and keys in step");

ReadResult<std::vector<std::string>> read_identities(Json& value) {
  return read_list<std::string>(value, [](Json& element) { return read_string(element); });
}

ReadResult<void> read_field(PlaybackPatch& patch, std::size_t field, Json& v) {
  switch (field) {
    case Field::toneMapping:
      return store_nullable(patch.tone_mapping, v, [](Json& j) { return deserialize_tone_mapping(std::move(j)); });
    case Field::inputColorOverrides:
      return store_nullable(patch.input_color_overrides, v,
                            [](Json& j) { return deserialize_color_overrides(std::move(j)); });
    case Field::outputColorSpace:
      return store_nullable(patch.output_color_space, v, deserialize_color_space);
    case Field::baseRevision:
      return store(patch.base_revision, deserialize_revision(v));
    case Field::revision:
      return store(patch.revision, deserialize_revision(v));
    case Field::duration:
      return store_nullable(patch.duration, v, deserialize_time);
    case Field::renderSize:
      return store_nullable(patch.render_size, v, deserialize_size);
    case Field::frameDuration:
      return store_nullable(patch.frame_duration, v, deserialize_time);
    case Field::removedMediaIds:
      return store(patch.removed_media_ids, read_identities(v));
    case Field::upsertedMedia:
      return store(patch.upserted_media, deserialize_media_references(std::move(v)));
    case Field::removedVisualLayerIds:
      return store(patch.removed_visual_layer_ids, read_identities(v));
    case Field::upsertedVisualLayers:
      return store(patch.upserted_visual_layers, deserialize_visual_layers(std::move(v)));
    case Field::removedAudioLayerIds:
      return store(patch.removed_audio_layer_ids, read_identities(v));
    // The default branch takes upsertedAudioLayers; any new field needs its own case above it.
    default:
      return store(patch.upserted_audio_layers, deserialize_audio_layers(std::move(v)));
  }
}

// With revision 7 installed, a patch from 7 to 8 or from 7 to 12 is accepted, while 6 to 8 and 7
// to 7 are stale. Without a plan every patch is refused, and the error gives 0 as the current
// revision.
ContractResult<void> check_revisions(const InstalledPlan& working, const PlaybackPatch& patch) {
  const std::uint64_t current = working ? working->revision : 0;
  const bool accepted = working && patch.base_revision == current && patch.revision > patch.base_revision;
  if (accepted) return {};
  return std::unexpected(
      PlaybackContractError{PlaybackContractError::StaleRevision{current, patch.base_revision, patch.revision}});
}

ContractResult<void> check_color_policy(const PlaybackPatch& patch) {
  // Tone mapping may change alone, but the output colour space and the overrides may not change
  // without it.
  if (!patch.tone_mapping && (patch.output_color_space || patch.input_color_overrides)) {
    return std::unexpected(
        PlaybackContractError::invalid_value("color changes require the complete tone mapping policy"));
  }
  return {};
}

// Moves the patch's value out if there is one and otherwise copies the installed value, so the
// base stays intact.
template <class T>
T given_or(std::optional<T>&& given, const T& installed) {
  return given ? std::move(*given) : installed;
}

}  // namespace
}  // namespace playback_patch_fields

namespace {

// The upserted records by identity; DuplicateIdentity for one identity twice. Keys view the
// records' ids; an entry is erased before its record is moved out.
template <class Record>
ContractResult<std::map<std::string_view, std::size_t>> pending_upserts(const std::vector<Record>& upserted) {
  std::map<std::string_view, std::size_t> pending;
  for (std::size_t i = 0; i < upserted.size(); ++i) {
    if (!pending.emplace(upserted[i].id, i).second) {
      return std::unexpected(PlaybackContractError{PlaybackContractError::DuplicateIdentity{upserted[i].id}});
    }
  }
  return pending;
}

// `merge_playback_list` into a list sharing the kept records, with a flag per merged record that
// tells a kept one; `removed_any` tells whether an installed record was dropped.
template <class Record>
ContractResult<LayerList<Record>> merge_shared_list(const LayerList<Record>& installed,
                                                    const std::vector<std::string>& removed,
                                                    std::vector<Record>&& upserted, std::vector<bool>& kept,
                                                    bool& removed_any) {
  auto pending = pending_upserts(upserted);
  if (!pending) return std::unexpected(std::move(pending.error()));
  const std::set<std::string_view> removed_ids(removed.begin(), removed.end());
  // Marks the upserts that replaced an installed record. They have been moved from, so the last
  // loop must not append them again.
  std::vector<bool> placed(upserted.size(), false);
  LayerList<Record> merged;
  merged.reserve(installed.size() + upserted.size());
  kept.clear();
  kept.reserve(installed.size() + upserted.size());
  for (std::size_t i = 0; i < installed.size(); ++i) {
    const Record& record = installed[i];
    // The upsert is looked up before the removals, so an id in both lists is replaced in its old
    // place and does not count as removed.
    if (const auto found = pending->find(record.id); found != pending->end()) {
      const std::size_t index = found->second;
      pending->erase(found);
      placed[index] = true;
      merged.push_back(std::move(upserted[index]));
      kept.push_back(false);
    } else if (!removed_ids.contains(record.id)) {
      // Shares the record instead of copying it, and the flag pushed next to it must stay at the
      // same index.
      merged.push_shared(installed, i);
      kept.push_back(true);
    } else {
      // The flag is only ever set, never cleared, so the caller provides its starting value.
      removed_any = true;
    }
  }
  // New records go to the end in the order the patch lists them.
  for (std::size_t i = 0; i < upserted.size(); ++i) {
    if (placed[i]) continue;
    merged.push_back(std::move(upserted[i]));
    kept.push_back(false);
  }
  return merged;
}

}  // namespace

// Installed order is kept, with replacements in place and new records at the end. From a, b, c
// with b removed and c and d upserted, the result is a, the new c, d. Removed ids that match
// nothing have no effect. Kept records are copied, unlike in merge_shared_list.
template <class Record>
ContractResult<std::vector<Record>> merge_playback_list(const std::vector<Record>& installed,
                                                        const std::vector<std::string>& removed,
                                                        std::vector<Record>&& upserted) {
  auto pending = pending_upserts(upserted);
  if (!pending) return std::unexpected(std::move(pending.error()));
  const std::set<std::string_view> removed_ids(removed.begin(), removed.end());
  std::vector<bool> placed(upserted.size(), false);
  std::vector<Record> merged;
  merged.reserve(installed.size() + upserted.size());
  for (const Record& record : installed) {
    if (const auto found = pending->find(record.id); found != pending->end()) {
      const std::size_t index = found->second;
      pending->erase(found);
      placed[index] = true;
      merged.push_back(std::move(upserted[index]));
    } else if (!removed_ids.contains(record.id)) {
      merged.push_back(record);
    }
  }
  for (std::size_t i = 0; i < upserted.size(); ++i) {
    if (!placed[i]) merged.push_back(std::move(upserted[i]));
  }
  return merged;
}

// The template body is in this source file, so other sources can link only against the record
// types instantiated here.
template ContractResult<std::vector<MediaReference>> merge_playback_list(const std::vector<MediaReference>&,
                                                                         const std::vector<std::string>&,
                                                                         std::vector<MediaReference>&&);
template ContractResult<std::vector<VideoLayer>> merge_playback_list(const std::vector<VideoLayer>&,
                                                                     const std::vector<std::string>&,
                                                                     std::vector<VideoLayer>&&);
template ContractResult<std::vector<AudioLayer>> merge_playback_list(const std::vector<AudioLayer>&,
                                                                     const std::vector<std::string>&,
                                                                     std::vector<AudioLayer>&&);

ReadResult<PlaybackPatch> read_playback_patch(Json&& value) {
  using namespace playback_patch_fields;
  // The listed fields are the revisions and the removal and upsert lists. The plan-wide values are
  // left out, since a patch may leave them unset and the merge then takes the installed ones.
  return read_record<PlaybackPatch>(value, "PlaybackPatch", kKeys,
                                    {baseRevision, revision, removedMediaIds, upsertedMedia, removedVisualLayerIds,
                                     upsertedVisualLayers, removedAudioLayerIds, upsertedAudioLayers},
                                    read_field);
}

// Same reading as read_playback_patch, with the read error turned into an EngineError for callers
// that work with that type.
std::expected<PlaybackPatch, EngineError> deserialize_playback_patch(Json&& value) {
  auto patch = read_playback_patch(std::move(value));
  if (!patch) return std::unexpected(malformed_data_error(patch.error()));
  return std::move(*patch);
}

// Builds the merged plan together with the record of what changed. The patch is consumed, its
// values being moved into the result, but working is never altered, so a caller can drop the
// result and keep its plan.
ContractResult<PatchedPlan> patched_playback_plan(const InstalledPlan& working, PlaybackPatch&& patch) {
  using namespace playback_patch_fields;
  if (auto done = check_revisions(working, patch); !done) return std::unexpected(std::move(done.error()));
  if (auto done = check_color_policy(patch); !done) return std::unexpected(std::move(done.error()));
  // Dereferencing is allowed here because check_revisions has already refused an empty slot.
  const PlaybackPlan& base = *working;
  PatchedPlan out;
  PlaybackPlan& merged = out.plan;
  PlanChange& change = out.change;
  change.base_revision = base.revision;
  change.colour = patch.tone_mapping || patch.input_color_overrides || patch.output_color_space;
  change.duration = patch.duration || patch.frame_duration;
  change.render_size = patch.render_size.has_value();
  // Must be worked out before the merge below moves the upserted media out of the patch.
  change.media = !patch.removed_media_ids.empty() || !patch.upserted_media.empty();
  merged.tone_mapping = given_or(std::move(patch.tone_mapping), base.tone_mapping);
  merged.input_color_overrides = given_or(std::move(patch.input_color_overrides), base.input_color_overrides);
  merged.output_color_space = given_or(std::move(patch.output_color_space), base.output_color_space);
  merged.revision = patch.revision;
  merged.duration = given_or(std::move(patch.duration), base.duration);
  merged.render_size = given_or(std::move(patch.render_size), base.render_size);
  merged.frame_duration = given_or(std::move(patch.frame_duration), base.frame_duration);

  // Media uses the copying merge and no flags; validation learns of media changes through
  // change.media alone.
  auto media = merge_playback_list(base.media, patch.removed_media_ids, std::move(patch.upserted_media));
  if (!media) return std::unexpected(std::move(media.error()));
  merged.media = std::move(*media);
  auto visual = merge_shared_list(base.visual_layers, patch.removed_visual_layer_ids,
                                  std::move(patch.upserted_visual_layers), change.visual_kept, change.visual_removed);
  if (!visual) return std::unexpected(std::move(visual.error()));
  merged.visual_layers = std::move(*visual);
  // Needed only as an argument. Colour overrides name visual layers, so a dropped audio layer
  // calls for no wider check.
  bool audio_removed = false;
  auto audio = merge_shared_list(base.audio_layers, patch.removed_audio_layer_ids,
                                 std::move(patch.upserted_audio_layers), change.audio_kept, audio_removed);
  if (!audio) return std::unexpected(std::move(audio.error()));
  merged.audio_layers = std::move(*audio);

  // Runs last because it needs the complete plan and the finished flags; it also reduces the times
  // of the layers the patch brought.
  if (auto valid = validate_patched_plan(merged, change); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

// For callers that need the plan but not the change record, which is dropped here.
ContractResult<PlaybackPlan> merged_playback_plan(const InstalledPlan& working, PlaybackPatch&& patch) {
  auto patched = patched_playback_plan(working, std::move(patch));
  if (!patched) return std::unexpected(std::move(patched.error()));
  return std::move(patched->plan);
}

ContractResult<std::reference_wrapper<const PlaybackPlan>> apply_playback_patch(InstalledPlan& working,
                                                                                PlaybackPatch&& patch) {
  auto merged = merged_playback_plan(working, std::move(patch));
  if (!merged) return std::unexpected(std::move(merged.error()));
  // Reached only after the merge and validation have succeeded, so a refused patch leaves the
  // installed plan in place. The returned reference points into the slot and is good only as long
  // as the slot keeps this plan.
  working = std::move(*merged);
  return std::cref(*working);
}

}  // namespace velmor::playback_contract
