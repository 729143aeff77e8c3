/*
 * Draws items into an output frame, shrunk to the canvas's preview limit when one is set, and
 * submits it. The frame is acquired, drawn and submitted in that order, and an error at any step
 * ends the call.
 */
#include <velmor_graphics/output_composition.hpp>

#include <cmath>

namespace velmor::graphics {

// Keeps the aspect ratio, never enlarges, and keeps each side at least 1. Limit 300x300 on 3000x4
// gives s = min(0.1, 75) = 0.1, so 300 by round(0.4) = 0, raised to 1. Width and height must not
// be zero.
OutputSize output_size(const std::optional<PreviewSizeLimit>& limit, std::uint32_t width,
                       std::uint32_t height) noexcept {
  if (!limit) return {width, height};
  double s = std::min(double(limit->width) / double(width), double(limit->height) / double(height));
  s = std::min(s, 1.0);
  // std::round rounds half away from zero.
  auto side = [&](std::uint32_t v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(double(v) * s))); };
  return {side(width), side(height)};
}

WinResult<CanvasFrame> compose_output_frame(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                            std::span<const BitmapDrawItem> items) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return std::unexpected(com::capture_windows_error(com::E_INVALIDARG));
  }
  auto size = output_size(canvas.preview_size_limit, width, height);
  auto frame = acquire_output_frame(canvas, size.width, size.height);
  if (!frame) return frame;
  // The sides were rounded separately, so each axis gets its own ratio.
  auto hr = draw_bitmap_items(canvas, frame->target, items, 1.0f, float(size.width) / float(width),
                              float(size.height) / float(height));
  if (com::failed(hr)) return std::unexpected(com::capture_windows_error(hr));
  if (auto submitted = submit_output_frame(canvas, *frame); !submitted) return std::unexpected(submitted.error());
  return frame;
}

}  // namespace velmor::graphics
