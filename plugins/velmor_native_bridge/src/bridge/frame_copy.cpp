// The frame intake of the renderer: the engine's lease opened and copied into the private frame,
// and the lease handed back once the device has finished the copy.
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "native_preview_renderer.hpp"

namespace velmor_native_bridge {
namespace {

namespace com = velmor::com;
using Clock = std::chrono::steady_clock;
// Bounds each single wait; running out of it surfaces as an exception.
constexpr auto kCopyLimit = std::chrono::seconds(2);
constexpr std::size_t kOpenedLimit = 64;
constexpr std::uint64_t kRemoved = std::numeric_limits<std::uint64_t>::max();

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1'000'000.0;
}

// Releases the lease it still holds when the frame's step ends, however it ends.
struct LeaseHolder {
  // Holds a reference to the caller's pointer table and owns the lease until someone sets the
  // pointer to null, as CopyAndRender does when it hands the lease to the tracker.
  const EngineApi& engine;
  VelmorFrameLease* lease;
  ~LeaseHolder() {
    if (lease != nullptr) engine.frameRelease(lease);
  }
};

}  // namespace

// ---- copy tracker ------------------------------------------------------------------------------

CopyTracker::~CopyTracker() {
  // Releases what is still queued without waiting; FlushPending is the call that waits, and it
  // leaves the queue empty.
  for (auto& entry : pending_) {
    if (entry.lease != nullptr) engine_.frameRelease(entry.lease);
  }
  releaseParked();
}

void CopyTracker::SetUp(std::shared_ptr<gpu::Device> device) {
  device_ = std::move(device);
  // A failed fence is tolerated: fence_ stays null and copies are waited for through the query
  // instead, which is why the query has to succeed.
  if (auto fence = device_->CreateFence(0)) fence_ = std::move(*fence);
  auto query = device_->CreateQuery();
  if (!query) CheckResult(query.error(), "Preview fence");
  query_ = std::move(*query);
}

// Takes over the lease until the fence reaches the returned value. Values rise by one, so the
// queue stays sorted with the oldest copy in front, which ReleaseCompleted and FlushPending rely
// on.
std::uint64_t CopyTracker::Track(VelmorFrameLease* lease) {
  const auto value = ++nextFenceValue_;
  pending_.push_back({value, lease});
  maxPending_ = std::max<std::uint64_t>(maxPending_, pending_.size());
  return value;
}

void CopyTracker::ReleaseCompleted() {
  if (fence_ == nullptr) return;
  const auto completed = fence_->GetCompletedValue();
  // The removed marker is the largest 64-bit value, so it must be caught before the loop, where it
  // would count each pending copy as finished.
  if (completed == kRemoved) throw std::runtime_error("Preview GPU removed");
  // With 5, 6 and 7 pending and 6 completed, this releases 5 and 6 and stops at 7.
  while (!pending_.empty() && pending_.front().value <= completed) {
    if (pending_.front().lease != nullptr) engine_.frameRelease(pending_.front().lease);
    pending_.pop_front();
  }
}

std::optional<std::uint64_t> CopyTracker::ValueToWaitFor() const {
  // Waiting for the oldest of three leaves at most two before PresentFrame tracks the next, so no
  // more than three leases are out at once.
  if (pending_.size() < 3) return std::nullopt;
  return pending_.front().value;
}

void CopyTracker::WaitForFence(std::uint64_t value) {
  const auto waited = fence_->wait(value, kCopyLimit);
  // Checked before the wait's own result, so that a lost device is not reported as a timeout.
  if (fence_->GetCompletedValue() == kRemoved) throw std::runtime_error("Preview GPU removed");
  if (com::failed(waited)) throw std::runtime_error("Preview GPU copy timeout");
}

void CopyTracker::WaitForCopyQuery() {
  auto& context = device_->GetImmediateContext();
  // The query completes only after the commands issued before it, so End must follow the copy; the
  // flush submits them, or the wait could run out with nothing started.
  context.End(query_);
  context.Flush();
  const auto waited = context.wait(*query_, kCopyLimit);
  if (com::failed(waited)) {
    const auto removed = device_->GetDeviceRemovedReason();
    if (com::failed(removed)) CheckResult(removed, "Consume preview frame");
    throw std::runtime_error("Preview GPU copy timeout");
  }
  // This query also covers the earlier copies whose leases were parked.
  releaseParked();
}

void CopyTracker::Signal(std::uint64_t value) {
  auto& context = device_->GetImmediateContext();
  CheckResult(context.Signal(fence_, value), "Signal preview copy");
  context.Flush();
}

// Returns true only when the caller must park the lease: no fence, a failed wait and a device that
// is still live. With a fence the lease is already queued, and the signal lets its entry complete
// although the draw failed.
bool CopyTracker::FinishCopyAfterError(std::uint64_t value) {
  if (fence_ != nullptr) {
    (void)device_->GetImmediateContext().Signal(fence_, value);
    return false;
  }
  try {
    WaitForCopyQuery();
    return false;
  } catch (const std::exception&) {
    // On a live device the copy may still read the texture: the lease is kept back, not released.
    return !com::failed(device_->GetDeviceRemovedReason());
  }
}

void CopyTracker::Park(VelmorFrameLease* lease) { parked_.push_back(lease); }

void CopyTracker::releaseParked() {
  for (auto* lease : parked_) engine_.frameRelease(lease);
  parked_.clear();
}

// Waiting for the newest value covers the whole queue. If the wait fails on a live device, the
// copies may still be reading, so the leases are dropped unreleased; on a removed device the last
// loop releases them.
void CopyTracker::FlushPending() {
  if (pending_.empty() || device_ == nullptr) return;
  try {
    WaitForFence(pending_.back().value);
    ReleaseCompleted();
  } catch (const std::exception&) {
    if (!com::failed(device_->GetDeviceRemovedReason())) {
      for (auto& entry : pending_) entry.lease = nullptr;
    }
  }
  for (auto& entry : pending_) {
    if (entry.lease != nullptr) engine_.frameRelease(entry.lease);
  }
  pending_.clear();
}

// ---- frame intake ------------------------------------------------------------------------------

std::shared_ptr<gpu::Texture2D> NativePreviewRenderer::OpenFrame(gpu::SharedHandle handle) {
  // Opens each handle once and reuses the texture. The result is a shared pointer, so clearing the
  // cache does not take a texture from a caller. If opening throws, the null entry stays and the
  // next call tries again.
  auto found = opened_.find(handle);
  if (found == opened_.end()) {
    // The 65th distinct handle starts the cache afresh.
    if (opened_.size() >= kOpenedLimit) opened_.clear();
    found = opened_.emplace(handle, nullptr).first;
  }
  if (found->second == nullptr) {
    auto opened = device_->OpenSharedResource(handle);
    if (!opened) CheckResult(opened.error(), "Open preview frame");
    found->second = std::move(*opened);
  }
  return found->second;
}

void NativePreviewRenderer::EnsurePrivateFrame(const gpu::TextureDesc& source) {
  if (privateFrame_ != nullptr) {
    const auto& current = privateFrame_->GetDesc();
    if (current.width == source.width && current.height == source.height && current.format == source.format) return;
  }
  // Both are dropped first and set again only once texture and view exist, so a failure leaves
  // neither rather than a mismatched pair.
  privateView_.reset();
  privateFrame_.reset();
  // Starting from the source's description keeps size and format equal, as CopyResource requires;
  // the sharing and CPU access flags are then cleared.
  auto desc = source;
  desc.usage = gpu::Usage::DEFAULT;
  desc.bind_flags = gpu::BIND_SHADER_RESOURCE;
  desc.cpu_access_flags = 0;
  desc.misc_flags = 0;
  auto texture = device_->CreateTexture2D(desc);
  if (!texture) CheckResult(texture.error(), "Private preview frame");
  auto view = device_->CreateShaderResourceView(*texture);
  if (!view) CheckResult(view.error(), "Private preview view");
  privateFrame_ = std::move(*texture);
  privateView_ = std::move(*view);
}

// Decides whether a frame can be drawn to the back buffer without a private copy: 1920 × 1080
// inside bounds of the same size qualifies, one pixel of difference does not. The subtraction is
// done in 64 bits so that extreme bounds cannot overflow.
bool NativePreviewRenderer::DrawsStraight(const gpu::TextureDesc& source) const noexcept {
  // The swap chain that `Render` is about to make or keep has the size of the bounds.
  return pipelineReady_ && source.format == gpu::Format::B8G8R8A8_UNORM && source.array_size == 1 &&
         static_cast<std::int64_t>(source.width) == std::int64_t{bounds_.right} - bounds_.left &&
         static_cast<std::int64_t>(source.height) == std::int64_t{bounds_.bottom} - bounds_.top && !DrawsOverlay();
}

// A draw without a new frame would write into the buffer that holds the last one (or blend over
// it): the frame moves to the private texture first.
void NativePreviewRenderer::KeepShownFrame() {
  if (shownFrame_ == nullptr) return;
  const auto& shown = shownFrame_->texture();
  EnsurePrivateFrame(shown->GetDesc());
  device_->GetImmediateContext().CopyResource(*privateFrame_, *shown);
  // Dropped only after the copy is issued; if the private frame cannot be made, the shown one is
  // still remembered.
  shownFrame_.reset();
}

// Copies and draws; gives the milliseconds waited for the copy (0 with a fence).
double NativePreviewRenderer::CopyAndRender(VelmorFrameLease*& held, const std::shared_ptr<gpu::Texture2D>& opened,
                                            bool straight) {
  std::uint64_t value = 0;
  // Handed over before any drawing, so an exception leaves the lease in the queue instead of
  // letting LeaseHolder release it while the device may be reading.
  if (copies_.deferred()) value = copies_.Track(std::exchange(held, nullptr));
  try {
    if (straight) {
      EnsureSwapChain();
      shownFrame_.reset();
      const gpu::ShaderResourceView frame(opened, gpu::Format::UNKNOWN);
      DrawQuad(frame, CropArea{0, 0, 1, 1}, false);
      // Set after the draw succeeds. The back buffer now holds the only copy of this frame, which
      // KeepShownFrame saves when needed.
      shownFrame_ = swapChain_->backView();
    } else {
      shownFrame_.reset();  // the private frame holds the newer one
      device_->GetImmediateContext().CopyResource(*privateFrame_, *opened);
      Render(false);
    }
    if (copies_.deferred()) {
      // Signalled after the draw, because a straight draw reads the engine's texture itself.
      copies_.Signal(value);
      return 0;
    }
    const auto start = Clock::now();
    copies_.WaitForCopyQuery();
    return millisecondsBetween(start, Clock::now());
  } catch (...) {
    // FinishCopyAfterError runs in both modes for its signal or wait; held is already null when
    // the tracker has the lease.
    if (copies_.FinishCopyAfterError(value) && held != nullptr) copies_.Park(std::exchange(held, nullptr));
    throw;
  }
}

// Owns the lease from the null check on, even if making the device throws. Finished copies are
// released first, so a wait happens only when three are really outstanding.
void NativePreviewRenderer::PresentFrame(VelmorFrameLease* lease) {
  if (lease == nullptr) throw std::runtime_error("Missing preview frame lease");
  LeaseHolder holder{engine_, lease};
  if (device_ == nullptr) InitDevice(lease->shared_handle);
  const auto t0 = Clock::now();
  copies_.ReleaseCompleted();
  if (auto oldest = copies_.ValueToWaitFor()) {
    copies_.WaitForFence(*oldest);
    copies_.ReleaseCompleted();
  }
  const auto t1 = Clock::now();
  auto opened = OpenFrame(lease->shared_handle);
  const auto& desc = opened->GetDesc();
  sourceWidth_ = desc.width;
  sourceHeight_ = desc.height;
  const bool straight = DrawsStraight(desc);
  if (!straight) EnsurePrivateFrame(desc);
  const double copyWait = CopyAndRender(holder.lease, opened, straight);
  // Adds the wait for older copies to the wait for this one: 2 ms before and 1.5 ms after count as
  // 3.5 ms.
  const double wait = millisecondsBetween(t0, t1) + copyWait;
  sourceWaitTotal_ += wait;
  sourceWaitMax_ = std::max(sourceWaitMax_, wait);
  const auto t2 = Clock::now();
  if (swapChain_ != nullptr && hasRenderTarget_) CheckResult(swapChain_->Present(), "Present preview");
  const double presented = millisecondsBetween(t2, Clock::now());
  presentTotal_ += presented;
  presentMax_ = std::max(presentMax_, presented);
  // Reached only when nothing threw, so a frame whose present failed has added to the wait total
  // but not to this count.
  ++sourceSubmitted_;
}

// The times are running totals: 30 ms of sourceWaitMs over 60 submitted frames means 0.5 ms a
// frame.
std::map<std::string, double> NativePreviewRenderer::CollectStatistics() const {
  return {{"sourceSubmitted", static_cast<double>(sourceSubmitted_)},
          {"sourceWaitMs", sourceWaitTotal_},
          {"sourceWaitMaxMs", sourceWaitMax_},
          {"presentMs", presentTotal_},
          {"presentMaxMs", presentMax_},
          {"sourceWidth", static_cast<double>(sourceWidth_)},
          {"sourceHeight", static_cast<double>(sourceHeight_)},
          {"deferredCopy", copies_.deferred() ? 1.0 : 0.0},
          {"pendingFrames", static_cast<double>(copies_.pending())},
          {"maxPendingFrames", static_cast<double>(copies_.maxPending())}};
}

}  // namespace velmor_native_bridge
