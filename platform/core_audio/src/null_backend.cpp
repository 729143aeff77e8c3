/*
 * Simulates stereo audio output without a device and records the calls made on it. No thread runs
 * here: a stream method that reads or changes the queue first catches the stream up to the clock,
 * then acts on current state. The backend and its streams share one locked state, which also holds
 * the call list, the fault hook and, for the WAV variant, the mix. Each stream holds a reference
 * to that state, so it can outlive the backend.
 */
#include <algorithm>
#include <deque>
#include <map>

#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {

// One device for every stream of a null backend. Consumption is computed from the clock when a
// stream is touched: a started stream plays one frame per 1/48,000 s of its clock while it has
// frames; a continuous one is refilled before it could run dry.
struct NullAudioBackend::Shared {
  struct StreamState {
    std::uint32_t buffer_frames = 0;
    std::deque<float> queue;  // interleaved frames not yet played
    PullSource pull;
    bool running = false;
    std::chrono::nanoseconds origin{0};  // when the current run (or the frames after an underrun) began
    // Frames played since `origin`; the elapsed frames minus this count are still due.
    std::uint64_t consumed_in_run = 0;
  };

  Shared(std::shared_ptr<Clock> c, bool m) : clock(std::move(c)), mixes(m) {}

  // Plays what `s` has played up to `now`.
  void catch_up(std::uint32_t id, StreamState& s, std::chrono::nanoseconds now) {
    if (!s.running) return;
    // Started at 0 with 9,600 frames queued and touched at 100 ms, 4,800 are due and 4,800 stay
    // queued.
    std::uint64_t due = frames_in(now - s.origin) - s.consumed_in_run;
    while (due > 0) {
      // Refilling on each pass lets a pull stream play more than one buffer per touch: 48,000 due
      // frames with a 4,800-frame buffer take ten passes. Only a stream without a source can run
      // dry below.
      if (s.pull) refill(s);
      auto take = std::min<std::uint64_t>(due, s.queue.size() / 2);
      if (take == 0) break;
      play(id, frames_in(s.origin) + s.consumed_in_run, s, take);
      s.consumed_in_run += take;
      due -= take;
    }
    // Leaves the buffer full, so the source has run one whole buffer ahead of the clock.
    if (s.pull) refill(s);
    if (due > 0) {  // ran dry: what is written later plays from now
      s.origin = now;
      s.consumed_in_run = 0;
    }
  }

  // The source runs with the shared lock held, so it must not call back into this backend.
  void refill(StreamState& s) {
    auto held = s.queue.size() / 2;
    if (held >= s.buffer_frames) return;
    scratch.assign(2 * (s.buffer_frames - held), 0.0F);
    (void)s.pull(scratch);  // a short fill is played as silence
    s.queue.insert(s.queue.end(), scratch.begin(), scratch.end());
  }

  void play(std::uint32_t, std::uint64_t at, StreamState& s, std::uint64_t frames) {
    auto end = s.queue.begin() + static_cast<std::ptrdiff_t>(2 * frames);
    if (mixes) {
      // The position counts from the clock's zero, so streams that play at the same time overlap:
      // frame 480 lands at samples 960 and 961. Gaps stay silent.
      auto need = 2 * (at + frames);
      if (mix.size() < need) mix.resize(need, 0.0F);
      std::size_t i = 2 * at;
      for (auto it = s.queue.begin(); it != end; ++it) mix[i++] += *it;
    }
    s.queue.erase(s.queue.begin(), end);
  }

  void catch_up_all() {
    auto now = clock->now();
    for (auto& [id, s] : streams) catch_up(id, s, now);
  }

  // The fault hook decides first, and the call is listed whether or not it fails. A method that
  // refuses the call afterwards corrects the entry with set_result, so both must happen under one
  // hold of the lock.
  HRESULT record(AudioCallKind kind, std::uint32_t id, std::span<const float> samples = {}) {
    HRESULT hr = fault ? fault(kind, id) : com::S_OK;
    calls.push_back(AudioCall{kind, id, clock->now(), std::vector<float>(samples.begin(), samples.end()), hr});
    return hr;
  }
  void set_result(HRESULT hr) { calls.back().result = hr; }

  // The methods of this struct do not take it; their callers hold it.
  std::mutex lock;
  std::shared_ptr<Clock> clock;
  bool mixes = false;
  std::map<std::uint32_t, StreamState> streams;
  std::uint32_t next_id = 0;
  std::vector<AudioCall> calls;
  AudioFault fault;
  std::uint64_t latency = 0;
  std::vector<float> mix;
  std::vector<float> scratch;
};

namespace {

using Shared = NullAudioBackend::Shared;

class NullStream final : public BackendStream {
 public:
  NullStream(std::shared_ptr<Shared> shared, std::uint32_t id, std::uint32_t buffer)
      : shared_(std::move(shared)), id_(id), buffer_(buffer) {}
  ~NullStream() override {
    std::lock_guard guard(shared_->lock);
    auto& s = state();
    // Plays up to now before the state goes, so the last frames reach the mix.
    shared_->catch_up(id_, s, shared_->clock->now());
    shared_->streams.erase(id_);
    shared_->calls.push_back(AudioCall{AudioCallKind::Close, id_, shared_->clock->now(), {}, com::S_OK});
  }

  std::uint32_t id() const noexcept override { return id_; }
  std::uint32_t buffer_frames() const noexcept override { return buffer_; }

  HRESULT write(std::span<const float> interleaved) override {
    std::lock_guard guard(shared_->lock);
    auto& s = touch();
    // Recorded before the checks, so a refused write is listed with its samples and its error.
    if (auto hr = shared_->record(AudioCallKind::Write, id_, interleaved); com::failed(hr)) return hr;
    if (interleaved.size() % 2 != 0 || s.pull) return fail(com::E_INVALIDARG);
    // With 6,000 of 9,600 frames held, 3,600 more fit and 3,601 do not; a write is never queued in
    // part.
    if (s.queue.size() / 2 + interleaved.size() / 2 > buffer_) return fail(com::AUDCLNT_E_BUFFER_TOO_LARGE);
    s.queue.insert(s.queue.end(), interleaved.begin(), interleaved.end());
    return com::S_OK;
  }

  HRESULT set_pull(PullSource source) override {
    std::lock_guard guard(shared_->lock);
    auto& s = touch();
    if (s.running) return com::AUDCLNT_E_NOT_STOPPED;
    s.pull = std::move(source);
    return com::S_OK;
  }

  Result<std::uint32_t> padding() override {
    std::lock_guard guard(shared_->lock);
    auto& s = touch();
    return static_cast<std::uint32_t>(s.queue.size() / 2);
  }

  HRESULT start() override {
    std::lock_guard guard(shared_->lock);
    auto& s = touch();
    if (auto hr = shared_->record(AudioCallKind::Start, id_); com::failed(hr)) return hr;
    if (s.running) return fail(com::AUDCLNT_E_NOT_STOPPED);
    s.running = true;
    // A new run counts from here, so time spent stopped is not played.
    s.origin = shared_->clock->now();
    s.consumed_in_run = 0;
    if (s.pull) shared_->refill(s);
    return com::S_OK;
  }

  HRESULT stop() override {
    std::lock_guard guard(shared_->lock);
    // Touching first plays the frames up to this moment; the rest stay queued for the next start.
    auto& s = touch();
    if (auto hr = shared_->record(AudioCallKind::Stop, id_); com::failed(hr)) return hr;
    if (!s.running) return com::S_FALSE;
    s.running = false;
    return com::S_OK;
  }

  HRESULT reset() override {
    std::lock_guard guard(shared_->lock);
    auto& s = touch();
    if (auto hr = shared_->record(AudioCallKind::Reset, id_); com::failed(hr)) return hr;
    if (s.running) return fail(com::AUDCLNT_E_NOT_STOPPED);
    s.queue.clear();
    return com::S_OK;
  }

  std::uint64_t device_latency_frames() override {
    std::lock_guard guard(shared_->lock);
    return shared_->latency;
  }

 private:
  Shared::StreamState& state() { return shared_->streams.at(id_); }
  Shared::StreamState& touch() {
    auto& s = state();
    shared_->catch_up(id_, s, shared_->clock->now());
    return s;
  }
  HRESULT fail(HRESULT hr) {
    shared_->set_result(hr);
    return hr;
  }

  std::shared_ptr<Shared> shared_;
  std::uint32_t id_;
  std::uint32_t buffer_;
};

}  // namespace

NullAudioBackend::NullAudioBackend(std::shared_ptr<Clock> clock) : NullAudioBackend(std::move(clock), false) {}
NullAudioBackend::NullAudioBackend(std::shared_ptr<Clock> clock, bool mixes)
    : clock_(std::move(clock)), shared_(std::make_shared<Shared>(clock_, mixes)) {}
NullAudioBackend::~NullAudioBackend() = default;

Result<std::unique_ptr<BackendStream>> NullAudioBackend::open_stream(std::uint32_t buffer_frames) {
  std::lock_guard guard(shared_->lock);
  // The id is used up only on success: a failed open is listed under the id the next open gets.
  auto id = shared_->next_id;
  if (auto hr = shared_->record(AudioCallKind::Open, id); com::failed(hr)) return std::unexpected(hr);
  if (buffer_frames == 0) {
    shared_->set_result(com::AUDCLNT_E_BUFFER_SIZE_ERROR);
    return std::unexpected(com::AUDCLNT_E_BUFFER_SIZE_ERROR);
  }
  ++shared_->next_id;
  shared_->streams[id].buffer_frames = buffer_frames;
  return std::make_unique<NullStream>(shared_, id, buffer_frames);
}

std::vector<AudioCall> NullAudioBackend::calls() const {
  std::lock_guard guard(shared_->lock);
  return shared_->calls;
}
void NullAudioBackend::clear_calls() {
  std::lock_guard guard(shared_->lock);
  shared_->calls.clear();
}
void NullAudioBackend::set_fault(AudioFault fault) {
  std::lock_guard guard(shared_->lock);
  shared_->fault = std::move(fault);
}
void NullAudioBackend::set_device_latency_frames(std::uint64_t frames) {
  std::lock_guard guard(shared_->lock);
  shared_->latency = frames;
}

WavFileAudioBackend::WavFileAudioBackend(std::filesystem::path path, std::shared_ptr<Clock> clock)
    : NullAudioBackend(std::move(clock), true), path_(std::move(path)) {}
// Runs while the base class and its shared state still exist; a failed write goes unreported here.
WavFileAudioBackend::~WavFileAudioBackend() { (void)flush(); }

std::vector<float> WavFileAudioBackend::mixed_samples() const {
  std::lock_guard guard(shared().lock);
  // Without this the mix would lack what played since each stream was last touched.
  shared().catch_up_all();
  return shared().mix;
}

}  // namespace velmor::core_audio
