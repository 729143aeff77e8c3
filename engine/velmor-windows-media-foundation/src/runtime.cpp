/*
 * Starts and stops COM and Media Foundation, and words the errors of playback and transcoding.
 * Startup enters the COM apartment first and Media Foundation second, and the finished runtime
 * object takes the apartment over. If the second step fails, the local apartment is released on
 * the way out. The message functions choose their text by error kind and read only the fields that
 * belong to that kind, so whoever builds an error must fill those in.
 */
#include <velmor_windows_media_foundation/runtime.hpp>

#include <array>

#include <fmt/format.h>

#include <velmor_com/apartment.hpp>
#include <velmor_media_foundation/core.hpp>

namespace velmor::windows_media_foundation {

std::expected<ComApartment, ComInitError> ComApartment::initialize() {
  // S_FALSE, returned on a thread that already has COM initialized, counts as success and must be
  // balanced by CoUninitialize as well. A thread already in a single-threaded apartment fails
  // here.
  auto hr = com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
  if (com::failed(hr)) return std::unexpected(ComInitError{com::capture_windows_error(hr)});
  return ComApartment();
}

ComApartment::~ComApartment() {
  if (owned_) com::CoUninitialize();
}

void MediaFoundationRuntime::shutdown_media_foundation() noexcept {
  // The exchange clears the flag before the call, so a second shutdown does nothing and MFShutdown
  // runs once per start.
  if (!std::exchange(media_foundation_started_, false)) return;
  // A refused shutdown is of no use to anyone at release: the guard goes on releasing COM.
  (void)mf::MFShutdown();
}

std::expected<MediaFoundationRuntime, MediaFoundationStartupError> start_media_foundation() {
  auto com = ComApartment::initialize();
  if (!com) return std::unexpected(MediaFoundationStartupError::com_setup(std::move(com.error())));
  if (auto hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL); com::failed(hr)) {
    auto error = com::capture_windows_error(hr);
    return std::unexpected(
        MediaFoundationStartupError::call_failed(playback_contract::MediaFoundationStep::Startup, std::move(error)));
  }
  return MediaFoundationRuntime(std::move(*com));
}

std::string PlayerError::message() const {
  switch (kind) {
    case Kind::PlatformUnsupported:
      return "Media Foundation playback requires Windows";
    case Kind::Invalid:
      return text;
    case Kind::TimedOut:
      return fmt::format("Media Foundation {} timed out", text);
    case Kind::EventFailed:
      return fmt::format("Media Foundation playback event failed: HRESULT 0x{:08X}", com::hresult_bits(event));
    case Kind::CallFailed:
      break;
  }
  return fmt::format("Media Foundation {} failed: {}", text, playback_contract::windows_error_text(error));
}

std::string_view transcode_stage_name(TranscodeStage stage) noexcept {
  // Indexed by the enumerator's value without a range check: the order must follow TranscodeStage,
  // and a new stage needs its name here.
  static constexpr std::array<std::string_view, 6> names{"ReserveDestination", "OpenSource", "OpenDestination",
                                                         "ConfigureProfile",   "Prepare",    "Encode"};
  return names[static_cast<std::size_t>(stage)];
}

TranscodeError TranscodeError::profile_rejected(std::uint32_t failure_reason) {
  return make(Kind::ProfileRejected, fmt::format("TranscodeFailureReason({})", failure_reason));
}

std::string TranscodeError::message() const {
  switch (kind) {
    case Kind::PlatformUnsupported:
      return "file transcoding requires Windows";
    case Kind::Startup:
      // `startup` is dereferenced unchecked, so an error of this kind must carry one.
      return "media transcoder startup failed: " + startup->message();
    case Kind::Message:
      return text;
    case Kind::DestinationExists:
      return "proxy destination already exists: " + text;
    case Kind::IoFailed:
      return fmt::format("media transcode {} failed: {}", transcode_stage_name(stage), io.message());
    case Kind::CallFailed:
      return fmt::format("media transcode {} failed: {}", transcode_stage_name(stage),
                         playback_contract::windows_error_text(error));
    case Kind::ProfileRejected:
      return "Windows cannot execute the proxy profile: " + text;
    case Kind::Cancelled:
      break;
  }
  return "media transcode was cancelled";
}

}  // namespace velmor::windows_media_foundation
