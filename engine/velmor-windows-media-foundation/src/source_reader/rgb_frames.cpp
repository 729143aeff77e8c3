// Still frames through a source reader with advanced video processing: RGB32 at the requested
// size, sought to the requested time, read until the frame for that time is known.

#include <velmor_windows_media_foundation/rgb_frames.hpp>

#include "source_reader/native_error.hpp"
#include <velmor_com/windows_error.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_media_foundation/display_aperture.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::MediaFoundationStage;

// Bounds the search for a frame; reads that bring no picture count as well.
constexpr std::uint32_t kMaxReads = 16384;

MediaError configuration_error(com::HRESULT code) {
  return native_error(MediaFoundationStage::DecoderConfiguration, code);
}

// Without an index this takes the first video track in the probe's order. With one, the track must
// both carry that stream index and be video, so an audio track's index gives the missing-track
// error.
std::expected<std::uint32_t, MediaError> choose_track(const NativeProbe& probe, std::optional<std::uint32_t> index) {
  for (const NativeTrack& t : probe.tracks)
    if (t.kind == TrackKind::Video && (!index || t.stream_index == *index)) return t.stream_index;
  return std::unexpected(MediaError::missing_video_track(index));
}

// Asks for RGB32 at the wanted size on one stream and seeks to the time. All streams are
// deselected before the one is selected, and the seek comes last, once the output type is set.
std::expected<void, MediaError> configure_rgb_output(mf::SourceReader& reader, std::uint32_t stream, std::int64_t time,
                                                     std::uint32_t width, std::uint32_t height) {
  auto type = mf::MFCreateMediaType();
  if (!type) return std::unexpected(configuration_error(type.error()));
  if (*type == nullptr) return std::unexpected(configuration_error(com::E_POINTER));
  mf::MediaType& wanted = **type;
  // Each step only after the one before it succeeded.
  const std::function<com::HRESULT()> steps[] = {
      [&] { return wanted.SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video); },
      [&] { return wanted.SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_RGB32); },
      [&] { return mf::MFSetAttributeSize(wanted, mf::MF_MT_FRAME_SIZE, width, height); },
      [&] { return reader.SetStreamSelection(mf::MF_SOURCE_READER_ALL_STREAMS, false); },
      [&] { return reader.SetStreamSelection(stream, true); },
      [&] { return reader.SetCurrentMediaType(stream, nullptr, wanted); },
      [&] { return reader.SetCurrentPosition(mf::GUID_NULL, time); },
  };
  // The steps run in array order, and the first failure ends the set-up with its code.
  for (const auto& step : steps)
    if (com::HRESULT hr = step(); com::failed(hr)) return std::unexpected(configuration_error(hr));
  return {};
}

// Joins the sample's buffers into one and leaves the row copying to copy_rgb32_buffer, which needs
// the stride to find each row.
std::expected<std::vector<std::uint8_t>, MediaError> copy_sample(mf::Sample& sample, std::int32_t stride,
                                                                 std::uint32_t width, std::uint32_t height) {
  auto buffer = sample.ConvertToContiguousBuffer();
  if (!buffer) return std::unexpected(native_error(MediaFoundationStage::Decode, buffer.error()));
  if (*buffer == nullptr) return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_POINTER));
  return copy_rgb32_buffer(**buffer, stride, width, height);
}

}  // namespace

// Picks the last frame at or before the requested time. That is known only once a later frame or
// the end of the stream appears, so one frame is held back. With frames at 0, 333667 and 667334
// and a request for 500000, the third read returns the frame at 333667. The reader is passed in as
// a function, so the choice does not depend on Media Foundation.
std::expected<SelectedRgbFrame, MediaError> select_rgb_frame(
    std::int64_t requested, const std::function<std::expected<RgbFrameRead, MediaError>()>& read) {
  std::optional<SelectedRgbFrame> kept;
  for (std::uint32_t reads = 0; reads < kMaxReads; ++reads) {
    auto next = read();
    if (!next) return std::unexpected(std::move(next.error()));
    // A read without a picture changes nothing except the count of reads.
    if (next->rgba) {
      // A negative timestamp is raised to 0, so it still matches a request for time 0.
      SelectedRgbFrame frame{std::max<std::int64_t>(next->timestamp, 0), std::move(*next->rgba)};
      // If even the first frame is later than the request, that frame is returned, being the
      // nearest one available.
      if (frame.time > requested) return kept ? std::move(*kept) : std::move(frame);
      kept = std::move(frame);
    }
    // Tested after the frame, so a picture that arrives together with the end flag is still
    // considered.
    if (next->end_of_stream) {
      if (kept) return std::move(*kept);
      return std::unexpected(MediaError::invalid_decoded_media("no video frame exists at the requested source time"));
    }
  }
  return std::unexpected(MediaError::invalid_decoded_media("thumbnail preroll exceeded budget"));
}

std::expected<DecodedVideoFrame, MediaError> read_rgb_frame_at(const std::filesystem::path& path,
                                                               std::optional<std::uint32_t> track, std::int64_t time,
                                                               std::uint32_t width, std::uint32_t height) {
  // The error-code overloads report a file system failure as false instead of throwing. A path
  // that cannot be examined is therefore reported as unavailable too.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec))
    return std::unexpected(MediaError::source_unavailable(path.native()));
  // A zero size or negative time is refused before the file is probed.
  if (time < 0 || width == 0 || height == 0)
    return std::unexpected(MediaError::invalid_decoded_media("invalid video frame time or dimensions"));
  auto table = build_native_track_table(path);
  if (!table) return std::unexpected(std::move(table.error()));
  // The choice uses the probe's stream indices, which are the numbers the reader below expects.
  auto stream = choose_track(table->probe, track);
  if (!stream) return std::unexpected(std::move(stream.error()));

  // Declared ahead of the attributes and the reader, so both are destroyed before it.
  auto runtime = start_media_foundation();
  if (!runtime) return std::unexpected(media_error_from_startup(std::move(runtime.error())));
  auto attributes = mf::MFCreateAttributes(1);
  if (attributes == nullptr)
    return std::unexpected(MediaError::invalid_decoded_media("Media Foundation returned no source-reader attributes"));
  // Lets the reader convert the decoder's format to RGB32 and scale it; the set-up below asks for
  // both.
  if (auto hr = attributes->SetUINT32(mf::MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1); com::failed(hr))
    return std::unexpected(configuration_error(hr));
  auto opened = mf::MFCreateSourceReaderFromURL(path, attributes.get());
  if (!opened) return std::unexpected(native_error(MediaFoundationStage::Open, opened.error()));
  if (*opened == nullptr)
    return std::unexpected(MediaError::native(MediaFoundationStage::Open, com::WindowsError{com::S_OK, nullptr}));
  mf::SourceReader& reader = **opened;

  if (auto configured = configure_rgb_output(reader, *stream, time, width, height); !configured)
    return std::unexpected(std::move(configured.error()));
  // The size is read back because the reader may settle on another one. The copy and the returned
  // frame use this size, not the requested one.
  auto current = reader.GetCurrentMediaType(*stream);
  if (!current) return std::unexpected(configuration_error(current.error()));
  auto size = mf::MFGetAttributeSize(**current, mf::MF_MT_FRAME_SIZE);
  if (!size) return std::unexpected(configuration_error(size.error()));
  if (size->first == 0 || size->second == 0)
    return std::unexpected(MediaError::invalid_decoded_media("Media Foundation negotiated empty video dimensions"));
  std::int32_t stride = 0;
  if (auto stated = (*current)->GetUINT32(mf::MF_MT_DEFAULT_STRIDE)) {
    // The attribute is stored unsigned but holds a signed value; a negative stride means the
    // bottom row comes first. For a width of 960, 0xFFFFF100 becomes -3840.
    stride = static_cast<std::int32_t>(*stated);
  } else {
    // Without a stated stride it is worked out from the negotiated width.
    auto computed = rgb32_default_stride(size->first);
    if (!computed)
      return std::unexpected(MediaError::native(MediaFoundationStage::DecoderConfiguration, computed.error()));
    stride = *computed;
  }

  // The reader, stride and size are captured by reference, which holds because select_rgb_frame
  // calls this only before it returns.
  auto selected = select_rgb_frame(time, [&]() -> std::expected<RgbFrameRead, MediaError> {
    auto result = reader.ReadSample(*stream);
    if (!result) return std::unexpected(native_error(MediaFoundationStage::Decode, result.error()));
    // The error flag is tested before the sample, so nothing that came with a failed read is used.
    if ((result->stream_flags & mf::MF_SOURCE_READERF_ERROR) != 0)
      return std::unexpected(native_error(MediaFoundationStage::Decode, com::E_FAIL));
    RgbFrameRead out;
    out.timestamp = result->timestamp;
    out.end_of_stream = (result->stream_flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) != 0;
    // Reads without a sample leave rgba empty, and select_rgb_frame goes on to the next one.
    if (result->sample != nullptr) {
      auto rgba = copy_sample(*result->sample, stride, size->first, size->second);
      if (!rgba) return std::unexpected(std::move(rgba.error()));
      out.rgba = std::move(*rgba);
    }
    return out;
  });
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Both the requested time and the chosen frame's own time are returned, since the two often
  // differ.
  return DecodedVideoFrame{*stream, time, selected->time, size->first, size->second, std::move(selected->rgba)};
}

}  // namespace velmor::windows_media_foundation
