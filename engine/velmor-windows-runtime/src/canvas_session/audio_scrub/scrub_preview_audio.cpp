/*
 * Wraps a preview audio source so that scrubbing becomes audible. Track resolution, preparation,
 * backend assessment and player loading go unchanged to the wrapped object, while the four scrub
 * calls go to a scrub state that this wrapper alone owns. The wrapped object's own scrub methods
 * are therefore not called from here.
 */
#include <velmor_runtime/scrub_preview_audio.hpp>

#include "scrub_handle.hpp"

namespace velmor::runtime {
namespace {

class ScrubPreviewAudio final : public PreviewAudio {
 public:
  // inner must not be null: the forwarding methods dereference it unchecked.
  ScrubPreviewAudio(std::shared_ptr<PreviewAudio> inner, media::AssessmentRegistryRef registry)
      : inner_(std::move(inner)), scrub_(make_scrub_state(std::move(registry))) {}

  bool plays() const override { return inner_->plays(); }
  Sampled<ResolvedAudioTracks> resolve_audio_tracks(const PlaybackPlan& plan) override {
    return inner_->resolve_audio_tracks(plan);
  }
  Sampled<PreparedAudioFile> prepare_preview_audio(const PlaybackPlan& plan, Time position) override {
    return inner_->prepare_preview_audio(plan, position);
  }
  Sampled<PreparedAudioFile> schedule_backend_assessment(const PlaybackPlan& plan) override {
    return inner_->schedule_backend_assessment(plan);
  }
  std::expected<std::unique_ptr<MediaPlayer>, PlayerError> load_player(const std::string& path,
                                                                       std::int32_t stream) override {
    return inner_->load_player(path, stream);
  }
  Sampled<void> open_mixed_preview_source(std::vector<AudioPlayerEntry>& players, Time time, float rate, bool force,
                                          bool resync) override {
    return inner_->open_mixed_preview_source(players, time, rate, force, resync);
  }

  // The runtime:: prefix is needed here and in the three methods below: inside the class the bare
  // name finds the member, which hides the free function.
  void set_scrub_audible(bool audible) override { runtime::set_scrub_audible(*scrub_, audible); }
  void scrub_to_position(Time time, const PlaybackPlan* plan) override {
    runtime::scrub_to_position(*scrub_, time, plan);
  }
  void stop_scrub() override { runtime::stop_scrub(*scrub_); }
  void reset_scrub() override { runtime::reset_scrub(*scrub_); }

 private:
  std::shared_ptr<PreviewAudio> inner_;
  // Declared after inner_, so the scrub state is released before this wrapper lets go of the
  // wrapped object.
  ScrubStateHandle scrub_;
};

}  // namespace

std::shared_ptr<PreviewAudio> with_audible_scrub(std::shared_ptr<PreviewAudio> inner,
                                                 media::AssessmentRegistryRef registry) {
  return std::make_shared<ScrubPreviewAudio>(std::move(inner), std::move(registry));
}

}  // namespace velmor::runtime
