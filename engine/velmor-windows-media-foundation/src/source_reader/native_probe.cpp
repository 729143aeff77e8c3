// The native probe: one source reader's streams described as `NativeTrack`s.

#include <algorithm>
#include <limits>
#include <map>

#include "source_reader/codec_names.hpp"
#include "source_reader/native_error.hpp"
#include "source_reader/properties.hpp"
#include <velmor_com/windows_error.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_media_foundation/display_aperture.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaFoundationStage;

// Bounds the enumeration even if the reader never reports that the stream numbers have run out.
constexpr std::uint32_t kMaxStreams = 1024;
// Limit for one description, 1 MiB. A larger one is skipped, not treated as an error; its track
// just cannot be matched to a movie track.
constexpr std::uint32_t kMaxSampleDescription = 1U << 20;
// A crafted file may declare many streams with large descriptions; past this sum none are kept.
constexpr std::uint64_t kSampleDescriptionBudget = 16U << 20;
// Sort key for tracks without a container id. As the largest 32-bit value it puts them after those
// with smaller ids.
constexpr std::uint32_t kUnmatchedTrack = std::numeric_limits<std::uint32_t>::max();

// A type not listed here becomes Other, so an unknown stream is still reported and does not fail
// the probe.
TrackKind kind_of_major_type(const mf::GUID& major) noexcept {
  if (major == mf::MFMediaType_Video) return TrackKind::Video;
  if (major == mf::MFMediaType_Audio) return TrackKind::Audio;
  if (major == mf::MFMediaType_Subtitle || major == mf::MFMediaType_SAMI) return TrackKind::Subtitle;
  if (major == mf::MFMediaType_Binary) return TrackKind::Binary;
  return TrackKind::Other;
}

// The description bytes are needed only to match movie tracks, so they stay beside the track and
// are not part of the probe's result.
struct StreamDescription {
  NativeTrack track;
  std::optional<std::vector<std::uint8_t>> sample_description;
};

// Fails only when the major type cannot be read or the display aperture is refused. Other missing
// attributes leave the track's field at its default. The budget is shared by all streams and
// lowered here.
std::expected<StreamDescription, MediaError> describe_stream(mf::SourceReader& reader, std::uint32_t index,
                                                             const mf::MediaType& type, std::uint64_t duration,
                                                             std::uint64_t& description_budget) {
  auto major = type.GetMajorType();
  if (!major) return std::unexpected(native_error(MediaFoundationStage::StreamEnumeration, major.error()));
  // A missing subtype becomes the null GUID, so the codec lookup below still has a value to work
  // on.
  const mf::GUID subtype = type.GetGUID(mf::MF_MT_SUBTYPE).value_or(mf::GUID_NULL);
  StreamDescription out;
  NativeTrack& track = out.track;
  track.kind = kind_of_major_type(*major);

  // The size is tested against both limits before memory is allocated for it.
  if (auto size = type.GetBlobSize(mf::MF_MT_MPEG4_SAMPLE_DESCRIPTION);
      size && *size <= kMaxSampleDescription && *size <= description_budget) {
    std::vector<std::uint8_t> blob(*size);
    if (com::succeeded(type.GetBlob(mf::MF_MT_MPEG4_SAMPLE_DESCRIPTION, blob))) {
      // Only a description that was really read is charged. At the 1 MiB limit each, 16 of them
      // use up the budget, and later streams go without.
      description_budget -= *size;
      out.sample_description = std::move(blob);
    }
  }

  if (track.kind == TrackKind::Audio) {
    if (auto rate = type.GetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND)) track.sample_rate = *rate;
    if (auto channels = type.GetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS)) track.channels = *channels;
  }
  if (track.kind == TrackKind::Video) {
    if (auto size = mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE)) {
      // The coded frame size may include padding, so the visible size is read separately and
      // stored beside it.
      auto aperture = read_display_aperture(type, size->first, size->second);
      if (!aperture) return std::unexpected(std::move(aperture.error()));
      track.width = size->first;
      track.height = size->second;
      track.display_width = static_cast<std::uint32_t>(aperture->width);
      track.display_height = static_cast<std::uint32_t>(aperture->height);
    }
    if (auto rotation = type.GetUINT32(mf::MF_MT_VIDEO_ROTATION)) track.rotation = *rotation;
    // The rate is a fraction, such as 30000/1001 for about 29.97. A zero denominator leaves it
    // unset.
    if (auto rate = mf::MFGetAttributeRatio(type, mf::MF_MT_FRAME_RATE); rate && rate->second != 0)
      track.frame_rate = static_cast<double>(rate->first) / static_cast<double>(rate->second);
  }

  if (auto v = type.GetUINT32(mf::MF_MT_VIDEO_PRIMARIES)) track.primaries = mf_primaries_name(*v);
  if (auto v = type.GetUINT32(mf::MF_MT_TRANSFER_FUNCTION)) {
    track.transfer = mf_transfer_name(*v);
    // Only the PQ (2084) and HLG transfer functions count as HDR; without the attribute the flag
    // keeps its default.
    track.hdr = *v == mf::MFVideoTransFunc_2084 || *v == mf::MFVideoTransFunc_HLG;
  }
  if (auto v = type.GetUINT32(mf::MF_MT_YUV_MATRIX)) track.matrix = mf_matrix_name(*v);

  // An empty language is treated like a missing one.
  if (auto language = detail::prop_to_string(reader.GetPresentationAttribute(index, mf::MF_SD_LANGUAGE));
      language && !language->empty())
    track.language = std::move(*language);
  // A protection flag that is absent or cannot be read counts as not protected.
  track.is_protected =
      detail::prop_to_bool(reader.GetPresentationAttribute(index, mf::MF_SD_PROTECTED)).value_or(false);
  if (auto alpha = type.GetUINT32(mf::MF_MT_VIDEO_HAS_ALPHA)) track.has_alpha = *alpha != 0;

  switch (track.kind) {
    case TrackKind::Audio:
      track.codec = audio_codec_name_for_subtype(subtype);
      break;
    case TrackKind::Video:
      track.codec = video_codec_name_for_subtype(subtype);
      break;
    default:
      track.codec = mf_guid_codec_text(subtype);
      break;
  }
  // Start 0 and the whole source's duration are fallbacks, which apply_movie_timing replaces when
  // it finds the track in the movie.
  track.start = 0;
  // Clamped because the source's duration is unsigned and the track's is signed.
  track.duration =
      static_cast<std::int64_t>(std::min<std::uint64_t>(duration, std::numeric_limits<std::int64_t>::max()));
  track.stream_index = index;
  return out;
}

// Gives each track whose sample description equals exactly one movie track's its timing and id.
void apply_movie_timing(std::vector<StreamDescription>& streams, const std::vector<Mp4MovieTrack>& movie) {
  for (auto& stream : streams) {
    if (!stream.sample_description) continue;
    // Streams that are not audio, whatever their kind, are compared with the movie's non-audio
    // tracks.
    const bool audio = stream.track.kind == TrackKind::Audio;
    const Mp4MovieTrack* match = nullptr;
    // Matches are counted instead of stopping at the first. Two tracks encoded alike can have
    // identical descriptions, and then nothing tells which one the stream is.
    std::size_t candidates = 0;
    for (const auto& m : movie) {
      if (m.is_audio == audio && m.sample_description == *stream.sample_description) {
        match = &m;
        ++candidates;
      }
    }
    // With none or several matches the stream keeps its fallback timing and gets no container id.
    if (candidates != 1) continue;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    stream.track.start = static_cast<std::int64_t>(std::min(match->start, kMax));
    stream.track.duration = static_cast<std::int64_t>(std::min(match->duration, kMax));
    stream.track.container_track_id = match->track_id;
  }
}

}  // namespace

// Describes each stream from its native type, refines the timing from the MP4 movie data if that
// can be read, sorts the tracks and adds up the source-wide flags. No samples are decoded.
std::expected<NativeProbe, MediaError> probe_native_source(const std::filesystem::path& path) {
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));

  auto opened = mf::MFCreateSourceReaderFromURL(path, nullptr);
  if (!opened) return std::unexpected(native_error(MediaFoundationStage::Open, opened.error()));
  if (*opened == nullptr)
    return std::unexpected(MediaError::native(MediaFoundationStage::Open, com::WindowsError{com::S_OK, nullptr}));
  mf::SourceReader& reader = **opened;

  auto duration =
      detail::prop_to_uint64(reader.GetPresentationAttribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_DURATION));
  // A source without a readable duration fails the probe, while a missing MIME type is passed on
  // as empty and the container name is worked out without it.
  if (!duration) return std::unexpected(native_error(MediaFoundationStage::PresentationMetadata, duration.error()));
  auto mime =
      detail::prop_to_string(reader.GetPresentationAttribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_MIME_TYPE));

  std::vector<StreamDescription> streams;
  std::uint64_t description_budget = kSampleDescriptionBudget;
  for (std::uint32_t index = 0; index < kMaxStreams; ++index) {
    auto type = reader.GetNativeMediaType(index, 0);
    // This code is the normal end of the list, so it has to be tested before the general error
    // below.
    if (!type && type.error() == com::MF_E_INVALIDSTREAMNUMBER) break;
    if (!type) return std::unexpected(native_error(MediaFoundationStage::StreamEnumeration, type.error()));
    auto stream = describe_stream(reader, index, **type, *duration, description_budget);
    if (!stream) return std::unexpected(std::move(stream.error()));
    streams.push_back(std::move(*stream));
  }

  // Failing to read movie tracks is no error, since the source need not be an MP4; the fallback
  // timing then stands.
  if (auto movie = read_mp4_movie_tracks(path)) apply_movie_timing(streams, *movie);
  // Matched tracks come first by container id and the unmatched keep their stream order at the
  // end: ids none, 2, 1 become 1, 2, none. Each track carries its own stream_index, so sorting
  // does not lose the reader's numbering.
  std::stable_sort(streams.begin(), streams.end(), [](const StreamDescription& a, const StreamDescription& b) {
    return a.track.container_track_id.value_or(kUnmatchedTrack) < b.track.container_track_id.value_or(kUnmatchedTrack);
  });

  NativeProbe probe;
  probe.path = path.native();
  probe.container = container_name_for_mime(mime ? std::optional<std::string>(std::move(*mime)) : std::nullopt, path);
  probe.duration = *duration;
  for (auto& stream : streams) {
    probe.has_timed_media |= stream.track.kind == TrackKind::Audio || stream.track.kind == TrackKind::Video;
    probe.is_protected |= stream.track.is_protected;
    // Moved last, after both flags have been read from the track.
    probe.tracks.push_back(std::move(stream.track));
  }
  return probe;
}

}  // namespace velmor::windows_media_foundation
