/*
 * Prepares a plan's audio once through the runtime, then mixes requested stretches of it and
 * converts them to 16-bit samples, passing runtime failures on as engine errors.
 */
#include "export_audio.hpp"

#include <velmor_ffi/error_object.hpp>
#include <velmor_runtime/prepared_audio.hpp>
#include <velmor_windows/pcm16.hpp>

namespace velmor::render_windows::detail {

struct ExportAudio::Prepared {
  runtime::PreparedAudio audio;
};

ExportAudio::ExportAudio(std::unique_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}
// Defined here because destroying the unique_ptr needs the complete Prepared, which the header
// only declares.
ExportAudio::~ExportAudio() = default;

std::expected<std::unique_ptr<ExportAudio>, playback_contract::EngineError> ExportAudio::prepare(
    const playback_contract::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  auto prepared = runtime::prepare_audio(plan, registry, std::nullopt, std::move(cancel));
  if (!prepared) return std::unexpected(ffi::engine_error_from_runtime(std::move(prepared.error())));
  return std::unique_ptr<ExportAudio>(new ExportAudio(std::make_unique<Prepared>(Prepared{std::move(*prepared)})));
}

std::expected<void, playback_contract::EngineError> ExportAudio::mix_pcm16(std::int64_t start,
                                                                           std::span<std::int16_t> out,
                                                                           const std::atomic<bool>& cancel) {
  // The buffer is interleaved stereo, so 2,048 values ask for 1,024 frames.
  auto block = runtime::mix_audio_block(prepared_->audio, start, out.size() / 2, cancel);
  if (!block) return std::unexpected(ffi::engine_error_from_runtime(std::move(block.error())));
  // If the block were shorter than the buffer, the rest of it would keep the caller's values.
  samples_to_pcm16(*block, out);
  return {};
}

}  // namespace velmor::render_windows::detail
