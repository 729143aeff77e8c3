/*
 * Encodes video frames and 16-bit PCM audio into a movie file through a Media Foundation sink
 * writer. A create function checks the request and hands it to configure_movie_writer, which adds
 * the streams, sets their input types and starts writing. The write functions then wrap the
 * caller's data in timed samples, and finalize_movie consumes the writer and completes the file.
 * MovieWriter carries the sink writer, stream indices, frame size and path between those calls.
 * Failures come back as WindowsError values, and a lack of disk space is reworded to name the
 * file.
 */
#include <velmor_windows_media_foundation/movie_writer.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <velmor_base/checked.hpp>
#include <velmor_com/error_info.hpp>
#include <velmor_media_foundation/dxgi.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {
namespace {

using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;

// Applied by create_movie_writer, not by configure_movie_writer. At this limit a frame takes 8192
// * 8192 * 4 = 268,435,456 bytes, which still fits the 32-bit buffer sizes used below.
constexpr std::uint32_t kMaxDimension = 8192;
// This and the next constant are plain Win32 codes, so out_of_space converts them to HRESULTs
// before comparing.
constexpr std::uint32_t kErrorHandleDiskFull = 39;
constexpr std::uint32_t kErrorFileTooLarge = 223;

WindowsError invalid_argument() { return WindowsError{com::E_INVALIDARG, nullptr}; }

// A failed call's code with whatever error information it left on the thread.
WindowsError failure(com::HRESULT code) { return com::capture_windows_error(code); }

// Zero fails the lower bound and 1079 fails the evenness test, while 1080 passes.
bool valid_dimension(std::uint32_t v) noexcept { return v >= 1 && v <= kMaxDimension && v % 2 == 0; }

// Has to run on the thread that made the failed call, because the error information it captures is
// kept per thread.
WindowsResult<void> writer_check(com::HRESULT hr) {
  if (com::failed(hr)) return std::unexpected(failure(hr));
  return {};
}

// Like writer_check, but puts the label in front of the error's text, so the message says which
// step failed.
WindowsResult<void> annotated(std::string_view label, com::HRESULT hr) {
  if (com::failed(hr)) return std::unexpected(annotate_windows_error(label, failure(hr)));
  return {};
}

// The error's own text without its code: the message a later reader adds the code to.
std::string_view error_text(const WindowsError& error) {
  if (error.info != nullptr) {
    // An info object with no restricted text falls back to its general description. The system
    // message for the code is used only when there is no info object at all.
    const auto& restricted = error.info->GetRestrictedDescription();
    return restricted.empty() ? std::string_view(error.info->GetDescription()) : std::string_view(restricted);
  }
  return com::system_message(error.code).value_or("");
}

// The write helpers can fail with any of these codes when room runs out, so naming_space treats
// them alike. A file that is too large counts as a lack of space too.
bool out_of_space(com::HRESULT code) noexcept {
  return code == com::HRESULT_DISK_FULL || code == com::hresult_from_win32(kErrorHandleDiskFull) ||
         code == com::hresult_from_win32(kErrorFileTooLarge);
}

// A write that failed for lack of room names the file, keeping the failure's code.
WindowsResult<void> naming_space(const MovieWriter& writer, std::string_view label, WindowsResult<void> result) {
  // Success and unrelated errors pass through with their text unchanged.
  if (result || !out_of_space(result.error().code)) return result;
  const auto code = result.error().code;
  // Originating the error stores the new text on this thread, and the capture on the next line
  // picks it up. It replaces any earlier annotation: the label "Encode sample" and the path
  // out.mp4 give "Encode sample: not enough disk space to write out.mp4".
  com::RoOriginateErrorW(code, std::string(label) + ": not enough disk space to write " + writer.path.string());
  return std::unexpected(com::capture_windows_error(code));
}

// Keeps the video processor from converting the frame rate; other transforms are left alone.
WindowsResult<void> disable_frame_rate_conversion(mf::SinkWriter& sink_writer, std::uint32_t stream) {
  // The number of transforms isn't known beforehand, so the loop asks for one index after another
  // until the sink writer refuses. MF_E_INVALIDINDEX is therefore the normal end, and any other
  // code is a real failure.
  for (std::uint32_t index = 0;; ++index) {
    auto transform = sink_writer.GetTransformForStream(stream, index);
    if (!transform && transform.error() == com::MF_E_INVALIDINDEX) return {};
    if (!transform)
      return std::unexpected(annotate_windows_error("Inspect video processing transforms", failure(transform.error())));
    if (transform->category != mf::MFT_CATEGORY_VIDEO_PROCESSOR) continue;
    // A processor without attributes can't be told to leave the frame rate alone, so this is an
    // error and not a skipped entry.
    if (transform->attributes == nullptr) return std::unexpected(failure(com::E_NOINTERFACE));
    if (auto done = writer_check(transform->attributes->SetUINT32(mf::MF_XVP_DISABLE_FRC, 1)); !done) return done;
  }
}

// A sample of the one buffer at `time` for `duration`, written to the stream.
WindowsResult<void> write_sample_buffer(mf::SinkWriter& sink_writer, std::uint32_t stream,
                                        std::shared_ptr<mf::MediaBuffer> buffer, std::int64_t time,
                                        std::int64_t duration) {
  auto sample = mf::MFCreateSample();
  if (!sample) return std::unexpected(failure(sample.error()));
  // The braced list runs all three calls, left to right, before the loop looks at the first
  // result. A failed call therefore doesn't stop the later ones, but the sample is not written
  // unless all of them succeeded.
  for (auto hr : {(*sample)->AddBuffer(std::move(buffer)), (*sample)->SetSampleTime(time),
                  (*sample)->SetSampleDuration(duration)})
    if (auto done = writer_check(hr); !done) return done;
  return annotated("Encode sample", sink_writer.WriteSample(stream, **sample));
}

}  // namespace

// Builds "label: text", or the label alone when the error has no text, and makes it the thread's
// current error information under the same code. With the label "Add video stream" and the text
// "Not supported" the result reads "Add video stream: Not supported".
WindowsError annotate_windows_error(std::string_view label, WindowsError error) {
  // The code stays out of the text: whoever shows the error adds it once.
  const std::string_view text = error_text(error);
  const std::string message = text.empty() ? std::string(label) : std::string(label) + ": " + std::string(text);
  com::RoOriginateErrorW(error.code, message);
  return com::capture_windows_error(error.code);
}

// Both sides of the encoder are described here, so size, frame rate and pixel aspect agree between
// them. The uncompressed side is RGB32 whatever the codec, and on the encoded side any codec other
// than hevc yields H.264. A width of 1920 gives an uncompressed stride of 7680 bytes.
WindowsResult<std::shared_ptr<mf::MediaType>> build_video_media_type(const MovieVideoFormat& format, bool encoded) {
  auto type = mf::MFCreateMediaType();
  if (!type) return std::unexpected(failure(type.error()));
  auto& t = **type;
  const mf::GUID subtype = !encoded                           ? mf::MFVideoFormat_RGB32
                           : format.codec == MovieCodec::hevc ? mf::MFVideoFormat_HEVC
                                                              : mf::MFVideoFormat_H264;
  // All setters in the list have run by the time the first result is checked. The first failed
  // code is the one returned.
  for (auto hr :
       {t.SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video), t.SetGUID(mf::MF_MT_SUBTYPE, subtype),
        mf::MFSetAttributeSize(t, mf::MF_MT_FRAME_SIZE, format.width, format.height),
        mf::MFSetAttributeRatio(t, mf::MF_MT_FRAME_RATE, format.frame_rate_numerator, format.frame_rate_denominator),
        mf::MFSetAttributeRatio(t, mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1), t.SetUINT32(mf::MF_MT_INTERLACE_MODE, 2)})
    if (auto done = writer_check(hr); !done) return std::unexpected(done.error());
  // The encoded side carries the bit rate, the uncompressed side its top-down stride.
  auto last = encoded ? t.SetUINT32(mf::MF_MT_AVG_BITRATE, format.bit_rate)
                      : t.SetUINT32(mf::MF_MT_DEFAULT_STRIDE, format.width * 4);
  if (auto done = writer_check(last); !done) return std::unexpected(done.error());
  return std::move(*type);
}

// The 16-bit PCM side and the AAC side share channel count and sample rate. The byte rates are
// literals: 24000 bytes a second is 192 kbit/s of AAC, and 192000 is 48000 frames of 4 bytes. A
// change to the engine's rate or channel count has to be carried into the PCM figure and into the
// block alignment.
WindowsResult<std::shared_ptr<mf::MediaType>> build_audio_media_type(bool encoded) {
  auto type = mf::MFCreateMediaType();
  if (!type) return std::unexpected(failure(type.error()));
  auto& t = **type;
  for (auto hr : {t.SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio),
                  t.SetGUID(mf::MF_MT_SUBTYPE, encoded ? mf::MFAudioFormat_AAC : mf::MFAudioFormat_PCM),
                  t.SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, kEngineChannels),
                  t.SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, kEngineSampleRate),
                  t.SetUINT32(mf::MF_MT_AUDIO_BITS_PER_SAMPLE, 16),
                  t.SetUINT32(mf::MF_MT_AUDIO_AVG_BYTES_PER_SECOND, encoded ? 24000 : 192000)})
    if (auto done = writer_check(hr); !done) return std::unexpected(done.error());
  // One PCM frame is two channels of 2 bytes, so 4 bytes. The AAC type is left without this
  // attribute.
  if (!encoded)
    if (auto done = writer_check(t.SetUINT32(mf::MF_MT_AUDIO_BLOCK_ALIGNMENT, 4)); !done)
      return std::unexpected(done.error());
  return std::move(*type);
}

// Rejects a zero bit rate, a zero on either side of the frame rate and an odd, zero or oversized
// dimension before the output file is touched.
WindowsResult<MovieWriter> create_movie_writer(const std::filesystem::path& path, MovieVideoFormat format,
                                               bool include_audio) {
  if (format.bit_rate == 0 || format.frame_rate_denominator == 0 || format.frame_rate_numerator == 0 ||
      !valid_dimension(format.width) || !valid_dimension(format.height))
    return std::unexpected(invalid_argument());
  return configure_movie_writer(path, format, include_audio);
}

// The codec none turns off the video branch, so the remaining format fields are not used for a
// stream and need no check.
WindowsResult<MovieWriter> create_audio_movie_writer(const std::filesystem::path& path) {
  MovieVideoFormat format;
  format.codec = MovieCodec::none;
  return configure_movie_writer(path, format, true);
}

// Relies on its callers for valid sizes and rates and checks only that there is something to
// write. The order matters: streams and input types first, then the transforms those types brought
// in, and BeginWriting last, since no stream can be added after it.
WindowsResult<MovieWriter> configure_movie_writer(const std::filesystem::path& path, MovieVideoFormat format,
                                                  bool include_audio) {
  const bool video = format.codec != MovieCodec::none;
  if (!video && !include_audio) return std::unexpected(invalid_argument());

  auto attributes = mf::MFCreateAttributes(2);
  // HEVC is always encoded in software.
  if (auto done = writer_check(
          attributes->SetUINT32(mf::MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, format.codec == MovieCodec::hevc ? 0 : 1));
      !done)
    return std::unexpected(done.error());
  // With throttling on, WriteSample blocks when samples arrive faster than they are encoded. With
  // it off the call doesn't wait for that, so the caller's pace decides how much data queues up.
  if (auto done = writer_check(attributes->SetUINT32(mf::MF_SINK_WRITER_DISABLE_THROTTLING, 1)); !done)
    return std::unexpected(done.error());
  auto created = mf::MFCreateSinkWriterFromURL(path, nullptr, attributes.get());
  if (!created) return std::unexpected(failure(created.error()));
  MovieWriter writer;
  writer.path = path;
  writer.sink_writer = std::move(*created);
  auto& sink = *writer.sink_writer;

  if (video) {
    // The encoded type describes what goes into the file and is passed to AddStream. The
    // uncompressed type describes what the caller delivers and is passed to SetInputMediaType,
    // which makes the sink writer load an encoder between the two.
    auto encoded = build_video_media_type(format, true);
    if (!encoded) return std::unexpected(encoded.error());
    auto input = build_video_media_type(format, false);
    if (!input) return std::unexpected(input.error());
    auto stream = sink.AddStream(**encoded);
    if (!stream) return std::unexpected(annotate_windows_error("Add video stream", failure(stream.error())));
    if (auto done = annotated("Configure video encoder", sink.SetInputMediaType(*stream, **input, nullptr)); !done)
      return std::unexpected(done.error());
    // Recorded only after the stream is fully set up. The write functions test has_video, and the
    // stored size is what later frames are checked against.
    writer.has_video = true;
    writer.video_stream_index = *stream;
    writer.width = format.width;
    writer.height = format.height;
  }
  if (include_audio) {
    auto encoded = build_audio_media_type(true);
    if (!encoded) return std::unexpected(encoded.error());
    auto stream = sink.AddStream(**encoded);
    if (!stream) return std::unexpected(failure(stream.error()));
    auto input = build_audio_media_type(false);
    if (!input) return std::unexpected(input.error());
    if (auto done = writer_check(sink.SetInputMediaType(*stream, **input, nullptr)); !done)
      return std::unexpected(done.error());
    writer.has_audio = true;
    writer.audio_stream_index = *stream;
  }
  // The video processor is chosen when the input type is set, so the search for it has to follow
  // that step.
  if (video)
    if (auto done = disable_frame_rate_conversion(sink, writer.video_stream_index); !done)
      return std::unexpected(done.error());
  if (auto done = naming_space(writer, "Start encoding", annotated("Start encoding", sink.BeginWriting())); !done)
    return std::unexpected(done.error());
  return writer;
}

// Converts as many whole pixels as both spans can hold, ignoring up to three leftover bytes. The
// source alpha is dropped.
void rgba_to_opaque_rgb32(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> rgb32) noexcept {
  // Whole pixels as 32-bit words (R, G, B, A in memory to B, G, R, 255), which the compiler
  // turns into vector shuffles.
  const std::size_t pixels = std::min(rgba.size(), rgb32.size()) / 4;
  // The copies through memcpy let the spans start at any address, with no alignment needed for the
  // 32-bit word.
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v = 0;
    std::memcpy(&v, rgba.data() + 4 * i, 4);
    // On a little-endian machine the bytes 10 20 30 40 (hex) load as 0x40302010. Green stays in
    // place, blue moves down 16 bits, red moves up 16 bits and the top byte becomes FF. The result
    // 0xFF102030 is stored as 30 20 10 FF.
    v = (v & 0x0000FF00U) | ((v >> 16) & 0x000000FFU) | ((v & 0x000000FFU) << 16) | 0xFF000000U;
    std::memcpy(rgb32.data() + 4 * i, &v, 4);
  }
}

// Expects tightly packed RGBA rows from the top down, so a 1920x1080 frame must be exactly
// 8,294,400 bytes.
WindowsResult<void> write_movie_video_frame(MovieWriter& writer, std::span<const std::uint8_t> pixels,
                                            std::int64_t time, std::int64_t duration) {
  // The height is widened first so that the product is computed in 64 bits and can't wrap.
  if (!writer.has_video || pixels.size() != std::uint64_t{writer.height} * writer.width * 4 || duration < 1 ||
      time < 0 || pixels.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid_argument());
  // The RGB32 pixels are written straight into the sample's buffer: one pass over the frame.
  const auto size = static_cast<std::uint32_t>(pixels.size());
  auto buffer = mf::MFCreateMemoryBuffer(size);
  if (!buffer) return std::unexpected(failure(buffer.error()));
  auto locked = (*buffer)->Lock();
  if (!locked) return std::unexpected(failure(locked.error()));
  rgba_to_opaque_rgb32(pixels, std::span<std::uint8_t>(locked->data, size));
  // The locked pointer is valid only up to here, so the conversion has to be finished before the
  // buffer is unlocked and handed on.
  if (auto done = writer_check((*buffer)->Unlock()); !done) return done;
  // A new memory buffer reports a current length of zero, so without this call the sample would
  // carry no data.
  if (auto done = writer_check((*buffer)->SetCurrentLength(size)); !done) return done;
  return naming_space(
      writer, "Encode sample",
      write_sample_buffer(*writer.sink_writer, writer.video_stream_index, std::move(*buffer), time, duration));
}

// Takes a BGRA texture of exactly the writer's size. The Media Foundation buffer refers to the
// texture itself and holds no CPU copy, so its contents should stay unchanged until the encoder
// has read them.
WindowsResult<void> write_movie_video_surface(MovieWriter& writer, std::shared_ptr<gpu::Texture2D> texture,
                                              std::int64_t time, std::int64_t duration) {
  if (!writer.has_video || texture == nullptr || duration < 1 || time < 0) return std::unexpected(invalid_argument());
  const auto& desc = texture->GetDesc();
  if (desc.width != writer.width || desc.height != writer.height || desc.format != gpu::Format::B8G8R8A8_UNORM)
    return std::unexpected(invalid_argument());
  auto buffer = mf::MFCreateDXGISurfaceBuffer(std::move(texture), 0, false);
  if (!buffer) return std::unexpected(failure(buffer.error()));
  return naming_space(
      writer, "Encode sample",
      write_sample_buffer(*writer.sink_writer, writer.video_stream_index, std::move(*buffer), time, duration));
}

// Rounds the start and the end down separately and subtracts, so adjoining blocks meet without gap
// or overlap. At 48,000 frames and 10,000,000 ticks a second, frames 1, 2 and 3 fall at 208, 416
// and 625, so three one-frame blocks last 208, 208 and 209 ticks.
WindowsResult<AudioSampleSpan> audio_sample_span(std::uint64_t start_frame, std::uint64_t frames) {
  // Written as a subtraction because start_frame + frames could wrap. The first test keeps the
  // subtraction itself from going below zero.
  if (start_frame > kLastAudioFrame || frames > kLastAudioFrame - start_frame)
    return std::unexpected(invalid_argument());
  const auto start = static_cast<std::int64_t>(start_frame);
  const auto end = static_cast<std::int64_t>(start_frame + frames);
  // Both fit by the bound above; the products are exact in 128 bits.
  const auto time = checked::mul_div_floor(start, kTicksPerSecond, kEngineSampleRate);
  const auto end_time = checked::mul_div_floor(end, kTicksPerSecond, kEngineSampleRate);
  if (!time || !end_time) return std::unexpected(invalid_argument());
  return AudioSampleSpan{*time, *end_time - *time};
}

// Takes interleaved stereo samples, while start_frame counts frames: 960 samples are 480 frames.
// An empty span is refused by write_movie_sample.
WindowsResult<void> write_movie_audio(MovieWriter& writer, std::span<const std::int16_t> samples,
                                      std::uint64_t start_frame) {
  if (!writer.has_audio || samples.size() % 2 != 0) return std::unexpected(invalid_argument());
  auto span = audio_sample_span(start_frame, samples.size() / 2);
  if (!span) return std::unexpected(span.error());
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Writes the low byte first whatever the machine's byte order: -2 becomes 0xFFFE and is stored
    // as FE FF.
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return naming_space(
      writer, "Encode sample",
      write_movie_sample(*writer.sink_writer, writer.audio_stream_index, bytes, span->time, span->duration));
}

// Copies the bytes into a new buffer, so the caller's span is free again on return. A duration
// that rounds to less than one tick is refused.
WindowsResult<void> write_movie_sample(mf::SinkWriter& sink_writer, std::uint32_t stream,
                                       std::span<const std::uint8_t> bytes, std::int64_t time, std::int64_t duration) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max() || duration < 1 || time < 0)
    return std::unexpected(invalid_argument());
  const auto size = static_cast<std::uint32_t>(bytes.size());
  auto buffer = mf::MFCreateMemoryBuffer(size);
  if (!buffer) return std::unexpected(failure(buffer.error()));
  auto locked = (*buffer)->Lock();
  if (!locked) return std::unexpected(failure(locked.error()));
  std::memcpy(locked->data, bytes.data(), bytes.size());
  if (auto done = writer_check((*buffer)->Unlock()); !done) return done;
  if (auto done = writer_check((*buffer)->SetCurrentLength(size)); !done) return done;
  return write_sample_buffer(sink_writer, stream, std::move(*buffer), time, duration);
}

// Takes the writer by value, so it is used up whether or not finalizing succeeds. A writer without
// a sink writer gives an invalid argument.
WindowsResult<void> finalize_movie(MovieWriter writer) {
  auto sink_writer = std::move(writer.sink_writer);
  if (sink_writer == nullptr) return std::unexpected(invalid_argument());
  // Only the sink writer was moved out above, so the path is still there to name the file if space
  // runs out during this last write.
  return naming_space(writer, "Finalize movie", annotated("Finalize movie", sink_writer->Finalize()));
}

}  // namespace velmor::windows_media_foundation
