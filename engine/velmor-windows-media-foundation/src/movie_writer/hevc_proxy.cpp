/*
 * Encodes a smaller HEVC proxy by pulling decoded samples from a source reader and pushing them
 * into a sink writer on the calling thread. The track table picks the first video track and, if
 * wanted, the first audio track; the pipeline is then opened with the reader's output types
 * settled before the writer's inputs, since the inputs are copied from them. One loop moves
 * samples, gaps and stream ends across until each chosen stream has ended, and finalizing
 * completes the file. The job is the only state shared with other threads: it is polled for
 * cancellation and receives the progress.
 */
#include <algorithm>
#include <optional>

#include <velmor_media_foundation/sink_writer.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_windows_media_foundation/proxy_transcode.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {
namespace {

using Failure = std::unexpected<TranscodeError>;

// Every platform failure of this pipeline is reported at Encode.
TranscodeError encode_failure(com::HRESULT code) {
  return TranscodeError::call_failed(TranscodeStage::Encode, com::capture_windows_error(code));
}
TranscodeError encode_failure(WindowsError error) {
  return TranscodeError::call_failed(TranscodeStage::Encode, std::move(error));
}

std::expected<void, TranscodeError> check(com::HRESULT hr) {
  if (com::failed(hr)) return Failure(encode_failure(hr));
  return {};
}

// Hands the value on, or wraps the HRESULT as an Encode failure; the overload below does the same
// for results that already carry a `WindowsError`.
template <class T>
std::expected<T, TranscodeError> take(mf::Result<T> result) {
  if (!result) return Failure(encode_failure(result.error()));
  return std::move(*result);
}

template <class T>
std::expected<T, TranscodeError> take(WindowsResult<T> result) {
  if (!result) return Failure(encode_failure(std::move(result.error())));
  return std::move(*result);
}

// The pointer reaches into `probe.tracks`, so the probe must outlive it. Null when no track has
// the kind.
const NativeTrack* first_track(const NativeProbe& probe, TrackKind kind) {
  auto found = std::find_if(probe.tracks.begin(), probe.tracks.end(), [kind](const auto& t) { return t.kind == kind; });
  return found == probe.tracks.end() ? nullptr : &*found;
}

// The reader's video at the proxy size: NV12, the encoder's own 4:2:0, whenever the reader's video
// processor offers it (no RGB32 round trip), else RGB32.
std::expected<void, TranscodeError> choose_decoded_video(mf::SourceReader& reader, std::uint32_t stream,
                                                         const MovieVideoFormat& format) {
  auto rgb32 = take(build_video_media_type(format, false));
  if (!rgb32) return Failure(rgb32.error());
  // Starts as the same uncompressed type and becomes NV12 by replacing subtype and stride. NV12
  // luma takes one byte a pixel, so a 1280-wide row has stride 1280 where RGB32 needs 5120.
  auto nv12 = take(build_video_media_type(format, false));
  if (!nv12) return Failure(nv12.error());
  for (auto hr : {(*nv12)->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12),
                  (*nv12)->SetUINT32(mf::MF_MT_DEFAULT_STRIDE, format.width)})
    if (auto done = check(hr); !done) return Failure(done.error());
  // A refused NV12 type is no failure here, and an accepted one counts only if the reader then
  // reports exactly the proxy size. Otherwise RGB32 replaces it, and a refusal of that ends the
  // transcode.
  if (com::succeeded(reader.SetCurrentMediaType(stream, nullptr, **nv12))) {
    auto current = take(reader.GetCurrentMediaType(stream));
    if (!current) return Failure(current.error());
    const auto size = mf::MFGetAttributeSize(**current, mf::MF_MT_FRAME_SIZE);
    if (size && size->first == format.width && size->second == format.height) return {};
  }
  return check(reader.SetCurrentMediaType(stream, nullptr, **rgb32));
}

struct Pipeline {
  std::shared_ptr<mf::SourceReader> reader;
  std::shared_ptr<mf::SinkWriter> writer;
  std::uint32_t video_source = 0;
  // Empty for a proxy without audio; `audio_sink` then stays 0 and stands for no stream.
  std::optional<std::uint32_t> audio_source;
  std::uint32_t video_sink = 0;
  std::uint32_t audio_sink = 0;
};

// Opens the reader (NV12 or RGB32 at the proxy size, 16-bit stereo PCM at 48 kHz) and the writer
// (HEVC, AAC) and begins writing.
std::expected<Pipeline, TranscodeError> open_pipeline(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination, std::uint32_t width,
                                                      std::uint32_t height, const NativeTrack& video,
                                                      const NativeTrack* audio) {
  Pipeline p;
  p.video_source = video.stream_index;
  if (audio != nullptr) p.audio_source = audio->stream_index;
  auto attributes = mf::MFCreateAttributes(2);
  if (auto done = check(attributes->SetUINT32(mf::MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1)); !done)
    return Failure(done.error());
  auto reader = take(mf::MFCreateSourceReaderFromURL(source, attributes.get()));
  if (!reader) return Failure(reader.error());
  p.reader = std::move(*reader);
  // Everything is deselected first because the loop reads from whichever selected stream comes
  // next and tells only video from not-video.
  if (auto done = check(p.reader->SetStreamSelection(mf::MF_SOURCE_READER_ALL_STREAMS, false)); !done)
    return Failure(done.error());
  auto native = take(p.reader->GetNativeMediaType(p.video_source, 0));
  if (!native) return Failure(native.error());
  const auto format = proxy_video_format(**native, width, height);

  if (auto done = check(p.reader->SetStreamSelection(p.video_source, true)); !done) return Failure(done.error());
  if (auto chosen = choose_decoded_video(*p.reader, p.video_source, format); !chosen) return Failure(chosen.error());
  if (p.audio_source) {
    auto decoded_audio = take(build_audio_media_type(false));
    if (!decoded_audio) return Failure(decoded_audio.error());
    // Both calls run in order while the list is built, before the first result is checked.
    for (auto hr : {p.reader->SetStreamSelection(*p.audio_source, true),
                    p.reader->SetCurrentMediaType(*p.audio_source, nullptr, **decoded_audio)})
      if (auto done = check(hr); !done) return Failure(done.error());
  }

  // HEVC is encoded in software, and the writer never holds the reading loop back.
  for (auto hr : {attributes->SetUINT32(mf::MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 0),
                  attributes->SetUINT32(mf::MF_SINK_WRITER_DISABLE_THROTTLING, 1)})
    if (auto done = check(hr); !done) return Failure(done.error());
  auto writer = take(mf::MFCreateSinkWriterFromURL(destination, nullptr, attributes.get()));
  if (!writer) return Failure(writer.error());
  p.writer = std::move(*writer);

  auto add_stream =
      [&](std::uint32_t source_stream,
          WindowsResult<std::shared_ptr<mf::MediaType>> encoded) -> std::expected<std::uint32_t, TranscodeError> {
    auto target = take(std::move(encoded));
    if (!target) return Failure(target.error());
    auto stream = take(p.writer->AddStream(**target));
    if (!stream) return Failure(stream.error());
    // Read back after the reader's type was settled, so the writer is told the layout that really
    // arrives, NV12 or RGB32.
    auto input = take(p.reader->GetCurrentMediaType(source_stream));
    if (!input) return Failure(input.error());
    if (auto done = check(p.writer->SetInputMediaType(*stream, **input, nullptr)); !done) return Failure(done.error());
    return *stream;
  };
  auto video_sink = add_stream(p.video_source, build_video_media_type(format, true));
  if (!video_sink) return Failure(video_sink.error());
  p.video_sink = *video_sink;
  if (p.audio_source) {
    auto audio_sink = add_stream(*p.audio_source, build_audio_media_type(true));
    if (!audio_sink) return Failure(audio_sink.error());
    p.audio_sink = *audio_sink;
  }
  // Streams and their input types have to be in place before this call; samples are accepted only
  // after it.
  if (auto done = check(p.writer->BeginWriting()); !done) return Failure(done.error());
  return p;
}

}  // namespace

MovieVideoFormat proxy_video_format(const mf::MediaType& native_video, std::uint32_t width, std::uint32_t height) {
  // As for the bitrate, 1280 × 720 gets 2,027,520, while 640 × 360 works out at 506,880 and is
  // raised to 750,000.
  const auto rate = mf::MFGetAttributeRatio(native_video, mf::MF_MT_FRAME_RATE).value_or(mf::UINT32Pair{30, 1});
  return MovieVideoFormat{width, height, rate.first, rate.second, proxy_video_bitrate(width, height), MovieCodec::hevc};
}

std::expected<void, TranscodeError> transcode_with_sink_writer(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               std::uint32_t width, std::uint32_t height,
                                                               bool include_audio, const TranscodeJob& job) {
  auto table = build_native_track_table(source);
  if (!table) return Failure(TranscodeError::make(TranscodeError::Kind::ProfileRejected, table.error().message()));
  const NativeTrack* video = first_track(table->probe, TrackKind::Video);
  if (video == nullptr)
    return Failure(TranscodeError::make(TranscodeError::Kind::Message, "source has no video track"));
  const NativeTrack* audio = include_audio ? first_track(table->probe, TrackKind::Audio) : nullptr;
  const auto duration = static_cast<double>(table->probe.duration);

  auto pipeline = open_pipeline(source, destination, width, height, *video, audio);
  if (!pipeline) return Failure(pipeline.error());
  auto& p = *pipeline;
  bool video_ended = false;
  // Without audio its end counts as already reached; otherwise the loop would wait for a stream
  // that is not selected.
  bool audio_ended = !p.audio_source.has_value();
  while (!(video_ended && audio_ended)) {
    // Polled once per read, so a cancel takes effect after the current read and write. This return
    // skips Finalize and leaves the partial file to the caller, which holds the reservation.
    if (is_transcode_cancelled(job)) return Failure(TranscodeError::make(TranscodeError::Kind::Cancelled));
    auto read = take(p.reader->ReadSample(mf::MF_SOURCE_READER_ANY_STREAM));
    if (!read) return Failure(read.error());
    const bool from_video = read->actual_stream_index == p.video_source;
    if (!from_video && !p.audio_source) return Failure(encode_failure(com::MF_E_INVALIDSTREAMNUMBER));
    if ((read->stream_flags & mf::MF_SOURCE_READERF_ERROR) != 0) return Failure(encode_failure(com::E_FAIL));
    const std::uint32_t sink_stream = from_video ? p.video_sink : p.audio_sink;
    // A tick marks a gap in the stream; forwarding it tells the writer that no sample is due at
    // that time.
    if ((read->stream_flags & mf::MF_SOURCE_READERF_STREAMTICK) != 0)
      if (auto done = check(p.writer->SendStreamTick(sink_stream, read->timestamp)); !done) return done;
    // A read can carry flags alone, as at a gap or the end of a stream, so a null sample is
    // normal.
    if (read->sample != nullptr) {
      if (auto done = check(p.writer->WriteSample(sink_stream, *read->sample)); !done) return done;
      // Timestamp 50,000,000 in a duration of 200,000,000 gives 0.25. The 0.99 cap keeps 1.0 for a
      // finalized file, and a negative timestamp counts as 0. Audio and video times may interleave
      // out of order, which is harmless because progress is only ever raised. Without a positive
      // duration it stays put until the end.
      if (duration > 0)
        raise_transcode_progress(
            job, std::min(0.99, static_cast<double>(std::max<std::int64_t>(read->timestamp, 0)) / duration));
    }
    // Tested after the write, so a sample that comes with the end flag is not lost.
    if ((read->stream_flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) != 0) (from_video ? video_ended : audio_ended) = true;
  }
  // Drains the encoders and completes the MP4, so it must follow the last sample.
  if (auto done = check(p.writer->Finalize()); !done) return done;
  // A cancel that arrives during Finalize still wins: the completed file is reported as cancelled
  // and progress never reaches 1.0.
  if (is_transcode_cancelled(job)) return Failure(TranscodeError::make(TranscodeError::Kind::Cancelled));
  raise_transcode_progress(job, 1.0);
  return {};
}

}  // namespace velmor::windows_media_foundation
