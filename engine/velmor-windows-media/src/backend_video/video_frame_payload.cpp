// Payload copies and the conversion of reader outputs into payloads.

#include <velmor_media/video_frame_payload.hpp>

#include <limits>

namespace velmor::media {
namespace {

// A start above 2^63-1 is held at that value, so an identity is never negative.
std::int64_t frame_identity(std::uint64_t start) noexcept {
  constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(start > highest ? highest : start);
}

std::uint32_t side(std::int32_t value) noexcept { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }

}  // namespace

// Gives a payload with its own pixel block. `Planes16` holds its block by unique pointer and
// cannot be copied directly, so the block is duplicated; the other kinds use their own copy
// constructors.
VideoFramePayload clone_frame_payload(const VideoFramePayload& payload) {
  return std::visit(
      [](const auto& pixels) -> VideoFramePayload {
        using T = std::decay_t<decltype(pixels)>;
        if constexpr (std::is_same_v<T, VideoFramePayload::Planes16>) {
          // An empty payload stays empty; the copy below would dereference the null block.
          if (pixels.block == nullptr) return {VideoFramePayload::Planes16{}};
          return {VideoFramePayload::Planes16{std::make_unique<VideoFramePayload::Planes16Block>(*pixels.block)}};
        } else {
          return {pixels};
        }
      },
      payload.pixels);
}

// The output is taken by value so that the visitor can move planes and pixels out of it. A caller
// passing an lvalue keeps its own frame.
DecodedFrameEntry to_backend_video_frame(ffmpeg::VideoFrameOutput output) {
  return std::visit(
      [](auto& frame) -> DecodedFrameEntry {
        using T = std::decay_t<decltype(frame)>;
        if constexpr (std::is_same_v<T, ffmpeg::RgbaFrame>) {
          return {{VideoFramePayload::Rgba8{std::move(frame.pixels)}},
                  frame_identity(frame.start),
                  frame.width,
                  frame.height};
        } else if constexpr (std::is_same_v<T, ffmpeg::DolbyVisionInput>) {
          // Both planes move into one heap block together with the reconstruction data needed to
          // turn them into a picture.
          auto block = std::make_unique<VideoFramePayload::Planes16Block>(
              VideoFramePayload::Planes16Block{std::move(frame.luma), std::move(frame.chroma), frame.reconstruction});
          return {
              {VideoFramePayload::Planes16{std::move(block)}}, frame_identity(frame.start), frame.width, frame.height};
        } else {
          // `texture` and `source_texture` start out as the same decoder texture.
          VideoFramePayload::Texture texture{.ten_bit = frame.p010,
                                             .bt709 = frame.bt709,
                                             .full_range = frame.full_range,
                                             .array_slice = frame.slice,
                                             .texture = frame.texture,
                                             .source_texture = frame.texture,
                                             .decoder_frame = std::nullopt};
          // The frame reference moves into the hold, so it lives as long as the payload; without
          // one the payload carries no hold.
          if (frame.frame_ref != nullptr)
            texture.decoder_frame =
                DecoderFrameHold{std::move(frame.frame_ref), frame.slice, frame.bt709, frame.full_range};
          // Sizes are signed for this kind alone, so `side` turns a negative one into 0.
          return {{std::move(texture)}, frame_identity(frame.start), side(frame.width), side(frame.height)};
        }
      },
      output);
}

}  // namespace velmor::media
