/*
 * Turns the audible layers of a playback plan into sources ready for mixing. One Preparation
 * object serves one call: it walks the layers, opens each distinct source once, and for layers
 * that change speed but keep their pitch it swaps the source for a stretched block in memory or,
 * when the budget runs short, a disk-backed stream. The budget and the decoded intervals are
 * shared by the layers, so their order decides which ones get memory. A shelf, if given, carries
 * open sources from one successful call to the next.
 */
#include <algorithm>
#include <map>
#include <tuple>

#include "audio_render/engine_rate.hpp"
#include "audio_render/pitch_stream/pitch_generation.hpp"
#include "runtime_support.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_media/track_selection.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::AudioLayer;
using playback_contract::PlaybackPlan;

using detail::kEngineRate;

RuntimeError exhausted(std::string_view message) {
  return RuntimeError{.message = std::string(message),
                      .detail = std::nullopt,
                      .retryable = false,
                      .code = ErrorCode::resourceExhausted};
}

RuntimeError memory_budget_error() { return exhausted("Pitch-preserving audio preparation exceeds 256 MiB budget"); }

using detail::seconds_of;

// A media URI as an absolute local path: a relative one would read from the engine's working folder.
AudioResult<std::filesystem::path> layer_audio_path(std::string_view uri) {
  // Only an invalid argument becomes the fixed URI error; other failures keep their own message.
  auto path = playback_contract::uri_to_local_path(uri);
  if (path) return std::filesystem::path(std::move(*path));
  if (path.error().code == ErrorCode::invalidArgument) return std::unexpected(invalid_audio_uri_error());
  return std::unexpected(failed_runtime_error(path.error().message));
}

using AudioSourceKey = media::ResolvedAudioKey;
using IntervalKey = std::tuple<AudioSourceKey, std::int64_t, std::uint64_t>;

// The state of one call: sources and decoded intervals shared by its layers, and the budget.
class Preparation {
 public:
  Preparation(const PlaybackPlan& plan, const media::AssessmentRegistryRef& registry, CancelTest cancel,
              media::InterruptionCheck check, const PreparationOptions& options)
      : plan_(plan), registry_(registry), cancel_(cancel), check_(std::move(check)), options_(options) {
    // With a shelf, decoded windows are shared with earlier calls instead of starting from an
    // empty set.
    if (options_.shelf) result_.windows = options_.shelf->windows();
  }

  // Meant to run once per object, since the result is moved out at the end. An error in one layer
  // ends the whole call.
  AudioResult<PreparedAudio> run(const std::optional<PreparationWindow>& window) {
    for (const AudioLayer& layer : plan_.audio_layers) {
      if (cancel_()) return std::unexpected(audio_preparation_cancelled_error());
      // Comes before the silence and window tests, so bad automation fails the call even on a
      // layer that would be skipped.
      if (auto valid = validate_audio_automation(layer); !valid) return std::unexpected(std::move(valid.error()));
      if (is_audio_layer_silent(layer)) continue;
      if (window) {
        const double start = seconds_of(layer.timeline_range.start);
        // Both ranges are half-open: a layer from 5 to 10 s is skipped for a window starting at 10
        // s and for one ending at 5 s.
        if (start >= window->end || window->start >= start + seconds_of(layer.timeline_range.duration)) continue;
      }
      auto prepared = prepare_layer(layer);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      result_.layers.push_back(std::move(*prepared));
    }
    result_.budget_used = budget_;
    // Reached only on success, so a failed or cancelled call leaves the shelf as it was. The shelf
    // gets a copy of the map with this call's sources alone.
    if (options_.shelf) options_.shelf->keep(sources_);
    return std::move(result_);
  }

 private:
  struct Retiming {
    SamplingTime start, end, duration;
  };

  // Works in exact fractions, so the test for a rate of 1 needs no tolerance. The rate is source
  // span over timeline duration: 10 s of source on 5 s of timeline gives 2, and an end before the
  // start gives a negative rate, meaning reverse playback.
  AudioResult<PreparedAudioLayer> prepare_layer(const AudioLayer& layer) {
    auto start = sampling_time_from_time(layer.sample_start.value_or(layer.source_range.start));
    if (!start) return std::unexpected(start.error());
    auto end = explicit_time_or_range_end(layer.source_range, layer.source_end);
    if (!end) return std::unexpected(end.error());
    auto duration = sampling_time_from_time(layer.timeline_range.duration);
    if (!duration) return std::unexpected(duration.error());
    auto span = sampling_time_sub(*end, *start);
    if (!span) return std::unexpected(span.error());
    auto rate = sampling_time_div(*span, *duration);
    if (!rate) return std::unexpected(rate.error());
    // A rate of 0 has no source span to stretch and a rate of 1 needs no stretching, so both keep
    // the plain source. Reverse playback at -1 still goes through prepare_pitch.
    const bool preserve = layer.pitch_policy == "preserve" && rate->numerator != 0 && *rate != SamplingTime{1, 1};

    AudioSourceKey key = media::resolved_audio_key(layer.media_id, layer.track_selection);
    auto source = source_for(layer, key);
    if (!source) return std::unexpected(std::move(source.error()));
    PreparedAudioLayer prepared{.layer = layer, .source = *source, .automation = {}, .pitch_preserving = preserve};
    if (preserve) {
      auto stretched = prepare_pitch(*source, key, Retiming{*start, *end, *duration});
      if (!stretched) return std::unexpected(std::move(stretched.error()));
      prepared.source = std::move(*stretched);
    }
    auto automation = parse_audio_automation(layer);
    if (!automation) return std::unexpected(std::move(automation.error()));
    prepared.automation = std::move(*automation);
    return prepared;
  }

  // Layers with the same media and track selection get the same PcmSource. The assessment is
  // requested before the shelf is asked, because the shelf needs it to tell whether its source
  // still matches.
  AudioResult<std::shared_ptr<PcmSource>> source_for(const AudioLayer& layer, const AudioSourceKey& key) {
    if (const auto found = sources_.find(key); found != sources_.end()) return found->second;
    const auto media = std::ranges::find(plan_.media, layer.media_id, &playback_contract::MediaReference::id);
    if (media == plan_.media.end()) return std::unexpected(missing_audio_media_error());
    auto path = layer_audio_path(media->uri);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto go_on = media::check_interrupted(check_); !go_on)
      return std::unexpected(audio_preparation_error(std::move(go_on.error())));
    auto assessment = media::request_backend_assessment(registry_, *path, check_);
    if (!assessment) return std::unexpected(audio_preparation_error(std::move(assessment.error())));
    auto track = media::select_audio_track((*assessment)->summary.tracks, layer.track_selection);
    if (!track) return std::unexpected(std::move(track.error()));
    if (options_.shelf) {
      if (auto carried = options_.shelf->take(key, assessment->get(), track->get())) {
        sources_.emplace(key, carried);
        return carried;
      }
    }
    // With a shelf the key must come from its counter: carried sources keep their old keys, and
    // next_key_ starts at 0 again in each Preparation, so it could repeat one of them.
    auto source = open_pcm_source(options_.shelf ? options_.shelf->next_key() : next_key_++, *assessment, track->get());
    if (!source) return std::unexpected(std::move(source.error()));
    sources_.emplace(key, *source);
    return std::move(*source);
  }

  // Chooses between memory and disk for one stretched layer. It works out the source interval and
  // its cost first, so the switch to a stream happens before anything is decoded.
  AudioResult<PreparedAudioSource> prepare_pitch(const std::shared_ptr<PcmSource>& source, const AudioSourceKey& key,
                                                 const Retiming& t) {
    // A reversed layer has its start after its end; low and high put the two in rising order,
    // since decoding runs forwards either way.
    const bool forwards = compare(t.start, t.end) <= 0;
    auto low = sampling_time_mul(forwards ? t.start : t.end, kEngineRate);
    if (!low) return std::unexpected(low.error());
    auto high = sampling_time_mul(forwards ? t.end : t.start, kEngineRate);
    if (!high) return std::unexpected(high.error());
    auto start_frame = sampling_time_floor(*low);
    if (!start_frame) return std::unexpected(start_frame.error());
    auto end_frame = sampling_time_ceil(*high);
    if (!end_frame) return std::unexpected(end_frame.error());
    // Rounds outwards and adds two frames of margin. Bounds of 10.4 and 20.2 frames become 10 and
    // 21, a width of 11 and an interval of 13 frames.
    const auto width = checked::sub(*end_frame, *start_frame);
    const auto interval = width ? checked::add(*width, std::int64_t{2}) : width;
    if (!interval) return std::unexpected(pcm_interval_overflow_error());
    const auto interval_frames = static_cast<std::uint64_t>(*interval);

    auto span = pcm_frame_span(t.start, t.end, t.duration);
    if (!span) return std::unexpected(span.error());
    // Layers that need the same frames of the same source share one decoded interval, which is
    // charged once.
    const IntervalKey interval_key{key, *start_frame, interval_frames};
    const bool decoded = intervals_.contains(interval_key);
    // Peak cost in samples, not bytes. For 1000 source frames, 500 output frames and an undecoded
    // interval of 1002, it is 1500 * 8 + 1002 * 2 = 14004. Saturating arithmetic makes a huge
    // layer hit the limit instead of wrapping to a small charge.
    const std::uint64_t frames_charge =
        checked::saturating_mul(checked::saturating_add(span->source_frames, span->output_frames), std::uint64_t{8});
    const std::uint64_t charge = checked::saturating_add(
        frames_charge, decoded ? std::uint64_t{0} : checked::saturating_mul(interval_frames, std::uint64_t{2}));

    auto suits_stream = needs_time_stretch(t.start, t.end, t.duration);
    if (!suits_stream) return std::unexpected(suits_stream.error());
    // A layer over budget that does not suit streaming falls through to the memory checks below,
    // where it ends in the budget error.
    if (checked::saturating_add(budget_, charge) > kPitchBudgetSamples && *suits_stream) {
      // A stream also costs memory, so another one is opened only while the running total is at or
      // below the ceiling.
      if (budget_ > kPitchStreamBudgetCeiling)
        return std::unexpected(exhausted("Pitch-preserving stream working set exceeds 256 MiB budget"));
      auto stream = open_pitch_disk_cache(source, t.start, t.end, t.duration, PitchStreamOptions{options_.stretch, {}});
      if (!stream) return std::unexpected(std::move(stream.error()));
      budget_ += kPitchStreamWorkingSet;
      return std::move(*stream);
    }

    if (!decoded) {
      // Tested apart from the stretch cost, so an interval that cannot fit is refused before it is
      // decoded.
      if (checked::saturating_add(budget_, checked::saturating_mul(interval_frames, std::uint64_t{2})) >
          kPitchBudgetSamples)
        return std::unexpected(memory_budget_error());
      auto samples = decode_interval(*source, *start_frame, interval_frames);
      if (!samples) return std::unexpected(std::move(samples.error()));
      intervals_.emplace(interval_key, std::move(*samples));
      budget_ += 2 * interval_frames;
    }
    // The interval is part of budget_ by now, whether it was just decoded or came from an earlier
    // layer; what has to fit on top is the stretch itself.
    if (checked::saturating_add(budget_, frames_charge) > kPitchBudgetSamples)
      return std::unexpected(memory_budget_error());
    // With no source frames there is nothing to stretch, so the layer becomes silence of the full
    // output length, or an empty block if that is 0 too.
    if (span->source_frames == 0 || span->output_frames == 0)
      return PcmBlock{std::make_shared<const std::vector<float>>(span->output_frames * 2, 0.0F), 0};

    // Places the layer's start inside the interval. With the interval at frame 10, a start of 10.6
    // gives offset 1; a reversed layer starting at 20.2 gives offset 10.
    auto scaled_start = sampling_time_mul(t.start, kEngineRate);
    if (!scaled_start) return std::unexpected(scaled_start.error());
    auto from_interval = sampling_time_sub(*scaled_start, SamplingTime{*start_frame, 1});
    if (!from_interval) return std::unexpected(from_interval.error());
    auto offset = sampling_time_round(*from_interval);
    if (!offset) return std::unexpected(offset.error());

    std::shared_ptr<const std::vector<float>> buffer = intervals_.at(interval_key);
    // Interval frames by position; outside the buffer, silence.
    PitchSourceReader reader = [buffer](std::int64_t first, std::uint64_t count, const CancelCallback&) {
      std::vector<float> out(count * 2, 0.0F);
      const auto size = static_cast<std::int64_t>(buffer->size() / 2);
      const std::int64_t from = std::clamp<std::int64_t>(first, 0, size);
      const std::int64_t to =
          std::clamp<std::int64_t>(checked::saturating_add(first, static_cast<std::int64_t>(count)), 0, size);
      if (from < to) std::copy(buffer->begin() + from * 2, buffer->begin() + to * 2, out.begin() + (from - first) * 2);
      return AudioResult<std::vector<float>>(std::move(out));
    };
    auto stretched = detail::stretch_in_memory(std::move(reader), *offset, span->source_frames, span->output_frames,
                                               !forwards, span->speed, options_.stretch, cancel_);
    if (!stretched) return std::unexpected(std::move(stretched.error()));
    if (cancel_()) return std::unexpected(audio_preparation_cancelled_error());
    // Only the finished output is charged for good; the larger frames_charge was just a test for
    // the peak during stretching.
    budget_ += 2 * span->output_frames;
    return PcmBlock{std::make_shared<const std::vector<float>>(std::move(*stretched)), 0};
  }

  // Interval frames from `start_frame` on, read window by window; frames before 0 stay silent.
  AudioResult<std::shared_ptr<const std::vector<float>>> decode_interval(PcmSource& source, std::int64_t start_frame,
                                                                         std::uint64_t frames) {
    auto out = std::make_shared<std::vector<float>>(frames * 2, 0.0F);
    const std::int64_t stop = start_frame + static_cast<std::int64_t>(frames);
    std::int64_t f = start_frame;
    while (f < stop) {
      if (cancel_()) return std::unexpected(audio_preparation_cancelled_error());
      if (f < 0) {
        f = std::min<std::int64_t>(0, stop);
        continue;
      }
      auto window = detail::read_pcm_window(source, f, *result_.windows, cancel_);
      if (!window) return std::unexpected(std::move(window.error()));
      // Copies to the end of the window or of the interval, whichever comes first. The loop
      // advances only if the window returned contains `f`; otherwise n would not be positive.
      const std::int64_t n = std::min(window->start + kPcmWindowFrames, stop) - f;
      std::copy_n(window->samples->begin() + (f - window->start) * 2, n * 2, out->begin() + (f - start_frame) * 2);
      f += n;
    }
    return out;
  }

  // The sign is read from the numerator alone, which relies on positive denominators.
  static int compare(const SamplingTime& a, const SamplingTime& b) {
    const auto difference = sampling_time_sub(a, b);
    if (!difference) return a.numerator < 0 ? -1 : 1;  // only for values far beyond any layer
    return difference->numerator < 0 ? -1 : difference->numerator > 0 ? 1 : 0;
  }

  // Plan, registry and options are references, so the object must not outlive the call that made
  // it.
  const PlaybackPlan& plan_;
  const media::AssessmentRegistryRef& registry_;
  CancelTest cancel_;
  media::InterruptionCheck check_;
  const PreparationOptions& options_;
  PreparedAudio result_;
  std::map<AudioSourceKey, std::shared_ptr<PcmSource>> sources_;
  // Held until the call ends, so a later layer can reuse an interval; its charge is therefore not
  // given back.
  std::map<IntervalKey, std::shared_ptr<const std::vector<float>>> intervals_;
  std::uint64_t next_key_ = 0;
  // Samples held so far: decoded intervals, stretched output and a fixed share for each stream. It
  // only grows during a call and is reported as budget_used.
  std::uint64_t budget_ = 0;
};

}  // namespace

// A matching key is not enough: the same media may have been assessed again since, so the
// assessment must be the very same object and the track fields must agree. Otherwise the result is
// null and the caller opens a new source. The shelf keeps its own reference on a hit.
std::shared_ptr<PcmSource> PcmSourceShelf::take(const media::ResolvedAudioKey& key,
                                                const media::AssessedMedia* assessment,
                                                const windows_media_foundation::NativeTrack& track) const {
  const std::lock_guard lock(mutex_);
  const auto found = sources_.find(key);
  if (found == sources_.end()) return nullptr;
  const PcmSource& source = *found->second;
  const bool same = source.assessment.get() == assessment && source.track.stream_index == track.stream_index &&
                    source.track.start == track.start && source.track.is_protected == track.is_protected &&
                    source.track.kind == track.kind;
  return same ? found->second : nullptr;
}

std::uint64_t PcmSourceShelf::next_key() {
  const std::lock_guard lock(mutex_);
  return next_key_++;
}

// Clears the reading state in decoders of plain sources, so later reads do not continue from it.
// Stretched layers hold another type and are passed over, as is a source whose decoder lock cannot
// be had.
void detail::release_pcm_readers(const PreparedAudio& prepared) {
  for (const PreparedAudioLayer& layer : prepared.layers) {
    const auto* source = std::get_if<std::shared_ptr<PcmSource>>(&layer.source);
    if (source == nullptr) continue;
    if (auto decoder = (*source)->decoder.lock()) {
      (*decoder)->reading = {};
      (*decoder)->resume_frame = -1;
      (*decoder)->carry.clear();
    }
  }
}

// Replaces the whole map, so sources the last call did not use lose the shelf's reference.
void PcmSourceShelf::keep(std::map<media::ResolvedAudioKey, std::shared_ptr<PcmSource>> sources) {
  const std::lock_guard lock(mutex_);
  sources_ = std::move(sources);
}

AudioResult<PreparedAudio> prepare_audio(const PlaybackPlan& plan, const media::AssessmentRegistryRef& registry,
                                         std::optional<PreparationWindow> window,
                                         std::shared_ptr<const std::atomic<bool>> cancel,
                                         const PreparationOptions& options) {
  // Without a flag both cancellation hooks still need something to call, so they get tests that
  // answer no.
  if (cancel == nullptr) {
    const NeverCancel never;
    return Preparation(plan, registry, CancelTest(never), [] { return false; }, options).run(window);
  }
  // `flag` holds a raw pointer; the `cancel` parameter keeps the atomic alive until run returns.
  // Both hooks read that one atomic, so the decoding steps and the media assessment stop on the
  // same request.
  const CancelFlag flag{cancel.get()};
  return Preparation(
             plan, registry, CancelTest(flag), [cancel] { return cancel->load(std::memory_order_relaxed); }, options)
      .run(window);
}

}  // namespace velmor::runtime
