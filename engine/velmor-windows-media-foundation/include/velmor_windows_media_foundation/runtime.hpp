#pragma once
// The per-thread guard of COM and Media Foundation, and the errors of the clip player and of proxy
// transcoding.
//
// Every engine thread that uses Media Foundation holds a `MediaFoundationRuntime` for the length
// of that work. Guards may nest on one thread; the platform counts start-ups, so releasing one guard
// never stops another's use. A guard is made and released on one thread and is never moved to
// another.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <velmor_com/windows_error.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::ComInitError;
using playback_contract::MediaError;
using playback_contract::MediaFoundationStartupError;

// This thread's COM initialisation in the multithreaded apartment; one CoUninitialize on release.
class ComApartment {
 public:
  [[nodiscard]] static std::expected<ComApartment, ComInitError> initialize();
  ComApartment(ComApartment&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
  ComApartment& operator=(ComApartment&&) = delete;
  ~ComApartment();

 private:
  ComApartment() = default;
  bool owned_ = true;
};

class MediaFoundationRuntime {
 public:
  MediaFoundationRuntime(MediaFoundationRuntime&& other) noexcept
      : media_foundation_started_(std::exchange(other.media_foundation_started_, false)), com_(std::move(other.com_)) {}
  MediaFoundationRuntime& operator=(MediaFoundationRuntime&&) = delete;
  ~MediaFoundationRuntime() { shutdown_media_foundation(); }

  [[nodiscard]] bool media_foundation_started() const noexcept { return media_foundation_started_; }
  // Stops Media Foundation for this guard once; a refused MFShutdown is discarded.
  void shutdown_media_foundation() noexcept;

 private:
  friend std::expected<MediaFoundationRuntime, MediaFoundationStartupError> start_media_foundation();
  explicit MediaFoundationRuntime(ComApartment com) : com_(std::move(com)) {}

  bool media_foundation_started_ = true;
  ComApartment com_;
};

// COM in the multithreaded apartment, then MFStartup; a refused MFStartup releases COM again.
[[nodiscard]] std::expected<MediaFoundationRuntime, MediaFoundationStartupError> start_media_foundation();

// A reader's view of a start-up failure.
[[nodiscard]] inline MediaError media_error_from_startup(MediaFoundationStartupError error) {
  return MediaError::startup(std::move(error));
}

struct PlayerError {
  enum class Kind : std::uint8_t { PlatformUnsupported, Invalid, TimedOut, EventFailed, CallFailed };
  Kind kind = Kind::PlatformUnsupported;
  std::string text;  // Invalid: the text; TimedOut, CallFailed: the operation
  com::HRESULT event = com::S_OK;
  com::WindowsError error;

  [[nodiscard]] static PlayerError make(Kind kind, std::string text = {}) {
    PlayerError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  [[nodiscard]] static PlayerError event_failed(com::HRESULT code) {
    auto e = make(Kind::EventFailed);
    e.event = code;
    return e;
  }
  [[nodiscard]] static PlayerError call_failed(std::string operation, com::WindowsError error) {
    auto e = make(Kind::CallFailed, std::move(operation));
    e.error = std::move(error);
    return e;
  }
  [[nodiscard]] std::string message() const;
};

enum class TranscodeStage : std::uint8_t {
  ReserveDestination,
  OpenSource,
  OpenDestination,
  ConfigureProfile,
  Prepare,
  Encode
};
[[nodiscard]] std::string_view transcode_stage_name(TranscodeStage stage) noexcept;

struct TranscodeError {
  enum class Kind : std::uint8_t {
    PlatformUnsupported,
    Startup,
    Message,
    DestinationExists,
    IoFailed,
    CallFailed,
    ProfileRejected,
    Cancelled,
  };
  Kind kind = Kind::PlatformUnsupported;
  std::string text;  // Message: the text; DestinationExists: the path; ProfileRejected: the reason
  TranscodeStage stage = TranscodeStage::ReserveDestination;
  std::error_code io;
  com::WindowsError error;
  std::optional<MediaFoundationStartupError> startup;

  [[nodiscard]] static TranscodeError make(Kind kind, std::string text = {}) {
    TranscodeError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  [[nodiscard]] static TranscodeError call_failed(TranscodeStage stage, com::WindowsError error) {
    auto e = make(Kind::CallFailed);
    e.stage = stage;
    e.error = std::move(error);
    return e;
  }
  [[nodiscard]] static TranscodeError io_failed(TranscodeStage stage, std::error_code io) {
    auto e = make(Kind::IoFailed);
    e.stage = stage;
    e.io = io;
    return e;
  }
  [[nodiscard]] static TranscodeError from_startup(MediaFoundationStartupError startup) {
    auto e = make(Kind::Startup);
    e.startup = std::move(startup);
    return e;
  }
  // The refusal "TranscodeFailureReason(<n>)".
  [[nodiscard]] static TranscodeError profile_rejected(std::uint32_t failure_reason);
  [[nodiscard]] std::string message() const;
};

}  // namespace velmor::windows_media_foundation
