#pragma once
// Decoder textures into layer pictures: one slice of an NV12 (through the video processor, with
// the frame's matrix and range) or B8G8R8A8/X8 (copied) texture becomes an opaque picture of the
// frame's visible size, in a pooled texture reused once no picture made from it is alive.
//
// Limits: sides 1..8192; at most 16 pool keys (size, format) before the pool is emptied, 16
// entries a key; at most 16 processor sizes before that cache is emptied.

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

inline constexpr std::size_t kImportPoolKeys = 16;
inline constexpr std::size_t kImportEntriesPerKey = 16;
inline constexpr std::size_t kVideoProcessorSizes = 16;
inline constexpr std::size_t kKeepAliveLimit = 16;

struct VideoImport {
  std::shared_ptr<gpu::Texture2D> texture;  // made on the canvas's device
  std::uint32_t array_slice = 0;
  std::uint32_t width = 0;  // visible size, at most the texture's
  std::uint32_t height = 0;
  bool bt709 = false;       // else BT.601
  bool full_range = false;  // else 16-235
};

// The picture: first keep-alive the entry's texture, second the entry (an `ImportTexture`).
[[nodiscard]] WinResult<CanvasTexture> blit_with_video_processor(Canvas& canvas, const VideoImport& frame);
// The blit, then a wait for the GPU.
[[nodiscard]] WinResult<CanvasTexture> import_video_texture(Canvas& canvas, const VideoImport& frame);
// The blit without waiting; `keep` (the decoder frame) stays alive on the canvas until the next
// fence or flush. More than 15 queued objects force a flush first.
[[nodiscard]] WinResult<CanvasTexture> import_video_texture_tracked(Canvas& canvas, const VideoImport& frame,
                                                                    KeepAlive keep);

}  // namespace velmor::graphics
