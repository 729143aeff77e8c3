#pragma once
// The decoder pair of one video source and the choice of decoder for each request.
//
// Each decoder of the pair has a slot: a slot holding a layer means that decoder was prerolled for
// that layer from the slot's source time and has not been asked for a frame since. A decode
// request goes to the decoder prerolled for its layer at or before its target (which becomes the
// current decoder), else to the current one; a playback request that neither matched a slot nor
// continues the last requested layer is sent as an exact read. Prerolls take the spare decoder, or
// the current one while only the spare is busy. Everything runs on the canvas thread; only the
// decoders' pending counts and each request's cancel flag are shared with the decoder threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <velmor_runtime/video_decoder.hpp>

namespace velmor::runtime {

struct DecoderSlot {
  std::optional<std::string> layer;
  std::uint64_t time = 0;  // source ticks the decoder was prerolled from
};

struct SourceDecoders {
  std::array<VideoDecoderHandle, 2> decoders;
  std::optional<std::string> last_requested_layer;  // of the last decode sent
  std::array<DecoderSlot, 2> slots{};
  std::size_t current_slot = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> decoded_frame_size;
};

// A request in flight: dropping it drops the receiver, and the decoder's reply is discarded.
struct PendingDecode {
  OneShotReceiver<DecodeReply> reply;
  std::optional<DecodeReply> received;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<DecodeReplyWake> wake;  // the decoder rings it after replying
};

// Two decoder threads for `source`; the first is dropped when the second cannot start.
[[nodiscard]] Sampled<std::unique_ptr<SourceDecoders>> create_source_decoders(
    const VideoDecoderSource& source, const media::DecodeDeviceManager& resources,
    const media::AssessmentRegistryRef& assessments, const VideoDecoderOptions& options = {});

// Sends a `Decode` for `layer` at `target` without waiting; "Canvas worker unavailable" when the
// chosen decoder's thread is gone.
[[nodiscard]] Sampled<PendingDecode> request_slot_decode(SourceDecoders& sources, std::string_view layer,
                                                         std::uint64_t target, DecodeMode mode);
// Prerolls a decoder for `layer` from `time` unless a slot already holds the layer; "Video preroll
// capacity exceeded" when both slots hold other layers.
[[nodiscard]] Sampled<void> claim_preroll_slot(SourceDecoders& sources, std::string layer, std::uint64_t time);
// Does nothing while the spare slot holds a layer, else `claim_preroll_slot`.
[[nodiscard]] Sampled<void> preroll_spare_slot(SourceDecoders& sources, std::string layer, std::uint64_t time);

[[nodiscard]] RuntimeError preroll_capacity_error();

}  // namespace velmor::runtime
