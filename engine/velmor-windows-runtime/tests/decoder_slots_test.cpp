// g++ 12 takes the moved-from alternatives of the request variant for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_runtime/decoder_slots.hpp>

#include <gtest/gtest.h>

namespace velmor::runtime::decoder_slots_test {
namespace {

// A source whose two decoders' channels the test reads itself: what each request sent, and where.
struct RecordedSource {
  // Optional so that a test can destroy the receiver and leave the sender without a reader.
  std::optional<ChannelReceiver<DecodeRequest>> inbox[2];
  std::unique_ptr<SourceDecoders> sources;

  RecordedSource() {
    // Keeps the receiving end and gives the handle an empty thread, so a request stays in its
    // channel until take() reads it. The count of pending requests starts at 0.
    auto handle = [&](int i) {
      auto [sender, receiver] = make_channel<DecodeRequest>();
      inbox[i].emplace(std::move(receiver));
      return VideoDecoderHandle(std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0), std::thread{},
                                nullptr);
    };
    // Braces evaluate their elements left to right, so decoder 0 gets inbox 0 and decoder 1 gets
    // inbox 1. With current_slot at 0, decoder 1 is the spare one when a test starts.
    sources.reset(new SourceDecoders{.decoders = {handle(0), handle(1)},
                                     .last_requested_layer = std::nullopt,
                                     .slots = {},
                                     .current_slot = 0,
                                     .decoded_frame_size = std::nullopt});
  }

  // The one message decoder `i` got since the last look, as (kind, time, mode).
  struct Sent {
    // A preroll carries no mode, so take() leaves the default seek in place. That is why
    // Sent{true, 100} and Sent{true, 100, DecodeMode::seek} compare equal.
    bool preroll = false;
    std::uint64_t time = 0;
    DecodeMode mode = DecodeMode::seek;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  // The deadline is the present moment, so an empty channel gives nullopt at once instead of
  // blocking the test.
  std::optional<Sent> take(int i) {
    auto next = inbox[i]->receive_until(std::chrono::steady_clock::now());
    auto* request = std::get_if<DecodeRequest>(&next);
    if (request == nullptr) return std::nullopt;
    // Sending raised this count and no thread runs here to lower it, so the test does so for the
    // request it took.
    sources->decoders[i].pending_requests().fetch_sub(1);
    if (auto* preroll = std::get_if<DecodeRequest::Preroll>(&request->message)) return Sent{true, preroll->time};
    const auto& decode = std::get<DecodeRequest::Decode>(request->message);
    return Sent{false, decode.target, decode.mode};
  }
};

using Sent = RecordedSource::Sent;

// Layer "b" is prerolled for time 100 on the spare decoder and then asked for in playback mode. At
// 100 or 150 the spare takes over and simply plays on; at 99 its position is already too late, so
// decoder 0 stays current.
TEST(DecoderSlots, APrerolledLayerSwitchesTheCurrentDecoderAtOrAfterItsTime) {
  struct Case {
    const char* name;
    std::uint64_t target;
    bool last_requested;  // the layer was the last one asked before the preroll
    int decoder;
    DecodeMode sent;
  };
  const Case cases[] = {
      {"at the preroll time", 100, false, 1, DecodeMode::playback},
      {"after it", 150, false, 1, DecodeMode::playback},
      {"before it", 99, false, 0, DecodeMode::seek},
      {"before it, the last layer asked", 99, true, 0, DecodeMode::playback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedSource source;
    auto& s = *source.sources;
    // Makes "b" the last layer asked of decoder 0, which is what turns the later decode at 99 from
    // a seek into playback. The take() empties the inbox so that the next look finds only the
    // message under test.
    if (c.last_requested) {
      ASSERT_TRUE(request_slot_decode(s, "b", 0, DecodeMode::seek).has_value());
      (void)source.take(0);
    }
    ASSERT_TRUE(preroll_spare_slot(s, "b", 100).has_value());
    EXPECT_EQ(source.take(1), (Sent{true, 100, DecodeMode::seek}));
    ASSERT_TRUE(request_slot_decode(s, "b", c.target, DecodeMode::playback).has_value());
    EXPECT_EQ(source.take(c.decoder), (Sent{false, c.target, c.sent}));
    EXPECT_EQ(s.current_slot, static_cast<std::size_t>(c.decoder));
    // This bites in the first two cases, where the slot held "b"; slot 0 was never filled.
    EXPECT_FALSE(s.slots[c.decoder].layer.has_value()) << "a decode empties its slot";
  }
}

// The first request for "a" cannot continue from anything, so playback at 10 is sent as a seek. By
// the second one "a" is the last layer requested, and playback at 20 goes out unchanged.
TEST(DecoderSlots, PlaybackForAnUnheldLayerStartsExact) {
  RecordedSource source;
  auto& s = *source.sources;
  ASSERT_TRUE(request_slot_decode(s, "a", 10, DecodeMode::playback).has_value());
  ASSERT_TRUE(request_slot_decode(s, "a", 20, DecodeMode::playback).has_value());
  EXPECT_EQ(source.take(0), (Sent{false, 10, DecodeMode::seek}));
  EXPECT_EQ(source.take(0), (Sent{false, 20, DecodeMode::playback}));
  EXPECT_EQ(source.take(1), std::nullopt);
}

TEST(DecoderSlots, PrerollsFillTheSpareThenTheCurrentDecoder) {
  RecordedSource source;
  auto& s = *source.sources;
  ASSERT_TRUE(claim_preroll_slot(s, "b", 100).has_value());
  EXPECT_EQ(source.take(1), (Sent{true, 100}));
  // The slot still holds "b" although its message has been taken, so asking again succeeds, sends
  // nothing and keeps time 100 rather than 500.
  ASSERT_TRUE(claim_preroll_slot(s, "b", 500).has_value()) << "already held: nothing is sent";
  EXPECT_EQ(source.take(1), std::nullopt);
  EXPECT_EQ(s.slots[1].time, 100U);
  // Where claim_preroll_slot falls back to the current decoder, this call touches only the spare
  // and reports success without sending.
  ASSERT_TRUE(preroll_spare_slot(s, "c", 200).has_value()) << "the spare is busy";
  EXPECT_EQ(source.take(0), std::nullopt);
  ASSERT_TRUE(claim_preroll_slot(s, "c", 200).has_value());
  EXPECT_EQ(source.take(0), (Sent{true, 200})) << "the current decoder while only the spare is busy";
  EXPECT_EQ(s.current_slot, 0U);
  // Both slots now hold a layer, "b" and "c", so a third one is refused and neither channel gets a
  // message.
  const auto full = claim_preroll_slot(s, "d", 300);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), preroll_capacity_error());
  EXPECT_EQ(full.error().message, "Video preroll capacity exceeded");
  EXPECT_EQ(source.take(0), std::nullopt);
  EXPECT_EQ(source.take(1), std::nullopt);
}

TEST(DecoderSlots, WaitingDecodesGivenUpAreAnsweredAtTheNextSendAndLeaveTheChannel) {
  RecordedSource source;
  auto& s = *source.sources;
  std::vector<PendingDecode> sent;
  for (const std::uint64_t target : {10, 20, 30}) {
    auto decode = request_slot_decode(s, "a", target, DecodeMode::exact_read_ahead);
    ASSERT_TRUE(decode.has_value());
    sent.push_back(std::move(*decode));
  }
  sent[0].cancel->store(true);
  sent[1].cancel->store(true);
  // The thread has taken nothing yet: the next request answers the two given up.
  ASSERT_TRUE(request_slot_decode(s, "a", 40, DecodeMode::exact_read_ahead).has_value());
  // The deadline is now, so both answers must already have been there when the fourth request
  // returned.
  for (int i = 0; i < 2; ++i) {
    auto taken = sent[i].reply.take_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(std::holds_alternative<DecodeReply>(taken)) << i;
    const auto& reply = std::get<DecodeReply>(taken);
    ASSERT_FALSE(reply.has_value()) << i;
    EXPECT_EQ(reply.error().message, "Playback preroll superseded by control") << i;
  }
  // Four were sent and two dropped, and take() has not run yet, which leaves 2.
  EXPECT_EQ(s.decoders[0].pending_requests().load(), 2U);
  EXPECT_EQ(source.take(0), (Sent{false, 30, DecodeMode::exact_read_ahead}));
  EXPECT_EQ(source.take(0), (Sent{false, 40, DecodeMode::exact_read_ahead}));
  EXPECT_EQ(source.take(0), std::nullopt);
}

TEST(DecoderSlots, AGoneDecoderIsUnavailable) {
  RecordedSource source;
  auto& s = *source.sources;
  source.inbox[0].reset();  // the thread's end of the channel is gone
  const auto decode = request_slot_decode(s, "a", 10, DecodeMode::seek);
  ASSERT_FALSE(decode.has_value());
  EXPECT_EQ(decode.error().message, "Canvas worker unavailable");
  // A failed send must not record "a" as the last layer, or a later playback request would skip
  // its seek.
  EXPECT_FALSE(s.last_requested_layer.has_value());
  EXPECT_EQ(s.decoders[0].pending_requests().load(), 1U) << "the count stays raised";
  ASSERT_TRUE(preroll_spare_slot(s, "a", 10).has_value()) << "the other decoder still takes prerolls";
}

}  // namespace
}  // namespace velmor::runtime::decoder_slots_test
