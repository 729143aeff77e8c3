/*
 * Turns playback failures into text for people and for logs. Each MediaError carries a kind plus
 * only the payload that kind needs: free text, a track number, a Windows error with its stage, a
 * startup error, or another MediaError. The static factories fill the payload that message() and
 * debug_text() later read without checking, so kind and payload must be set together. Both
 * printers reach Windows failures through windows_error_text, and a fallback error prints its
 * nested native error by calling the same printer on it.
 */
#include <velmor_playback_contract/media_error.hpp>

#include <array>

#include <fmt/format.h>

namespace velmor::playback_contract {
namespace {

// Windows system messages usually end in a line break, which would split the one-line texts built
// here. "Denied.\r\n" has its last other character at index 6, so seven characters remain; blank
// or empty text gives an empty view.
std::string_view trim_trailing_space(std::string_view text) noexcept {
  auto end = text.find_last_not_of(" \t\n\v\f\r");
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The restricted description wins over the general one when error info is attached. The system
// message for the code is looked up only when there is no info, and a failed lookup gives empty
// text.
std::string_view error_message(const com::WindowsError& error) noexcept {
  if (error.info != nullptr) {
    const auto& restricted = error.info->GetRestrictedDescription();
    return restricted.empty() ? std::string_view(error.info->GetDescription()) : std::string_view(restricted);
  }
  return com::system_message(error.code).value_or("");
}

}  // namespace

// The code is printed as eight hex digits, so 5 becomes 0x00000005. It stands alone when no
// description survives trimming, otherwise it follows in brackets.
std::string windows_error_text(const com::WindowsError& error) {
  auto digits = fmt::format("0x{:08X}", com::hresult_bits(error.code));
  auto text = trim_trailing_space(error_message(error));
  return text.empty() ? digits : fmt::format("{} ({})", text, digits);
}

std::string com_init_error_text(const ComInitError& error) {
  // An absent Windows error is how an unsupported platform is told from a failed COM call.
  if (!error.error) return "COM requires Windows";
  return fmt::format("COM initialization failed: {}", windows_error_text(*error.error));
}

std::string MediaFoundationStartupError::message() const {
  switch (kind) {
    case Kind::PlatformUnsupported:
      return "Media Foundation requires Windows";
    case Kind::ComSetup:
      return "Media Foundation COM setup failed: " + com_init_error_text(com);
    case Kind::CallFailed:
      break;
  }
  return fmt::format("Media Foundation {} failed: {}", step == MediaFoundationStep::Startup ? "Startup" : "Shutdown",
                     windows_error_text(error));
}

std::string_view media_foundation_stage_name(MediaFoundationStage stage) noexcept {
  // The stage value is the index, so the names must keep the order of the enum; a new stage needs
  // an entry here too.
  static constexpr std::array<std::string_view, 6> names{
      "Startup", "Open", "PresentationMetadata", "StreamEnumeration", "DecoderConfiguration", "Decode"};
  return names[static_cast<std::size_t>(stage)];
}

MediaError MediaError::probe_fallback(MediaError native, std::string ffmpeg_text) {
  MediaError error(Kind::ProbeFallback, std::move(ffmpeg_text));
  // message() and debug_text() dereference native_ for this kind, so it has to be filled before
  // the error leaves here.
  error.native_ = std::make_unique<MediaError>(std::move(native));
  return error;
}

MediaError MediaError::startup(MediaFoundationStartupError startup) {
  MediaError error(Kind::Startup, {});
  error.startup_ = std::move(startup);
  return error;
}

MediaError MediaError::missing_audio_track(std::optional<std::uint32_t> track) {
  MediaError error(Kind::MissingAudioTrack, {});
  error.track_ = track;
  return error;
}

MediaError MediaError::missing_video_track(std::optional<std::uint32_t> track) {
  MediaError error(Kind::MissingVideoTrack, {});
  error.track_ = track;
  return error;
}

MediaError MediaError::native(MediaFoundationStage operation, com::WindowsError source) {
  MediaError error(Kind::Native, {});
  error.stage_ = operation;
  error.windows_ = std::move(source);
  return error;
}

// native_ is a unique_ptr, so copying needs a hand-written deep copy; it recurses through nested
// fallbacks and leaves null as null.
MediaError::MediaError(const MediaError& other)
    : kind_(other.kind_),
      text_(other.text_),
      track_(other.track_),
      stage_(other.stage_),
      windows_(other.windows_),
      startup_(other.startup_),
      native_(other.native_ ? std::make_unique<MediaError>(*other.native_) : nullptr) {}

MediaError& MediaError::operator=(const MediaError& other) {
  // The copy is built first and then move-assigned, so an exception while copying leaves this
  // object as it was.
  if (this != &other) *this = MediaError(other);
  return *this;
}

std::string MediaError::message() const {
  switch (kind_) {
    case Kind::BackendAssessment:
    case Kind::UnsupportedVideoConfiguration:
    case Kind::InvalidDecodedMedia:
      return text_;
    case Kind::Software:
      return "FFmpeg: " + text_;
    case Kind::ProbeFallback:
      return fmt::format("MF: {}; FFmpeg: {}", native_->message(), text_);
    case Kind::Interrupted:
      return "preview preroll interrupted";
    case Kind::UnsupportedPlatform:
      return "Media Foundation requires Windows";
    case Kind::SourceUnavailable:
      return "media source is unavailable: " + text_;
    case Kind::Startup:
      return "Media Foundation startup failed: " + startup_->message();
    case Kind::MissingAudioTrack:
      return track_ ? fmt::format("audio track {} does not exist", *track_) : "media source has no audio track";
    case Kind::MissingVideoTrack:
      return track_ ? fmt::format("video track {} does not exist", *track_) : "media source has no video track";
    case Kind::Native:
      break;
  }
  return fmt::format("Media Foundation {} failed: {}", media_foundation_stage_name(stage_),
                     windows_error_text(windows_));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string MediaError::debug_text() const {
  constexpr std::string_view names[] = {
      "BackendAssessment",   "Software",
      "ProbeFallback",       "Interrupted",
      "UnsupportedPlatform", "UnsupportedVideoConfiguration",
      "SourceUnavailable",   "Startup",
      "MissingAudioTrack",   "MissingVideoTrack",
      "InvalidDecodedMedia", "Native",
  };
  // This catches a missing or extra name but not a swapped pair, so the order must still follow
  // Kind.
  static_assert(std::size(names) == static_cast<std::size_t>(Kind::Native) + 1);
  const std::string_view name = names[static_cast<std::size_t>(kind_)];
  const auto track = [&] { return track_ ? fmt::format("Some({})", *track_) : std::string("None"); };
  switch (kind_) {
    case Kind::Interrupted:
    case Kind::UnsupportedPlatform:
      return std::string(name);
    case Kind::ProbeFallback:
      return fmt::format("{} {{ native: {}, ffmpeg: {} }}", name, native_->debug_text(), debug_quoted(text_));
    case Kind::Native:
      return fmt::format("{} {{ operation: {}, source: {} }}", name, media_foundation_stage_name(stage_),
                         debug_quoted(windows_error_text(windows_)));
    case Kind::Startup:
      return fmt::format("{}({})", name, debug_quoted(startup_->message()));
    case Kind::MissingAudioTrack:
    case Kind::MissingVideoTrack:
      return fmt::format("{}({})", name, track());
    default:
      return fmt::format("{}({})", name, debug_quoted(text_));
  }
}

}  // namespace velmor::playback_contract
