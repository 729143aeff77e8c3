/*
 * Turns a single imported picture directly into an output frame by scaling it through a table,
 * then submits the frame. Input it doesn't handle gives nullopt rather than an error, so a caller
 * can tell "not applicable" from "failed".
 */
#include <velmor_graphics/output_composition.hpp>
#include <velmor_graphics/scaler.hpp>

namespace velmor::graphics {

WinResult<std::optional<CanvasFrame>> render_identity_frame(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                            const CanvasTexture& picture, std::uint32_t color_code) {
  // Only imported video frames qualify.
  auto import = std::dynamic_pointer_cast<const ImportTexture>(picture.keep_alive[1]);
  // The cast also gives null when the slot is empty or holds another type.
  if (import == nullptr || width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      color_code > 1) {
    return std::nullopt;
  }
  // Resources can't cross devices, so a mismatch is an error here, not a nullopt.
  if (import->texture->device_identity() != canvas.device.get()) {
    return std::unexpected(com::capture_windows_error(com::E_INVALIDARG));
  }
  auto picture_size = picture.picture->GetPixelSize();
  if (picture_size.width == 0 || picture_size.height == 0) return std::nullopt;
  auto scaler = canvas.scaler.borrow();
  // Built on first use; a failed build leaves the slot empty for another try.
  if (!*scaler) {
    auto built = create_scaler(canvas);
    if (!built) return std::unexpected(built.error());
    *scaler = std::move(*built);
  }
  auto size = output_size(canvas.preview_size_limit, width, height);
  auto frame = acquire_output_frame(canvas, size.width, size.height);
  if (!frame) return std::unexpected(frame.error());
  scale_through_table(canvas, **scaler, color_code, *import->shader_view, picture_size.width, picture_size.height,
                      *frame->render_target);
  if (auto submitted = submit_output_frame(canvas, *frame); !submitted) return std::unexpected(submitted.error());
  return std::optional<CanvasFrame>(std::move(*frame));
}

}  // namespace velmor::graphics
