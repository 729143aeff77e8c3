#include <velmor_core_audio/backend.hpp>

namespace velmor::core_audio {
namespace {

class UnreachablePulseBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<BackendStream>> open_stream(std::uint32_t) override {
    return std::unexpected(com::AUDCLNT_E_SERVICE_NOT_RUNNING);
  }
  const Clock& clock() const noexcept override { return *system_clock(); }
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_audio_backend(PulseAudioOptions) {
  return std::make_shared<UnreachablePulseBackend>();
}

}  // namespace velmor::core_audio
