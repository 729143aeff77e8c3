#pragma once
// The export's view of a plan's prepared audio, kept in its own unit: the prepared-audio records
// and the preview's prepared-audio file share one name in the runtime, so the two headers never
// meet in one file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::render_windows::detail {

class ExportAudio {
 public:
  // Every audible layer of the plan, prepared once; failures converted with domain playback.
  [[nodiscard]] static std::expected<std::unique_ptr<ExportAudio>, playback_contract::EngineError> prepare(
      const playback_contract::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry,
      std::shared_ptr<const std::atomic<bool>> cancel);
  ~ExportAudio();
  ExportAudio(const ExportAudio&) = delete;
  ExportAudio& operator=(const ExportAudio&) = delete;

  // `out.size() / 2` frames from timeline frame `start`, mixed, clamped and converted to 16 bits.
  [[nodiscard]] std::expected<void, playback_contract::EngineError> mix_pcm16(std::int64_t start,
                                                                              std::span<std::int16_t> out,
                                                                              const std::atomic<bool>& cancel);

 private:
  struct Prepared;
  explicit ExportAudio(std::unique_ptr<Prepared> prepared);
  std::unique_ptr<Prepared> prepared_;
};

}  // namespace velmor::render_windows::detail
