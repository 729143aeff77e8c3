/*
 * Checks a playback plan before it is drawn and returns the first failure: a refusal, a
 * not-implemented error or an error passed up from an evaluation. Plan-wide limits come first,
 * then the layers in lane order, then the intermediate budget and the audio layers. One GroupWalk
 * travels through the layer checks, because the group rules compare a layer with those before it.
 * When a patch left the plan-wide inputs alone and no layer is grouped, only the layers it brought
 * go through the layer checks again.
 */
#include <map>
#include <set>

#include "runtime_support.hpp"
#include "scene_support.hpp"
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_playback_contract/json_reader.hpp>
#include <velmor_playback_contract/shared_json.hpp>
#include <velmor_runtime/audio_automation.hpp>
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::AudioLayer;
using playback_contract::not_implemented_error;
using playback_contract::PlanChange;

constexpr std::size_t kMaxSimultaneousLayers = 128;
constexpr std::size_t kMaxNesting = 8;
constexpr std::size_t kMaxGroups = 64;
constexpr double kIntermediateBudget = 536'870'912.0;
constexpr double kMaxRenderSide = 8192.0;

using detail::json_member;
using detail::refused;

bool present(const Json* value) { return value != nullptr && !value->is_null(); }

// a <= b, exactly.
Sampled<bool> at_most(SamplingTime a, SamplingTime b) {
  // The sign of the difference decides; the subtraction can itself fail, hence the Sampled result.
  auto difference = sampling_time_sub(a, b);
  if (!difference) return std::unexpected(std::move(difference.error()));
  return difference->numerator <= 0;
}

// The first URI that does not resolve, or whose path lacks a leading slash, fails the whole plan.
Sampled<void> check_image_sequence_paths(const PlaybackPlan& plan) {
  for (const MediaReference& media : plan.media) {
    if (!media.image_sequence) continue;
    for (const std::string& uri : media.image_sequence->uris) {
      auto path = playback_contract::resolve_uri_path(uri);
      if (!path) return std::unexpected(std::move(path.error()));
      if (!path->starts_with('/')) return refused("Image sequence requires absolute local image paths");
    }
  }
  return {};
}

// The time the layers a patch brought span: [start, end) of their earliest start and latest end;
// none when it brought none.
struct Span {
  Time start;
  Time end;
};

// Widens one span over the layers the patch did not keep: brought layers of [2, 5) and [4, 9) give
// 2 to 9. Gaps between them are covered too, which only makes the later sweep look at more layers.
Sampled<std::optional<Span>> brought_span(const PlaybackPlan& plan, const PlanChange& change) {
  std::optional<Span> span;
  for (std::size_t i = 0; i < plan.visual_layers.size(); ++i) {
    if (change.kept_visual(i)) continue;
    const TimeRange& range = plan.visual_layers[i].timeline_range;
    const auto end = playback_contract::time_range_end(range);
    if (!end) return std::unexpected(contract_time_error(end.error()));
    if (!span) span = Span{range.start, *end};
    if (compare_times(range.start, span->start) < 0) span->start = range.start;
    if (compare_times(*end, span->end) > 0) span->end = *end;
  }
  return span;
}

// A layer active somewhere in [span.start, span.end]: every layer active at an instant of the span
// is one, so a sweep over these alone counts every such instant right (and no instant too high).
bool reaches(const TimeRange& range, const Span& span) {
  if (compare_times(range.start, span.end) > 0) return false;
  // A range whose end cannot be computed counts as reaching, so that check_simultaneous_layers
  // goes on to report the error instead of skipping the layer.
  const auto end = playback_contract::time_range_end(range);
  return !end || compare_times(*end, span.start) >= 0;
}

// With `within`, only the layers that reach it: the layers a patch kept were within the budget
// before, so an instant over it now lies in the span of those it brought.
Sampled<void> check_simultaneous_layers(const PlaybackPlan& plan, const std::optional<Span>& within = std::nullopt) {
  struct Event {
    Time at;
    int step;
  };
  std::vector<Event> events;
  events.reserve(within ? 64 : plan.visual_layers.size() * 2);
  for (const VideoLayer& layer : plan.visual_layers) {
    // Layers are taken whole, not clipped to the span, so each start still has its matching end in
    // the sweep.
    if (within && !reaches(layer.timeline_range, *within)) continue;
    events.push_back({layer.timeline_range.start, +1});
    const auto end = playback_contract::time_range_end(layer.timeline_range);
    if (!end) return std::unexpected(contract_time_error(end.error()));
    events.push_back({*end, -1});
  }
  // Ends before starts at one instant: a layer ending where another begins does not overlap it.
  std::ranges::stable_sort(events, [](const Event& a, const Event& b) {
    const int order = compare_times(a.at, b.at);
    // With 128 layers ending at 5 and another 128 starting at 5, the count falls to 0 before it
    // rises to 128. The other order would reach 256 and refuse the plan.
    return order != 0 ? order < 0 : a.step < b.step;
  });
  // Signed, because a layer whose end equals its start has its -1 sorted before its +1 and can
  // take the count below zero for a moment.
  std::int64_t active = 0;
  for (const Event& event : events) {
    active += event.step;
    if (active > static_cast<std::int64_t>(kMaxSimultaneousLayers))
      return refused("Simultaneous video layer budget exceeded");
  }
  return {};
}

// Applies to layers whose medium is an image sequence; others pass untouched. The sequence lasts
// its frame duration times its image count, so 90 images of 1/30 last 3, and the layer may not
// refer to any source time beyond that.
Sampled<void> check_sequence_duration(const PlaybackPlan& plan, const VideoLayer& layer) {
  const MediaReference* media = find_layer_entry(plan.media, layer);
  if (media == nullptr || !media->image_sequence) return {};
  const auto& sequence = *media->image_sequence;
  auto frame = sampling_time_from_time(sequence.frame_duration);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto total = sampling_time_mul(*frame, SamplingTime{static_cast<i128>(sequence.uris.size()), 1});
  if (!total) return std::unexpected(std::move(total.error()));
  const auto exceeds = [] { return refused("Image sequence layer exceeds source duration"); };
  const auto& kind = layer.track_selection.kind;
  const auto* index = std::get_if<WireSelection::Index>(&kind);
  // An image sequence is treated as having a single track, so only the default selection or index
  // 0 is accepted.
  if (!layer.track_selection.is_default() && (index == nullptr || index->value != 0)) return exceeds();
  auto range_end = range_end_sampling_time(layer.source_range);
  if (!range_end) return std::unexpected(std::move(range_end.error()));
  auto start = sampling_time_from_time(layer.sample_start.value_or(layer.source_range.start));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = explicit_time_or_range_end(layer.source_range, layer.source_end);
  if (!end) return std::unexpected(std::move(end.error()));
  // The bounds are inclusive: a source end of exactly 3 in a sequence lasting 3 passes. The sample
  // start and source end are tested as well as the range, since they can be set apart from it.
  for (const SamplingTime& bound : {*range_end, *start, *end}) {
    auto inside = at_most(bound, *total);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (!*inside) return exceeds();
  }
  return {};
}

// What the group checks remember from one layer to the next within one validation. `closed` holds
// the ids of groups that an earlier layer has left, and `previous_path` the ids around the layer
// checked last, outermost first. Both mean something only while layers arrive in lane order.
struct GroupWalk {
  std::map<std::string, Json, std::less<>> groups;  // id -> the first object seen with it
  std::set<std::string, std::less<>> closed;
  std::vector<std::string> previous_path;
};

// Checks one group of a layer and, on success, adds its id to `path`. The caller goes from the
// outermost group inwards, so an id already in `path` means the group would contain itself.
Sampled<void> check_group(const PlaybackPlan& plan, const Json& group, std::vector<std::string>& path,
                          GroupWalk& walk) {
  const Json* id = json_member(group, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
    return refused("Missing group identity");
  const std::string& name = id->get_ref<const std::string&>();
  if (find_group_id(path, name)) return refused("Cyclic composition group");
  // The first definition seen under an id is kept, and each later one has to equal it strictly.
  // This lets the scene tell groups apart by id alone.
  const auto [stored, inserted] = walk.groups.try_emplace(name, group);
  if (!inserted && !playback_contract::strictly_equal(stored->second, group))
    return refused("Conflicting group definitions");
  // Counts distinct ids over the layers walked so far, so a group shared by many layers counts
  // once.
  if (walk.groups.size() > kMaxGroups) return refused("Composition group budget exceeded");
  if (const Json* additive = json_member(group, "additive"); additive != nullptr && !additive->is_boolean())
    return refused("Invalid additive group flag");
  for (const auto& [key, value] : group.items()) {
    if (key != "id" && key != "additive" && key != "automation" && key != "backgroundOpacity")
      return refused("Unknown composition group field");
  }
  // A trial evaluation at time 0 with sizes of 1, made for its errors; the results are thrown
  // away. The layer being checked is itself in the plan, so the group builder has a first layer to
  // copy.
  auto layer = build_group_layer(plan.visual_layers, group);
  if (!layer) return std::unexpected(std::move(layer.error()));
  if (auto geometry = evaluate_layer_geometry(*layer, 0, 1, 1, 1, 1, nullptr); !geometry)
    return std::unexpected(std::move(geometry.error()));
  if (auto crop = evaluate_layer_crop(*layer, 0, 1, 1); !crop) return std::unexpected(std::move(crop.error()));
  if (auto color = evaluate_color_automation(layer->automation, 0); !color)
    return std::unexpected(std::move(color.error()));
  if (const Json* background = json_member(group, "backgroundOpacity"); present(background)) {
    if (auto value = playback_contract::parse_automation(*background, 0); !value)
      return std::unexpected(std::move(value.error()));
  }
  path.push_back(name);
  return {};
}

Sampled<void> check_groups(const PlaybackPlan& plan, const VideoLayer& layer, GroupWalk& walk) {
  const Json& groups = *layer.groups;
  if (groups.size() > kMaxNesting) return refused("Composition nesting exceeds eight groups");
  std::vector<std::string> path;
  for (const Json& group : groups) {
    if (auto checked = check_group(plan, group, path, walk); !checked) return checked;
  }
  // The leading ids shared with the previous layer are the groups that stay open between the two.
  std::size_t shared = 0;
  while (shared < path.size() && shared < walk.previous_path.size() && path[shared] == walk.previous_path[shared])
    ++shared;
  // Paths [A], [B], [A] show the rule: the second layer closes A, the third closes B and then
  // finds A among the closed ids, so it is refused. Closing comes before the test, as the scene
  // composes a group once its run of layers ends and would otherwise draw A as two separate
  // pictures.
  for (std::size_t i = shared; i < walk.previous_path.size(); ++i) walk.closed.insert(walk.previous_path[i]);
  for (std::size_t i = shared; i < path.size(); ++i) {
    if (walk.closed.contains(path[i])) return refused("Composition group children must be contiguous in lane order");
  }
  walk.previous_path = std::move(path);
  return {};
}

// The range's end in ticks, rounded, must fit 64 bits.
Sampled<void> check_source_ticks(const TimeRange& source_range) {
  auto end = range_end_sampling_time(source_range);
  if (!end) return std::unexpected(std::move(end.error()));
  auto ticks = sampling_time_mul(*end, SamplingTime{kTicksPerSecond, 1});
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  // Only the success of the rounding matters here; the tick value is not kept.
  if (auto rounded = sampling_time_round(*ticks); !rounded) return std::unexpected(std::move(rounded.error()));
  return {};
}

Sampled<void> check_capabilities(const VideoLayer& layer) {
  const auto& geometry = layer.geometry.reads();
  // An empty object counts as no animation, just as a missing or null value does.
  if (const Json* animation = geometry.animation;
      present(animation) && !(animation->is_object() && animation->empty())) {
    return std::unexpected(not_implemented_error("preview.legacyGeometryAnimation"));
  }
  if (layer.effects->is_array() && !layer.effects->empty())
    return std::unexpected(not_implemented_error("preview.effects"));
  if (present(geometry.corners) || present(geometry.stabilization))
    return std::unexpected(not_implemented_error("preview.geometry"));
  const Json& blend = *layer.blend_mode;
  const Json* kind = json_member(blend, "kind");
  // Three spellings of normal blending are accepted: null, the string "normal", and a `kind`
  // member holding "normal".
  const bool normal = blend.is_null() || (blend.is_string() && blend.get_ref<const std::string&>() == "normal") ||
                      (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "normal");
  if (!normal) return std::unexpected(not_implemented_error("preview.blendMode"));
  return {};
}

std::uint32_t saturated_side(double side) noexcept { return detail::output_side(side); }

}  // namespace

namespace {

// Steps 8 to 19 for one layer; `sequences`: some medium of the plan is an image sequence.
Sampled<void> check_layer(const PlaybackPlan& plan, const VideoLayer& layer, GroupWalk& walk, bool sequences) {
  if (sequences) {
    if (auto sequence = check_sequence_duration(plan, layer); !sequence) return sequence;
  }
  if (auto groups = check_groups(plan, layer, walk); !groups) return groups;
  if (auto ticks = check_source_ticks(layer.source_range); !ticks) return ticks;
  if (auto capabilities = check_capabilities(layer); !capabilities) return capabilities;
  const double width = plan.render_size.width;
  const double height = plan.render_size.height;
  // Evaluated at local time 0 for its errors only, with the real output size but a 1 by 1 picture,
  // as no source is at hand during validation.
  if (auto geometry = evaluate_layer_geometry(layer, 0, saturated_side(width), saturated_side(height), 1, 1, nullptr);
      !geometry) {
    return std::unexpected(std::move(geometry.error()));
  }
  if (auto crop = evaluate_layer_crop(layer, 0, 1, 1); !crop) return std::unexpected(std::move(crop.error()));
  if (auto color = evaluate_color_automation(layer.automation, 0); !color)
    return std::unexpected(std::move(color.error()));
  return {};
}

// Whether the kept layers need no second look: the patch changed none of the plan-wide values
// their checks read, and no layer belongs to a composition group (whose rules span layers).
bool kept_layers_stand(const PlaybackPlan& plan, const PlanChange* change) {
  // Without a change there is nothing to build on, so the whole plan is checked. A true result
  // also guarantees that `change` is not null, which the callers rely on when they dereference it.
  if (change == nullptr || change->media || change->render_size) return false;
  return std::ranges::none_of(plan.visual_layers, [](const VideoLayer& layer) { return !layer.groups->empty(); });
}

Sampled<void> check_plan_wide(const PlaybackPlan& plan, LayerSourceKeys* slots, const PlanChange* change,
                              bool kept_stand) {
  if (auto ticks = time_to_ticks(plan.duration); !ticks) return std::unexpected(std::move(ticks.error()));
  auto decoders = limit_video_decoders(plan.visual_layers);
  if (!decoders) return std::unexpected(std::move(decoders.error()));
  // Filled before the remaining checks run, so the caller's slots may have been replaced even when
  // validation then fails.
  if (slots != nullptr) *slots = std::move(*decoders);
  if (std::ranges::any_of(plan.media, &MediaReference::proxy_selection))
    return std::unexpected(not_implemented_error("preview.proxySelection"));
  // The paths depend only on the media, and kept layers stand only if the patch left those alone.
  if (!kept_stand) {
    if (auto paths = check_image_sequence_paths(plan); !paths) return paths;
  }
  // Accepts whole numbers up to the limit: 1080 passes, 1080.5 and 8193 do not. NaN fails the
  // first comparison.
  const auto whole_side = [](double side) { return side <= kMaxRenderSide && std::trunc(side) == side; };
  if (!whole_side(plan.render_size.width) || !whole_side(plan.render_size.height))
    return refused("Preview resource budget exceeded");
  if (!kept_stand) return check_simultaneous_layers(plan);
  auto span = brought_span(plan, *change);
  if (!span) return std::unexpected(std::move(span.error()));
  // A patch that brought no layers cannot raise the number active at any instant, so no sweep is
  // needed.
  if (!*span) return {};
  return check_simultaneous_layers(plan, *span);
}

}  // namespace

Sampled<void> validate_canvas_plan(const PlaybackPlan& plan, LayerSourceKeys* slots, const PlanChange* change) {
  const bool kept_stand = kept_layers_stand(plan, change);
  if (auto wide = check_plan_wide(plan, slots, change, kept_stand); !wide) return wide;
  // Starts empty for each validation. Checking only the brought layers cannot miss a group
  // conflict, because that path is taken only when no layer has groups.
  GroupWalk walk;
  const bool sequences =
      std::ranges::any_of(plan.media, [](const MediaReference& m) { return m.image_sequence.has_value(); });
  if (kept_stand) {
    // In lane order, as the whole check meets them; the kept layers pass as they did.
    std::vector<const VideoLayer*> brought;
    // The patch identifies kept layers by their index in the plan, so they are picked out before
    // sorting by lane.
    for (std::size_t i = 0; i < plan.visual_layers.size(); ++i) {
      if (!change->kept_visual(i)) brought.push_back(&plan.visual_layers[i]);
    }
    std::ranges::stable_sort(brought, {}, &VideoLayer::lane);
    for (const VideoLayer* layer : brought) {
      if (auto checked = check_layer(plan, *layer, walk, sequences); !checked) return checked;
    }
  } else {
    for (const VideoLayer* layer : detail::lane_order(plan.visual_layers)) {
      if (auto checked = check_layer(plan, *layer, walk, sequences); !checked) return checked;
    }
  }
  const auto groups = static_cast<double>(walk.groups.size());
  // Each distinct group adds one more output-sized share to a fixed four. At 1920 by 1080 a share
  // is 8,294,400, so 60 groups come to 530,841,600 and pass, while 61 come to 539,136,000 and are
  // refused. It runs after the layer checks because they fill `walk.groups`.
  if ((groups + 4.0) * plan.render_size.width * plan.render_size.height * 4.0 > kIntermediateBudget)
    return refused("Composition intermediate resource budget exceeded");
  for (std::size_t i = 0; i < plan.audio_layers.size(); ++i) {
    // Kept audio layers are skipped under the same condition as kept visual ones.
    if (kept_stand && change->kept_audio(i)) continue;
    const AudioLayer& audio = plan.audio_layers[i];
    if (auto ticks = check_source_ticks(audio.source_range); !ticks) return ticks;
    if (auto automation = validate_audio_automation(audio); !automation) return automation;
  }
  return {};
}

}  // namespace velmor::runtime
