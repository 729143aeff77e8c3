/*
 * Checks a playback plan against the rules for its values, identities, media and layers, and
 * rewrites its times in reduced form on the way. The full check goes from plan-wide values to
 * media to layers, because layers are tested against the reduced duration and the set of media
 * ids. The patched check repeats for layers kept from an already checked plan only what the patch
 * can have upset. The first broken rule ends the run with its error, and times reduced before that
 * stay reduced.
 */
#include <velmor_playback_contract/plan_validation.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace velmor::playback_contract {
namespace {

constexpr double kLargestFloat = static_cast<double>(std::numeric_limits<float>::max());
constexpr double kMaxCanvasPixels = 7680.0 * 4320.0;
constexpr std::size_t kMaxTextBytes = 65536;
constexpr std::size_t kMaxFontNameBytes = 128;
constexpr std::size_t kMaxSequenceUris = 100000;

ContractResult<void> fail(std::string_view message) {
  return std::unexpected(PlaybackContractError::invalid_value(message));
}

// Both ends are allowed; NaN and infinities fail.
bool is_finite_within(double value, double low, double high) noexcept {
  return std::isfinite(value) && value >= low && value <= high;
}

// The count excludes the leading '#', so six digits means a text of seven bytes.
bool is_hex_color(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits + 1 || text.front() != '#') return false;
  return std::ranges::all_of(text.substr(1), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `at` and advances; a malformed sequence reads as one non-space byte.
char32_t next_code_point(std::string_view text, std::size_t& at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The high bits of the lead byte give the sequence length; 0 marks a continuation byte or
  // another byte that cannot start a sequence.
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  // A sequence cut off by the end of the text advances by one byte only, so the bytes after it are
  // still examined.
  if (length == 0 || at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The shift leaves just the payload bits of the lead byte. For E2 80 83 the mask is 0x0F, giving
  // 2; adding six bits twice gives 0x80 and then 0x2003, which counts as a space.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  at += length;
  return c;
}

// Malformed bytes come back as U+FFFD, which is no space, so they count as visible. Empty text has
// nothing visible.
bool has_visible_character(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_unicode_space(next_code_point(text, at))) return true;
  }
  return false;
}

bool is_whole_positive(double value) noexcept {
  return std::isfinite(value) && value > 0.0 && std::floor(value) == value;
}

// Only the area is capped here, not the sides: 7680 by 4320 is exactly at the limit, and so is
// 4320 by 7680.
bool is_valid_text_canvas(const Size& canvas) noexcept {
  return is_whole_positive(canvas.width) && is_whole_positive(canvas.height) &&
         canvas.width * canvas.height <= kMaxCanvasPixels;
}

// Shapes also have a limit per side. 8192 by 4050 just meets both limits, while 8193 by 1 passes
// as a text canvas but not as a shape canvas.
bool is_valid_shape_canvas(const Size& canvas) noexcept {
  return is_valid_text_canvas(canvas) && canvas.width <= 8192.0 && canvas.height <= 8192.0;
}

// Ids need to be unique within one list only, so a visual and an audio layer may share one. The
// returned set also serves for looking up media ids.
template <class Records>
ContractResult<IdentitySet> collect_identities(const Records& records) {
  IdentitySet ids;
  ids.reserve(records.size());
  for (const auto& record : records) {
    if (record.id.empty())
      return std::unexpected(PlaybackContractError::invalid_value("stable identities must not be empty"));
    if (!ids.insert(record.id).second) {
      return std::unexpected(PlaybackContractError{PlaybackContractError::DuplicateIdentity{record.id}});
    }
  }
  return ids;
}

// `overrides_named`: the overrides are known to name visual layers of the plan.
ContractResult<void> check_plan_level(PlaybackPlan& plan, bool overrides_named = false) {
  if (plan.output_color_space != ColorSpace::rec709) {
    return fail("Windows preview currently requires rec709 outputColorSpace");
  }
  if (const auto* headroom = std::get_if<ToneMapping::Headroom>(&plan.tone_mapping.mode)) {
    // The order required is 1 <= target <= source <= largest float, so the bound on source also
    // keeps target within float range.
    const bool valid = std::isfinite(headroom->source) && std::isfinite(headroom->target) && headroom->target >= 1.0 &&
                       headroom->source >= headroom->target && headroom->source <= kLargestFloat;
    if (!valid) return fail("invalid tone mapping headroom");
  }
  // The set of layer ids is built only when there are overrides to look up. Every override must
  // name a visual layer, or the plan is refused.
  if (!overrides_named && !plan.input_color_overrides.empty()) {
    IdentitySet visual_ids;
    for (const VideoLayer& layer : plan.visual_layers) visual_ids.insert(layer.id);
    for (const auto& [id, space] : plan.input_color_overrides) {
      if (!visual_ids.contains(id)) return fail("color override references missing visual layer");
    }
  }
  // The reduced values are written back into the plan before the sign tests, and the layer checks
  // later compare against this reduced duration.
  auto duration = reduced_time(plan.duration);
  if (!duration) return std::unexpected(std::move(duration.error()));
  plan.duration = *duration;
  auto frame_duration = reduced_time(plan.frame_duration);
  if (!frame_duration) return std::unexpected(std::move(frame_duration.error()));
  plan.frame_duration = *frame_duration;
  if (plan.duration.numerator < 0) return fail("duration must be nonnegative");
  if (plan.frame_duration.numerator <= 0) return fail("frame duration must be positive");
  const Size& size = plan.render_size;
  if (!(std::isfinite(size.width) && std::isfinite(size.height) && size.width > 0.0 && size.height > 0.0)) {
    return fail("render size must be finite and positive");
  }
  return {};
}

// Call it only when image_sequence is present, since it is dereferenced at once. The first frame
// must equal the media's own URI.
bool is_valid_image_sequence(const MediaReference& media) noexcept {
  const ImageSequenceSource& sequence = *media.image_sequence;
  if (!media.is_image || sequence.uris.empty() || sequence.uris.size() > kMaxSequenceUris) return false;
  if (sequence.uris.front() != media.uri) return false;
  if (std::ranges::any_of(sequence.uris, [](const std::string& uri) { return uri.empty(); })) return false;
  // The frame duration is tested as it came, without reduction, so a zero denominator has to be
  // ruled out here.
  return sequence.frame_duration.denominator != 0 && sequence.frame_duration.numerator > 0;
}

ContractResult<void> check_media(const std::vector<MediaReference>& media) {
  for (const MediaReference& entry : media) {
    if (entry.id.empty() || entry.uri.empty()) return fail("media IDs and original URLs must not be empty");
    if (entry.image_sequence && !is_valid_image_sequence(entry)) return fail("invalid image sequence source");
  }
  return {};
}

// Reduces the ranges and sample times of layer `i`, writing them back only where reduction changed
// them (a layer another plan shares stays shared).
template <class Layer>
ContractResult<void> reduce_layer_times(LayerList<Layer>& list, std::size_t i) {
  // Works on local copies, so a failed reduction leaves the layer untouched.
  const Layer& layer = list[i];
  TimeRange source = layer.source_range;
  TimeRange timeline = layer.timeline_range;
  std::optional<Time> sample_start = layer.sample_start;
  std::optional<Time> source_end = layer.source_end;
  if (auto done = reduce_time_range(source); !done) return done;
  if (auto done = reduce_time_range(timeline); !done) return done;
  if (auto done = check_sample_times(sample_start, source_end); !done) return done;
  if (source == layer.source_range && timeline == layer.timeline_range && sample_start == layer.sample_start &&
      source_end == layer.source_end) {
    return {};
  }
  // Asking for write access is put off until a value really differs, as it would end the sharing
  // described above. The reference taken from the list before this call is not used after it.
  Layer& written = list.modify(i);
  written.source_range = source;
  written.timeline_range = timeline;
  written.sample_start = sample_start;
  written.source_end = source_end;
  return {};
}

// start >= 0 and duration > 0 on a reduced range.
bool is_positive_source_range(const TimeRange& range) noexcept {
  return range.start.numerator >= 0 && range.duration.numerator > 0;
}

// A layer draws from text, a shape, a canvas or media. Text and shape exclude each other and both
// exclude canvas and media, while a layer with none of these three must name media the plan
// contains.
ContractResult<void> check_layer_sources(const VideoLayer& layer, const PlaybackPlan& plan,
                                         const IdentitySet& media_ids) {
  const bool generated = layer.text.has_value() || layer.shape.has_value();
  if (layer.text && layer.shape) return fail("generated layer cannot contain both text and shape");
  if (generated && (layer.is_canvas || !layer.media_id.empty())) {
    return fail("generated content cannot also reference media or a canvas");
  }
  if (!generated && !layer.is_canvas) {
    if (auto done = check_layer_media(layer.id, layer.media_id, media_ids); !done) return done;
  }
  // A track id makes sense only inside a container file, so it is refused for generated layers,
  // canvases and still images.
  if (std::holds_alternative<WireSelection::Id>(layer.track_selection.kind) &&
      (generated || layer.is_canvas || media_is_image(plan.media, layer.media_id))) {
    return fail("generated content and images have no container track ID");
  }
  return {};
}

// Keeps two outcomes apart: an error from the range computation is passed on as it is, and a range
// that is merely outside gets the caller's message.
ContractResult<void> check_inside(const TimeRange& range, Time duration, std::string_view message) {
  auto inside = range_within_timeline(range, duration);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) return fail(message);
  return {};
}

ContractResult<void> check_visual_layer(PlaybackPlan& plan, std::size_t i, const IdentitySet& media_ids) {
  if (auto done = reduce_layer_times(plan.visual_layers, i); !done) return done;
  // The layer is fetched after the reduction, so later tests see the reduced times. as_const
  // selects the read-only access, which keeps a shared layer shared.
  const VideoLayer& layer = std::as_const(plan.visual_layers)[i];
  if (auto done = check_layer_sources(layer, plan, media_ids); !done) return done;
  if (auto done = check_inside(layer.timeline_range, plan.duration, "video layer is outside the timeline"); !done)
    return done;
  if (!is_positive_source_range(layer.source_range)) return fail("video source range must be positive");
  if (!is_finite_within(layer.opacity, 0.0, 1.0)) return fail("video opacity must be between zero and one");
  if (layer.input_color_space) {
    // A colour space on the layer must be repeated in the plan's overrides with the same value. A
    // layer without one is not compared, even if an override names it.
    const auto override = plan.input_color_overrides.find(layer.id);
    if (override == plan.input_color_overrides.end() || override->second != *layer.input_color_space) {
      return fail("visual inputColorSpace must match inputColorOverrides");
    }
  }
  if (layer.text && !is_valid_render_text(*layer.text)) return fail("invalid generated text");
  if (layer.shape && !is_valid_render_shape(*layer.shape)) return fail("invalid generated shape");
  return {};
}

ContractResult<void> check_audio_layer(PlaybackPlan& plan, std::size_t i, const IdentitySet& media_ids) {
  if (auto done = reduce_layer_times(plan.audio_layers, i); !done) return done;
  const AudioLayer& layer = std::as_const(plan.audio_layers)[i];
  if (auto done = check_layer_media(layer.id, layer.media_id, media_ids); !done) return done;
  if (auto done = check_inside(layer.timeline_range, plan.duration, "audio layer is outside the timeline"); !done)
    return done;
  if (!is_positive_source_range(layer.source_range)) return fail("audio source range must be positive");
  // Unlike opacity, volume has no upper limit here; 2.5 is accepted.
  if (!std::isfinite(layer.volume) || layer.volume < 0.0) return fail("audio volume must be finite and nonnegative");
  return {};
}

}  // namespace

bool is_rgb_hex_color(std::string_view text) noexcept { return is_hex_color(text, 6); }
bool is_rgba_hex_color(std::string_view text) noexcept { return is_hex_color(text, 8); }
bool contains_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The size limits count bytes, not characters: 65536 bytes hold at most 21845 characters of three
// bytes each. Embedded NULs are refused in the text and in the font name, and an absent font name
// is fine while an empty one is not.
bool is_valid_render_text(const RenderText& text) noexcept {
  if (text.text.size() > kMaxTextBytes || contains_nul(text.text) || !has_visible_character(text.text)) return false;
  if (!is_finite_within(text.font_size, 1.0, 1024.0)) return false;
  if (!is_finite_within(text.position_y, -0.5, 0.5)) return false;
  // The upper limit is the font size itself, already known to be finite and between 1 and 1024.
  if (!is_finite_within(text.stroke_width, 0.0, text.font_size)) return false;
  if (!std::isfinite(text.padding) || text.padding < 0.0) return false;
  if (text.font_name &&
      (text.font_name->empty() || text.font_name->size() > kMaxFontNameBytes || contains_nul(*text.font_name))) {
    return false;
  }
  const std::string_view alignment = text.text_alignment;
  if (alignment != "left" && alignment != "right" && alignment != "center" && alignment != "natural") return false;
  if (!is_rgb_hex_color(text.color) || !is_rgb_hex_color(text.stroke_color)) return false;
  // The background needs eight digits, the text and stroke colours exactly six.
  if (!is_rgba_hex_color(text.background_color)) return false;
  return is_valid_text_canvas(text.canvas);
}

bool is_valid_render_shape(const RenderShape& shape) noexcept {
  const std::string_view kind = shape.kind;
  const bool rounded = kind == "roundedRectangle";
  if (!rounded && kind != "rectangle" && kind != "ellipse") return false;
  if (!is_rgba_hex_color(shape.fill) || !is_rgba_hex_color(shape.stroke)) return false;
  if (!std::isfinite(shape.stroke_width) || shape.stroke_width < 0.0) return false;
  if (!std::isfinite(shape.radius) || shape.radius < 0.0) return false;
  // A radius on a rectangle or an ellipse is an error, not a value to ignore.
  if (!rounded && shape.radius != 0.0) return false;
  if (!is_valid_shape_canvas(shape.canvas)) return false;
  // The canvas must be checked before this line. On a 100 by 40 canvas a stroke of 40 passes and
  // 41 does not.
  return shape.stroke_width <= std::min(shape.canvas.width, shape.canvas.height);
}

ContractResult<IdentitySet> unique_identities(const std::vector<MediaReference>& records) {
  return collect_identities(records);
}
ContractResult<IdentitySet> unique_identities(const VisualLayers& records) { return collect_identities(records); }
ContractResult<IdentitySet> unique_identities(const AudioLayers& records) { return collect_identities(records); }

// An empty id is reported as an invalid value, but an id the plan does not contain gets its own
// MissingMedia error carrying that id.
ContractResult<void> check_layer_media(std::string_view layer_id, std::string_view media_id,
                                       const IdentitySet& media_ids) {
  if (layer_id.empty() || media_id.empty()) return fail("layer IDs and media IDs must not be empty");
  if (!media_ids.contains(media_id)) {
    return std::unexpected(PlaybackContractError{PlaybackContractError::MissingMedia{std::string(media_id)}});
  }
  return {};
}

// An id that matches no entry gives false, the same as media that is no image.
bool media_is_image(const std::vector<MediaReference>& media, std::string_view media_id) noexcept {
  return std::ranges::any_of(media,
                             [&](const MediaReference& entry) { return entry.id == media_id && entry.is_image; });
}

// The plan is changed in place, so it must be the caller's own copy or one it may alter.
// check_plan_level has to run first because it reduces the duration, and the media ids are needed
// before the first layer is checked.
ContractResult<void> validate_playback_plan(PlaybackPlan& plan) {
  if (auto done = check_plan_level(plan); !done) return done;
  auto media_ids = unique_identities(plan.media);
  if (!media_ids) return std::unexpected(std::move(media_ids.error()));
  if (auto done = check_media(plan.media); !done) return done;
  if (auto ids = unique_identities(plan.visual_layers); !ids) return std::unexpected(std::move(ids.error()));
  if (auto ids = unique_identities(plan.audio_layers); !ids) return std::unexpected(std::move(ids.error()));
  for (std::size_t i = 0; i < plan.visual_layers.size(); ++i) {
    if (auto done = check_visual_layer(plan, i, *media_ids); !done) return done;
  }
  for (std::size_t i = 0; i < plan.audio_layers.size(); ++i) {
    if (auto done = check_audio_layer(plan, i, *media_ids); !done) return done;
  }
  return {};
}

namespace {

// An empty id among the layers a patch brought, as the identity check of the whole list reports it
// (the merge leaves no id twice).
template <class Layer>
ContractResult<void> check_brought_identities(const LayerList<Layer>& layers, const std::vector<bool>& kept) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Layers past the end of the flags count as brought by the patch, so short flags lead to more
    // checking, never less.
    if ((i >= kept.size() || !kept[i]) && layers[i].id.empty()) return fail("stable identities must not be empty");
  }
  return {};
}

// A kept layer passed every rule against the base; it is asked again only the rules whose
// plan-wide values the patch changed: its media (when media changed) and its place in the
// timeline (when the duration changed).
ContractResult<void> check_kept_visual(const VideoLayer& layer, const PlaybackPlan& plan, const IdentitySet& media_ids,
                                       const PlanChange& change) {
  if (change.media) {
    if (auto done = check_layer_sources(layer, plan, media_ids); !done) return done;
  }
  // change.duration is also set when only the frame duration changed, in which case this test just
  // runs once more.
  if (change.duration) return check_inside(layer.timeline_range, plan.duration, "video layer is outside the timeline");
  return {};
}

ContractResult<void> check_kept_audio(const AudioLayer& layer, const PlaybackPlan& plan, const IdentitySet& media_ids,
                                      const PlanChange& change) {
  if (change.media) {
    if (auto done = check_layer_media(layer.id, layer.media_id, media_ids); !done) return done;
  }
  if (change.duration) return check_inside(layer.timeline_range, plan.duration, "audio layer is outside the timeline");
  return {};
}

}  // namespace

// Relies on the plan being merged from a base that passed the full check, with the change record
// describing that merge. Otherwise a layer marked as kept would skip rules it was never tested
// against.
ContractResult<void> validate_patched_plan(PlaybackPlan& plan, const PlanChange& change) {
  // New colour overrides, or a layer gone that overrides might name: the whole check.
  if (change.colour || (change.visual_removed && !plan.input_color_overrides.empty())) {
    return validate_playback_plan(plan);
  }
  // Passing true is justified at this point: the overrides are those of the base, and either no
  // visual layer was dropped or there are no overrides. A replaced layer keeps its id, so names
  // still match.
  if (auto done = check_plan_level(plan, true); !done) return done;
  // The set is built even when media did not change, since layers brought by the patch must find
  // their media in it.
  auto media_ids = unique_identities(plan.media);
  if (!media_ids) return std::unexpected(std::move(media_ids.error()));
  if (change.media) {
    if (auto done = check_media(plan.media); !done) return done;
  }
  if (auto done = check_brought_identities(plan.visual_layers, change.visual_kept); !done) return done;
  if (auto done = check_brought_identities(plan.audio_layers, change.audio_kept); !done) return done;
  for (std::size_t i = 0; i < plan.visual_layers.size(); ++i) {
    // Kept layers go through the const access only and so remain shared with the base; the full
    // check may write reduced times.
    auto done = change.kept_visual(i)
                    ? check_kept_visual(std::as_const(plan.visual_layers)[i], plan, *media_ids, change)
                    : check_visual_layer(plan, i, *media_ids);
    if (!done) return done;
  }
  for (std::size_t i = 0; i < plan.audio_layers.size(); ++i) {
    auto done = change.kept_audio(i) ? check_kept_audio(std::as_const(plan.audio_layers)[i], plan, *media_ids, change)
                                     : check_audio_layer(plan, i, *media_ids);
    if (!done) return done;
  }
  return {};
}

ContractResult<void> validated_plan_copy(const PlaybackPlan& plan) {
  // Validation rewrites times, so it runs on a copy that is thrown away. The caller gets the
  // verdict only and its plan is unchanged.
  PlaybackPlan clone = plan;
  return validate_playback_plan(clone);
}

}  // namespace velmor::playback_contract
