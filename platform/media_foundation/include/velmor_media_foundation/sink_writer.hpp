#pragma once
// The sink writer over FFmpeg: an MP4 file from H.264 (libx264) or HEVC (libx265, tagged hvc1)
// video and AAC audio.
//
// SetInputMediaType opens the stream's encoder; BeginWriting writes the header; WriteSample
// converts on the caller's thread, so the sample's memory is free once it returns, and queues the
// result for the writer's own thread, which encodes and muxes in the order written while the
// caller converts the next sample (at most two pictures wait, so no queue grows behind the caller;
// a failure there is answered by the next call); Finalize drains the encoders and closes the file.
// Video runs at a time base of 100 ns, so every sample time reaches the file unchanged, and each
// video sample's duration becomes its packet's, so a shortened last frame ends the movie where it
// ends. RGB32 input becomes yuv420p in BT.709 limited range, tagged so; a sample may also carry a
// B8G8R8A8 texture (a DXGISurfaceBuffer), read in place. A writer is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

// Transform categories of GetTransformForStream.
inline constexpr GUID MFT_CATEGORY_VIDEO_PROCESSOR = detail::key(0x3001);
inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER = detail::key(0x3002);
inline constexpr GUID MFT_CATEGORY_AUDIO_ENCODER = detail::key(0x3003);

struct StreamTransform {
  GUID category = GUID_NULL;
  std::shared_ptr<Attributes> attributes;  // the transform's own attribute store
};

class SinkWriter : public IUnknown {
 public:
  struct State;
  explicit SinkWriter(std::unique_ptr<State> state);
  ~SinkWriter() override;

  [[nodiscard]] Result<std::uint32_t> AddStream(const MediaType& target);
  HRESULT SetInputMediaType(std::uint32_t stream, const MediaType& input, const Attributes* encoding_parameters);
  HRESULT BeginWriting();
  HRESULT WriteSample(std::uint32_t stream, const Sample& sample);
  // A gap in the stream at `timestamp`; the MP4 file needs no marker, so only the stream is checked.
  HRESULT SendStreamTick(std::uint32_t stream, std::int64_t timestamp);
  HRESULT Finalize();
  // Video: 0 the video processor (it honours MF_XVP_DISABLE_FRC), 1 the encoder; audio: 0 the
  // encoder; MF_E_INVALIDINDEX past them.
  [[nodiscard]] Result<StreamTransform> GetTransformForStream(std::uint32_t stream, std::uint32_t index);
  // A copy of the attribute store the writer was created with, for inspection.
  [[nodiscard]] const Attributes& creation_attributes() const noexcept;

 private:
  std::unique_ptr<State> state_;
};

// The container follows the extension: ".mp4" only. The preset comes from the writer's
// VELMOR_SINK_WRITER_ENCODER_PRESET attribute ("medium" for x264, "fast" for x265 otherwise).
[[nodiscard]] Result<std::shared_ptr<SinkWriter>> MFCreateSinkWriterFromURL(const std::filesystem::path& path,
                                                                            IUnknown* byte_stream,
                                                                            const Attributes* attributes);

// Test hooks, process-wide. An encoder by FFmpeg name that SetInputMediaType must not find; empty
// clears it.
void hide_encoder_for_testing(std::string_view name);
// Video streams of writers created from now on have no video processor (the encoder is transform 0).
void omit_video_processor_for_testing(bool omit);
// Every encoder opened from now on uses `preset` whatever the writer's attributes say; empty clears.
void force_encoder_preset_for_testing(std::string_view preset);
// Every write to an output file after `bytes` more bytes fails with the system error `errno_value`
// (0 clears).
void fail_writes_for_testing(std::uint64_t bytes, int errno_value);

}  // namespace velmor::mf
