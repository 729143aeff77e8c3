/*
 * Turns decoded stereo float frames into one gapless run and hands it to a sink.
 * deliver_audio_frame cuts a frame to the interval, has deliver_silence_until fill the gap before
 * it, drops what an earlier frame already covered and offers the rest. The position in that run
 * lives in DeliveryState, so the same state must be carried from frame to frame of a pass. One
 * sink collects floats, the other converts to 16-bit bytes for a writer, and a null sink only
 * counts.
 */
#include <velmor_windows_ffmpeg/pcm_sink.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace velmor::ffmpeg {

namespace {

constexpr std::uint64_t kSilencePiece = 2048;
// One piece of stereo silence (16 KiB); every silence span is a prefix of it.
constexpr std::array<float, kSilencePiece * 2> kSilence{};

std::int64_t as_position(std::uint64_t frames) noexcept {
  return frames > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(frames);
}

Delivery offer(PcmSink* sink, std::span<const float> samples, DeliveryState& state) {
  // Only a sink's refusal sets cancelled, so a caller can tell it from the plain stop that
  // deliver_audio_frame returns at the interval's end.
  if (sink == nullptr || sink->offer(samples) == SinkAnswer::take) return Delivery::go_on;
  state.cancelled = true;
  return Delivery::stop;
}

}  // namespace

SinkAnswer FloatListSink::offer(std::span<const float> samples) {
  if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return SinkAnswer::stop;
  if (should_stop_ && should_stop_()) return SinkAnswer::stop;
  // Both stop checks come before the insert, so a refused block leaves the list as it was.
  out_.insert(out_.end(), samples.begin(), samples.end());
  return SinkAnswer::take;
}

std::int16_t wav_sample(float sample, float gain) noexcept {
  const float scaled = sample * gain;
  // std::clamp lets NaN through and converting NaN to an integer is undefined, so it becomes
  // silence. Infinities clamp to full scale.
  if (std::isnan(scaled)) return 0;
  // 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives 16383.5, which rounds to 16384.
  const double level = std::round(static_cast<double>(std::clamp(scaled, -1.0f, 1.0f)) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(level, -32768.0, 32767.0));
}

SinkAnswer WavSink::offer(std::span<const float> samples) {
  if (cancel_.load(std::memory_order_relaxed)) return SinkAnswer::stop;
  const std::uint64_t frames = samples.size() / 2;
  if (frames == 0) return SinkAnswer::take;
  // The std::min keeps the unsigned difference from wrapping. A block over the limit is refused
  // whole: with 100 frames left, a block of 101 writes nothing.
  if (frames > max_frames_ - std::min(frames_written_, max_frames_)) {
    size_limit_reached_ = true;
    return SinkAnswer::stop;
  }
  bytes_.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through uint16_t keeps the two's complement bits; the low byte is stored first, so
    // 0x1234 becomes 34 12.
    const auto v = static_cast<std::uint16_t>(wav_sample(samples[i], gain_));
    bytes_[2 * i] = static_cast<std::byte>(v & 0xff);
    bytes_[2 * i + 1] = static_cast<std::byte>(v >> 8);
  }
  if (const std::error_code error = writer_(bytes_)) {
    write_error_ = error;
    return SinkAnswer::stop;
  }
  frames_written_ = checked::saturating_add(frames_written_, frames);
  return SinkAnswer::take;
}

bool is_silence_span(std::span<const float> samples) noexcept {
  // Tests where the samples lie, not their values, so decoded audio that happens to be all zeros
  // is not taken for filler.
  const auto address = reinterpret_cast<std::uintptr_t>(samples.data());
  const auto first = reinterpret_cast<std::uintptr_t>(kSilence.data());
  return address >= first && address + samples.size_bytes() <= first + sizeof kSilence;
}

Delivery deliver_silence_until(std::uint64_t target, DeliveryState& state, PcmSink* sink) {
  while (state.delivered < target) {
    // With a sink, a gap of 5000 frames goes out as pieces of 2048, 2048 and 904.
    const std::uint64_t missing = target - state.delivered;
    // Counting needs no pieces: a corrupt timestamp far ahead must not mean hours of loop.
    const std::uint64_t piece = sink == nullptr ? missing : std::min(missing, kSilencePiece);
    state.delivered += piece;
    state.touched = true;
    if (offer(sink, std::span(kSilence.data(), piece * 2), state) == Delivery::stop) return Delivery::stop;
  }
  return Delivery::go_on;
}

Delivery deliver_audio_frame(std::span<const float> samples, std::int64_t position,
                             std::optional<TickInterval> interval, DeliveryState& state, PcmSink* sink) {
  using checked::saturating_add;
  using checked::saturating_sub;
  const std::int64_t n = static_cast<std::int64_t>(samples.size() / 2);
  const std::int64_t p = position;
  const std::int64_t e = saturating_add(p, n);
  const std::int64_t lo = interval ? as_position(ticks_to_48k_frames(interval->start)) : p;
  const std::int64_t hi = interval ? as_position(ticks_to_48k_frames(interval->end)) : e;
  if (p >= hi) return Delivery::stop;
  if (lo >= e || n == 0) return Delivery::go_on;

  // a and b bound the part of the frame inside the interval. With lo 1000, hi 5000 and a frame of
  // 1024 at 800, a is 200, b is 1024 and q is 1000.
  const std::int64_t a = std::min(n, std::max<std::int64_t>(saturating_sub(lo, p), 0));
  const std::int64_t b = std::max(a, std::min(n, std::max<std::int64_t>(saturating_sub(hi, p), 0)));
  if (a == b) return Delivery::go_on;
  const std::int64_t q = saturating_add(p, a);

  std::int64_t base = lo;
  if (!interval) {
    if (!state.first_time) state.first_time = frames_48k_to_ticks(q);
    base = signed_ticks_to_48k_frames(*state.first_time);
  }
  const auto expected = static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_sub(q, base), 0));
  if (deliver_silence_until(expected, state, sink) == Delivery::stop) return Delivery::stop;

  // The silence call has brought delivered up to at least expected, so this cannot wrap. It is the
  // overlap with earlier audio: 824 delivered and 800 expected skips 24 frames.
  const std::uint64_t skip = state.delivered - expected;
  const auto part = static_cast<std::uint64_t>(b - a);
  if (skip >= part) return Delivery::go_on;
  if (!state.first_time) state.first_time = frames_48k_to_ticks(q);
  const std::uint64_t count = part - skip;
  state.delivered = checked::saturating_add(state.delivered, count);
  state.touched = true;
  const auto first = static_cast<std::size_t>(a) + static_cast<std::size_t>(skip);
  return offer(sink, samples.subspan(first * 2, static_cast<std::size_t>(count) * 2), state);
}

}  // namespace velmor::ffmpeg
