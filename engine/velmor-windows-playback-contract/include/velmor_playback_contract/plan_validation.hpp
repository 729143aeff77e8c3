#pragma once
// Whether this engine can play a plan: one validator, its checks in a fixed order, the first
// broken rule reported with its fixed text. On the way it reduces the plan's and its layers' times
// in place, so a validated plan holds reduced times (and compares as such).
//
// Order: output colour space; tone mapping headroom; colour overrides name visual layers; reduce
// duration and frame duration; duration >= 0; frame duration > 0; render size; media identities;
// each media (ids, uri, image sequence); visual, then audio layer identities; each visual layer
// (times, generated content, media, track selection, timeline, source range, opacity, input colour
// space, text, shape); each audio layer (times, media, timeline, source range, volume).

#include <string_view>
#include <unordered_set>
#include <vector>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/plan_change.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::playback_contract {

// The ids of one list; views into the list, valid while it is unchanged.
using IdentitySet = std::unordered_set<std::string_view>;

// Validates in place; on failure some times may already be reduced (which changes no value).
[[nodiscard]] ContractResult<void> validate_playback_plan(PlaybackPlan& plan);

// Validates a clone and drops it: the caller's plan, its times included, stays as it is.
[[nodiscard]] ContractResult<void> validated_plan_copy(const PlaybackPlan& plan);

// The same verdict for a plan a patch made of a valid base, asking of the base's kept layers only
// the rules the patch's plan-wide changes reach (new colour overrides, or a removed layer while
// overrides stand, check the whole plan).
[[nodiscard]] ContractResult<void> validate_patched_plan(PlaybackPlan& plan, const PlanChange& change);

// The ids of media or layers; "stable identities must not be empty" for an empty id, or
// DuplicateIdentity naming the first repeated id in list order.
[[nodiscard]] ContractResult<IdentitySet> unique_identities(const std::vector<MediaReference>& records);
[[nodiscard]] ContractResult<IdentitySet> unique_identities(const VisualLayers& records);
[[nodiscard]] ContractResult<IdentitySet> unique_identities(const AudioLayers& records);

// "layer IDs and media IDs must not be empty" for an empty id; MissingMedia when no media has it.
[[nodiscard]] ContractResult<void> check_layer_media(std::string_view layer_id, std::string_view media_id,
                                                     const IdentitySet& media_ids);

// Whether a media with that id is a still image.
[[nodiscard]] bool media_is_image(const std::vector<MediaReference>& media, std::string_view media_id) noexcept;

// "#" and six hexadecimal digits (either case), nothing else.
[[nodiscard]] bool is_rgb_hex_color(std::string_view text) noexcept;
// "#" and eight hexadecimal digits (either case), nothing else.
[[nodiscard]] bool is_rgba_hex_color(std::string_view text) noexcept;
[[nodiscard]] bool contains_nul(std::string_view text) noexcept;

// The rules of a generated text: visible text, font size, position, stroke, padding, font name,
// alignment, colours and a whole-number canvas of at most 7680 x 4320 pixels.
[[nodiscard]] bool is_valid_render_text(const RenderText& text) noexcept;
// The rules of a generated shape: kind, colours, stroke and radius, a canvas within 8192 x 8192
// and 7680 x 4320 pixels in all.
[[nodiscard]] bool is_valid_render_shape(const RenderShape& shape) noexcept;

}  // namespace velmor::playback_contract
