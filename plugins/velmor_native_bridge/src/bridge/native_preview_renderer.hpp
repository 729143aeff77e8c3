#pragma once
// One session's preview child window "VelmorD3D11Preview" and the device that draws into it.
//
// The window lies over the UI's preview area at the bounds of `SetBounds` (physical pixels of the
// view's client area), cut around the occlusions, and lets pointer input through. Each frame of
// `PresentFrame` is the engine's shared texture, opened on the renderer's own device (made by the
// first frame), copied into a private texture, drawn stretched to the window with the overlay
// image blended over it (premultiplied alpha), and presented through a two-buffer swap chain.
// A frame of the window's own size with no overlay is drawn straight into the back buffer, so it
// is copied once, not twice.
// With a fence up to three copies are in flight and each lease goes back to the engine once its
// copy is done; without one every copy is waited for. Failures throw std::runtime_error with the
// step's label. Platform thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crop_program.hpp"
#include "engine_api.hpp"
#include <velmor_gpu/device.hpp>
#include <velmor_win32/child_window.hpp>

namespace velmor_native_bridge {

namespace win32 = velmor::win32;
namespace gpu = velmor::gpu;

// Throws "<label>: <result code>" for a failed result code.
void CheckResult(gpu::HRESULT result, const char* label);

// The engine leases whose copies are in flight, oldest first.
class CopyTracker {
 public:
  CopyTracker(const EngineApi& engine) : engine_(engine) {}
  ~CopyTracker();
  CopyTracker(const CopyTracker&) = delete;
  CopyTracker& operator=(const CopyTracker&) = delete;

  void SetUp(std::shared_ptr<gpu::Device> device);
  [[nodiscard]] bool deferred() const noexcept { return fence_ != nullptr; }
  // Appends a copy signalled with the next fence value and gives that value.
  std::uint64_t Track(VelmorFrameLease* lease);
  void ReleaseCompleted();
  void WaitForFence(std::uint64_t value);
  // The oldest value in flight when three copies are, else none.
  [[nodiscard]] std::optional<std::uint64_t> ValueToWaitFor() const;
  void WaitForCopyQuery();
  // Signals `value` after a failed step (fenced), or waits for the copy (not fenced); gives
  // true when the lease must be given up rather than released.
  bool FinishCopyAfterError(std::uint64_t value);
  void Signal(std::uint64_t value);
  void FlushPending();
  // A lease whose copy state is unknown on a live device, released after the next good wait.
  void Park(VelmorFrameLease* lease);

  [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }
  [[nodiscard]] std::uint64_t maxPending() const noexcept { return maxPending_; }

 private:
  struct PendingLease {
    std::uint64_t value;
    VelmorFrameLease* lease;
  };
  void releaseParked();

  const EngineApi& engine_;
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::Query> query_;
  std::shared_ptr<gpu::Fence> fence_;
  std::deque<PendingLease> pending_;
  std::vector<VelmorFrameLease*> parked_;
  std::uint64_t nextFenceValue_ = 0;
  std::uint64_t maxPending_ = 0;
};

// Two B8G8R8A8 buffers; `Present` hands the back buffer to the window and swaps.
class SwapChain {
 public:
  SwapChain(std::shared_ptr<gpu::Device> device, win32::HWND window) : device_(std::move(device)), window_(window) {}
  gpu::HRESULT ResizeBuffers(std::uint32_t width, std::uint32_t height);
  [[nodiscard]] const std::shared_ptr<gpu::Texture2D>& backBuffer() const noexcept { return buffers_[back_]; }
  // The back buffer read as a shader resource.
  [[nodiscard]] const std::shared_ptr<gpu::ShaderResourceView>& backView() const noexcept { return views_[back_]; }
  gpu::HRESULT Present();
  [[nodiscard]] std::array<const gpu::Texture2D*, 2> buffers() const noexcept {
    return {buffers_[0].get(), buffers_[1].get()};
  }

 private:
  std::shared_ptr<gpu::Device> device_;
  win32::HWND window_;
  std::shared_ptr<gpu::Texture2D> buffers_[2];
  std::shared_ptr<gpu::ShaderResourceView> views_[2];
  int back_ = 0;
};

struct PreviewRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const PreviewRect&, const PreviewRect&) = default;
};

class NativePreviewRenderer {
 public:
  NativePreviewRenderer(win32::HWND parent, const EngineApi& engine);
  ~NativePreviewRenderer();
  NativePreviewRenderer(const NativePreviewRenderer&) = delete;
  NativePreviewRenderer& operator=(const NativePreviewRenderer&) = delete;

  void SetBounds(const PreviewRect& rectangle, const std::vector<PreviewRect>& occlusions);
  void SetOverlay(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t left,
                  std::int32_t top);
  // Takes the lease in every case.
  void PresentFrame(VelmorFrameLease* lease);

  [[nodiscard]] std::string DescribeAdapter() const;
  [[nodiscard]] win32::RECT WindowRect() const;
  [[nodiscard]] std::map<std::string, double> CollectStatistics() const;
  [[nodiscard]] win32::HWND window() const noexcept { return window_; }
  [[nodiscard]] const std::shared_ptr<gpu::Device>& device() const noexcept { return device_; }
  [[nodiscard]] const SwapChain* swapChain() const noexcept { return swapChain_.get(); }
  [[nodiscard]] std::size_t openedTextures() const noexcept { return opened_.size(); }

 private:
  void InitDevice(gpu::SharedHandle handle);
  void CreatePipeline();
  void RebuildOverlayTexture();
  void EnsureSwapChain();
  void Render(bool present);
  void DrawQuad(const gpu::ShaderResourceView& view, const CropArea& area, bool blend);
  std::shared_ptr<gpu::Texture2D> OpenFrame(gpu::SharedHandle handle);
  void EnsurePrivateFrame(const gpu::TextureDesc& source);
  [[nodiscard]] bool DrawsOverlay() const noexcept;
  [[nodiscard]] bool DrawsStraight(const gpu::TextureDesc& source) const noexcept;
  void KeepShownFrame();
  double CopyAndRender(VelmorFrameLease*& held, const std::shared_ptr<gpu::Texture2D>& opened, bool straight);

  const EngineApi& engine_;
  win32::HWND window_ = nullptr;
  PreviewRect bounds_;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<SwapChain> swapChain_;
  bool hasRenderTarget_ = false;
  CropProgram vertex_;
  CropProgram pixel_;
  bool pipelineReady_ = false;
  CopyTracker copies_;
  std::shared_ptr<gpu::Texture2D> privateFrame_;
  std::shared_ptr<gpu::ShaderResourceView> privateView_;
  // A frame that fills the window one texel per pixel with no overlay over it is drawn straight
  // from the engine's texture into the back buffer, which then holds the only copy of it: this
  // view of that buffer stands for the private frame until `KeepShownFrame` copies it there.
  std::shared_ptr<gpu::ShaderResourceView> shownFrame_;
  std::map<gpu::SharedHandle, std::shared_ptr<gpu::Texture2D>> opened_;
  double sourceWaitTotal_ = 0;
  double sourceWaitMax_ = 0;
  double presentTotal_ = 0;
  double presentMax_ = 0;
  std::uint64_t sourceSubmitted_ = 0;
  std::uint32_t sourceWidth_ = 0;
  std::uint32_t sourceHeight_ = 0;
  std::shared_ptr<gpu::ShaderResourceView> overlayView_;
  std::uint32_t swapWidth_ = 0;
  std::uint32_t swapHeight_ = 0;
  std::int32_t overlayWidth_ = 0;
  std::int32_t overlayHeight_ = 0;
  std::int32_t overlayLeft_ = 0;
  std::int32_t overlayTop_ = 0;
  std::vector<std::uint8_t> overlayPixels_;
};

}  // namespace velmor_native_bridge
