// The canvas source over real media: opening the sources of a plan, the decode requests of a
// frame, the preparation of the layer pictures, decoder preroll and the prepared continuation.

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_runtime/media_canvas_source.hpp>

#include <algorithm>
#include <limits>
#include <system_error>

#include <velmor_base/checked.hpp>
#include <velmor_graphics/color_pass.hpp>
#include <velmor_graphics/generated_layers.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/video_import.hpp>
#include <velmor_media/media_service_store.hpp>
#include <velmor_media/still_image.hpp>
#include <velmor_media/track_selection.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/decode_planning.hpp>
#include <velmor_runtime/layer_evaluation.hpp>
#include <velmor_runtime/sampling_time.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>

namespace velmor::runtime {

using playback_contract::begin_span;
using playback_contract::ErrorCode;
using playback_contract::runtime_error;
using playback_contract::runtime_error_from_windows;

RuntimeError missing_decoder_error() { return runtime_error("Missing decoder"); }
RuntimeError missing_decoder_slot_error() { return runtime_error("Missing decoder slot"); }
RuntimeError unsupported_sequence_image_error() {
  return runtime_error("Image sequence contains an unsupported image");
}
RuntimeError generated_content_budget_error() { return runtime_error("Generated content resource budget exceeded"); }
RuntimeError prepared_continuation_overflow_error() { return runtime_error("Prepared continuation overflow"); }

namespace {

constexpr std::string_view kGeneratedPrefix = "generated:";

bool is_generated(const VideoLayer& layer) { return layer.text.has_value() || layer.shape.has_value(); }
// Relies on the prefix that limit_video_decoders puts before a layer's id, so a key can be judged
// without its layer. Ids of real media must not begin with it.
bool is_generated_key(const SourceKey& key) { return key.media_id.starts_with(kGeneratedPrefix); }

// Requests nobody waits for any more: a decoder that has not started one skips it.
void give_up(DecodeRequestMap& requests) {
  for (auto& [key, pending] : requests) {
    // An answered request has nothing left to cancel, so only the open ones are flagged.
    if (!pending.received) pending.cancel->store(true, std::memory_order_release);
  }
  requests.clear();
}

// The decode requests of one frame as the session waits for them.
class RequestedFrame final : public FrameDecodes {
 public:
  RequestedFrame(std::int64_t index, DecodeRequestMap taken) : frame_index(index), requests(std::move(taken)) {}
  // The wakes are detached first because their callbacks hold `this`; a ring that came in during
  // destruction would otherwise reach a dying object.
  ~RequestedFrame() override {
    release_wakes();
    give_up(requests);
  }
  // The wake callbacks capture the object's address, so it must stay where it was built. Declaring
  // the copy operations deleted also leaves it without move operations.
  RequestedFrame(const RequestedFrame&) = delete;
  RequestedFrame& operator=(const RequestedFrame&) = delete;

  // Replies are collected one by one and kept in `received`, so a later poll goes on where the
  // last one stopped. The first request without a reply ends the pass with false, and true means
  // that every request holds a good frame. A failure further back in the map therefore shows only
  // once the requests before it have been answered.
  Sampled<bool> poll() override {
    for (auto& [key, pending] : requests) {
      if (!pending.received) {
        auto taken = pending.reply.try_take();
        if (auto* reply = std::get_if<DecodeReply>(&taken)) {
          pending.received = std::move(*reply);
        } else if (std::get<OneShotStatus>(taken) == OneShotStatus::closed) {
          // The decoder's side went away without an answer. Waiting on would never end, so this is
          // an error and not another false.
          return std::unexpected(canvas_worker_unavailable_error());
        } else {
          return false;
        }
      }
      // Tested on each pass, so polling again after a failed decode reports the same error.
      if (!*pending.received) return std::unexpected(pending.received->error());
    }
    return true;
  }

  // Each decoder's ring after its reply wakes whoever waits on this frame. Called once the
  // requests are all in, before anyone waits; never while the waiter's own lock is held, since a
  // ring takes the wake's lock before the waiter's.
  void point_wakes() {
    for (auto& [key, pending] : requests) {
      if (pending.wake) pending.wake->point_at([this] { notify(); });
    }
  }
  // Before the requests leave this frame: a ring still running ends first.
  void release_wakes() {
    for (auto& [key, pending] : requests) {
      if (pending.wake) pending.wake->point_at({});
    }
  }

  std::int64_t frame_index;
  DecodeRequestMap requests;
};

// Stable by lane: equal lanes keep plan order.
std::vector<const VideoLayer*> lane_order(const VisualLayers& layers) {
  // The pointers refer into `layers`, which has to stay unchanged while they are used. This order
  // decides which layer asks first on a shared source and how the prepared records are stacked.
  std::vector<const VideoLayer*> order;
  order.reserve(layers.size());
  for (const auto& layer : layers) order.push_back(&layer);
  std::ranges::stable_sort(order, {}, [](const VideoLayer* layer) { return layer->lane; });
  return order;
}

// Whether the layer is active at `time`; an end that cannot be represented is the time error.
Sampled<bool> active_or_error(const VideoLayer& layer, Time time) {
  // The range includes its start and excludes its end: a layer at 2 s lasting 3 s is active at 2 s
  // and at 4.9 s but not at 5 s, where the next layer may begin without both being shown.
  if (compare_times(time, layer.timeline_range.start) < 0) return false;
  auto end = playback_contract::time_range_end(layer.timeline_range);
  if (!end) return std::unexpected(contract_time_error(end.error()));
  return compare_times(time, *end) < 0;
}

// Toward zero and saturating; negative and not-a-number give 0.
std::uint64_t byte_count_side(double value) {
  // Written as a negation because a comparison with not-a-number is false, which sends that case
  // here too.
  if (!(value > 0.0)) return 0;
  // The bound is 2 to the power of 64. Converting a double that large to the integer type would be
  // undefined behaviour, so it is caught before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}
std::uint32_t picture_side(double value) {
  if (!(value > 0.0)) return 0;
  // Same guard for 32 bits; below the bound the fraction is dropped, so 1920.7 becomes 1920.
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

const VideoLayer* first_layer_with_id(const VisualLayers& layers, std::string_view id) {
  const auto found = std::ranges::find(layers, id, &VideoLayer::id);
  return found == layers.end() ? nullptr : &*found;
}

// Steps before any request: the active generated sources, the release of the others' pictures
// and the budget of the active ones.
Sampled<void> settle_generated_sources(MediaSourceSet& sources, const PlaybackPlan& plan, Time time) {
  std::set<SourceKey> active;
  const VisualLayers& layers = plan.visual_layers;
  auto cursor = layers.begin();
  // The cursor moves past each layer found, so one walk over the plan collects the active keys.
  while (auto key = next_active_generated_source(cursor, layers.end(), time, sources.layer_sources)) {
    active.insert(std::move(*key));
  }
  for (auto& [key, state] : sources.source_states) {
    // Only the texture goes; the state stays in the map. When the layer is shown again,
    // prepare_layer_picture finds no texture and draws it anew.
    if (is_generated_key(key) && !active.contains(key)) state.texture.reset();
  }
  if (active.empty()) return {};
  std::uint64_t total = 0;
  for (const auto& layer : plan.visual_layers) {
    if (!is_generated(layer)) continue;  // only generated sources are active here
    const SourceKey* key = find_layer_source_key(sources.layer_sources, layer.id);
    if (key == nullptr || !active.contains(*key)) continue;
    const playback_contract::Size* size = layer.text    ? &layer.text->canvas
                                          : layer.shape ? &layer.shape->canvas
                                                        : nullptr;
    if (size == nullptr) continue;
    // Four bytes for each pixel, so a 1920 by 1080 canvas counts 8,294,400 bytes. An overflow in
    // either product or in the sum leaves the value empty and is answered like an exceeded budget.
    // Saturated sides end there as well.
    auto pixels = checked::mul(byte_count_side(size->width), byte_count_side(size->height));
    auto bytes = pixels ? checked::mul(*pixels, std::uint64_t{4}) : pixels;
    auto sum = bytes ? checked::add(total, *bytes) : bytes;
    if (!sum) return std::unexpected(generated_content_budget_error());
    total = *sum;
  }
  // Checked before anything is drawn or requested for the frame, so an oversized plan fails
  // without having allocated its pictures. Reaching the budget exactly is still accepted.
  if (total > kGeneratedContentBudget) return std::unexpected(generated_content_budget_error());
  return {};
}

// The request map of frame `index`: what was pending for it, else empty. Requests of an earlier
// frame are given up; those of a later frame stay for it.
DecodeRequestMap take_pending_decodes(MediaSourceSet& sources, std::int64_t index) {
  // Taken out first and put back only when it belongs to a later frame. With requests pending for
  // frame 12, asking for 12 hands them over, asking for 13 gives them up, and asking for 11 leaves
  // them in place and returns an empty map.
  auto pending = std::exchange(sources.pending_frame_decodes, std::nullopt);
  if (!pending) return {};
  if (pending->frame_index == index) return std::move(pending->decodes);
  if (pending->frame_index < index) {
    give_up(pending->decodes);
  } else {
    sources.pending_frame_decodes = std::move(pending);
  }
  return {};
}

// The texture, its identity and its size have to change together, because prepare_layer_picture
// compares them to decide whether the cached picture can stay. The identity is the image's index
// for a sequence, the decoded entry's own identity for video, and 0 for stills, text and shapes.
void cache_texture(SourceState& state, CanvasTexture texture, std::int64_t identity, std::uint32_t width,
                   std::uint32_t height) {
  state.texture = std::move(texture);
  state.texture_identity = identity;
  state.texture_width = width;
  state.texture_height = height;
}

// 8-bit RGBA with straight alpha made premultiplied, rounding to nearest.
void premultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned alpha = rgba[i + 3];
    // Adding 127 before dividing by 255 rounds to nearest. A channel of 200 at alpha 128 gives
    // (25600 + 127) / 255 = 100; alpha 255 leaves the channel unchanged and alpha 0 clears it. The
    // loop condition skips an incomplete pixel at the end.
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
  }
}

// An image medium whose file holds no still picture (a movie marked as an image).
RuntimeError unsupported_image_format_error() { return playback_contract::not_implemented_error("media.imageFormat"); }

// A still image read by its content, premultiplied and uploaded; a file that holds none is
// answered with `not_a_picture`, which differs between an image medium and a sequence's image.
Sampled<void> load_still_picture(Canvas& canvas, const std::filesystem::path& path, std::int64_t identity,
                                 SourceState& state, RuntimeError (*not_a_picture)()) {
  auto decoded = media::decode_still_image(path, media::StillImageRecognition::bytes_only);
  // The outer result reports that reading or decoding failed, while an empty inner one means that
  // the content is no still picture. The caller supplies the error for the second case only.
  if (!decoded) return std::unexpected(RuntimeError{decoded.error().message, std::nullopt, true, ErrorCode::failed});
  if (!*decoded) return std::unexpected(not_a_picture());
  auto& image = **decoded;
  // Has to come before the upload, since the decoded pixels carry straight alpha.
  premultiply(image.rgba);
  auto texture = graphics::upload_rgba_image(canvas, image.width, image.height, image.rgba);
  if (!texture) return std::unexpected(runtime_error_from_windows(texture.error()));
  cache_texture(state, std::move(*texture), identity, image.width, image.height);
  return {};
}

Sampled<gpu::ColorF> color_of(Sampled<ChannelColor> parsed) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return gpu::ColorF{parsed->r, parsed->g, parsed->b, parsed->a};
}

Sampled<void> draw_text(Canvas& canvas, const playback_contract::RenderText& text, SourceState& state) {
  // The colours are parsed before anything is drawn, so a malformed one returns its error and
  // leaves the source's state untouched.
  auto color = color_of(parse_text_color(text.color));
  if (!color) return std::unexpected(std::move(color.error()));
  auto background = color_of(parse_text_background_color(text.background_color));
  if (!background) return std::unexpected(std::move(background.error()));
  auto stroke = color_of(parse_text_color(text.stroke_color));
  if (!stroke) return std::unexpected(std::move(stroke.error()));
  const auto width = picture_side(text.canvas.width);
  const auto height = picture_side(text.canvas.height);
  graphics::TextStyle style;
  style.font_size = static_cast<float>(text.font_size);
  if (text.font_name) style.font_family = *text.font_name;
  style.alignment = text.text_alignment;
  style.color = *color;
  style.background = *background;
  style.stroke_color = *stroke;
  style.stroke_width = static_cast<float>(text.stroke_width);
  style.padding = static_cast<float>(text.padding);
  style.bottom_aligned = text.bottom_aligned;
  auto texture = graphics::render_text_texture(canvas, width, height, text.text, style);
  if (!texture) return std::unexpected(runtime_error_from_windows(texture.error()));
  // Identity 0 is enough, because text is redrawn only when its source has no texture and never
  // because of a changed identity.
  cache_texture(state, std::move(*texture), 0, width, height);
  return {};
}

Sampled<void> draw_shape(Canvas& canvas, const playback_contract::RenderShape& shape, SourceState& state) {
  // Fill and stroke both go through the parser used for a text's background, not the one for text
  // and its stroke colour.
  auto fill = color_of(parse_text_background_color(shape.fill));
  if (!fill) return std::unexpected(std::move(fill.error()));
  auto stroke = color_of(parse_text_background_color(shape.stroke));
  if (!stroke) return std::unexpected(std::move(stroke.error()));
  const auto width = picture_side(shape.canvas.width);
  const auto height = picture_side(shape.canvas.height);
  auto texture = graphics::render_shape_texture(canvas, width, height, shape.kind, static_cast<float>(shape.radius),
                                                *fill, *stroke, static_cast<float>(shape.stroke_width));
  if (!texture) return std::unexpected(runtime_error_from_windows(texture.error()));
  cache_texture(state, std::move(*texture), 0, width, height);
  return {};
}

// The decoded frame as a canvas picture, by the payload's kind.
graphics::WinResult<CanvasTexture> import_frame(Canvas& canvas, media::DecodedFrameEntry& entry) {
  auto& pixels = entry.payload.pixels;
  if (auto* texture = std::get_if<media::VideoFramePayload::Texture>(&pixels)) {
    // Ten-bit textures take a path of their own and return here; the import below is for the other
    // textures and also needs to know whether the frame is BT.709.
    if (texture->ten_bit) {
      return graphics::import_p010_slice(canvas, texture->texture, texture->array_slice, entry.width, entry.height,
                                         texture->full_range);
    }
    // Filled before the payload is moved in the next step, because `texture` points into that
    // payload.
    const graphics::VideoImport import{texture->texture, texture->array_slice, entry.width,
                                       entry.height,     texture->bt709,       texture->full_range};
    // The payload holds the decoder's slice until the GPU has read it.
    auto keep = graphics::keep_alive(std::make_shared<media::VideoFramePayload>(std::move(entry.payload)));
    return graphics::import_video_texture_tracked(canvas, import, std::move(keep));
  }
  if (auto* rgba = std::get_if<media::VideoFramePayload::Rgba8>(&pixels)) {
    return graphics::upload_rgba_image(canvas, entry.width, entry.height, rgba->pixels);
  }
  // The remaining kind is taken for granted: std::get throws std::bad_variant_access for any
  // other, so a new payload kind needs its own branch above.
  const auto& block = *std::get<media::VideoFramePayload::Planes16>(pixels).block;
  graphics::DolbyVisionBlock parameters;
  parameters.rpu = block.reconstruction_parameters.values;
  return graphics::upload_p010_planes(canvas, entry.width, entry.height, block.luma, block.chroma, parameters);
}

Sampled<std::unique_ptr<SourceDecoders>> open_assessed_decoders(const media::AssessmentRegistryRef& assessments,
                                                                const std::filesystem::path& path,
                                                                const WireSelection& selection, Canvas& canvas) {
  // Opening cannot be interrupted: both calls below get a check that never asks them to stop.
  const media::InterruptionCheck never = [] { return false; };
  auto summary = media::lookup_backend_assessment(assessments, path, never);
  if (!summary) return std::unexpected(media::source_error_to_runtime_error(summary.error()));
  auto ordinal = media::resolve_video_track_selection(path, selection, assessments, never);
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  const media::NativeTrack* track = nullptr;
  std::size_t seen = 0;
  for (const auto& candidate : summary->tracks) {
    if (candidate.kind != windows_media_foundation::TrackKind::Video) continue;
    // The ordinal counts video tracks alone. With the tracks audio, video, video and ordinal 1,
    // the audio track is skipped, the first video track is compared as 0 and the second matches.
    // If none matches, the missing-track error below is returned.
    if (seen++ == *ordinal) {
      track = &candidate;
      break;
    }
  }
  if (track == nullptr)
    return std::unexpected(media::source_error_to_runtime_error(media::MediaError::missing_video_track(std::nullopt)));
  auto manager = windows_media_foundation::create_decode_device_manager(canvas.device);
  if (!manager) return std::unexpected(media::source_error_to_runtime_error(manager.error()));
  return create_source_decoders(VideoDecoderSource{path, *track}, *manager, assessments);
}

// Pass 1 of the preroll: a source whose layers all ended gets a decoder prerolled for the next
// layer on it that no slot holds yet.
Sampled<void> preroll_sources_that_lost_their_layers(const PlaybackPlan& plan, MediaSourceSet& sources,
                                                     const LayerIdSet& prepared) {
  // Compares the layers prepared for this frame with `prepared_layer_ids`, which must still
  // describe the frame before. A source is lost when it had a layer then and has none now; one
  // that merely changed from one layer to another is in `kept` and is left out.
  std::set<SourceKey> kept;
  for (const auto& id : prepared) {
    if (const SourceKey* key = find_layer_source_key(sources.layer_sources, id)) kept.insert(*key);
  }
  std::map<SourceKey, const VideoLayer*> lost;
  for (const auto& id : sources.prepared_layer_ids) {
    if (prepared.contains(id)) continue;
    const SourceKey* key = find_layer_source_key(sources.layer_sources, id);
    // One ended layer stands for its source, so several that ended together on it lead to a single
    // search.
    if (key == nullptr || kept.contains(*key) || lost.contains(*key)) continue;
    if (const VideoLayer* layer = first_layer_with_id(plan.visual_layers, id)) lost.emplace(*key, layer);
  }
  for (const auto& [key, layer] : lost) {
    SourceState* state = find_source_state(sources.source_states, key);
    if (state == nullptr || !state->decoders) continue;
    auto& decoders = *state->decoders;
    // The search starts at the ended layer and moves on while the cut it finds already has a slot.
    // If A ended and B is prerolled, the next step looks from B and may claim a slot for C. No
    // further cut ends the search without a claim.
    const VideoLayer* from = layer;
    // Each step moves past the slot holder; bounded so that zero-length layers cannot cycle.
    for (std::size_t step = 0; step <= plan.visual_layers.size(); ++step) {
      auto next = layer_tick_window(plan.visual_layers, sources.layer_sources, key, *from);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const auto holds = [&](const DecoderSlot& slot) { return slot.layer && *slot.layer == (*next)->layer_id; };
      if (std::ranges::any_of(decoders.slots, holds)) {
        from = first_layer_with_id(plan.visual_layers, (*next)->layer_id);
        if (from == nullptr) break;
        continue;
      }
      // At most one claim is made per source in a call. A refused claim ends the preparation of
      // the frame with its error.
      auto claimed = claim_preroll_slot(decoders, (*next)->layer_id,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>((*next)->ticks, 0)));
      if (!claimed) return claimed;
      break;
    }
  }
  return {};
}

// Pass 2: when the set of shown layers changed, the spare decoder of each shown layer's source is
// prerolled for the next cut on it.
Sampled<void> preroll_spare_decoders(const PlaybackPlan& plan, MediaSourceSet& sources, const LayerIdSet& prepared) {
  // An unchanged set of shown layers means no cut was crossed, which spares ordinary playback
  // frames the search through the plan.
  if (prepared == sources.prepared_layer_ids) return {};
  for (const auto& layer : plan.visual_layers) {
    if (!prepared.contains(layer.id)) continue;
    const SourceKey* key = find_layer_source_key(sources.layer_sources, layer.id);
    if (key == nullptr) continue;
    // Images and sequences have keys too; they pass this search and are dropped below because they
    // have no decoders.
    auto next = layer_tick_window(plan.visual_layers, sources.layer_sources, *key, layer);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) continue;
    SourceState* state = find_source_state(sources.source_states, *key);
    if (state == nullptr || !state->decoders) continue;
    auto spare = preroll_spare_slot(*state->decoders, (*next)->layer_id,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>((*next)->ticks, 0)));
    if (!spare) return spare;
  }
  return {};
}

// The picture of one active layer, drawn, loaded or imported when its source has none that shows
// the right content.
Sampled<void> prepare_layer_picture(const VideoLayer& layer, Time time, SourceState& state, const SourceKey& key,
                                    DecodedFrames& decoded, Canvas& canvas) {
  // Text and shapes are drawn once and then reused for as long as the source keeps its texture.
  // settle_generated_sources takes it away when the layer is no longer active.
  if (layer.text && !state.texture) {
    if (auto drawn = draw_text(canvas, *layer.text, state); !drawn) return drawn;
  }
  if (layer.shape && !state.texture) {
    if (auto drawn = draw_shape(canvas, *layer.shape, state); !drawn) return drawn;
  }
  if (state.sequence) {
    auto index = image_sequence_index_at(layer, time, state.sequence->frame_duration, state.sequence->paths.size());
    if (!index) return std::unexpected(std::move(index.error()));
    const auto identity = static_cast<std::int64_t>(*index);
    // Successive frames often fall on the same image of a sequence; the file is read again only
    // when the index changes.
    if (!state.texture || state.texture_identity != identity) {
      if (auto loaded = load_still_picture(canvas, state.sequence->paths[*index], identity, state,
                                           unsupported_sequence_image_error);
          !loaded)
        return loaded;
    }
  }
  if (state.decoders) {
    auto found = decoded.find(key);
    // A layer on a video source must have had its request answered for this very frame. A missing
    // entry means that no picture for this time exists, and showing the old one would be wrong.
    if (found == decoded.end()) return std::unexpected(canvas_worker_unavailable_error());
    auto& entry = found->second;
    // Identity and size must both match before the cached texture is kept. This also serves layers
    // that share a source: import_frame can move the payload out of the entry, so the second layer
    // has to find the first one's texture here and must not import again.
    const bool same = state.texture && state.texture_identity == entry.identity && state.texture_width == entry.width &&
                      state.texture_height == entry.height;
    if (!same) {
      auto span = begin_span("gpu.import");
      const auto identity = entry.identity;
      const auto width = entry.width;
      const auto height = entry.height;
      auto texture = import_frame(canvas, entry);
      if (!texture) return std::unexpected(runtime_error_from_windows(texture.error()));
      cache_texture(state, std::move(*texture), identity, width, height);
    }
  }
  return {};
}

// The layer on `key` that starts first on the timeline; the earlier in the plan among equal starts.
const VideoLayer* earliest_layer_for_source(const VisualLayers& layers, const LayerSourceKeys& slots,
                                            const SourceKey& key) {
  const VideoLayer* earliest = nullptr;
  for (const auto& layer : layers) {
    const SourceKey* own = find_layer_source_key(slots, layer.id);
    if (own == nullptr || *own != key) continue;
    if (earliest == nullptr || compare_times(layer.timeline_range.start, earliest->timeline_range.start) < 0)
      earliest = &layer;
  }
  return earliest;
}

// Sends one seek request and waits for its reply. Only the frame's size is kept and the picture
// itself is dropped; the gain is that the decoder has opened its file and stands at the layer's
// start.
Sampled<void> decode_first_frame(const SourceKey& key, SourceState& state, const FirstFrame& first_frame,
                                 const DecodeWaiter& waiter) {
  auto pending =
      request_slot_decode(*state.decoders, first_frame.layer,
                          static_cast<std::uint64_t>(std::max<std::int64_t>(first_frame.ticks, 0)), DecodeMode::seek);
  if (!pending) return std::unexpected(std::move(pending.error()));
  DecodeRequestMap requests;
  requests.emplace(key, std::move(*pending));
  RequestedFrame first(0, std::move(requests));
  // The wakes are set before the poll, so a reply that lands between the poll and the wait still
  // rings.
  first.point_wakes();
  auto ready = first.poll();
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) {
    if (auto awaited = waiter.await(first); !awaited) return std::unexpected(std::move(awaited.error()));
  }
  // Dereferences the reply and then the frame inside it. Both exist because a true poll, or a wait
  // that succeeded, means the reply arrived without an error.
  const auto& entry = **first.requests.begin()->second.received;
  state.decoders->decoded_frame_size = std::pair{entry.width, entry.height};
  // Recorded only after success, so a source whose first decode failed is not taken for prepared
  // later.
  state.first_frame = first_frame;
  return {};
}

// Every video source decodes the first frame of its earliest layer (waited for through `waiter`, so
// a control that supersedes the installation ends it) and prerolls its spare decoder for the next
// cut on it, so playback from the start and the first cut find their frames under way. A source
// carried over from the installed plan whose earliest layer starts where it did has that frame
// decoded already.
Sampled<void> preroll_first_frames(const PlaybackPlan& plan, MediaSourceSet& sources, const DecodeWaiter& waiter) {
  for (auto& [key, state] : sources.source_states) {
    if (!state.decoders) continue;
    const VideoLayer* layer = earliest_layer_for_source(plan.visual_layers, sources.layer_sources, key);
    if (layer == nullptr) continue;
    // The sample start takes precedence over the start of the source range, the same rule by which
    // layer_tick_window picks the position of a cut.
    auto ticks = time_to_ticks(layer->sample_start.value_or(layer->source_range.start));
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    const FirstFrame first_frame{layer->id, *ticks};
    // Decodes again when the earliest layer or its start differs from the recorded one, or when no
    // frame size is known. A freshly opened source has neither and always takes this path.
    if (state.first_frame != first_frame || !state.decoders->decoded_frame_size) {
      if (auto decoded = decode_first_frame(key, state, first_frame, waiter); !decoded) return decoded;
    }

    auto window = layer_tick_window(plan.visual_layers, sources.layer_sources, key, *layer);
    if (!window) return std::unexpected(std::move(window.error()));
    if (!*window) continue;
    // A refused claim fails the installation here, whereas plan_decode_requests ignores one.
    auto claimed = claim_preroll_slot(*state.decoders, (*window)->layer_id,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>((*window)->ticks, 0)));
    if (!claimed) return claimed;
  }
  return {};
}

// The stamp of the medium's file (the first image of a sequence); none when it cannot be read.
std::optional<FileStamp> file_stamp(const playback_contract::MediaReference& medium) {
  auto path = media::local_media_path(medium.uri);
  if (!path) return std::nullopt;
  std::error_code error;
  // The overloads with an error code are used so that a missing or locked file yields no stamp
  // instead of an exception.
  const auto size = std::filesystem::file_size(*path, error);
  if (error) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(*path, error);
  if (error) return std::nullopt;
  return FileStamp{size, modified};
}

// Whether a decoder's preroll still serves its layer in the plan being installed: the layer is
// still on this source and starts at the prerolled ticks.
bool preroll_still_holds(const DecoderSlot& slot, const SourceKey& key, const PlaybackPlan& plan,
                         const LayerSourceKeys& slots) {
  // An empty slot counts as holding, since there is no preroll to drop.
  if (!slot.layer) return true;
  const SourceKey* own = find_layer_source_key(slots, *slot.layer);
  const VideoLayer* layer =
      own != nullptr && *own == key ? first_layer_with_id(plan.visual_layers, *slot.layer) : nullptr;
  if (layer == nullptr) return false;
  auto ticks = time_to_ticks(layer->sample_start.value_or(layer->source_range.start));
  // Clamped to zero just as the ticks are when a preroll is claimed, so a layer with a negative
  // start still matches its slot. A start that cannot be converted counts as no longer held.
  return ticks && static_cast<std::uint64_t>(std::max<std::int64_t>(*ticks, 0)) == slot.time;
}

// The installed set's source under `key`, taken over when it was opened from the same medium and
// its file is unchanged since: its decoders (their routing state kept for a failed installation,
// prerolls the new plan no longer needs dropped), its picture and its first frame.
bool carry_over(MediaSourceSet& installed, const SourceKey& key, const playback_contract::MediaReference& medium,
                const std::optional<FileStamp>& file, const PlaybackPlan& plan, MediaSourceSet& sources,
                SourceState& state) {
  const SourceState* old = find_source_state(installed.source_states, key);
  // Without a current stamp the source is opened afresh, even if the installed one had none
  // either: two missing stamps do not prove that the file is the same.
  if (old == nullptr || !old->medium || *old->medium != medium || !file || old->file != file) return false;
  // The decoders are shared with the installed set from here on, not copied. Until the new set is
  // installed or destroyed, both sets route through the same object.
  state.decoders = old->decoders;
  state.sequence = old->sequence;
  state.texture = old->texture;
  state.texture_identity = old->texture_identity;
  state.texture_width = old->texture_width;
  state.texture_height = old->texture_height;
  state.first_frame = old->first_frame;
  if (auto& decoders = state.decoders) {
    // The snapshot has to be taken before the loop below clears slots. If the new set is destroyed
    // without being installed, its destructor writes these values back.
    sources.carried.push_back(CarriedDecoders{decoders, decoders->last_requested_layer, decoders->slots,
                                              decoders->current_slot, decoders->decoded_frame_size});
    for (auto& slot : decoders->slots) {
      if (!preroll_still_holds(slot, key, plan, sources.layer_sources)) slot.layer.reset();
    }
  }
  return true;
}

class MediaCanvasSource final : public CanvasSource {
 public:
  explicit MediaCanvasSource(MediaCanvasSourceOptions options) : options_(std::move(options)) {
    // Filled in before the default opener is made, because that opener captures the store and
    // would otherwise capture an empty one.
    if (!options_.assessments) options_.assessments = media::new_media_service_store();
    if (!options_.open_decoders) {
      options_.open_decoders = [assessments = options_.assessments](const std::filesystem::path& path,
                                                                    const WireSelection& selection, Canvas& canvas) {
        return open_assessed_decoders(assessments, path, selection, canvas);
      };
    }
  }

  Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan& plan, const LayerSourceKeys& slots,
                                                   Canvas& canvas, const DecodeWaiter& waiter) override {
    return open_media_sources(plan, slots, canvas, waiter, nullptr);
  }

  Sampled<std::unique_ptr<SourceSet>> open_sources_from(const PlaybackPlan& plan, const LayerSourceKeys& slots,
                                                        Canvas& canvas, const DecodeWaiter& waiter,
                                                        SourceSet& installed) override {
    // A set of another type gives a null pointer here, and then nothing is carried over and each
    // source is opened afresh.
    return open_media_sources(plan, slots, canvas, waiter, dynamic_cast<MediaSourceSet*>(&installed));
  }

  Sampled<std::unique_ptr<SourceSet>> open_sources_when_shown(const PlaybackPlan& plan, const LayerSourceKeys& slots,
                                                              Canvas& canvas, const DecodeWaiter&) override {
    // Opens no file. Generated sources get an empty state, and media are noted in `unopened` until
    // open_shown_sources meets an active layer on them, so the waiter has nothing to wait for.
    auto sources = std::make_unique<MediaSourceSet>();
    sources->layer_sources = slots;
    // Kept for the later opening, so the canvas has to outlive the set for as long as sources
    // remain unopened.
    sources->canvas = &canvas;
    for (const auto& [layer, key] : slots) {
      if (is_generated_key(key)) {
        sources->source_states.try_emplace(key);
        continue;
      }
      if (sources->unopened.contains(key)) continue;
      const auto media = std::ranges::find(plan.media, key.media_id, &playback_contract::MediaReference::id);
      // An unknown medium is reported now, although its layer might not be shown until much later.
      if (media == plan.media.end()) return std::unexpected(missing_decoder_error());
      sources->unopened.emplace(key, *media);
    }
    return std::unique_ptr<SourceSet>(std::move(sources));
  }

  Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet& set, const PlaybackPlan& plan, Time time,
                                                               DecodeMode mode) override {
    // An unchecked cast: the set must come from one of this class's own open methods.
    auto requested = request_frame(static_cast<MediaSourceSet&>(set), plan, time, mode);
    if (!requested) return std::unexpected(std::move(requested.error()));
    return std::unique_ptr<FrameDecodes>(std::move(*requested));
  }

  // Obtains the frame's decodes, waits until they are complete, and then builds a picture record
  // for each active layer from bottom lane to top. In playback it also gets decoders ready for
  // coming cuts. Any error ends the call without records, though pictures already cached in their
  // sources stay there.
  Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(SourceSet& set, const PlaybackPlan& plan, Time time,
                                                                  FrameDecodes* given, Canvas& canvas, DecodeMode mode,
                                                                  const DecodeWaiter& waiter) override {
    auto& sources = static_cast<MediaSourceSet&>(set);
    if (auto opened = open_shown_sources(sources, plan, time); !opened) return std::unexpected(opened.error());
    std::unique_ptr<RequestedFrame> own;
    // Without a given frame, or with one of another type, the requests are sent here. `own` then
    // keeps the frame alive to the end of the call.
    auto* frame = dynamic_cast<RequestedFrame*>(given);
    // A caller that sent the requests itself times the whole preparation in its own span.
    std::optional<playback_contract::TimingSpan> total;
    if (given == nullptr) total.emplace(begin_span("decode.total"));
    if (frame == nullptr) {
      auto requested = request_frame(sources, plan, time, mode);
      if (!requested) return std::unexpected(std::move(requested.error()));
      own = std::move(*requested);
      frame = own.get();
    } else if (auto settled = settle_generated_sources(sources, plan, time); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    if (!frame->requests.empty()) {
      auto ready = frame->poll();
      if (!ready) return std::unexpected(std::move(ready.error()));
      if (!*ready) {
        if (auto awaited = waiter.await(*frame); !awaited) return std::unexpected(std::move(awaited.error()));
      }
    }
    DecodedFrames decoded;
    for (auto& [key, pending] : frame->requests) {
      auto entry = std::move(**pending.received);
      // The size is stored with the decoders because prepared_record reports it as the picture
      // size, apart from the size of the texture.
      if (SourceState* state = find_source_state(sources.source_states, key); state && state->decoders) {
        state->decoders->decoded_frame_size = std::pair{entry.width, entry.height};
      }
      decoded.emplace(key, std::move(entry));
    }
    // Detaches the callbacks while the requests still hold their wakes. After the map is cleared
    // the destructor could no longer reach them, and a late ring would call into a destroyed
    // frame.
    frame->release_wakes();
    frame->requests.clear();

    LayerIdSet prepared_ids;
    std::vector<PreparedLayerSource> prepared;
    for (const VideoLayer* layer : lane_order(plan.visual_layers)) {
      if (layer->is_canvas) continue;
      auto active = active_or_error(*layer, time);
      if (!active) return std::unexpected(std::move(active.error()));
      if (!*active) continue;
      // Noted for each active layer, including those that show stills or text, because the preroll
      // passes compare whole sets of shown layers.
      prepared_ids.insert(layer->id);
      const SourceKey* key = find_layer_source_key(sources.layer_sources, layer->id);
      if (key == nullptr) return std::unexpected(missing_decoder_slot_error());
      SourceState* state = find_source_state(sources.source_states, *key);
      if (state == nullptr) return std::unexpected(missing_decoder_error());
      if (auto ready = prepare_layer_picture(*layer, time, *state, *key, decoded, canvas); !ready)
        return std::unexpected(std::move(ready.error()));
      // Reached when a source has neither a cached texture nor anything that could make one; the
      // record below dereferences the texture, so it must exist.
      if (!state->texture) return std::unexpected(canvas_worker_unavailable_error());
      prepared.push_back(prepared_record(*layer, *state));
    }
    // A single frame reached by a seek claims no decoders for cuts, since it does not say that
    // playback will run on to them.
    if (mode == DecodeMode::playback) {
      if (auto lost = preroll_sources_that_lost_their_layers(plan, sources, prepared_ids); !lost)
        return std::unexpected(std::move(lost.error()));
      if (auto spare = preroll_spare_decoders(plan, sources, prepared_ids); !spare)
        return std::unexpected(std::move(spare.error()));
    }
    // Replaced only after both passes, which need the previous frame's set to see what changed. An
    // error above leaves the old set in place.
    sources.prepared_layer_ids = std::move(prepared_ids);
    return prepared;
  }

  Sampled<void> plan_prepared_continuation(SourceSet& set, const PlaybackPlan& plan, Time time,
                                           const std::set<std::int64_t>& composed_frames) override {
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // free function.
    return runtime::plan_prepared_continuation(plan, time, composed_frames, static_cast<MediaSourceSet&>(set));
  }

  // The decoders find their own way by the requests they get; the clock is not needed here.
  Sampled<void> publish_decoder_target(SourceSet&, const DecoderTarget&) override { return {}; }

  DecodeTargetVerdict retarget_skim_decoders(SourceSet& set, const PlaybackPlan& plan,
                                             std::optional<Time> target) override {
    auto& sources = static_cast<MediaSourceSet&>(set);
    bool held = false;
    bool acknowledged = false;
    for (const auto& layer : plan.visual_layers) {
      if (layer.is_canvas || is_generated(layer)) continue;
      const SourceKey* key = find_layer_source_key(sources.layer_sources, layer.id);
      SourceState* state = key == nullptr ? nullptr : find_source_state(sources.source_states, *key);
      if (state == nullptr || !state->decoders) continue;
      const auto& cell = state->decoders->decoders[state->decoders->current_slot].decode_target();
      // A decoder without a target cell cannot be steered and has no part in the verdict.
      if (cell == nullptr) continue;
      std::optional<std::uint64_t> ticks;
      if (target && layer_active_at(layer, *target)) {
        if (auto at = layer_source_ticks_at(layer, *target))
          ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(*at, 0));
      }
      ffmpeg::set_decode_target(*cell, ticks);
      if (!ticks) continue;
      held = true;
      // An acknowledged target: the request under way has more ahead than the new target costs.
      if (ffmpeg::decode_target_reached(*cell)) acknowledged = true;
    }
    // No cell took a target: `target` was empty, no layer with a steerable decoder is active
    // there, or its time could not be converted.
    if (!held) return DecodeTargetVerdict::none;
    return acknowledged ? DecodeTargetVerdict::behind : DecodeTargetVerdict::reached;
  }

 private:
  // Fills the state according to the kind of medium. A sequence only has its paths resolved, and
  // its images are read when prepare_layer_picture needs them; a still is loaded and uploaded at
  // once; anything else gets decoders. The sequence is tested first, so it wins over the image
  // flag.
  Sampled<void> open_media(const playback_contract::MediaReference& media, const SourceKey& key, Canvas& canvas,
                           SourceState& state) {
    if (media.image_sequence) {
      ImageSequenceImages images{{}, media.image_sequence->frame_duration};
      for (const auto& uri : media.image_sequence->uris) {
        auto path = media::local_media_path(uri);
        if (!path) return std::unexpected(std::move(path.error()));
        images.paths.push_back(std::move(*path));
      }
      // Set only after each path has been resolved, so a bad address in the list leaves the state
      // without a half-filled sequence.
      state.sequence = std::move(images);
      return {};
    }
    auto path = media::local_media_path(media.uri);
    if (!path) return std::unexpected(std::move(path.error()));
    if (media.is_image) return load_still_picture(canvas, *path, 0, state, unsupported_image_format_error);
    auto decoders = options_.open_decoders(*path, key.track_selection, canvas);
    if (!decoders) return std::unexpected(std::move(decoders.error()));
    state.decoders = std::move(*decoders);
    return {};
  }

  // Builds a complete new set beside the installed one. The key table is filled first because
  // carry_over reads it, and any early return destroys the new set, whose destructor gives carried
  // decoders their old routing back.
  Sampled<std::unique_ptr<SourceSet>> open_media_sources(const PlaybackPlan& plan, const LayerSourceKeys& slots,
                                                         Canvas& canvas, const DecodeWaiter& waiter,
                                                         MediaSourceSet* installed) {
    auto sources = std::make_unique<MediaSourceSet>();
    sources->layer_sources = slots;
    for (const auto& [layer, key] : slots) {
      // Layers that share a lane share a key, so the source is opened for the first of them only.
      if (sources->source_states.contains(key)) continue;
      SourceState state;
      if (!is_generated_key(key)) {
        const auto media = std::ranges::find(plan.media, key.media_id, &playback_contract::MediaReference::id);
        if (media == plan.media.end()) return std::unexpected(missing_decoder_error());
        // Stamped before opening: if the file is replaced in the meantime, the next installation
        // sees a different stamp and opens it again. A stamp taken afterwards would hide that
        // change.
        state.file = file_stamp(*media);
        if (installed == nullptr || !carry_over(*installed, key, *media, state.file, plan, *sources, state)) {
          if (auto opened = open_media(*media, key, canvas, state); !opened) return std::unexpected(opened.error());
        }
        state.medium = *media;
      }
      sources->source_states.emplace(key, std::move(state));
    }
    // Runs once all sources are in place. A wait that was superseded fails here and drops the
    // whole set, while the installed one can go on.
    if (auto prerolled = preroll_first_frames(plan, *sources, waiter); !prerolled)
      return std::unexpected(std::move(prerolled.error()));
    return std::unique_ptr<SourceSet>(std::move(sources));
  }

  // The unopened sources of the layers active at `time`, opened as `open_sources` opens them,
  // without their first frames or prerolls.
  Sampled<void> open_shown_sources(MediaSourceSet& sources, const PlaybackPlan& plan, Time time) {
    // Sets made by open_media_sources never have unopened entries, so for them the check on each
    // frame ends here.
    if (sources.unopened.empty()) return {};
    for (const auto& layer : plan.visual_layers) {
      if (layer.is_canvas || is_generated(layer)) continue;
      auto active = active_or_error(layer, time);
      if (!active) return std::unexpected(std::move(active.error()));
      if (!*active) continue;
      const SourceKey* key = find_layer_source_key(sources.layer_sources, layer.id);
      if (key == nullptr) continue;
      const auto unopened = sources.unopened.find(*key);
      if (unopened == sources.unopened.end()) continue;
      SourceState state;
      state.file = file_stamp(unopened->second);
      // On failure the entry remains in `unopened`, so the next frame that shows the layer tries
      // again.
      if (auto opened = open_media(unopened->second, *key, *sources.canvas, state); !opened) return opened;
      // Moved out before the erase, which destroys the entry. `key` points into `layer_sources`
      // and stays valid for the line after it.
      state.medium = std::move(unopened->second);
      sources.unopened.erase(unopened);
      sources.source_states.emplace(*key, std::move(state));
    }
    return {};
  }

  // The order matters: sources must be open before they can be asked, and the generated budget is
  // checked before any decoder gets work.
  Sampled<std::unique_ptr<RequestedFrame>> request_frame(MediaSourceSet& sources, const PlaybackPlan& plan, Time time,
                                                         DecodeMode mode) {
    if (auto opened = open_shown_sources(sources, plan, time); !opened) return std::unexpected(opened.error());
    if (auto settled = settle_generated_sources(sources, plan, time); !settled)
      return std::unexpected(std::move(settled.error()));
    auto index = frame_index_floor(plan.frame_duration, time);
    if (!index) return std::unexpected(std::move(index.error()));
    // Starts from what plan_prepared_continuation requested ahead for this frame.
    // request_layer_decodes skips keys already in the map, so only the missing sources are asked
    // now.
    auto frame = std::make_unique<RequestedFrame>(*index, take_pending_decodes(sources, *index));
    // If a request fails, the frame goes out of scope and its destructor gives up those sent
    // before it.
    if (auto sent = request_layer_decodes(plan.visual_layers, time, sources, mode, nullptr, frame->requests); !sent)
      return std::unexpected(std::move(sent.error()));
    // Done last, because the callbacks are attached to the entries present at this moment. Later
    // entries would never ring.
    frame->point_wakes();
    return frame;
  }

  // Expects a texture, which the caller has checked. Without decoders the picture size equals the
  // texture size; with them it is the size of the last decoded frame, which may differ from the
  // texture's.
  static PreparedLayerSource prepared_record(const VideoLayer& layer, const SourceState& state) {
    PreparedLayerSource record;
    record.key = layer.id;
    record.picture = *state.texture;
    record.texture_width = state.texture_width;
    record.texture_height = state.texture_height;
    record.picture_width = state.texture_width;
    record.picture_height = state.texture_height;
    if (state.decoders && state.decoders->decoded_frame_size) {
      std::tie(record.picture_width, record.picture_height) = *state.decoders->decoded_frame_size;
    }
    return record;
  }

  MediaCanvasSourceOptions options_;
};

}  // namespace

// Pending requests nobody will take any more are given up before their decoders go.
MediaSourceSet::~MediaSourceSet() {
  if (pending_frame_decodes) give_up(pending_frame_decodes->decodes);
  // Not installed: the installed set routes its requests as it did before.
  for (auto& kept : carried) {
    // Runs for whatever is still listed in `carried`, so the list has to be emptied when a set is
    // installed. Otherwise destroying that set later would turn its decoders back to old routing.
    auto& decoders = *kept.decoders;
    decoders.last_requested_layer = std::move(kept.last_requested_layer);
    decoders.slots = std::move(kept.slots);
    decoders.current_slot = kept.current_slot;
    decoders.decoded_frame_size = kept.decoded_frame_size;
  }
}

std::shared_ptr<CanvasSource> media_canvas_source(MediaCanvasSourceOptions options) {
  return std::make_shared<MediaCanvasSource>(std::move(options));
}

std::optional<SourceKey> next_active_generated_source(VisualLayers::const_iterator& cursor,
                                                      VisualLayers::const_iterator last, Time time,
                                                      const LayerSourceKeys& layer_sources) {
  for (; cursor != last; ++cursor) {
    const VideoLayer& layer = *cursor;
    if (!is_generated(layer) || !layer_active_at(layer, time)) continue;
    const SourceKey* key = find_layer_source_key(layer_sources, layer.id);
    // A layer without a key is passed over here; prepare_layer_sources is where that becomes an
    // error.
    if (key == nullptr) continue;
    // Steps past the layer before returning, so the next call does not find the same one again.
    ++cursor;
    return *key;
  }
  return std::nullopt;
}

// Adds one request for each video source with an active layer, at the source ticks that the layer
// shows at `time`. Entries already in `requests` are respected, which lets a caller pass in work
// that is under way.
Sampled<void> request_layer_decodes(const VisualLayers& layers, Time time, MediaSourceSet& sources, DecodeMode mode,
                                    const std::vector<SourceKey>* excluded, DecodeRequestMap& requests) {
  for (const VideoLayer* layer : lane_order(layers)) {
    if (layer->is_canvas || is_generated(*layer)) continue;
    auto active = active_or_error(*layer, time);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) continue;
    const SourceKey* key = find_layer_source_key(sources.layer_sources, layer->id);
    if (key == nullptr) return std::unexpected(missing_decoder_slot_error());
    // On a shared source the lowest lane asks and the other layers use its frame. They have the
    // same ranges, so the ticks would be the same.
    if (requests.contains(*key)) continue;
    // A binary search, so the caller must pass the list sorted.
    if (excluded != nullptr && std::ranges::binary_search(*excluded, *key)) continue;
    SourceState* state = find_source_state(sources.source_states, *key);
    // Stills and sequences have no decoders and are made ready in prepare_layer_picture.
    if (state == nullptr || !state->decoders) continue;
    auto ticks = layer_source_ticks_at(*layer, time);
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    auto pending = request_slot_decode(*state->decoders, layer->id,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(*ticks, 0)), mode);
    // Requests sent before the failure stay in the map; giving them up is left to its owner.
    if (!pending) return std::unexpected(std::move(pending.error()));
    requests.emplace(*key, std::move(*pending));
  }
  return {};
}

// Looks for the run of consecutive composed frames at or after `time` and asks the decoders for
// the first frame behind it, so that playback finds it under way when the run is used up. At most
// one such frame is pending; request_frame picks it up by its index.
Sampled<void> plan_prepared_continuation(const PlaybackPlan& plan, Time time,
                                         const std::set<std::int64_t>& composed_frames, MediaSourceSet& sources) {
  auto index = frame_index_floor(plan.frame_duration, time);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto found = composed_frames.lower_bound(*index);
  if (found == composed_frames.end()) {
    // With nothing composed from here on there is no run to continue, and requests left from an
    // earlier one are of no use.
    if (sources.pending_frame_decodes) give_up(sources.pending_frame_decodes->decodes);
    sources.pending_frame_decodes.reset();
    return {};
  }
  // Grows the run in both directions from the frame found. At index 10 with frames 8, 9, 11, 12,
  // 13 and 20 composed, the search finds 11; frame 10 is missing, so the run is 11 to 13 and the
  // next frame is 14. The limit checks keep the steps from overflowing.
  std::int64_t first = *found;
  while (first > std::numeric_limits<std::int64_t>::min() && composed_frames.contains(first - 1)) --first;
  std::int64_t last = *found;
  while (last < std::numeric_limits<std::int64_t>::max() && composed_frames.contains(last + 1)) ++last;
  auto next = checked::add(last, std::int64_t{1});
  // The same frame is under way already. Asking again would cancel that work and start it over.
  if (sources.pending_frame_decodes && next && sources.pending_frame_decodes->frame_index == *next) return {};
  if (sources.pending_frame_decodes) give_up(sources.pending_frame_decodes->decodes);
  sources.pending_frame_decodes.reset();
  // The frame's start time as a fraction: frame 14 at a duration of 1001/30000 starts at
  // 14014/30000. An overflow in the index or in this product is reported, with the old requests
  // already given up.
  auto start = next ? checked::mul(*next, plan.frame_duration.numerator) : next;
  if (!start) return std::unexpected(prepared_continuation_overflow_error());
  const Time continuation{*start, plan.frame_duration.denominator};

  std::vector<SourceKey> excluded;
  // Unless the run begins at frame 0, sources that fed the last prepared pictures are left out, so
  // the seek requests below do not pull away a decoder that is in use.
  const bool exclude = first != 0 && !sources.prepared_layer_ids.empty();
  if (exclude) {
    for (const auto& id : sources.prepared_layer_ids) {
      if (const SourceKey* key = find_layer_source_key(sources.layer_sources, id)) excluded.push_back(*key);
    }
    // Sorted for the binary search in request_layer_decodes, and made unique since several layers
    // can share a source.
    std::ranges::sort(excluded);
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  }
  DecodeRequestMap requests;
  auto sent = request_layer_decodes(plan.visual_layers, continuation, sources, DecodeMode::seek,
                                    exclude ? &excluded : nullptr, requests);
  if (!sent) {
    // The map is a plain local, not a RequestedFrame, so nothing else would cancel what was
    // already sent.
    give_up(requests);
    return sent;
  }
  // `next` has a value here, because the overflow return above covers the empty case. When no
  // source needed a request nothing is stored, and the next call works the run out again.
  if (!requests.empty()) sources.pending_frame_decodes = PendingFrameDecodes{*next, std::move(requests)};
  return {};
}

}  // namespace velmor::runtime
