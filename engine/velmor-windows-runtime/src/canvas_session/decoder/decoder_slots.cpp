// Addressing decode and preroll requests to one decoder of a source's pair.

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_runtime/decoder_slots.hpp>

#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {
namespace {

bool holds(const DecoderSlot& slot, std::string_view layer) { return slot.layer && *slot.layer == layer; }

// Raises the count first: the thread lowers it when it takes the message.
bool send_request(VideoDecoderHandle& decoder, DecodeRequest request) {
  // The decoder thread skips read-ahead while this count is not zero, so raising it early also
  // makes read-ahead give way to the message about to arrive.
  decoder.pending_requests().fetch_add(1, std::memory_order_acq_rel);
  const auto& sender = decoder.sender();
  return sender.has_value() && sender->send(std::move(request));
}

// Prerolls carry no cancel flag, so they never count as given up.
bool given_up(const DecodeRequest& request) {
  const auto* decode = std::get_if<DecodeRequest::Decode>(&request.message);
  return decode != nullptr && decode->cancel->load(std::memory_order_acquire);
}

// A decode request, sent after the waiting decodes their requesters gave up: those are answered
// here as superseded, so a thread kept from running meanwhile finds only live requests.
bool send_decode(VideoDecoderHandle& decoder, DecodeRequest request) {
  decoder.pending_requests().fetch_add(1, std::memory_order_acq_rel);
  const auto& sender = decoder.sender();
  std::vector<DecodeRequest> dropped;
  const bool sent = sender.has_value() && sender->send_dropping(std::move(request), given_up, dropped);
  // The thread will not take the dropped requests, so their share of the count is removed here;
  // otherwise it would never return to zero and read-ahead would stay off. With two stale decodes
  // waiting, the count goes from 2 to 3 and back to 1.
  decoder.pending_requests().fetch_sub(dropped.size(), std::memory_order_acq_rel);
  for (DecodeRequest& stale : dropped) {
    auto& decode = std::get<DecodeRequest::Decode>(stale.message);
    (void)decode.reply.send(DecodeReply(std::unexpect, preroll_superseded_error()));
    // Rung after the reply is sent, so a woken requester finds its answer.
    if (decode.wake) decode.wake->ring();
  }
  return sent;
}

}  // namespace

RuntimeError preroll_capacity_error() {
  return RuntimeError{"Video preroll capacity exceeded", std::nullopt, false,
                      playback_contract::ErrorCode::invalidArgument};
}

Sampled<std::unique_ptr<SourceDecoders>> create_source_decoders(const VideoDecoderSource& source,
                                                                const media::DecodeDeviceManager& resources,
                                                                const media::AssessmentRegistryRef& assessments,
                                                                const VideoDecoderOptions& options) {
  auto first = spawn_video_decoder(source, resources, assessments, options);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = spawn_video_decoder(source, resources, assessments, options);
  // On failure the first decoder is destroyed on return, which closes its channel and joins its
  // thread.
  if (!second) return std::unexpected(std::move(second.error()));
  return std::make_unique<SourceDecoders>(SourceDecoders{.decoders = {std::move(*first), std::move(*second)},
                                                         .last_requested_layer = std::nullopt,
                                                         .slots = {},
                                                         .current_slot = 0,
                                                         .decoded_frame_size = std::nullopt});
}

// Picks the decoder prerolled for this layer if there is one, else the current decoder, and
// returns the pending reply without waiting for the frame.
Sampled<PendingDecode> request_slot_decode(SourceDecoders& sources, std::string_view layer, std::uint64_t target,
                                           DecodeMode mode) {
  const bool same_as_last = sources.last_requested_layer && *sources.last_requested_layer == layer;
  std::size_t chosen = sources.current_slot;
  bool matched = false;
  for (std::size_t i = 0; i < 2; ++i) {
    // A preroll serves only targets at or after its time: one at 500 fits a target of 620 but not
    // 400. Taking it makes its decoder current, and the other becomes the spare.
    if (holds(sources.slots[i], layer) && sources.slots[i].time <= target) {
      chosen = i;
      matched = true;
      sources.current_slot = i;
      break;
    }
  }
  // The decode moves this decoder away from its prerolled position, so the claim ends here whether
  // or not it matched.
  sources.slots[chosen].layer.reset();
  // Playback reads on from where the decoder stands. That holds for a matching preroll or the
  // layer requested last; any other layer has to seek first.
  if (mode == DecodeMode::playback && !matched && !same_as_last) mode = DecodeMode::seek;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [reply_sender, reply_receiver] = make_one_shot<DecodeReply>();
  auto wake = std::make_shared<DecodeReplyWake>();
  DecodeRequest request{DecodeRequest::Decode{std::move(reply_sender), cancel, target, mode, wake}};
  if (!send_decode(sources.decoders[chosen], std::move(request)))
    return std::unexpected(canvas_worker_unavailable_error());
  // Recorded only once the request is sent, so a failed send does not let the next playback
  // request pass as a continuation.
  sources.last_requested_layer = std::string(layer);
  return PendingDecode{std::move(reply_receiver), std::nullopt, std::move(cancel), std::move(wake)};
}

Sampled<void> claim_preroll_slot(SourceDecoders& sources, std::string layer, std::uint64_t time) {
  // A layer that already holds a slot keeps it with its old time, even if the new time differs.
  if (holds(sources.slots[0], layer) || holds(sources.slots[1], layer)) return {};
  // The decoder not in current use comes first, the current one only when the other is claimed.
  // With current_slot 0, slot 1 is tried, then 0, and with both claimed the call fails.
  std::size_t slot = 1 - sources.current_slot;
  if (sources.slots[slot].layer) {
    if (sources.slots[sources.current_slot].layer) return std::unexpected(preroll_capacity_error());
    slot = sources.current_slot;
  }
  if (!send_request(sources.decoders[slot], DecodeRequest{DecodeRequest::Preroll{time}}))
    return std::unexpected(canvas_worker_unavailable_error());
  // Claimed after the send, so a failed one leaves the slot as it was.
  sources.slots[slot] = DecoderSlot{std::move(layer), time};
  return {};
}

// Unlike claim_preroll_slot, never moves the current decoder: when the other slot is claimed it
// succeeds without prerolling.
Sampled<void> preroll_spare_slot(SourceDecoders& sources, std::string layer, std::uint64_t time) {
  if (sources.slots[1 - sources.current_slot].layer) return {};
  return claim_preroll_slot(sources, std::move(layer), time);
}

}  // namespace velmor::runtime
