#include "debug_text.hpp"

#include <fmt/format.h>

namespace velmor::media::detail {
namespace {

using playback_contract::MediaError;
using playback_contract::WireSelection;

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string optional_track(std::optional<std::uint32_t> track) {
  return track ? fmt::format("Some({})", *track) : std::string("None");
}

}  // namespace

// The structural form of a media error, as composite messages embed it.
std::string media_error_debug_text(const MediaError& error) {
  using K = MediaError::Kind;
  switch (error.kind()) {
    case K::BackendAssessment:
      return fmt::format("BackendAssessment({})", debug_quoted(error.text()));
    case K::Software:
      return fmt::format("Software({})", debug_quoted(error.text()));
    case K::ProbeFallback:
      return fmt::format("ProbeFallback {{ native: {}, ffmpeg: {} }}",
                         error.native_error() != nullptr ? media_error_debug_text(*error.native_error()) : "None",
                         debug_quoted(error.text()));
    case K::Interrupted:
      return "Interrupted";
    case K::UnsupportedPlatform:
      return "UnsupportedPlatform";
    case K::UnsupportedVideoConfiguration:
      return fmt::format("UnsupportedVideoConfiguration({})", debug_quoted(error.text()));
    case K::SourceUnavailable:
      return fmt::format("SourceUnavailable({})", debug_quoted(error.text()));
    case K::Startup:
      return fmt::format("Startup({})", debug_quoted(error.startup_error() ? error.startup_error()->message() : ""));
    case K::MissingAudioTrack:
      return fmt::format("MissingAudioTrack({})", optional_track(error.track()));
    case K::MissingVideoTrack:
      return fmt::format("MissingVideoTrack({})", optional_track(error.track()));
    case K::InvalidDecodedMedia:
      return fmt::format("InvalidDecodedMedia({})", debug_quoted(error.text()));
    case K::Native:
      return fmt::format("Native {{ operation: {}, source: Error {{ code: 0x{:08X}, message: {} }} }}",
                         playback_contract::media_foundation_stage_name(error.stage()),
                         static_cast<std::uint32_t>(error.windows_error().code),
                         debug_quoted(playback_contract::windows_error_text(error.windows_error())));
  }
  return "Unknown";
}

std::string selection_debug_text(const WireSelection& selection) {
  if (const auto* id = std::get_if<WireSelection::Id>(&selection.kind))
    return fmt::format("Id {{ id: {} }}", id->value);
  if (const auto* index = std::get_if<WireSelection::Index>(&selection.kind)) {
    return fmt::format("Index {{ index: {} }}", index->value);
  }
  return "Default";
}

}  // namespace velmor::media::detail
