#pragma once
// The errors of every media reader of the engine (FFmpeg and Media Foundation alike) and of the
// per-thread Media Foundation start-up, with their display texts.
//
// A `MediaError` is a value: a copy duplicates its texts and its inner error and shares the error
// information of its `WindowsError` (one more reference), so a failure kept in shared state can be
// handed out to every reader that asks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <velmor_com/windows_error.hpp>

namespace velmor::playback_contract {

// "<message> (0xHHHHHHHH)", or the code alone when the message is empty. The message is the
// attached restricted description, else the attached description, else the system message of the
// code; trailing white space removed.
[[nodiscard]] std::string windows_error_text(const com::WindowsError& error);

// COM could not be set up on the thread: none for a platform without COM, else the call's error.
struct ComInitError {
  std::optional<com::WindowsError> error;
};
[[nodiscard]] std::string com_init_error_text(const ComInitError& error);

enum class MediaFoundationStep : std::uint8_t { Startup, Shutdown };

struct MediaFoundationStartupError {
  enum class Kind : std::uint8_t { PlatformUnsupported, ComSetup, CallFailed };
  Kind kind = Kind::PlatformUnsupported;
  ComInitError com;                                         // ComSetup
  MediaFoundationStep step = MediaFoundationStep::Startup;  // CallFailed
  com::WindowsError error;                                  // CallFailed

  [[nodiscard]] static MediaFoundationStartupError com_setup(ComInitError com) {
    MediaFoundationStartupError e;
    e.kind = Kind::ComSetup;
    e.com = std::move(com);
    return e;
  }
  [[nodiscard]] static MediaFoundationStartupError call_failed(MediaFoundationStep step, com::WindowsError error) {
    MediaFoundationStartupError e;
    e.kind = Kind::CallFailed;
    e.step = step;
    e.error = std::move(error);
    return e;
  }
  [[nodiscard]] std::string message() const;
};

// The reader operation that failed.
enum class MediaFoundationStage : std::uint8_t {
  Startup,
  Open,
  PresentationMetadata,
  StreamEnumeration,
  DecoderConfiguration,
  Decode,
};
[[nodiscard]] std::string_view media_foundation_stage_name(MediaFoundationStage stage) noexcept;

class MediaError {
 public:
  enum class Kind : std::uint8_t {
    BackendAssessment,
    Software,
    ProbeFallback,
    Interrupted,
    UnsupportedPlatform,
    UnsupportedVideoConfiguration,
    SourceUnavailable,
    Startup,
    MissingAudioTrack,
    MissingVideoTrack,
    InvalidDecodedMedia,
    Native,
  };

  [[nodiscard]] static MediaError backend_assessment(std::string text) {
    return {Kind::BackendAssessment, std::move(text)};
  }
  [[nodiscard]] static MediaError software(std::string ffmpeg_text) { return {Kind::Software, std::move(ffmpeg_text)}; }
  [[nodiscard]] static MediaError probe_fallback(MediaError native, std::string ffmpeg_text);
  [[nodiscard]] static MediaError interrupted() { return {Kind::Interrupted, {}}; }
  [[nodiscard]] static MediaError unsupported_platform() { return {Kind::UnsupportedPlatform, {}}; }
  [[nodiscard]] static MediaError unsupported_video_configuration(std::string what) {
    return {Kind::UnsupportedVideoConfiguration, std::move(what)};
  }
  [[nodiscard]] static MediaError source_unavailable(std::string path) {
    return {Kind::SourceUnavailable, std::move(path)};
  }
  [[nodiscard]] static MediaError startup(MediaFoundationStartupError error);
  [[nodiscard]] static MediaError missing_audio_track(std::optional<std::uint32_t> track);
  [[nodiscard]] static MediaError missing_video_track(std::optional<std::uint32_t> track);
  [[nodiscard]] static MediaError invalid_decoded_media(std::string text) {
    return {Kind::InvalidDecodedMedia, std::move(text)};
  }
  [[nodiscard]] static MediaError native(MediaFoundationStage operation, com::WindowsError source);

  MediaError(const MediaError& other);
  MediaError& operator=(const MediaError& other);
  MediaError(MediaError&&) noexcept = default;
  MediaError& operator=(MediaError&&) noexcept = default;
  ~MediaError() = default;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The owned text: the assessment or FFmpeg text, the capability, the path or the fixed text.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::optional<std::uint32_t> track() const noexcept { return track_; }
  [[nodiscard]] MediaFoundationStage stage() const noexcept { return stage_; }
  [[nodiscard]] const com::WindowsError& windows_error() const noexcept { return windows_; }
  [[nodiscard]] const MediaError* native_error() const noexcept { return native_.get(); }
  [[nodiscard]] const std::optional<MediaFoundationStartupError>& startup_error() const noexcept { return startup_; }

  [[nodiscard]] std::string message() const;
  // The structural form: the variant's name, then its payload ("InvalidDecodedMedia(\"no video
  // sample\")", "Native { operation: Decode, source: \"…\" }", "MissingAudioTrack(Some(3))").
  [[nodiscard]] std::string debug_text() const;

 private:
  MediaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::uint32_t> track_;
  MediaFoundationStage stage_ = MediaFoundationStage::Startup;
  com::WindowsError windows_;
  std::optional<MediaFoundationStartupError> startup_;
  std::unique_ptr<MediaError> native_;
};

// A text between double quotes with backslash, quotation mark and control characters escaped, as
// debug texts show texts.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// The Media Foundation readers' name for the same error.
using MediaFoundationError = MediaError;

}  // namespace velmor::playback_contract
