/*
 * Stands in for the canvas source and preview audio of a session, without opening any media.
 * Decoder threads answer a request with the very ticks it asked for, and preparing a layer turns
 * those ticks into a plain colour, so a test can tell from the picture which time was shown.
 * Requests and replies meet on a board shared by the frame's decodes and the threads. The audio
 * half writes each command into a log and returns canned results. Tests steer failures and stalls,
 * and read counts, through control objects shared with these classes.
 */
#include "test_canvas_source.hpp"

#include <fmt/format.h>

#include "layer_fixture.hpp"
#include <velmor_graphics/image_upload.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/decode_planning.hpp>

namespace velmor::runtime::testing {
namespace {

using Pixels = std::vector<std::uint8_t>;

// The replies of one frame's requests, shared with the decoder threads that fill them.
struct Board {
  // Guards `results`, both its growth while requests are still being sent and the writes by
  // decoder threads.
  std::mutex results_mutex;
  std::vector<std::optional<Sampled<std::int64_t>>> results;  // the decoded ticks
  // Kept apart from the results lock: `wake` runs under this one, and a notified owner can poll,
  // which takes the other.
  std::mutex owner_mutex;
  std::function<void()> wake;  // the owner's notify; cleared when the owner goes
};

class TestDecodes final : public FrameDecodes {
 public:
  TestDecodes() : board(std::make_shared<Board>()) {
    std::lock_guard lock(board->owner_mutex);
    // Captures the raw `this`, which is why the destructor must clear it.
    board->wake = [this] { notify(); };
  }
  ~TestDecodes() override {
    // Waits for a wake in progress to finish, then clears it. A decoder answering later still has
    // the board through its request, but finds no owner to call.
    std::lock_guard lock(board->owner_mutex);
    board->wake = {};
  }
  // An empty slot means not ready, and a failed reply is returned as the error. Slots are read in
  // order, so a failure behind an empty slot is reported only once the earlier one is filled. A
  // board with no slots is ready.
  Sampled<bool> poll() override {
    std::lock_guard lock(board->results_mutex);
    for (const auto& result : board->results) {
      if (!result) return false;
      if (!*result) return std::unexpected(result->error());
    }
    return true;
  }
  std::map<std::string, std::size_t> slot_of_layer;
  std::shared_ptr<Board> board;
};

// Holds a share of the board, so a reply has somewhere to go even after the frame that asked has
// been dropped.
struct Request {
  std::shared_ptr<Board> board;
  std::size_t slot = 0;
  std::int64_t ticks = 0;
};

// One decoder thread of a source key.
class TestDecoder {
 public:
  explicit TestDecoder(std::shared_ptr<TestSourceControls> controls) : controls_(std::move(controls)) {
    controls_->live_decoders.fetch_add(1);
    thread_ = std::thread([this] { run(); });
  }
  // Stops and joins the thread. Requests still queued are dropped, so their slots stay empty.
  // `live_decoders` falls only after the join, so a count of zero means no decoder thread is left
  // running.
  ~TestDecoder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    controls_->live_decoders.fetch_sub(1);
  }
  void send(Request request) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(request));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // Wakes at least every millisecond because `stall` is an atomic outside this mutex: clearing
      // it does not notify `cv_`, so a queued request would otherwise sleep on.
      cv_.wait_for(lock, std::chrono::milliseconds(1),
                   [&] { return stop_ || (!queue_.empty() && !controls_->stall.load()); });
      // Checked before the queue and the stall, so a stalled decoder can still be destroyed.
      if (stop_) return;
      if (queue_.empty() || controls_->stall.load()) continue;
      auto request = std::move(queue_.front());
      queue_.pop_front();
      // Released while replying, so `send` is not blocked and `wake` does not run with the queue
      // locked.
      lock.unlock();
      Sampled<std::int64_t> result = request.ticks;
      // Uses up one planned failure. The exchange succeeds only if the count is still `left`, so
      // decoders sharing the controls cannot take it below zero.
      if (int left = controls_->fail_decodes.load();
          left > 0 && controls_->fail_decodes.compare_exchange_strong(left, left - 1)) {
        result =
            std::unexpected(RuntimeError{"decoder failed", std::nullopt, true, playback_contract::ErrorCode::failed});
      }
      {
        // The reply is stored before the owner is woken, so a poll prompted by the wake finds it.
        std::lock_guard results(request.board->results_mutex);
        request.board->results[request.slot] = result;
      }
      controls_->decodes.fetch_add(1);
      {
        // Held during the call, so the owner cannot be destroyed midway through its own notify.
        std::lock_guard owner(request.board->owner_mutex);
        if (request.board->wake) request.board->wake();
      }
      lock.lock();
    }
  }

  std::shared_ptr<TestSourceControls> controls_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class TestSources final : public SourceSet {
 public:
  LayerSourceKeys slots;
  std::map<SourceKey, std::unique_ptr<TestDecoder>> decoders;
  std::optional<DecoderTarget> target;
};

// One opaque colour per 10 ms step of source time, repeating after 251 steps or 2.51 s. Ticks
// 333,333 give shade 3, so red 3, green 252, blue 64; ticks 10,000,000 give shade 100, so red 100,
// green 155.
Pixels solid_frame(std::uint32_t width, std::uint32_t height, std::int64_t ticks) {
  Pixels pixels(static_cast<std::size_t>(width) * height * 4);
  const auto shade = static_cast<std::uint8_t>((ticks / 100'000) % 251);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = shade;
    pixels[i + 1] = static_cast<std::uint8_t>(255 - shade);
    pixels[i + 2] = 64;
    pixels[i + 3] = 255;
  }
  return pixels;
}

class TestCanvasSource final : public CanvasSource {
 public:
  explicit TestCanvasSource(std::shared_ptr<TestSourceControls> controls) : controls_(std::move(controls)) {}

  Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan& plan, const LayerSourceKeys& slots, Canvas&,
                                                   const DecodeWaiter& waiter) override {
    auto sources = std::make_unique<TestSources>();
    sources->slots = slots;
    for (const auto& [layer, key] : slots) {
      // Generated media gets no decoder, so its layers are passed over when decodes are requested.
      // Layers with the same key share one decoder.
      if (key.media_id.starts_with("generated:") || sources->decoders.contains(key)) continue;
      sources->decoders.emplace(key, std::make_unique<TestDecoder>(controls_));
    }
    // The first frame of every decoder, awaited.
    for (const auto& [key, decoder] : sources->decoders) {
      TestDecodes decodes;
      // Needs no lock, as no thread has seen this board yet.
      decodes.board->results.resize(1);
      decoder->send(Request{decodes.board, 0, 0});
      // Decoders are awaited one after another. On failure `sources` is destroyed, which joins the
      // threads already started.
      if (auto awaited = waiter.await(decodes); !awaited) return std::unexpected(std::move(awaited.error()));
    }
    (void)plan;
    return std::unique_ptr<SourceSet>(std::move(sources));
  }

  // Sends one request for each active, non-canvas layer that has a decoder, and notes which slot
  // holds its reply. Returns a null pointer, not an error, when no layer needs a decode.
  Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet& set, const PlaybackPlan& plan, Time time,
                                                               DecodeMode) override {
    auto& sources = static_cast<TestSources&>(set);
    auto decodes = std::make_unique<TestDecodes>();
    for (const auto& layer : plan.visual_layers) {
      if (layer.is_canvas || !layer_active_at(layer, time)) continue;
      auto key = sources.slots.find(layer.id);
      if (key == sources.slots.end()) continue;
      auto decoder = sources.decoders.find(key->second);
      if (decoder == sources.decoders.end()) continue;
      auto ticks = layer_source_ticks_at(layer, time);
      // Requests already sent stay valid on this early return: they hold the board, and the
      // destroyed decodes have cleared the wake.
      if (!ticks) return std::unexpected(std::move(ticks.error()));
      const std::size_t slot = decodes->board->results.size();
      {
        // Decoders of earlier layers may already be writing replies, and growing the vector moves
        // its elements.
        std::lock_guard lock(decodes->board->results_mutex);
        decodes->board->results.emplace_back();
      }
      decodes->slot_of_layer[layer.id] = slot;
      decoder->second->send(Request{decodes->board, slot, *ticks});
    }
    if (decodes->slot_of_layer.empty()) return std::unique_ptr<FrameDecodes>();
    return std::unique_ptr<FrameDecodes>(std::move(decodes));
  }

  // Uploads a picture for each layer with a decoded reply. Given decodes are used as they stand
  // and must already be complete; without them it requests its own and awaits them. No decodes at
  // all yields an empty list.
  Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(SourceSet& set, const PlaybackPlan& plan, Time time,
                                                                  FrameDecodes* given, Canvas& canvas, DecodeMode mode,
                                                                  const DecodeWaiter& waiter) override {
    controls_->prepares.fetch_add(1);
    // Runs before any decode or upload, on the calling thread.
    if (controls_->on_prepare) controls_->on_prepare(canvas, time);
    std::unique_ptr<FrameDecodes> own;
    if (given == nullptr) {
      auto requested = request_frame_decodes(set, plan, time, mode);
      if (!requested) return std::unexpected(std::move(requested.error()));
      own = std::move(*requested);
      if (own) {
        if (auto awaited = waiter.await(*own); !awaited) return std::unexpected(std::move(awaited.error()));
      }
      // `own` keeps these decodes alive to the end of the function; it may be null if no layer
      // needed one.
      given = own.get();
    }
    std::vector<PreparedLayerSource> prepared;
    if (given == nullptr) return prepared;
    auto& decodes = static_cast<TestDecodes&>(*given);
    for (const auto& layer : plan.visual_layers) {
      auto slot = decodes.slot_of_layer.find(layer.id);
      if (slot == decodes.slot_of_layer.end()) continue;
      std::int64_t ticks = 0;
      {
        std::lock_guard lock(decodes.board->results_mutex);
        const auto& result = decodes.board->results[slot->second];
        // A slot still empty means the caller did not wait for these decodes, which is reported as
        // an error rather than waited for here.
        if (!result) return std::unexpected(canvas_worker_unavailable_error());
        if (!*result) return std::unexpected(result->error());
        ticks = **result;
      }
      // The index equals the shade, so times with the same colour share one buffer. A new entry is
      // empty and fails the size test, as does one made before the controls' size changed; both
      // are filled afresh.
      auto& pixels = frames_[ticks / 100'000 % 251];
      if (pixels.size() != std::size_t{controls_->width} * controls_->height * 4) {
        pixels = solid_frame(controls_->width, controls_->height, ticks);
      }
      auto picture = graphics::upload_rgba_image(canvas, controls_->width, controls_->height, pixels);
      if (!picture) return std::unexpected(playback_contract::runtime_error_from_windows(picture.error()));
      PreparedLayerSource source;
      source.key = layer.id;
      source.picture = std::move(*picture);
      source.picture_width = source.texture_width = controls_->width;
      source.picture_height = source.texture_height = controls_->height;
      prepared.push_back(std::move(source));
    }
    return prepared;
  }

  Sampled<void> plan_prepared_continuation(SourceSet&, const PlaybackPlan&, Time,
                                           const std::set<std::int64_t>&) override {
    return {};
  }

  Sampled<void> publish_decoder_target(SourceSet& set, const DecoderTarget& target) override {
    static_cast<TestSources&>(set).target = target;
    return {};
  }

  // Counts one target set or cleared for each layer with a decoder. A layer is held when the
  // target lies in its range and maps to a source time; without a target every such layer is
  // cleared. No held layer gives `none`; otherwise the `decoders_behind` control picks between
  // `behind` and `reached`.
  DecodeTargetVerdict retarget_skim_decoders(SourceSet& set, const PlaybackPlan& plan,
                                             std::optional<Time> target) override {
    auto& sources = static_cast<TestSources&>(set);
    bool held = false;
    for (const auto& layer : plan.visual_layers) {
      const auto key = sources.slots.find(layer.id);
      if (layer.is_canvas || key == sources.slots.end() || !sources.decoders.contains(key->second)) continue;
      if (target && layer_active_at(layer, *target) && layer_source_ticks_at(layer, *target)) {
        held = true;
        controls_->skim_targets_set.fetch_add(1);
      } else {
        controls_->skim_targets_cleared.fetch_add(1);
      }
    }
    if (!held) return DecodeTargetVerdict::none;
    return controls_->decoders_behind.load() ? DecodeTargetVerdict::behind : DecodeTargetVerdict::reached;
  }

 private:
  std::shared_ptr<TestSourceControls> controls_;
  std::map<std::int64_t, Pixels> frames_;  // by shade
};

// Logs pause, load and volume, and accepts seek, rate and play without a trace. The position stays
// 0. The constructor and destructor keep `players` equal to the number alive, so tests can see
// whether players are let go.
class TestPlayer final : public MediaPlayer {
 public:
  explicit TestPlayer(std::shared_ptr<TestAudioControls> controls) : controls_(std::move(controls)) {
    controls_->players.fetch_add(1);
  }
  ~TestPlayer() override { controls_->players.fetch_sub(1); }
  std::expected<std::int64_t, PlayerError> position() override { return 0; }
  std::expected<void, PlayerError> pause() override {
    controls_->record("pause");
    return {};
  }
  std::expected<void, PlayerError> load(const std::filesystem::path& path) override {
    controls_->record(fmt::format("load {}", path.native()));
    return {};
  }
  std::expected<void, PlayerError> set_volume(float volume) override {
    controls_->record(fmt::format("volume {}", volume));
    return {};
  }
  std::expected<void, PlayerError> seek(std::int64_t) override { return {}; }
  std::expected<void, PlayerError> set_rate(float) override { return {}; }
  std::expected<void, PlayerError> play() override { return {}; }

 private:
  std::shared_ptr<TestAudioControls> controls_;
};

// Each call is logged before its planned failure is looked at, so a failed step still appears in
// the log in its place.
class TestPreviewAudio final : public PreviewAudio {
 public:
  explicit TestPreviewAudio(std::shared_ptr<TestAudioControls> controls) : controls_(std::move(controls)) {}
  Sampled<ResolvedAudioTracks> resolve_audio_tracks(const PlaybackPlan&) override {
    controls_->record("resolve");
    return controls_->tracks;
  }
  Sampled<PreparedAudioFile> prepare_preview_audio(const PlaybackPlan&, Time) override {
    controls_->record("mix");
    if (controls_->mix_failure) return std::unexpected(*controls_->mix_failure);
    // The names tell the two routes apart: a mix yields mixed.wav with 48'000, an assessment
    // yields prepared.wav with no such value.
    return PreparedAudioFile{"mixed.wav", 48'000, nullptr, nullptr};
  }
  Sampled<PreparedAudioFile> schedule_backend_assessment(const PlaybackPlan&) override {
    controls_->record("assess");
    if (controls_->assess_failure) return std::unexpected(*controls_->assess_failure);
    return PreparedAudioFile{"prepared.wav", std::nullopt, nullptr, nullptr};
  }
  std::expected<std::unique_ptr<MediaPlayer>, PlayerError> load_player(const std::string& path,
                                                                       std::int32_t stream) override {
    controls_->record(fmt::format("load {}", path));
    // The planned load failure applies only to a stream index of 0 or more; a load with a negative
    // index still succeeds.
    if (stream >= 0 && controls_->load_failure) return std::unexpected(*controls_->load_failure);
    return std::make_unique<TestPlayer>(controls_);
  }
  Sampled<void> open_mixed_preview_source(std::vector<AudioPlayerEntry>&, Time, float, bool, bool) override {
    controls_->record("align");
    if (controls_->align_failure) return std::unexpected(*controls_->align_failure);
    return {};
  }
  void set_scrub_audible(bool audible) override { controls_->record(fmt::format("audible {}", audible ? 1 : 0)); }
  void scrub_to_position(Time time, const PlaybackPlan*) override {
    controls_->record(fmt::format("scrub {}/{}", time.numerator, time.denominator));
  }
  void stop_scrub() override { controls_->record("stop scrub"); }
  void reset_scrub() override { controls_->record("reset scrub"); }

 private:
  std::shared_ptr<TestAudioControls> controls_;
};

}  // namespace

// Builds one layer per id, all over the same media, in lanes 0, 1, 2 and so on in the order given.
// An empty id list gives a plan with no visual layers.
PlaybackPlan session_plan(std::int64_t seconds, const std::vector<std::string>& ids, std::uint64_t revision,
                          playback_contract::Size render) {
  PlaybackPlan plan;
  plan.revision = revision;
  plan.duration = Time{seconds, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = render;
  plan.media.push_back(
      playback_contract::MediaReference{"m", "/tmp/velmor-canvas-test.mp4", false, std::nullopt, false});
  std::int32_t lane = 0;
  for (const auto& id : ids) {
    VideoLayer layer = media_layer(id, lane++);
    // Replaces the fixture's fixed 10 s with the plan's length, so each layer covers the whole
    // timeline and source time equals timeline time.
    layer.timeline_range = layer.source_range = {Time{0, 1}, Time{seconds, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  return plan;
}

std::shared_ptr<CanvasSource> make_test_canvas_source(std::shared_ptr<TestSourceControls> controls) {
  return std::make_shared<TestCanvasSource>(std::move(controls));
}

std::shared_ptr<PreviewAudio> make_test_preview_audio(std::shared_ptr<TestAudioControls> controls) {
  return std::make_shared<TestPreviewAudio>(std::move(controls));
}

}  // namespace velmor::runtime::testing
