#pragma once
// A composited output frame: B8G8R8A8 pixels behind a process-unique shared handle.
//
// Frames are reference counted in place (one atomic count in the frame), so a strong reference
// fits one pointer: the frame word of a `FrameLease`. The handle never changes for the life of a
// frame; a pooled frame keeps its handle and gets new pixels, so a consumer must not cache pixels
// by handle across leases. `open_shared_texture` maps a handle back to a live frame, as another
// device opens a shared texture; it stands in for the graphics layer's own table.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>
#include <velmor_base/checked.hpp>

namespace velmor::ffi {

class FrameRef;

class CanvasFrame {
 public:
  // A frame of width × height pixels, all zero. Fails when the byte count overflows.
  [[nodiscard]] static std::expected<FrameRef, checked::ArithmeticError> create(std::uint32_t width,
                                                                                std::uint32_t height);

  CanvasFrame(const CanvasFrame&) = delete;
  CanvasFrame& operator=(const CanvasFrame&) = delete;

  [[nodiscard]] std::uint64_t shared_handle() const noexcept { return shared_handle_; }
  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  // Width in the low 32 bits, height in the high 32 bits.
  [[nodiscard]] std::uint64_t packed_size() const noexcept {
    return static_cast<std::uint64_t>(width_) | (static_cast<std::uint64_t>(height_) << 32U);
  }
  // Rows of width × 4 bytes, top row first, bytes B, G, R, A.
  [[nodiscard]] std::span<std::uint8_t> pixels() noexcept { return pixels_; }
  [[nodiscard]] std::span<const std::uint8_t> pixels() const noexcept { return pixels_; }
  // Strong references, the table's lookup excluded.
  [[nodiscard]] std::uint32_t use_count() const noexcept { return count_.load(std::memory_order_acquire); }

  // Reference counting for raw holders (the lease); FrameRef does it for everyone else.
  void retain() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept;

 private:
  friend FrameRef open_shared_texture(std::uint64_t handle);
  CanvasFrame(std::uint64_t handle, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels);
  ~CanvasFrame() = default;
  // Takes a reference unless the count already reached zero.
  [[nodiscard]] bool try_retain() const noexcept;

  mutable std::atomic<std::uint32_t> count_{1};
  std::uint64_t shared_handle_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

// An owning strong reference to a frame; null when empty.
class FrameRef {
 public:
  FrameRef() noexcept = default;
  // Takes over one reference that the caller already holds.
  static FrameRef adopt(CanvasFrame* frame) noexcept { return FrameRef(frame); }
  FrameRef(const FrameRef& other) noexcept : frame_(other.frame_) {
    if (frame_ != nullptr) frame_->retain();
  }
  FrameRef(FrameRef&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  FrameRef& operator=(FrameRef other) noexcept {
    std::swap(frame_, other.frame_);
    return *this;
  }
  ~FrameRef() {
    if (frame_ != nullptr) frame_->release();
  }

  // Gives up ownership of the reference without releasing it.
  [[nodiscard]] CanvasFrame* leak() noexcept { return std::exchange(frame_, nullptr); }
  [[nodiscard]] CanvasFrame* get() const noexcept { return frame_; }
  CanvasFrame* operator->() const noexcept { return frame_; }
  explicit operator bool() const noexcept { return frame_ != nullptr; }

 private:
  explicit FrameRef(CanvasFrame* frame) noexcept : frame_(frame) {}
  CanvasFrame* frame_ = nullptr;
};

// The live frame behind a shared handle, or null when no frame has it any more.
[[nodiscard]] FrameRef open_shared_texture(std::uint64_t handle);

}  // namespace velmor::ffi
