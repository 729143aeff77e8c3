#pragma once
// The subtype namings the probe and the track table share.

#include <optional>
#include <string>

#include <velmor_media_foundation/core.hpp>
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::windows_media_foundation {

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, no braces.
[[nodiscard]] std::string guid_text(const mf::GUID& guid);
// "mf-guid:" and the GUID text.
[[nodiscard]] std::string mf_guid_codec_text(const mf::GUID& subtype);
// FFmpeg's video codec name for a GUID codec off the FourCC table; none keeps the "mf-guid:" text.
[[nodiscard]] std::optional<std::string> guid_video_codec_name(const MfGuidCodec& guid);

}  // namespace velmor::windows_media_foundation
