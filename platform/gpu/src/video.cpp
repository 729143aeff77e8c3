extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <velmor_gpu/video.hpp>

namespace velmor::gpu {
namespace {

bool rect_within(const Rect& r, std::uint32_t width, std::uint32_t height) noexcept {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top &&
         static_cast<std::uint32_t>(r.right) <= width && static_cast<std::uint32_t>(r.bottom) <= height;
}

}  // namespace

int video_processor_sws_flags() noexcept { return SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT; }

VideoProcessor::~VideoProcessor() {
  for (auto& [key, context] : converters_) sws_freeContext(context);
}

HRESULT VideoProcessor::Blt(const VideoProcessorOutputView& output, const VideoProcessorInputView& input) {
  const auto& in = input.texture();
  const auto& out = output.texture();
  if (auto lost = in.GetDevice()->GetDeviceRemovedReason(); com::failed(lost)) return lost;
  const auto& id = in.GetDesc();
  const auto& od = out.GetDesc();
  if (!rect_within(source_, id.width, id.height) || !rect_within(dest_, od.width, od.height) ||
      !rect_within(target_, od.width, od.height)) {
    return com::E_INVALIDARG;
  }
  auto width = source_.right - source_.left;
  auto height = source_.bottom - source_.top;
  if (dest_.right - dest_.left != width || dest_.bottom - dest_.top != height || source_.left % 2 != 0 ||
      source_.top % 2 != 0) {
    return com::E_NOTIMPL;
  }
  auto key = std::pair{stream_space_.bt709, stream_space_.full_range};
  auto& context = converters_[key];
  if (context == nullptr) {
    context = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA,
                             video_processor_sws_flags(), nullptr, nullptr, nullptr);
    if (context == nullptr) {
      converters_.erase(key);
      return com::E_OUTOFMEMORY;
    }
    const int* matrix = sws_getCoefficients(stream_space_.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    sws_setColorspaceDetails(context, matrix, stream_space_.full_range ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709),
                             1, 0, 1 << 16, 1 << 16);
  }
  auto pitch = static_cast<int>(in.row_pitch());
  auto* slice = in.pixels(input.slice()).data();
  const std::uint8_t* planes[4] = {slice + std::size_t(source_.top) * pitch + source_.left,
                                   slice + std::size_t(id.height + source_.top / 2) * pitch + source_.left, nullptr,
                                   nullptr};
  int strides[4] = {pitch, pitch, 0, 0};
  auto out_pitch = static_cast<int>(out.row_pitch());
  std::uint8_t* dst[4] = {out.pixels().data() + std::size_t(dest_.top) * out_pitch + std::size_t(dest_.left) * 4,
                          nullptr, nullptr, nullptr};
  int dst_strides[4] = {out_pitch, 0, 0, 0};
  if (sws_scale(context, planes, strides, 0, height, dst, dst_strides) != height) return com::E_FAIL;
  return com::S_OK;
}

Result<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::CreateVideoProcessorEnumerator(
    const VideoContentDesc& desc) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorEnumerator>(desc);
}

Result<std::shared_ptr<VideoProcessor>> VideoDevice::CreateVideoProcessor(const VideoProcessorEnumerator& e,
                                                                          std::uint32_t rate_conversion_index) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (rate_conversion_index != 0) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<VideoProcessor>(e.desc());
}

Result<std::shared_ptr<VideoProcessorInputView>> VideoDevice::CreateVideoProcessorInputView(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&, std::uint32_t array_slice) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (texture == nullptr || texture->device_identity() != device_.get() ||
      texture->GetDesc().format != Format::NV12 || array_slice >= texture->GetDesc().array_size) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorInputView>(std::move(texture), array_slice);
}

Result<std::shared_ptr<VideoProcessorOutputView>> VideoDevice::CreateVideoProcessorOutputView(
    std::shared_ptr<Texture2D> texture, const VideoProcessorEnumerator&) {
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  if (texture == nullptr || texture->device_identity() != device_.get() ||
      texture->GetDesc().format != Format::B8G8R8A8_UNORM || (texture->GetDesc().bind_flags & BIND_RENDER_TARGET) == 0) {
    return std::unexpected(com::E_INVALIDARG);
  }
  return std::make_shared<VideoProcessorOutputView>(std::move(texture));
}

}  // namespace velmor::gpu
