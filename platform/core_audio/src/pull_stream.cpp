/*
 * Plays a caller's source through a backend stream and works out how much of it has been heard.
 * The backend calls pull() when it wants frames; pull() runs the source, pads, scales and counts,
 * and position() subtracts from that count what was dropped or is still on its way. Where the
 * backend needs polling, a thread keeps the device moving.
 */
#include <velmor_core_audio/pull_stream.hpp>

#include <pthread.h>

namespace velmor::core_audio {

Result<std::unique_ptr<PullStream>> PullStream::open(PullSource source, PullStreamOptions options,
                                                     std::shared_ptr<AudioBackend> backend) {
  if (!source || !backend || options.buffer_frames == 0) return std::unexpected(com::E_INVALIDARG);
  auto stream = backend->open_stream(options.buffer_frames);
  if (!stream) return std::unexpected(stream.error());
  std::unique_ptr<PullStream> self(new PullStream(std::move(backend), std::move(*stream)));
  auto* raw = self.get();
  // The callback may run inside this call, so the object is already complete and at its final heap
  // address.
  auto hr = self->stream_->set_pull(
      [raw, source = std::move(source)](std::span<float> out) mutable { return raw->pull(source, out); });
  if (com::failed(hr)) return std::unexpected(hr);
  if (self->backend_->needs_polling()) self->poller_ = std::thread([raw] { raw->poll_loop(); });
  return self;
}

PullStream::PullStream(std::shared_ptr<AudioBackend> backend, std::unique_ptr<BackendStream> stream)
    : backend_(std::move(backend)), stream_(std::move(stream)) {}

// The thread uses stream_, so it is joined before the stream is stopped and destroyed.
PullStream::~PullStream() {
  if (poller_.joinable()) {
    {
      std::lock_guard guard(poll_lock_);
      poll_quit_ = true;
    }
    poll_wake_.notify_all();
    poller_.join();
  }
  (void)stream_->stop();
  stream_.reset();  // no pull reaches this object after the stream is gone
}

std::size_t PullStream::pull(PullSource& source, std::span<float> out) {
  auto filled = std::min(source(out), out.size() / 2);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * filled), out.end(), 0.0F);
  if (auto v = volume(); v != 1.0F)
    for (auto& x : out) x *= v;
  // Counts the padding too: a source that gives 100 of 480 frames still advances the count by 480.
  pulled_.fetch_add(out.size() / 2, std::memory_order_acq_rel);
  return out.size() / 2;
}

void PullStream::poll_loop() {
  (void)pthread_setname_np(pthread_self(), "velmor-audio-st");  // the OS keeps 15 characters
  std::unique_lock guard(poll_lock_);
  while (!poll_quit_) {
    // Unlocked so the destructor can set poll_quit_ while the device plays.
    guard.unlock();
    (void)stream_->padding();  // lets the device play and refill up to now
    guard.lock();
    poll_wake_.wait_for(guard, std::chrono::milliseconds(5), [this] { return poll_quit_; });
  }
}

HRESULT PullStream::start() {
  auto hr = stream_->start();
  if (com::succeeded(hr)) running_ = true;
  return hr;
}

HRESULT PullStream::stop() {
  auto hr = stream_->stop();
  if (com::succeeded(hr)) running_ = false;
  return hr;
}

HRESULT PullStream::flush() {
  bool was_running = running_;
  if (was_running)
    if (auto hr = stop(); com::failed(hr)) return hr;
  // Read before the reset, which empties the buffer: these frames were pulled but will not be
  // heard.
  auto held = stream_->padding();
  if (!held) return held.error();
  if (auto hr = stream_->reset(); com::failed(hr)) return hr;
  dropped_ += *held;
  return was_running ? start() : com::S_OK;
}

void PullStream::set_volume(float volume) noexcept { volume_.store(volume, std::memory_order_relaxed); }

std::uint32_t PullStream::buffer_frames() const noexcept { return stream_->buffer_frames(); }
std::uint64_t PullStream::latency_frames() const { return stream_->device_latency_frames(); }

Result<std::uint64_t> PullStream::position() {
  // Asked first, because it can make the device pull more, and pulled() must include those frames.
  auto held = stream_->padding();
  if (!held) return std::unexpected(held.error());
  auto heard = pulled() - dropped_;
  // With 52,800 pulled, none dropped, 4,800 held and 480 of latency, the position is 47,520.
  auto behind = static_cast<std::uint64_t>(*held) + stream_->device_latency_frames();
  return heard > behind ? heard - behind : 0;
}

}  // namespace velmor::core_audio
