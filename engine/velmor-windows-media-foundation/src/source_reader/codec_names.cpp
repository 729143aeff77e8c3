// Codec, colour and container names of the native probe: the platform's subtypes and numbers in
// the engine's vocabulary (FFmpeg's codec names, short colour names).

#include "source_reader/codec_names.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include <velmor_playback_contract/utf8.hpp>
#include <velmor_windows_ffmpeg/probe.hpp>

namespace velmor::windows_media_foundation {
namespace {

// The prefix is 8 characters and a GUID's text 36, which makes the 44 that parse_mf_guid_codec
// demands. The two bases below are the GUID text after its first field and dash.
constexpr std::string_view kGuidPrefix = "mf-guid:";
constexpr std::string_view kMpeg4Base = "767A-494D-B478-F29D25DC9037";
constexpr std::string_view kStandardBase = "0000-0010-8000-00AA00389B71";
constexpr std::uint32_t kH263SampleEntry = 0x48323633;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char matter: std::tolower is undefined for a negative char.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts one leading plus sign, then needs at least one digit. Length is not checked, and digits
// beyond eight would push the top ones out; the caller here passes exactly eight characters.
std::optional<std::uint32_t> parse_hex32(std::string_view digits) noexcept {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

constexpr std::uint32_t byte_swap(std::uint32_t v) noexcept { return __builtin_bswap32(v); }

struct NamedValue {
  std::uint32_t value;
  const char* name;
};

// A number missing from the table is kept readable instead of dropped: primaries 12 comes out as
// "mf:12".
template <std::size_t N>
std::string colour_name(const std::array<NamedValue, N>& table, std::uint32_t value) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name;
  return fmt::format("mf:{}", value);
}

constexpr std::array<NamedValue, 8> kPrimaries{{{2, "bt709"},
                                                {3, "bt470m"},
                                                {4, "bt470bg"},
                                                {5, "smpte170m"},
                                                {6, "smpte240m"},
                                                {9, "bt2020"},
                                                {11, "dci-p3"},
                                                {13, "display-p3"}}};
constexpr std::array<NamedValue, 7> kTransfers{
    {{1, "linear"}, {5, "bt709"}, {6, "smpte240m"}, {7, "srgb"}, {14, "log"}, {15, "st2084"}, {16, "hlg"}}};
// 4 and 5 share one name, so the number cannot be recovered from the text.
constexpr std::array<NamedValue, 5> kMatrices{
    {{1, "bt709"}, {2, "bt601"}, {3, "smpte240m"}, {4, "bt2020"}, {5, "bt2020"}}};

// Its tail is not the standard base, so the FourCC table cannot catch it and it is compared whole.
constexpr mf::GUID kH264Alternative{0x3F40F4F0, 0x5622, 0x4FF8, {0xB6, 0xD8, 0xA1, 0x7A, 0x58, 0x4B, 0xEE, 0x5E}};

}  // namespace

// Splits the text into its first field and one of two known tails; any other tail gives none. The
// prefix must match exactly, the tail in either case.
// "mf-guid:00000055-0000-0010-8000-00AA00389B71" yields the Standard base with 0x55.
std::optional<MfGuidCodec> parse_mf_guid_codec(std::string_view codec) {
  if (codec.size() != 44 || !codec.starts_with(kGuidPrefix)) return std::nullopt;
  const std::string_view rest = codec.substr(kGuidPrefix.size());
  if (rest.find('-') != 8) return std::nullopt;
  auto first = parse_hex32(rest.substr(0, 8));
  if (!first) return std::nullopt;
  const std::string_view base = rest.substr(9);
  if (equal_ignoring_ascii_case(base, kMpeg4Base)) return MfGuidCodec{MfGuidCodec::Base::Mpeg4, *first};
  if (equal_ignoring_ascii_case(base, kStandardBase)) return MfGuidCodec{MfGuidCodec::Base::Standard, *first};
  return std::nullopt;
}

std::optional<std::string> ffmpeg_audio_codec_for_native(std::string_view codec) {
  // These two are compared as whole strings in upper case, the form mf_guid_codec_text writes;
  // their tails match neither base, so the parser below would reject them.
  if (codec == "mf-guid:8D2FD10B-5841-4A6B-8905-588FEC1ADED9") return "vorbis";
  if (codec == "mf-guid:A2E58EB7-0FA9-48BB-A40C-FA0E156D0645") return "dts";
  auto guid = parse_mf_guid_codec(codec);
  if (!guid) return std::nullopt;
  if (guid->base == MfGuidCodec::Base::Standard) return ffmpeg::audio_codec_name_for_tag(guid->first_field, false);
  // Under the MPEG-4 base, an upper half of 0x6D73 means the lower half is the tag itself:
  // 0x6D730055 is looked up as 0x55. Any other first field is looked up as a byte-swapped tag.
  if (guid->first_field >> 16 == 0x6D73) return ffmpeg::audio_codec_name_for_tag(guid->first_field & 0xFFFF, false);
  return ffmpeg::audio_codec_name_for_tag(byte_swap(guid->first_field), true);
}

std::optional<std::string> guid_video_codec_name(const MfGuidCodec& guid) {
  if (guid.base == MfGuidCodec::Base::Mpeg4) {
    // Tested in the unswapped form and answered with none, so video_codec_name_for_subtype keeps
    // the "mf-guid:" text for it.
    if (guid.first_field == kH263SampleEntry) return std::nullopt;
    // The GUID holds the sample entry's first character in its highest byte, while the lookup
    // takes it in the lowest: 0x61766331 is passed as 0x31637661. Standard-base values already
    // have that order and go in unchanged.
    return ffmpeg::video_codec_name_for_tag(byte_swap(guid.first_field), true);
  }
  // These values are settled here, before FFmpeg's table is asked.
  if (guid.first_field == 20 || guid.first_field == 41) return "rawvideo";
  if (guid.first_field == 0x4E415243) return "msvideo1";
  return ffmpeg::video_codec_name_for_tag(guid.first_field, false);
}

std::string guid_text(const mf::GUID& g) {
  // The first three fields print as numbers and the last eight bytes in storage order, all
  // zero-padded. The fixed width and upper case are what the length check and the exact
  // comparisons on this text rely on.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

std::string mf_guid_codec_text(const mf::GUID& subtype) { return std::string(kGuidPrefix) + guid_text(subtype); }

std::string audio_codec_name_for_subtype(const mf::GUID& subtype) {
  // Rebuilding the GUID from its first field and comparing shows that the rest carries nothing of
  // its own; only then may the first field alone decide. An unlisted tag falls through to the
  // lookups below.
  if (mf::media_subtype(subtype.data1) == subtype) {
    switch (subtype.data1) {
      case 0x0001:
        return "pcm";
      case 0x0003:
        return "pcm-float";
      case 0x0050:
        return "mpeg-audio";
      case 0x0055:
        return "mp3";
      case 0x0161:
        return "wmav2";
      case 0x0162:
        return "wmapro";
      case 0x0163:
        return "wmalossless";
      case 0x1600:
      case 0x1610:
        return "aac";
      case 0x6C61:
        return "alac";
      case 0x704F:
        return "opus";
      case 0xF1AC:
        return "flac";
      default:
        break;
    }
  }
  if (subtype == mf::MFAudioFormat_Dolby_AC3) return "ac3";
  if (subtype == mf::MFAudioFormat_Dolby_DDPlus) return "eac3";
  auto text = mf_guid_codec_text(subtype);
  // Without a known name the GUID text itself is returned, so an unknown codec stays identifiable
  // and the result is not empty.
  return ffmpeg_audio_codec_for_native(text).value_or(text);
}

std::string video_codec_name_for_subtype(const mf::GUID& subtype) {
  if (mf::media_subtype(subtype.data1) == subtype) {
    using mf::fourcc;
    static constexpr std::array<NamedValue, 10> kFourccs{{{fourcc('V', 'P', '8', '0'), "vp8"},
                                                          {fourcc('V', 'P', '9', '0'), "vp9"},
                                                          {fourcc('A', 'V', '0', '1'), "av1"},
                                                          {fourcc('W', 'V', 'C', '1'), "vc1"},
                                                          {fourcc('W', 'M', 'V', '3'), "wmv3"},
                                                          {fourcc('H', '2', '6', '4'), "h264"},
                                                          {fourcc('H', 'E', 'V', 'C'), "hevc"},
                                                          {fourcc('H', 'E', 'V', 'S'), "hevc"},
                                                          {fourcc('M', 'J', 'P', 'G'), "mjpeg"},
                                                          {fourcc('M', 'P', '4', 'V'), "mpeg4"}}};
    // The table is asked before FFmpeg, so both HEVC spellings end in one name here.
    for (const auto& entry : kFourccs)
      if (entry.value == subtype.data1) return entry.name;
  }
  if (subtype == kH264Alternative) return "h264";
  if (subtype == mf::MFVideoFormat_MPEG2) return "mpeg2video";
  auto text = mf_guid_codec_text(subtype);
  // The text just built has the right length and prefix, so parsing fails only when the tail is
  // neither known base.
  if (auto guid = parse_mf_guid_codec(text))
    if (auto name = guid_video_codec_name(*guid)) return *name;
  return text;
}

std::string mf_primaries_name(std::uint32_t value) { return colour_name(kPrimaries, value); }
std::string mf_transfer_name(std::uint32_t value) { return colour_name(kTransfers, value); }
std::string mf_matrix_name(std::uint32_t value) { return colour_name(kMatrices, value); }

// The MIME type decides when it is listed; otherwise the file extension does, and with neither the
// result is empty.
std::string container_name_for_mime(const std::optional<std::string>& mime, const std::filesystem::path& path) {
  if (mime) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kContainers{{
        {"video/mp4", "mp4"},
        {"audio/mp4", "mp4"},
        {"application/mp4", "mp4"},
        {"audio/wav", "wav"},
        {"audio/x-wav", "wav"},
        {"video/webm", "webm"},
        {"audio/webm", "webm"},
        {"audio/mpeg", "mp3"},
        {"audio/flac", "flac"},
        {"video/mp2t", "mpeg-ts"},
        {"video/x-ms-wmv", "wmv"},
        {"audio/x-ms-wma", "wma"},
        {"video/quicktime", "mov"},
        {"video/x-msvideo", "avi"},
        {"video/x-matroska", "matroska"},
        {"audio/x-matroska", "matroska"},
    }};
    const auto key = lower_ascii(*mime);
    // The whole string must match, ignoring case: "Video/MP4" gives "mp4", but a type with
    // parameters after it is not found and falls back to the extension.
    for (const auto& [type, name] : kContainers)
      if (type == key) return std::string(name);
  }
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".mp4" gives nothing. ".." needs its
  // own test because its last dot is at index 1. "clip.tar.GZ" passes and gives "gz".
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // File names can be arbitrary bytes, so an extension that is not valid UTF-8 is dropped before
  // it can become a container name.
  if (!playback_contract::is_valid_utf8(extension)) return {};
  return lower_ascii(extension);
}

}  // namespace velmor::windows_media_foundation
