// The native track table: the native probe checked against FFmpeg's, refined where FFmpeg knows
// better, or replaced by FFmpeg's when the two cannot be matched.

#include <velmor_windows_media_foundation/track_table.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "source_reader/codec_names.hpp"
#include <velmor_com/error_info.hpp>
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::windows_media_foundation {
namespace {

using ffmpeg::ProbedStreamKind;
using playback_contract::MediaFoundationStage;

// The Win32 timeout code as an HRESULT, shared by both forms that media_foundation_timeout_error
// builds.
constexpr com::HRESULT kTimeout = com::hresult(0x800705B4U);

// Clamps instead of wrapping: a tick count above the signed maximum becomes that maximum, where a
// plain cast would give a negative time.
std::int64_t signed_ticks(std::uint64_t ticks) noexcept {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ticks, std::numeric_limits<std::int64_t>::max()));
}

// One row per numeric code, with a column for each property, because the same number means
// different things in each. Code 16 is st2084 as a transfer but has no name as primaries or
// matrix.
struct FfmpegColourName {
  std::int32_t code;
  const char* primaries;  // null: the cell is empty ("ffmpeg:<code>")
  const char* transfer;
  const char* matrix;
};
// Marks a cell whose code stands for no value at all, unlike null, which stands for a value
// without a name here. The lookup compares addresses, so a cell has to use this constant and not a
// literal of its own.
constexpr const char* kAbsent = "";
constexpr std::array<FfmpegColourName, 9> kFfmpegColours{{
    {1, "bt709", "bt709", "bt709"},
    {2, kAbsent, kAbsent, kAbsent},
    {5, "bt601", nullptr, "bt601"},
    {6, "bt601", "bt709", "bt601"},
    {9, "bt2020", nullptr, "bt2020"},
    {12, "display-p3", nullptr, nullptr},
    {13, nullptr, "srgb", nullptr},
    {16, nullptr, "st2084", nullptr},
    {18, nullptr, "hlg", nullptr},
}};

// The member pointer picks the column. Code 9 gives "bt2020" for primaries but "ffmpeg:9" for
// transfer, code 2 gives nullopt in all three, and a code without a row, such as 7, gives
// "ffmpeg:7".
std::optional<std::string> ffmpeg_colour_name(std::int32_t code, const char* FfmpegColourName::* column) {
  for (const auto& row : kFfmpegColours) {
    if (row.code != code) continue;
    const char* name = row.*column;
    // Tested before the null check, since kAbsent is not null and would otherwise come back as a
    // name.
    if (name == kAbsent) return std::nullopt;
    if (name != nullptr) return std::string(name);
    break;
  }
  return fmt::format("ffmpeg:{}", code);
}

// There is no default label, so a compiler that checks switches can point out a new enumerator.
// Whatever matches no case ends up as Other.
TrackKind kind_of(ProbedStreamKind kind) noexcept {
  switch (kind) {
    case ProbedStreamKind::video:
      return TrackKind::Video;
    case ProbedStreamKind::audio:
      return TrackKind::Audio;
    case ProbedStreamKind::subtitle:
      return TrackKind::Subtitle;
    case ProbedStreamKind::other:
      break;
  }
  return TrackKind::Other;
}

// The order of arguments matters: b is matched as the native name and a as the FFmpeg name, and
// codec_names_match is not symmetric. Two absent sizes count as equal.
bool same_shape(const NativeTrack& a, const NativeTrack& b) {
  return codec_names_match(b.codec, a.codec) && a.display_width == b.display_width &&
         a.display_height == b.display_height;
}
// Compares the display size, not the coded one, with the size FFmpeg reports.
bool same_shape(const NativeTrack& t, const SoftwareStream& s) {
  return codec_names_match(t.codec, s.codec_name) && t.display_width == s.width && t.display_height == s.height;
}

// The pointers refer into the caller's vector, so they last only while it is neither resized nor
// destroyed. Table order is kept.
std::vector<const NativeTrack*> tracks_of_kind(const std::vector<NativeTrack>& tracks, TrackKind kind) {
  std::vector<const NativeTrack*> out;
  for (const auto& t : tracks)
    if (t.kind == kind) out.push_back(&t);
  return out;
}
// Keeps probe order. A place in the video list returned here is what map_native_video_tracks hands
// out and refine_hevc uses as an index.
std::vector<const SoftwareStream*> streams_of_kind(const SoftwareProbe& probe, ProbedStreamKind kind) {
  std::vector<const SoftwareStream*> out;
  for (const auto& s : probe.streams)
    if (s.kind == kind) out.push_back(&s);
  return out;
}

MediaError ambiguous_video_mapping() {
  return MediaError::invalid_decoded_media("Ambiguous native/FFmpeg video track mapping");
}

// Decides whether the native table may be kept. Audio has to agree in total and per codec, without
// pairing single tracks; video has to map track by track.
bool consistent(const NativeProbe& native, const SoftwareProbe& software) {
  const auto audio = tracks_of_kind(native.tracks, TrackKind::Audio);
  const auto ffmpeg_audio = streams_of_kind(software, ProbedStreamKind::audio);
  if (audio.size() != ffmpeg_audio.size()) return false;
  // Equal totals are not enough: native aac, aac, ac3 against FFmpeg aac, ac3, ac3 is three each,
  // but aac counts 2 against 1, so the tables disagree.
  for (const NativeTrack* a : audio) {
    const auto native_count =
        std::ranges::count_if(audio, [&](const NativeTrack* x) { return codec_names_match(x->codec, a->codec); });
    const auto ffmpeg_count = std::ranges::count_if(
        ffmpeg_audio, [&](const SoftwareStream* y) { return codec_names_match(a->codec, y->codec_name); });
    if (native_count != ffmpeg_count) return false;
  }
  // When FFmpeg lists no video, the audio check alone decides, even if the native table has video
  // tracks.
  if (streams_of_kind(software, ProbedStreamKind::video).empty()) return true;
  const auto video = tracks_of_kind(native.tracks, TrackKind::Video);
  if (video.empty()) return false;
  // Only whether a mapping exists matters here. The positions are dropped, and refine_hevc works
  // them out again when it needs them.
  return std::ranges::all_of(video, [&](const NativeTrack* v) {
    return map_native_video_tracks(native.tracks, software, v->stream_index).has_value();
  });
}

// Sample rate and channels from the FFmpeg stream that a native audio track alone matches.
void refine_audio_formats(NativeProbe& native, const SoftwareProbe& software) {
  const auto ffmpeg_audio = streams_of_kind(software, ProbedStreamKind::audio);
  for (NativeTrack& t : native.tracks) {
    if (t.kind != TrackKind::Audio) continue;
    const SoftwareStream* match = nullptr;
    std::size_t matches = 0;
    for (const SoftwareStream* s : ffmpeg_audio) {
      if (codec_names_match(t.codec, s->codec_name)) {
        match = s;
        ++matches;
      }
    }
    // With no match or several there is no telling which stream is meant, so the track keeps its
    // native values.
    if (matches != 1) continue;
    // The same test from the other side: a stream that two native tracks could claim refines
    // neither of them.
    const auto sharing = std::ranges::count_if(native.tracks, [&](const NativeTrack& x) {
      return x.kind == TrackKind::Audio && codec_names_match(x.codec, match->codec_name);
    });
    if (sharing != 1) continue;
    // A value FFmpeg does not supply must not erase the native one.
    if (match->sample_rate) t.sample_rate = match->sample_rate;
    if (match->channels) t.channels = match->channels;
  }
}

// A lone audio stream's timing, where FFmpeg reads it from the stream itself.
void refine_lone_audio_timing(NativeProbe& native, const SoftwareProbe& software) {
  // Counts tracks of every kind on both sides, so a single extra video or subtitle track turns
  // this refinement off.
  if (native.tracks.size() != 1 || native.tracks[0].kind != TrackKind::Audio) return;
  if (software.streams.size() != 1 || software.streams[0].kind != ProbedStreamKind::audio) return;
  NativeTrack& t = native.tracks[0];
  const SoftwareStream& s = software.streams[0];
  if (!codec_names_match(t.codec, s.codec_name)) return;
  // For these two formats only the durations are replaced, whatever the codec is; the native start
  // stays.
  if (software.format_name == "aiff" || software.format_name == "wav") {
    native.duration = software.duration;
    t.duration = signed_ticks(s.duration);
    return;
  }
  static constexpr std::array<std::string_view, 7> kElementaryContainers{"ts",   "mp3",  "aac",    "ac3",
                                                                         "eac3", "flac", "mpeg-ts"};
  static constexpr std::array<std::string_view, 5> kElementaryCodecs{"mp3", "aac", "ac3", "eac3", "flac"};
  // Both the container and the codec, as the native probe names them, have to be listed. An "ac3"
  // track in "ts" passes, while the same track in an unlisted container keeps its native timing.
  if (std::ranges::find(kElementaryContainers, native.container) == kElementaryContainers.end() ||
      std::ranges::find(kElementaryCodecs, t.codec) == kElementaryCodecs.end())
    return;
  native.duration = software.duration;
  // Unlike the aiff and wav case, the start is replaced too.
  t.start = signed_ticks(s.start);
  t.duration = signed_ticks(s.duration);
}

// HDR and Dolby Vision signalling of HEVC tracks, from the FFmpeg stream each maps to.
std::expected<void, MediaError> refine_hevc(NativeProbe& native, const SoftwareProbeResult& software) {
  // Comes before the look at the FFmpeg result, so a failed FFmpeg probe does not reject a source
  // without HEVC.
  if (std::ranges::none_of(native.tracks, [](const NativeTrack& t) { return t.codec == "hevc"; })) return {};
  // With HEVC present, a failed FFmpeg probe is an error and not an unrefined table, because the
  // Dolby Vision flag is read from FFmpeg alone.
  if (!software) return std::unexpected(MediaError::invalid_decoded_media("Unsupported Dolby Vision configuration"));
  const auto ffmpeg_video = streams_of_kind(*software, ProbedStreamKind::video);
  const auto tracks = native.tracks;  // the mapping reads the table as the probe left it
  for (NativeTrack& n : native.tracks) {
    // Once one HEVC track is present, every video track is mapped and refined, whatever its own
    // codec, and one that cannot be mapped fails the whole table.
    if (n.kind != TrackKind::Video) continue;
    auto position = map_native_video_tracks(tracks, *software, n.stream_index);
    if (!position) return std::unexpected(std::move(position.error()));
    // The position counts FFmpeg's video streams only, so it must index this filtered list and not
    // the probe's full stream list.
    const SoftwareStream& s = *ffmpeg_video[*position];
    n.dolby_vision = s.dolby_vision_profile5;
    // Profile 5 fixes the colour names without reading the stream's own codes, and it clears the
    // matrix. This branch comes first so that those codes cannot override it.
    if (s.dolby_vision_profile5) {
      n.hdr = true;
      n.primaries = "bt2020";
      n.transfer = "st2084";
      n.matrix.reset();
    } else if (s.color_transfer == 16 || s.color_transfer == 18) {
      n.hdr = true;
      n.transfer = s.color_transfer == 16 ? "st2084" : "hlg";
      // Primaries and matrix change only when FFmpeg reports code 9, bt2020. With another code the
      // native names stay beside the new transfer.
      if (s.color_primaries == 9) n.primaries = "bt2020";
      if (s.color_space == 9) n.matrix = "bt2020";
    }
  }
  return {};
}

// If FFmpeg failed as well, the error carries both causes. Otherwise its table is returned
// together with the reason the native one was given up.
std::expected<NativeTrackTable, MediaError> software_table_or_fallback(const std::filesystem::path& path,
                                                                       MediaError reason,
                                                                       const SoftwareProbeResult& software) {
  if (!software) return std::unexpected(MediaError::probe_fallback(std::move(reason), software.error()));
  return NativeTrackTable{software_track_table(path, *software), std::move(reason)};
}

// Picks the native errors for which join_track_tables tries FFmpeg's table instead. Errors of
// another kind or stage go back to the caller unchanged.
bool is_open_or_listing_failure(const MediaError& error) noexcept {
  if (error.kind() != MediaError::Kind::Native) return false;
  const auto stage = error.stage();
  return stage == MediaFoundationStage::Open || stage == MediaFoundationStage::PresentationMetadata ||
         stage == MediaFoundationStage::StreamEnumeration;
}

}  // namespace

NativeProbe software_track_table(const std::filesystem::path& path, const SoftwareProbe& probe) {
  NativeProbe out;
  out.path = path.native();
  out.container = probe.format_name;
  out.duration = probe.duration;
  // Not read from the probe: a table built from FFmpeg's streams is taken to be timed and
  // unprotected.
  out.has_timed_media = true;
  out.is_protected = false;
  for (const SoftwareStream& s : probe.streams) {
    NativeTrack t;
    t.frame_rate = s.frame_rate;
    t.codec = s.codec_name;
    t.language = s.language;
    t.sample_rate = s.sample_rate;
    t.channels = s.channels;
    t.start = signed_ticks(s.start);
    t.duration = signed_ticks(s.duration);
    // One size fills both the coded and the display fields, so the two never differ in a table
    // built here.
    t.width = t.display_width = s.width;
    t.height = t.display_height = s.height;
    t.rotation = s.rotation;
    t.stream_index = s.index;
    t.container_track_id = s.track_id;
    // choose_video_decode_path and requires_ffmpeg_audio read this flag to keep such tracks on
    // FFmpeg.
    t.software = true;
    t.has_alpha = s.has_alpha;
    t.dolby_vision = s.dolby_vision_profile5;
    t.kind = kind_of(s.kind);
    // As in refine_hevc, profile 5 overrides the stream's colour codes, and the matrix stays
    // unset.
    if (s.dolby_vision_profile5) {
      t.primaries = "bt2020";
      t.transfer = "st2084";
      t.hdr = true;
    } else {
      // Codes 9, 16 and 9 give bt2020, st2084 and bt2020 with hdr set; codes 1, 1 and 1 give bt709
      // three times without it.
      t.primaries = ffmpeg_colour_name(s.color_primaries, &FfmpegColourName::primaries);
      t.transfer = ffmpeg_colour_name(s.color_transfer, &FfmpegColourName::transfer);
      t.matrix = ffmpeg_colour_name(s.color_space, &FfmpegColourName::matrix);
      t.hdr = s.color_transfer == 16 || s.color_transfer == 18;
    }
    out.tracks.push_back(std::move(t));
  }
  return out;
}

// Returns the place among FFmpeg's video streams, not a container index: with audio at index 0 and
// video at index 1, stream 1 maps to 0. Indexes are tried first, then codec and size.
std::expected<std::uint16_t, MediaError> map_native_video_tracks(const std::vector<NativeTrack>& tracks,
                                                                 const SoftwareProbe& probe,
                                                                 std::uint32_t stream_index) {
  const auto video = tracks_of_kind(tracks, TrackKind::Video);
  const auto ffmpeg_video = streams_of_kind(probe, ProbedStreamKind::video);
  const auto target =
      std::ranges::find_if(video, [&](const NativeTrack* v) { return v->stream_index == stream_index; });
  if (target == video.end()) return std::unexpected(MediaError::missing_video_track(stream_index));

  std::optional<std::size_t> position;
  // Indexes are relied on only if every native video track finds a stream with its index and
  // shape. One mismatch sends all tracks to the comparison by shape.
  const bool identity = video.size() == ffmpeg_video.size() && std::ranges::all_of(video, [&](const NativeTrack* v) {
                          return std::ranges::any_of(ffmpeg_video, [&](const SoftwareStream* s) {
                            return s->index == v->stream_index && same_shape(*v, *s);
                          });
                        });
  if (identity) {
    for (std::size_t i = 0; i < ffmpeg_video.size(); ++i)
      if (ffmpeg_video[i]->index == stream_index) position = i;
  } else {
    const NativeTrack& t = **target;
    // The count includes the track itself, so 1 means it is unique. Two h264 tracks of the same
    // size give 2 and stay unmapped, since shape cannot tell them apart.
    const auto alike = std::ranges::count_if(video, [&](const NativeTrack* v) { return same_shape(t, *v); });
    if (alike <= 1) {
      std::size_t found = 0;
      for (std::size_t i = 0; i < ffmpeg_video.size(); ++i) {
        if (same_shape(t, *ffmpeg_video[i])) {
          position = i;
          ++found;
        }
      }
      // The loop keeps the last match, so the result counts only if it was the only one.
      if (found != 1) position.reset();
    }
  }
  // A position too large for the 16-bit result is reported as ambiguous, not cut short.
  if (!position || *position > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ambiguous_video_mapping());
  return static_cast<std::uint16_t>(*position);
}

// The arguments are not interchangeable: the first may be a native spelling or an "mf-guid:"
// string, the second is FFmpeg's name. Equal names match at once, and the special spellings
// follow.
bool codec_names_match(std::string_view native, std::string_view ffmpeg_name) {
  if (native == ffmpeg_name) return true;
  // A GUID whose looked-up name differs does not end the search; the comparison with a fixed GUID
  // further down depends on that.
  if (auto guid = parse_mf_guid_codec(native)) {
    if (auto name = guid_video_codec_name(*guid); name && *name == ffmpeg_name) return true;
  }
  if (auto name = ffmpeg_audio_codec_for_native(native); name && *name == ffmpeg_name) return true;
  // Integer PCM only: "pcm_s16le" matches, "pcm_f32le" does not. The size test keeps index 4
  // inside a name that is just "pcm_".
  if (native == "pcm") return ffmpeg_name.starts_with("pcm_") && (ffmpeg_name.size() == 4 || ffmpeg_name[4] != 'f');
  if (native == "pcm-float") return ffmpeg_name.starts_with("pcm_f");
  if (native == "wma2") return ffmpeg_name == "wmav2";
  if (native == "mpeg4video") return ffmpeg_name == "mpeg4";
  if (native == "mpeg-audio") return ffmpeg_name == "mp1" || ffmpeg_name == "mp2" || ffmpeg_name == "mp3";
  if (native == "mf-guid:48323633-767A-494D-B478-F29D25DC9037") return ffmpeg_name == "h263" || ffmpeg_name == "flv1";
  return false;
}

// Chooses between native table, FFmpeg table and error. The FFmpeg probe is passed as a function
// so that it does not run when a native error is returned directly.
std::expected<NativeTrackTable, MediaError> join_track_tables(
    const std::filesystem::path& path, std::expected<NativeProbe, MediaError> native,
    const std::function<SoftwareProbeResult()>& probe_software) {
  if (!native) {
    if (!is_open_or_listing_failure(native.error())) return std::unexpected(std::move(native.error()));
    return software_table_or_fallback(path, std::move(native.error()), probe_software());
  }
  NativeProbe& probe = *native;
  // Protected sources are exempt: they keep the native table even without a duration, and are not
  // checked against FFmpeg's streams either.
  if (!probe.is_protected && (!probe.has_timed_media || probe.duration == 0))
    return software_table_or_fallback(
        path, MediaError::invalid_decoded_media("Native probe found no timed audio/video"), probe_software());

  // Also runs for protected sources, because refine_hevc needs the result. If it fails and there
  // is no HEVC track, the native table is returned unrefined.
  const SoftwareProbeResult software = probe_software();
  if (software && !probe.is_protected) {
    // This check has to come before the refinements, which would otherwise copy values between
    // tables that do not describe the same streams.
    if (!consistent(probe, *software))
      return NativeTrackTable{
          software_track_table(path, *software),
          MediaError::invalid_decoded_media("Native track table cannot identify the software streams")};
    refine_audio_formats(probe, *software);
    refine_lone_audio_timing(probe, *software);
  }
  if (auto hevc = refine_hevc(probe, software); !hevc) return std::unexpected(std::move(hevc.error()));
  return NativeTrackTable{std::move(probe), std::nullopt};
}

// A missing path or a directory is reported as unavailable before either probe runs. The
// error_code overloads make a failed lookup count as missing instead of throwing.
std::expected<NativeTrackTable, MediaError> build_native_track_table(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
    return std::unexpected(MediaError::source_unavailable(path.native()));
  return join_track_tables(path, probe_native_source(path), [&] { return ffmpeg::probe_media_file(path); });
}

// Returns the table alone; the reason for a switch to FFmpeg's table is dropped.
std::expected<NativeProbe, MediaError> probe_native_media(const std::filesystem::path& path) {
  auto table = build_native_track_table(path);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::move(table->probe);
}

// True selects FFmpeg decoding, false the native decoder. The order of the tests is part of the
// rule, since a track can meet several of them.
std::expected<bool, MediaError> choose_video_decode_path(const NativeTrack& track) {
  if (track.is_protected)
    return std::unexpected(MediaError::unsupported_video_configuration("Protected video cannot use canvas decoding"));
  // Comes before the HDR tests because profile 5 tracks also have hdr set; later, an FFmpeg track
  // would be refused and a native one sent to the native decoder.
  if (track.dolby_vision) return true;
  if (track.hdr && track.software)
    return std::unexpected(
        MediaError::unsupported_video_configuration("FFmpeg HDR fallback requires a precision-preserving pixel path"));
  if (track.hdr) return false;
  // Takes the larger of display and coded size, with an absent value as 0: display 1920 and coded
  // 3840 give 3840.
  const auto larger = [](std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    return std::max(a.value_or(0), b.value_or(0));
  };
  // Either dimension is enough, so 3840x1600 qualifies. HDR tracks have already returned and never
  // reach this size rule.
  if (track.codec == "vp9" &&
      (larger(track.display_width, track.width) >= 3840 || larger(track.display_height, track.height) >= 2160))
    return true;
  if (track.software) return true;
  return track.codec == "mpeg2video" || track.codec == "mf-guid:31637661-0000-0010-8000-00AA00389B71";
}

bool requires_ffmpeg_audio(const NativeTrack& track) {
  if (track.is_protected) return false;
  if (track.software) return true;
  // Matches "ac3" in either letter case but not "eac3", which has four characters. The cast is
  // needed because tolower is undefined for negative char values.
  return track.codec.size() == 3 && std::tolower(static_cast<unsigned char>(track.codec[0])) == 'a' &&
         std::tolower(static_cast<unsigned char>(track.codec[1])) == 'c' && track.codec[2] == '3';
}

// Tells callers whether a native failure is one that FFmpeg may take over. The stages differ from
// those in is_open_or_listing_failure: decoding and decoder setup count, listing does not.
bool is_native_fallback_error(const MediaError& error) {
  switch (error.kind()) {
    case MediaError::Kind::Native: {
      const auto stage = error.stage();
      return stage == MediaFoundationStage::Open || stage == MediaFoundationStage::DecoderConfiguration ||
             stage == MediaFoundationStage::Decode;
    }
    case MediaError::Kind::InvalidDecodedMedia: {
      // Compared as whole strings, so rewording one of these messages where it is raised would
      // silently end the fallback for it.
      static constexpr std::array<std::string_view, 6> kTexts{
          "no video sample",
          "no native audio samples",
          "native audio samples have a timestamp gap",
          "native audio layout changed after PCM output",
          "native video samples have a shifted timestamp",
          "no video frame exists at the requested source time",
      };
      return std::ranges::find(kTexts, error.text()) != kTexts.end();
    }
    default:
      return false;
  }
}

MediaError media_foundation_timeout_error(std::string_view message) {
  if (message.empty()) return MediaError::native(MediaFoundationStage::Decode, com::WindowsError{kTimeout, nullptr});
  // The message is originated before the capture so that the captured error can carry it.
  com::RoOriginateErrorW(kTimeout, message);
  return MediaError::native(MediaFoundationStage::Decode, com::capture_windows_error(kTimeout));
}

// Device and inode together identify a file, so two hard links to it compare equal. An inode
// number alone is unique only within one file system.
std::expected<FileIdentity, MediaError> read_file_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MediaError::source_unavailable(path.native()));
  struct stat info{};
  const bool read = ::fstat(fd, &info) == 0;
  // Saved before close, which may overwrite errno. The value is used only if fstat failed.
  const int saved = errno;
  ::close(fd);
  if (!read)
    return std::unexpected(MediaError::native(
        MediaFoundationStage::PresentationMetadata,
        com::WindowsError{com::E_FAIL, std::make_shared<const com::ErrorInfo>(std::strerror(saved))}));
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace velmor::windows_media_foundation
