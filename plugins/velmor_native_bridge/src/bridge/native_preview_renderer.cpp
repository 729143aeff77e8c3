/*
 * Manages a child window and draws the current frame, with an optional overlay on top, into it.
 * `SetBounds` and `SetOverlay` store their input and then call `Render`, which fits the swap chain
 * to the bounds, draws the private frame, blends the overlay and presents. Before `InitDevice` has
 * picked a device, both merely record state and `Render` returns early; `InitDevice` then uploads
 * an overlay that was set beforehand. `hasRenderTarget_` and `pipelineReady_` hold drawing back
 * until their setup steps have succeeded. Failed steps surface as exceptions, most of them through
 * `CheckResult`.
 */
#include "native_preview_renderer.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace velmor_native_bridge {
namespace {

namespace com = velmor::com;
constexpr const char* kWindowClass = "VelmorD3D11Preview";
constexpr std::uint32_t kMaxSwapChainSide = 16384;

// Registered once per process; a failed registration is never tried again.
bool registerWindowClass() {
  static const bool registered = win32::RegisterWindowClass(kWindowClass);
  return registered;
}

win32::LRESULT PreviewWndProc(win32::HWND window, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam) {
  // Hit tests fall through to the window underneath, which is how pointer input reaches the UI
  // below the preview.
  if (message == win32::WM_NCHITTEST) return win32::HTTRANSPARENT;
  // Claims the background is already erased, so the default handler does not paint over the
  // picture between frames.
  if (message == win32::WM_ERASEBKGND) return 1;
  return win32::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void CheckResult(gpu::HRESULT result, const char* label) {
  if (result >= 0) return;
  // The code is printed as a signed decimal: DXGI_ERROR_INVALID_CALL, 0x887A0001, reads
  // -2005270527.
  throw std::runtime_error(fmt::format("{}: {}", label, static_cast<std::int32_t>(result)));
}

// ---- swap chain --------------------------------------------------------------------------------

gpu::HRESULT SwapChain::ResizeBuffers(std::uint32_t width, std::uint32_t height) {
  // Swap chain buffers share the device's largest texture side.
  if (width > kMaxSwapChainSide || height > kMaxSwapChainSide) return com::DXGI_ERROR_INVALID_CALL;
  const gpu::TextureDesc desc{.width = width,
                              .height = height,
                              .format = gpu::Format::B8G8R8A8_UNORM,
                              .bind_flags = gpu::BIND_RENDER_TARGET | gpu::BIND_SHADER_RESOURCE};
  for (int i = 0; i < 2; ++i) {
    auto made = device_->CreateTexture2D(desc);
    if (!made) return made.error();
    auto view = device_->CreateShaderResourceView(*made);
    if (!view) return view.error();
    buffers_[i] = std::move(*made);
    views_[i] = std::move(*view);
  }
  // Both buffers are new and hold no frame yet, so drawing starts again at the first.
  back_ = 0;
  return com::S_OK;
}

gpu::HRESULT SwapChain::Present() {
  const auto& back = buffers_[back_];
  // The buffers are null until the first `ResizeBuffers` has succeeded.
  if (back == nullptr) return com::DXGI_ERROR_INVALID_CALL;
  if (auto lost = device_->GetDeviceRemovedReason(); com::failed(lost)) return lost;
  const auto& desc = back->GetDesc();
  // The window shows the buffer in place; it is drawn again only after the next present.
  if (!win32::PresentWindowImage(window_, back->pixels().data(), desc.width, desc.height, back->row_pitch(), back)) {
    return com::DXGI_ERROR_INVALID_CALL;
  }
  // Flips 0 to 1 and 1 to 0, and only after a successful present; after a failure the same buffer
  // stays the back buffer.
  back_ ^= 1;
  return com::S_OK;
}

// ---- the renderer ------------------------------------------------------------------------------

NativePreviewRenderer::NativePreviewRenderer(win32::HWND parent, const EngineApi& engine)
    : engine_(engine), copies_(engine) {
  // Both throws in this constructor happen while no window exists, so it does not matter that the
  // destructor will not run.
  if (!registerWindowClass()) throw std::runtime_error("Register preview window failed");
  window_ = win32::CreateOverlayChildWindow(parent, kWindowClass, &PreviewWndProc);
  if (window_ == nullptr) throw std::runtime_error("Create preview window failed");
}

NativePreviewRenderer::~NativePreviewRenderer() {
  // Runs while the device and the opened textures still exist, as members are destroyed after this
  // body.
  copies_.FlushPending();
  win32::DestroyWindow(window_);
}

// Tries the adapters in order of GPU preference and keeps the first whose device can open the
// frame's shared texture; being able to create a device is not enough. The texture opened as the
// test is kept in `opened_` under its handle.
void NativePreviewRenderer::InitDevice(gpu::SharedHandle handle) {
  for (std::uint32_t index = 0;; ++index) {
    auto adapter = gpu::EnumAdapterByGpuPreference(index);
    if (!adapter && adapter.error() == com::DXGI_ERROR_NOT_FOUND) break;
    if (!adapter) continue;
    auto device = gpu::D3D11CreateDevice(*adapter);
    if (!device) continue;
    auto opened = (*device)->OpenSharedResource(handle);
    if (!opened) continue;
    device_ = std::move(*device);
    opened_[handle] = std::move(*opened);
    break;
  }
  if (device_ == nullptr) throw std::runtime_error("No GPU can open Velmor preview frame");
  copies_.SetUp(device_);
  CreatePipeline();
  RebuildOverlayTexture();
}

// `CheckResult` throws on a failed compile, so the dereferences are reached only with a program in
// hand. The ready flag is set last, which keeps `Render` from drawing with half a pipeline.
void NativePreviewRenderer::CreatePipeline() {
  auto vertex = D3DCompile(kPreviewProgram, "vert", "vs_4_0");
  if (!vertex) CheckResult(vertex.error(), "Compile preview vertex");
  vertex_ = *vertex;
  auto pixel = D3DCompile(kPreviewProgram, "frag", "ps_4_0");
  if (!pixel) CheckResult(pixel.error(), "Compile preview pixel");
  pixel_ = *pixel;
  // The sampler, crop buffer and blend state are the pass's own fixed settings here.
  pipelineReady_ = true;
}

void NativePreviewRenderer::RebuildOverlayTexture() {
  // Dropped first, so after a failure or with empty pixels no overlay is drawn, rather than a
  // stale one.
  overlayView_.reset();
  if (device_ == nullptr || overlayPixels_.empty()) return;
  const gpu::TextureDesc desc{.width = static_cast<std::uint32_t>(overlayWidth_),
                              .height = static_cast<std::uint32_t>(overlayHeight_),
                              .format = gpu::Format::R8G8B8A8_UNORM,
                              .usage = gpu::Usage::IMMUTABLE,
                              .bind_flags = gpu::BIND_SHADER_RESOURCE};
  // The row pitch is four bytes per pixel without padding: a width of 100 gives 400.
  const gpu::SubresourceData initial{overlayPixels_.data(), static_cast<std::uint32_t>(overlayWidth_) * 4};
  auto texture = device_->CreateTexture2D(desc, &initial);
  if (!texture) CheckResult(texture.error(), "Overlay texture");
  auto view = device_->CreateShaderResourceView(*texture);
  if (!view) CheckResult(view.error(), "Overlay view");
  overlayView_ = std::move(*view);
}

void NativePreviewRenderer::EnsureSwapChain() {
  const auto w = bounds_.right - bounds_.left;
  const auto h = bounds_.bottom - bounds_.top;
  if (device_ == nullptr || w <= 0 || h <= 0) return;
  if (static_cast<std::uint32_t>(w) == swapWidth_ && static_cast<std::uint32_t>(h) == swapHeight_) return;
  // Cleared before the resize, so if that throws, `Render` finds no target instead of drawing into
  // buffers of uncertain size.
  hasRenderTarget_ = false;
  const bool created = swapChain_ != nullptr;
  if (!created) swapChain_ = std::make_unique<SwapChain>(device_, window_);
  const auto resized = swapChain_->ResizeBuffers(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  if (com::failed(resized)) {
    // A chain made in this call is discarded, so the next call creates it anew; one that existed
    // before is kept.
    if (!created) swapChain_.reset();
    CheckResult(resized, created ? "Resize preview" : "Create preview swapchain");
  }
  swapWidth_ = static_cast<std::uint32_t>(w);
  swapHeight_ = static_cast<std::uint32_t>(h);
  hasRenderTarget_ = true;
}

void NativePreviewRenderer::DrawQuad(const gpu::ShaderResourceView& view, const CropArea& area, bool blend) {
  DrawCrop(device_->GetImmediateContext(), *swapChain_->backBuffer(), view, area, blend);
}

// Both sizes are divisors in `Render`, so zero has to be ruled out here.
bool NativePreviewRenderer::DrawsOverlay() const noexcept {
  return overlayView_ != nullptr && overlayWidth_ > 0 && overlayHeight_ > 0;
}

void NativePreviewRenderer::Render(bool present) {
  EnsureSwapChain();
  if (!hasRenderTarget_ || !pipelineReady_) return;
  // Has to come before the null check and the drawing: a frame drawn straight to the window has
  // its only copy in a swap chain buffer until this moves it to the private frame read below.
  KeepShownFrame();
  if (privateView_ == nullptr) return;
  DrawQuad(*privateView_, CropArea{0, 0, 1, 1}, false);
  if (DrawsOverlay()) {
    const auto ow = static_cast<float>(overlayWidth_);
    const auto oh = static_cast<float>(overlayHeight_);
    // The crop is the window's place in the overlay, as fractions of the overlay's size. With the
    // window at left 100 and 200 wide, over an overlay at left 0 and 400 wide, it starts at 100 /
    // 400 = 0.25 and spans 200 / 400 = 0.5.
    DrawQuad(*overlayView_,
             CropArea{static_cast<float>(bounds_.left - overlayLeft_) / ow,
                      static_cast<float>(bounds_.top - overlayTop_) / oh, static_cast<float>(swapWidth_) / ow,
                      static_cast<float>(swapHeight_) / oh},
             true);
  }
  if (present) CheckResult(swapChain_->Present(), "Present preview");
}

void NativePreviewRenderer::SetBounds(const PreviewRect& rectangle, const std::vector<PreviewRect>& occlusions) {
  bounds_ = rectangle;
  const auto w = rectangle.right - rectangle.left;
  const auto h = rectangle.bottom - rectangle.top;
  if (w <= 0 || h <= 0) {
    win32::ShowWindow(window_, win32::SW_HIDE);
    return;
  }
  win32::Region region{{0, 0, w, h}, {}};
  for (const auto& o : occlusions) {
    // Region coordinates count from the window's own corner: with the window at left 100, an
    // occlusion from 120 to 150 becomes a hole from 20 to 50.
    region.holes.push_back(
        {o.left - rectangle.left, o.top - rectangle.top, o.right - rectangle.left, o.bottom - rectangle.top});
  }
  // Set before the window is shown, so it does not first appear on top of the occlusions.
  if (!win32::SetWindowRgn(window_, region)) throw std::runtime_error("Set preview region failed");
  win32::SetWindowPos(window_, rectangle.left, rectangle.top, w, h, win32::SWP_SHOWWINDOW | win32::SWP_NOACTIVATE);
  Render(true);
}

void NativePreviewRenderer::SetOverlay(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                       std::int32_t left, std::int32_t top) {
  overlayLeft_ = left;
  overlayTop_ = top;
  overlayWidth_ = width;
  overlayHeight_ = height;
  overlayPixels_.clear();
  if (pixels != nullptr && width > 0 && height > 0) {
    // The caller must supply width * height * 4 bytes. They are copied because `InitDevice` may
    // need them long after this call.
    overlayPixels_.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  }
  RebuildOverlayTexture();
  Render(true);
}

std::string NativePreviewRenderer::DescribeAdapter() const {
  if (device_ == nullptr) return {};
  return "software";
}

win32::RECT NativePreviewRenderer::WindowRect() const {
  win32::RECT rect{};
  if (!win32::GetWindowRect(window_, &rect)) return {};
  return rect;
}

}  // namespace velmor_native_bridge
