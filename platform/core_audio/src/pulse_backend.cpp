/*
 * Plays streams through a PulseAudio server. The backend connects on the first open, and its
 * streams share that connection with its main loop thread and lock. A stream is created corked;
 * start and stop uncork and cork it, and samples reach the server either through write or from the
 * write callback, which runs the pull source. Requests the server must answer are awaited through
 * finish, which blocks the calling thread up to the timeout. An open that finds the connection
 * failed makes a new one.
 */
#include <thread>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {
namespace {

using Clock_ = std::chrono::steady_clock;

// The server connection every stream of one backend shares. All libpulse calls are made with
// the threaded main loop locked; waits poll the state in 1 ms steps up to the timeout, so a server
// that stops answering (or dies) ends every wait with an error instead of a hang.
class Connection {
 public:
  explicit Connection(PulseAudioOptions options) : options_(std::move(options)) {}
  // Stopping the loop ends its thread, so the context can then be released without the lock. The
  // lock must not be held here, as stopping waits for that thread.
  ~Connection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // Must not be taken on the loop's own thread, which already holds the lock while it runs
  // callbacks. Hold it once only: wait_locked releases a single level.
  struct Lock {
    pa_threaded_mainloop* loop;
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
  };

  // Connects when not connected (again after a failure); S_OK once ready.
  HRESULT ensure() {
    // wait_locked lets go of the loop lock, so this second lock keeps another open from replacing
    // the context during the wait.
    std::lock_guard guard(connect_lock_);
    if (loop_ == nullptr) {
      loop_ = pa_threaded_mainloop_new();
      if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) return com::E_OUTOFMEMORY;
    }
    Lock lock(loop_);
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return com::S_OK;
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.application_name.c_str());
    if (context_ == nullptr) return com::E_OUTOFMEMORY;
    // With a null name libpulse picks its default server.
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    // The flag keeps libpulse from starting a server of its own.
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return com::AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto ready = wait_locked([&] {
      // A failed or terminated context ends the wait too, without using up the timeout.
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) return com::AUDCLNT_E_SERVICE_NOT_RUNNING;
    return com::S_OK;
  }

  // With the loop locked: true once `done` holds, false after the timeout.
  template <class F>
  bool wait_locked(F done) {
    const auto deadline = Clock_::now() + options_.timeout;
    while (!done()) {
      if (Clock_::now() >= deadline) return false;
      // The loop thread can take in the server's answers only while the lock is free; `done`
      // itself runs with it held.
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  // Waits for an operation to finish; its own callback is not needed.
  HRESULT finish(pa_operation* op) {
    // libpulse returns no operation when the request could not be made.
    if (op == nullptr) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    bool done = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // An operation that outlasts the timeout is cancelled. The reference is given up in either
    // case, so the caller must not use it again.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok ? com::S_OK : com::AUDCLNT_E_DEVICE_INVALIDATED;
  }

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }

 private:
  PulseAudioOptions options_;
  std::mutex connect_lock_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

class PulseStream final : public BackendStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, std::uint32_t id, std::uint32_t buffer)
      : connection_(std::move(connection)), id_(id), buffer_(buffer) {}

  ~PulseStream() override {
    // Null when connect was not called or could not create the stream.
    if (stream_ == nullptr) return;
    Connection::Lock lock(connection_->loop());
    // The callback holds a plain pointer to this object, so it is removed first.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  HRESULT connect() {
    Connection::Lock lock(connection_->loop());
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    stream_ = pa_stream_new(connection_->context(), "Velmor", &spec, nullptr);
    if (stream_ == nullptr) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    // A frame is two 4-byte floats, so 9,600 frames are 76,800 bytes.
    const std::uint32_t bytes = buffer_ * 8;
    pa_buffer_attr attr{bytes, bytes, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1)};
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
      return com::AUDCLNT_E_DEVICE_INVALIDATED;
    auto settled = connection_->wait_locked([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    return com::S_OK;
  }

  std::uint32_t id() const noexcept override { return id_; }
  std::uint32_t buffer_frames() const noexcept override { return buffer_; }

  HRESULT write(std::span<const float> interleaved) override {
    if (interleaved.size() % 2 != 0) return com::E_INVALIDARG;
    Connection::Lock lock(connection_->loop());
    if (!alive()) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    // Without a free callback libpulse copies the samples, so the caller may reuse its buffer
    // after the call.
    if (pa_stream_write(stream_, interleaved.data(), interleaved.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return com::AUDCLNT_E_BUFFER_ERROR;
    return com::S_OK;
  }

  HRESULT set_pull(PullSource source) override {
    Connection::Lock lock(connection_->loop());
    // In place before the callback that runs it is registered.
    pull_ = std::move(source);
    pa_stream_set_write_callback(stream_, &PulseStream::on_writable, this);
    // This first fill runs the source on the calling thread, with the loop locked.
    if (alive())  // the server's first request may have come before the callback was set
      if (auto room = pa_stream_writable_size(stream_); room != static_cast<std::size_t>(-1) && room > 0)
        on_writable(stream_, room, this);
    return com::S_OK;
  }

  Result<std::uint32_t> padding() override {
    Connection::Lock lock(connection_->loop());
    if (!alive()) return std::unexpected(com::AUDCLNT_E_DEVICE_INVALIDATED);
    // The automatic updates come about once a second: ask for the indexes now.
    if (auto hr = connection_->finish(pa_stream_update_timing_info(stream_, nullptr, nullptr)); com::failed(hr))
      return std::unexpected(hr);
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (info == nullptr || info->write_index_corrupt || info->read_index_corrupt) return 0U;
    // The indexes are in bytes: 76,800 written and 38,400 read leave 38,400, or 4,800 frames. The
    // read index can pass the write index when the stream runs dry, which counts as nothing held.
    const auto held = info->write_index - info->read_index;
    return held <= 0 ? 0U : static_cast<std::uint32_t>(std::min<std::int64_t>(held / 8, buffer_));
  }

  HRESULT start() override { return cork(false, true); }
  HRESULT stop() override { return cork(true, false); }

  // Drops what the server still holds; unlike the null device, this accepts a running stream.
  HRESULT reset() override {
    Connection::Lock lock(connection_->loop());
    if (!alive()) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    return connection_->finish(pa_stream_flush(stream_, nullptr, nullptr));
  }

  std::uint64_t device_latency_frames() override {
    Connection::Lock lock(connection_->loop());
    if (!alive()) return 0;
    // Uses the last timing information without asking the server; a padding() call just before
    // makes it fresh. A sink delay of 10,000 microseconds is 480 frames.
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    return info == nullptr ? 0 : info->sink_usec * kSampleRate / 1'000'000;
  }

 private:
  // The caller holds the loop lock.
  bool alive() const { return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  HRESULT cork(bool corked, bool trigger) {
    Connection::Lock lock(connection_->loop());
    if (!alive()) return com::AUDCLNT_E_DEVICE_INVALIDATED;
    // As with the null device, stopping a stopped stream succeeds and changes nothing.
    if (corked && pa_stream_is_corked(stream_) == 1) return com::S_FALSE;
    if (auto hr = connection_->finish(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr)); com::failed(hr))
      return hr;
    // Without prebuffering the uncorked stream plays at once; the trigger only hurries the
    // server, and it refuses one when nothing waits to start.
    if (trigger) (void)connection_->finish(pa_stream_trigger(stream_, nullptr, nullptr));
    return com::S_OK;
  }

  // On the main loop's thread, with the loop locked.
  static void on_writable(pa_stream* s, std::size_t bytes, void* self_) {
    auto* self = static_cast<PulseStream*>(self_);
    // Rounded down to whole frames: 30 bytes hold 7 floats, of which 6 are used. The zeros make a
    // short fill play as silence.
    self->scratch_.assign(bytes / sizeof(float) / 2 * 2, 0.0F);
    if (self->scratch_.empty()) return;
    (void)self->pull_(self->scratch_);
    (void)pa_stream_write(s, self->scratch_.data(), self->scratch_.size() * sizeof(float), nullptr, 0,
                          PA_SEEK_RELATIVE);
  }

  // Keeps the loop and context alive until the last stream is gone, even after the backend.
  std::shared_ptr<Connection> connection_;
  std::uint32_t id_;
  std::uint32_t buffer_;
  pa_stream* stream_ = nullptr;
  PullSource pull_;
  std::vector<float> scratch_;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(PulseAudioOptions options) : connection_(std::make_shared<Connection>(std::move(options))) {}

  Result<std::unique_ptr<BackendStream>> open_stream(std::uint32_t buffer_frames) override {
    if (buffer_frames == 0) return std::unexpected(com::AUDCLNT_E_BUFFER_SIZE_ERROR);
    if (auto hr = connection_->ensure(); com::failed(hr)) return std::unexpected(hr);
    // A failed connect still uses up the id; the stream's destructor then releases what was made.
    auto stream = std::make_unique<PulseStream>(connection_, next_id_.fetch_add(1), buffer_frames);
    if (auto hr = stream->connect(); com::failed(hr)) return std::unexpected(hr);
    return stream;
  }
  // The reference stays valid because system_clock() keeps its own static pointer.
  const Clock& clock() const noexcept override { return *system_clock(); }

 private:
  std::shared_ptr<Connection> connection_;
  std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace

// Does not contact the server; a missing one shows up in open_stream.
std::shared_ptr<AudioBackend> make_pulse_audio_backend(PulseAudioOptions options) {
  return std::make_shared<PulseBackend>(std::move(options));
}

}  // namespace velmor::core_audio
