#pragma once
// The canvas source over real media: decoder pairs for video sources, still images and image
// sequences through the engine's still-image decoder, generated text and shape pictures drawn on
// the canvas. One picture is cached per source and replaced only when what it shows (frame
// identity, image index) or its size changes; generated pictures are released when none of their
// layers is active at a prepared time.
//
// Decode requests of one frame all go out before the first wait (through the session's waiter),
// and the requests of the frame after a composed run are sent ahead and kept for the preparation of
// that frame. Playback preparations also preroll the spare decoder of a source for the next layer
// that does not continue the shown one seamlessly. Everything runs on the canvas thread; only the
// decoders' channels, pending counts and each request's cancel flag are shared.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_runtime/canvas_source.hpp>
#include <velmor_runtime/decoder_slots.hpp>
#include <velmor_runtime/source_maps.hpp>

namespace velmor::runtime {

// Generated pictures of the active generated sources together: at most 256 MiB of 4-byte pixels.
inline constexpr std::uint64_t kGeneratedContentBudget = 268'435'456;

// The images of an image-sequence source.
struct ImageSequenceImages {
  std::vector<std::filesystem::path> paths;
  Time frame_duration;
};

// The layer whose first frame a video source decoded when it was opened, at those source ticks.
struct FirstFrame {
  std::string layer;
  std::int64_t ticks = 0;
  friend bool operator==(const FirstFrame&, const FirstFrame&) = default;
};

// The size and modification time of a medium's file when its source was opened.
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One source of the installed plan with its cached picture.
struct SourceState {
  // Video sources only; shared with the installed set while a new plan that carried the source
  // over is being installed.
  std::shared_ptr<SourceDecoders> decoders;
  std::optional<playback_contract::MediaReference> medium;  // what it was opened from; none generated
  std::optional<FileStamp> file;                            // none when the file could not be read
  std::optional<FirstFrame> first_frame;
  std::optional<ImageSequenceImages> sequence;
  std::optional<CanvasTexture> texture;
  std::int64_t texture_identity = 0;  // 0 generated or still, the image index, or the frame identity
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
};

// Decode requests already sent for one frame of the plan's grid.
struct PendingFrameDecodes {
  std::int64_t frame_index = 0;
  std::map<SourceKey, PendingDecode> decodes;
};

using DecodeRequestMap = std::map<SourceKey, PendingDecode>;

// The routing state of a carried-over decoder pair as the installed set left it.
struct CarriedDecoders {
  std::shared_ptr<SourceDecoders> decoders;
  std::optional<std::string> last_requested_layer;
  std::array<DecoderSlot, 2> slots{};
  std::size_t current_slot = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> decoded_frame_size;
};

class MediaSourceSet final : public SourceSet {
 public:
  ~MediaSourceSet() override;
  // Forgets the routing state kept for a failed installation.
  void commit() override { carried.clear(); }
  LayerSourceKeys layer_sources;
  std::map<SourceKey, SourceState> source_states;
  std::optional<PendingFrameDecodes> pending_frame_decodes;
  LayerIdSet prepared_layer_ids;  // of the last successful preparation
  // Until committed: the decoders shared with the installed set, restored when this set is dropped.
  std::vector<CarriedDecoders> carried;
  // A renderer's set: the media sources no requested time has shown yet, opened on `canvas` when
  // one does; they have no state until then.
  std::map<SourceKey, playback_contract::MediaReference> unopened;
  Canvas* canvas = nullptr;
};

// Opens the decoder pair of a video source; the shipped one assesses the file and opens the
// decoders the assessment picks on the canvas's device.
using SourceDecoderFactory = std::function<Sampled<std::unique_ptr<SourceDecoders>>(
    const std::filesystem::path& path, const WireSelection& selection, Canvas& canvas)>;

struct MediaCanvasSourceOptions {
  SourceDecoderFactory open_decoders;        // empty: assessed decoders
  media::AssessmentRegistryRef assessments;  // empty: a store of the source's own
};

[[nodiscard]] std::shared_ptr<CanvasSource> media_canvas_source(MediaCanvasSourceOptions options = {});

// One decode request per active media layer's source with decoders that has no entry in `requests`
// and is not excluded, in lane order (equal lanes in plan order). Requests sent before a failure
// stay in the map.
[[nodiscard]] Sampled<void> request_layer_decodes(const VisualLayers& layers, Time time, MediaSourceSet& sources,
                                                  DecodeMode mode, const std::vector<SourceKey>* excluded,
                                                  DecodeRequestMap& requests);

// Requests the frame after the run of composed frames at or after `time`'s frame, unless that frame
// is already requested; no composed frame from there on drops what was pending.
[[nodiscard]] Sampled<void> plan_prepared_continuation(const PlaybackPlan& plan, Time time,
                                                       const std::set<std::int64_t>& composed_frames,
                                                       MediaSourceSet& sources);

// The next generated layer from `cursor` active at `time` that has a source key; the cursor moves
// past every layer examined.
[[nodiscard]] std::optional<SourceKey> next_active_generated_source(VisualLayers::const_iterator& cursor,
                                                                    VisualLayers::const_iterator last, Time time,
                                                                    const LayerSourceKeys& layer_sources);

[[nodiscard]] RuntimeError missing_decoder_error();
[[nodiscard]] RuntimeError missing_decoder_slot_error();
[[nodiscard]] RuntimeError unsupported_sequence_image_error();
[[nodiscard]] RuntimeError generated_content_budget_error();
[[nodiscard]] RuntimeError prepared_continuation_overflow_error();

}  // namespace velmor::runtime
