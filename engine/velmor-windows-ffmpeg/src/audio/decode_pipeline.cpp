// The decode pass: packets in, resampled frames placed on the 48 kHz clock, delivered.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

#include "audio/decode_pipeline.hpp"
#include "input/local_input.hpp"

namespace velmor::ffmpeg::detail {

namespace {

using checked::saturating_add;
using checked::saturating_mul;
using checked::saturating_sub;

// Runs one decode pass: packets go to the codec, its frames get a start time in ticks, are
// resampled, and are delivered at positions counted in 48 kHz frames. run_decode_pass prepares the
// shared state and Pass does the work, with handle_frame keeping the clock, place delivering and
// drain_resampler flushing what the resampler holds back. The resampler and its next_position live
// in the AudioDecoder, so they outlast a Pass. Given a keep point, a pass saves frames past the
// interval's end there, and a resuming pass delivers them before it reads new packets.
constexpr const char* kInterrupted = "audio decode interrupted";
// Added to each computed output size. It also keeps the request above zero when the resampler
// reports no delay, since av_frame_get_buffer refuses a frame without samples.
constexpr int kResamplerSpare = 32;

// Send failures after which the packet is dropped and decoding goes on: damaged data, and
// decoder-private error values some builds return for the same.
bool is_droppable_send_error(int err) {
  return err == AVERROR_INVALIDDATA || err == AVERROR_PATCHWELCOME || err == AVERROR_UNKNOWN || err == -0x01030C0A ||
         err == -0x03030C0A || err == -0x04030C0A;
}

// A retryable failure lets decode_audio_interval try again from the beginning; interruptions pass
// false.
std::unexpected<PassError> failure(std::string text, bool retryable = true) {
  return std::unexpected(PassError{std::move(text), retryable});
}

// FFmpeg's codec identifier name without its prefix, as in AAC or PCM_S16LE.
std::string codec_id_name(const AVCodecContext& codec) {
  std::string name = avcodec_get_name(codec.codec_id);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Subtracts in 128 bits, because two positions of opposite sign can lie further apart than 64 bits
// hold; the result is capped instead.
std::int64_t distance(std::int64_t a, std::int64_t b) {
  return checked::saturate<std::int64_t>(checked::magnitude(static_cast<checked::i128>(a) - b));
}

// An empty engine-PCM frame with room for `frames`.
FramePtr engine_pcm_frame(std::int64_t frames) {
  FramePtr output = allocate_frame();
  if (output == nullptr) return output;
  output->format = AV_SAMPLE_FMT_FLT;
  output->sample_rate = static_cast<int>(kEngineSampleRate);
  av_channel_layout_copy(&output->ch_layout, &ChannelLayout::stereo().get());
  // Here nb_samples is the capacity. swr_convert_frame replaces it with the number of frames
  // written, which the callers then read.
  output->nb_samples = static_cast<int>(std::min<std::int64_t>(frames, std::numeric_limits<int>::max()));
  if (av_frame_get_buffer(output.get(), 0) < 0) output.reset();
  return output;
}

// stop means that delivery was cancelled or the interval's end was reached. It is not a failure,
// and run still drains the resampler unless delivery was cancelled.
enum class Flow : std::uint8_t { go_on, stop };

class Pass {
 public:
  Pass(AudioDecoder& decoder, const PassSettings& settings, PcmSink* sink, PassState& state)
      : decoder_(decoder), settings_(settings), sink_(sink), state_(state) {
    // A resuming pass needs a non-null keep. The time is read here, before resume() empties the
    // point.
    time_ = settings.resume ? settings.keep->time : settings.initial_time;
    // One step of the stream's time base in 48 kHz frames, rounded up: 1/1000 gives (48000 + 999)
    // / 1000 = 48, and 1/44100 gives 2. Timestamps cannot place a frame more finely, so deviations
    // up to this size are taken as rounding.
    const std::int64_t unit =
        (static_cast<std::int64_t>(decoder.time_base_num) * kEngineSampleRate + decoder.time_base_den - 1) /
        decoder.time_base_den;
    tolerance_ = std::max<std::int64_t>(unit, 1);
  }

  std::expected<void, PassError> run();

 private:
  std::expected<Flow, PassError> resume();
  // Keeps the frames of a placed span from the interval's end on, for reading on.
  void carry_past_end(std::span<const float> samples, std::int64_t position);
  // The pass stops at the interval's end: reading on may start here.
  void mark_end_reached();
  bool carry_broken_ = false;  // the frames past the end do not follow one another
  bool interrupted() const {
    return settings_.interrupt != nullptr && settings_.interrupt->load(std::memory_order_relaxed);
  }
  std::expected<Flow, PassError> receive_frames();
  std::expected<Flow, PassError> handle_frame(AVFrame& frame);
  std::expected<Flow, PassError> drain_resampler(bool check_interrupt);
  std::expected<Flow, PassError> place(AVFrame& output, std::int64_t frames);

  AudioDecoder& decoder_;
  const PassSettings& settings_;
  PcmSink* sink_;
  PassState& state_;
  FramePtr frame_ = allocate_frame();
  // Start of the current frame in ticks from the container's start. It moves on by each handled
  // frame's duration, which places a following frame that has no timestamp.
  std::int64_t time_ = 0;
  // Length of a chained file so far, counted from its samples; unused for other files.
  double seconds_ = 0;
  std::int64_t tolerance_ = 1;
};

std::expected<void, PassError> Pass::run() {
  PacketPtr packet = allocate_packet();
  if (packet == nullptr || frame_ == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
  AVFormatContext& input = *decoder_.input;
  AVCodecContext& codec = *decoder_.decoder;
  const DecodeInterrupt interrupt{settings_.interrupt, nullptr};

  Flow flow = Flow::go_on;
  if (settings_.resume) {
    auto resumed = resume();
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    flow = *resumed;
  }
  while (flow == Flow::go_on) {
    auto read = read_packet_retrying(input, *packet, interrupt);
    // A read that was aborted by the interrupt flag is not retryable; other read errors are.
    if (!read) return failure(ffmpeg_error_message(read.error()), read.error() != AVERROR_EXIT || !interrupted());
    if (*read == PacketRead::end_of_input) break;
    if (interrupted()) return failure(kInterrupted, false);
    // The codec can take an empty packet as the end of the stream and begin draining, so it is
    // dropped here.
    if (packet->stream_index != decoder_.stream_index || packet->size == 0) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(&codec, packet.get());
    // The codec has its own reference by now, so the packet is emptied once for all the paths
    // below.
    av_packet_unref(packet.get());
    if (sent < 0) {
      if (is_droppable_send_error(sent)) continue;
      return failure("send audio packet (" + codec_id_name(codec) + "): " + ffmpeg_error_message(sent));
    }
    auto received = receive_frames();
    if (!received) return std::unexpected(std::move(received.error()));
    flow = *received;
  }

  if (flow == Flow::go_on) {
    // A null packet starts draining, after which the codec takes no more packets until it is
    // flushed. It is sent at the end of input only, so a pass stopped at the interval's end leaves
    // the codec able to read on.
    if (const int err = avcodec_send_packet(&codec, nullptr); err < 0) {
      return failure("finish audio packets: " + ffmpeg_error_message(err));
    }
    auto received = receive_frames();
    if (!received) return std::unexpected(std::move(received.error()));
  }
  // A stop at the interval's end comes through here too: frames still in the resampler may belong
  // before that end, and carry_past_end keeps those beyond it.
  if (state_.delivery.cancelled || !decoder_.resampler) return {};
  auto drained = drain_resampler(true);
  if (!drained) return std::unexpected(std::move(drained.error()));
  return {};
}

std::expected<Flow, PassError> Pass::resume() {
  AudioReadOnPoint& point = *settings_.keep;
  const std::vector<float> carried = std::move(point.carried);
  const std::int64_t carried_position = point.carried_position;
  FramePtr pending = std::move(point.pending);
  const std::int64_t time = point.time;
  // Emptied before anything is delivered, because carry_past_end and mark_end_reached write into
  // this same point and would otherwise add to the old contents.
  point = AudioReadOnPoint{};
  if (!carried.empty()) {
    const std::span<const float> span(carried);
    const Delivery delivered = deliver_audio_frame(span, carried_position, settings_.interval, state_.delivery, sink_);
    carry_past_end(span, carried_position);
    if (delivered == Delivery::stop) {
      // This interval ends inside the carried frames: the rest waits for the next one.
      if (!state_.delivery.cancelled) {
        // The pending frame has not been resampled, so it goes back with its time, to follow the
        // frames that carry_past_end has just kept.
        point.pending = std::move(pending);
        point.time = time;
        mark_end_reached();
      }
      return Flow::stop;
    }
  }
  if (pending == nullptr) return Flow::go_on;
  return handle_frame(*pending);
}

void Pass::carry_past_end(std::span<const float> samples, std::int64_t position) {
  AudioReadOnPoint* point = settings_.keep;
  if (point == nullptr || !settings_.interval || state_.delivery.cancelled || decoder_.chained_ogg) return;
  const auto end_frame = static_cast<std::int64_t>(ticks_to_48k_frames(settings_.interval->end));
  const std::int64_t count = static_cast<std::int64_t>(samples.size() / 2);
  // With the end at 48000, a span of 1500 frames at 47000 gives from = 1000: 1000 frames lie in
  // the interval and 500 are kept from position 48000. A span wholly before the end gives from ==
  // count and keeps nothing.
  const std::int64_t from = std::clamp<std::int64_t>(end_frame - position, 0, count);
  if (from == count) return;
  if (point->carried.empty()) {
    point->carried_position = position + from;
  } else if (point->carried_position + static_cast<std::int64_t>(point->carried.size() / 2) != position + from) {
    carry_broken_ = true;
  }
  // Samples are interleaved stereo, two floats to a frame.
  point->carried.insert(point->carried.end(), samples.begin() + from * 2, samples.begin() + count * 2);
}

// Decoders that dither with a noise generator: what they decode depends on every frame before, so
// reading on would give other noise than the window decoded afresh.
bool decodes_with_noise(const AVCodecContext& codec) noexcept {
  return codec.codec_id == AV_CODEC_ID_AC3 || codec.codec_id == AV_CODEC_ID_EAC3;
}

void Pass::mark_end_reached() {
  AudioReadOnPoint* point = settings_.keep;
  // Where reading on is ruled out, reached stays false and read_audio_interval_on refuses the
  // point.
  if (point == nullptr || !settings_.interval || decoder_.chained_ogg || carry_broken_) return;
  if (decodes_with_noise(*decoder_.decoder)) return;
  point->end = settings_.interval->end;
  point->reached = true;
}

std::expected<Flow, PassError> Pass::receive_frames() {
  // Any negative result ends the loop, whether the codec wants more input, is finished or met a
  // decode error; the pass then goes on with the next packet.
  while (avcodec_receive_frame(decoder_.decoder.get(), frame_.get()) >= 0) {
    auto flow = handle_frame(*frame_);
    av_frame_unref(frame_.get());
    if (!flow || *flow == Flow::stop) return flow;
  }
  return Flow::go_on;
}

std::expected<Flow, PassError> Pass::handle_frame(AVFrame& frame) {
  if (decoder_.chained_ogg) {
    // Timestamps can start over in each chained part, so the clock is built from sample counts:
    // after a first frame of 960 samples at 48000 Hz the next one starts at 0.02 s, or 200,000
    // ticks.
    const double ticks = std::round(seconds_ * static_cast<double>(kTicksPerSecond));
    // Converting NaN or a value beyond 64 bits to an integer is undefined, so both are caught
    // first.
    time_ = std::isnan(ticks) ? 0
                              : (ticks >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                                : static_cast<std::int64_t>(ticks));
    seconds_ += static_cast<double>(frame.nb_samples) / std::max(frame.sample_rate, 1);
  } else if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
    // The container's start is in microseconds, times 10 for ticks.
    time_ = saturating_sub(pts_to_ticks(frame.best_effort_timestamp, decoder_.time_base_num, decoder_.time_base_den),
                           saturating_mul(decoder_.container_start_us, 10));
  }
  const auto& interval = settings_.interval;
  // Set before the return below, so a pass that delivers nothing can still report audio beyond the
  // interval.
  if (audio_frame_is_usable(frame, time_, interval)) state_.end_seen = true;
  if (interval && time_ >= interval->end) {
    AudioReadOnPoint* point = settings_.keep;
    if (point != nullptr && !decoder_.chained_ogg) {
      // Not resampled yet: the next interval begins with it.
      point->pending = allocate_frame();
      // A new reference is needed, because receive_frames releases the frame as soon as this
      // returns. If it cannot be had, reached stays false and nothing reads on past the lost
      // frame.
      if (point->pending == nullptr || av_frame_ref(point->pending.get(), &frame) < 0) {
        point->pending.reset();
        return Flow::stop;
      }
      point->time = time_;
      mark_end_reached();
    }
    return Flow::stop;
  }

  const std::int64_t duration =
      samples_to_ticks(frame.nb_samples, static_cast<std::uint32_t>(std::max(frame.sample_rate, 0))).ticks;
  const SampleFormat format = sample_format_of(frame.format);
  const bool malformed = format.kind == SampleKind::none || frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0;
  const auto advance = [&] { time_ = saturating_add(time_, duration); };
  // A malformed frame wholly before the interval just moves the clock. A later one goes on to
  // create_stereo_resampler and is skipped there if it is refused as invalid.
  if (malformed && interval && saturating_add(time_, duration) <= interval->start) {
    advance();
    return Flow::go_on;
  }

  const bool specified = frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC;
  const ChannelLayout layout =
      specified ? ChannelLayout(frame.ch_layout) : ChannelLayout::default_for(frame.ch_layout.nb_channels & 0xffff);
  auto& current = decoder_.resampler;
  if (!current || current->input_format != format || !current->input_layout.same_as(layout.get()) ||
      current->input_rate != frame.sample_rate) {
    const bool had_one = current.has_value();
    if (had_one) {
      // The old resampler's tail comes before this frame in time, so it is placed before the new
      // resampler takes over.
      auto drained = drain_resampler(false);
      if (!drained || *drained == Flow::stop) return drained;
    }
    auto made = create_stereo_resampler(format, layout.get(), frame.sample_rate);
    if (!made) {
      if (made.error() == AVERROR_INVALIDDATA || made.error() == AVERROR(EINVAL)) {
        advance();
        return Flow::go_on;
      }
      return failure("create audio resampler (" + describe_sample_format(format) + ", " +
                     std::to_string(layout.channels()) + " channels, " + std::to_string(frame.sample_rate) +
                     " Hz): " + ffmpeg_error_message(made.error()));
    }
    std::int64_t position = signed_ticks_to_48k_frames(time_);
    // With next_position 48001, a computed 48000 and a tolerance of 2, the new resampler goes on
    // at 48001, so timestamp rounding makes neither gap nor overlap.
    if (had_one && distance(current->next_position, position) <= tolerance_) position = current->next_position;
    made->next_position = position;
    current = std::move(*made);
  }

  // Read before the conversion changes it; both the buffer size and the output position below
  // depend on it.
  const std::int64_t delay = std::max<std::int64_t>(swr_get_delay(current->context.get(), kEngineSampleRate), 0);
  // The delay, this frame's length at 48 kHz rounded up, and the spare: 1024 samples at 44100 Hz
  // with a delay of 16 need 16 + 1115 + 32 = 1163 frames.
  const std::int64_t room =
      delay +
      (static_cast<std::int64_t>(frame.nb_samples) * kEngineSampleRate + std::max(frame.sample_rate, 1) - 1) /
          std::max(frame.sample_rate, 1) +
      kResamplerSpare;
  FramePtr copy;
  AVFrame* source = &frame;
  if (!specified) {
    // swr_convert_frame rejects a frame whose layout differs from the one the resampler was made
    // for, so a relabelled copy goes in.
    copy = allocate_frame();
    if (copy == nullptr) return failure(ffmpeg_error_message(AVERROR(ENOMEM)));
    copy->format = frame.format;
    copy->nb_samples = frame.nb_samples;
    copy->sample_rate = frame.sample_rate;
    // The samples are copied under the frame's own layout (the copy insists on equal layouts),
    // then the copy is relabelled with the default one.
    int err = av_channel_layout_copy(&copy->ch_layout, &frame.ch_layout);
    if (err >= 0) err = av_frame_get_buffer(copy.get(), 0);
    if (err >= 0) err = av_frame_copy(copy.get(), &frame);
    if (err >= 0) err = av_frame_copy_props(copy.get(), &frame);
    if (err >= 0) err = av_channel_layout_copy(&copy->ch_layout, &layout.get());
    if (err < 0) return failure("resample audio frame: " + ffmpeg_error_message(err));
    source = copy.get();
  }
  FramePtr output = engine_pcm_frame(room);
  if (output == nullptr) return failure("resample audio frame: " + ffmpeg_error_message(AVERROR(ENOMEM)));
  if (const int err = swr_convert_frame(current->context.get(), output.get(), source); err < 0)
    return failure("resample audio frame: " + ffmpeg_error_message(err));

  // The output begins with samples held back from earlier frames, so it starts that delay before
  // this frame: 48000 with a delay of 16 gives 47984. Under a tolerance of 2 a next_position of
  // 47985 is left alone, while 47000 jumps to 47984.
  const std::int64_t expected = saturating_sub(signed_ticks_to_48k_frames(time_), delay);
  if (distance(current->next_position, expected) > tolerance_) current->next_position = expected;
  auto placed = place(*output, output->nb_samples);
  if (placed && *placed == Flow::stop && !state_.delivery.cancelled && settings_.keep != nullptr) {
    // This frame has gone through the resampler in full and its output past the end is carried, so
    // reading on continues at the time after it.
    settings_.keep->time = saturating_add(time_, duration);
    mark_end_reached();
  }
  if (!placed || *placed == Flow::stop) return placed;
  advance();
  return Flow::go_on;
}

std::expected<Flow, PassError> Pass::place(AVFrame& output, std::int64_t frames) {
  AudioResampler& resampler = *decoder_.resampler;
  const std::int64_t position = resampler.next_position;
  std::int64_t next = 0;
  if (__builtin_add_overflow(position, frames, &next)) return failure("audio sample clock overflow");
  // The clock moves on before delivery, so it also counts the frames of a span on which delivery
  // stops.
  resampler.next_position = next;
  const auto* samples = reinterpret_cast<const float*>(output.data[0]);
  const std::span<const float> span(samples, static_cast<std::size_t>(frames) * 2);
  const Delivery delivered = deliver_audio_frame(span, position, settings_.interval, state_.delivery, sink_);
  // Comes after delivery, because carry_past_end checks the cancelled flag that delivery may just
  // have set.
  carry_past_end(span, position);
  return delivered == Delivery::stop ? Flow::stop : Flow::go_on;
}

// Converting without input flushes the resampler, and this repeats until no frames come out. place
// moves next_position on for each batch, so the tail follows the earlier output directly.
std::expected<Flow, PassError> Pass::drain_resampler(bool check_interrupt) {
  for (;;) {
    if (check_interrupt && interrupted()) return failure(kInterrupted, false);
    SwrContext* context = decoder_.resampler->context.get();
    const std::int64_t delay = std::max<std::int64_t>(swr_get_delay(context, kEngineSampleRate), 0);
    FramePtr output = engine_pcm_frame(delay + kResamplerSpare);
    if (output == nullptr) return failure("flush audio resampler: " + ffmpeg_error_message(AVERROR(ENOMEM)));
    if (const int err = swr_convert_frame(context, output.get(), nullptr); err < 0)
      return failure("flush audio resampler: " + ffmpeg_error_message(err));
    if (output->nb_samples == 0) return Flow::go_on;
    auto placed = place(*output, output->nb_samples);
    if (!placed || *placed == Flow::stop) return placed;
  }
}

}  // namespace

std::expected<void, PassError> run_decode_pass(AudioDecoder& decoder, const PassSettings& settings, PcmSink* sink,
                                               PassState& state) {
  // A fresh pass must not mix in samples left from another position, while a resuming one goes on
  // with the same resampler and its next_position.
  if (!settings.resume) decoder.resampler.reset();
  if (settings.keep != nullptr && !settings.resume) *settings.keep = AudioReadOnPoint{};
  // From here on plan_audio_positioning no longer takes the decoder to be standing at the start.
  decoder.used = true;
  state = PassState{};
  auto ran = Pass(decoder, settings, sink, state).run();
  // A failed pass may have filled the point partway, so it is emptied and cannot be read on from.
  if (!ran && settings.keep != nullptr) *settings.keep = AudioReadOnPoint{};
  return ran;
}

}  // namespace velmor::ffmpeg::detail
