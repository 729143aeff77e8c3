#pragma once
// The compositing canvas: one device with its 2D context, a pool of shareable output frames,
// completion tracking by fence (or event query), keep-alive objects and the drawing caches.
//
// A `Canvas` is used by one thread at a time. The only shared part is each frame's block, whose
// completion record sits behind a lock: the presenter polls it, leases hold the block, and
// `read_frame_rgba` reads it from any thread once its completion passed.
//
// Every failing operation returns a Windows error value (HRESULT plus the call's error
// information); callers turn it into a runtime error with `runtime_error_from_windows`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <velmor_com/windows_error.hpp>
#include <velmor_gpu/d2d.hpp>
#include <velmor_gpu/video.hpp>
#include <velmor_graphics/canvas_texture.hpp>
#include <velmor_graphics/exclusive.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::graphics {

using com::HRESULT;
using com::WindowsError;
template <class T>
using WinResult = std::expected<T, WindowsError>;
using WinStatus = std::expected<void, WindowsError>;

// A stand-in call's failure as this canvas's error.
template <class T>
[[nodiscard]] std::unexpected<WindowsError> windows_failure(const gpu::Result<T>& result) {
  return std::unexpected(com::capture_windows_error(result.error()));
}

// Waits for the GPU give up after this long with DXGI_ERROR_DEVICE_HUNG (exactly 2 s still waits).
inline constexpr std::chrono::seconds kGpuWaitLimit{2};
inline constexpr std::size_t kFramePoolLimit = 20;
// GPU signals a deferred-completion canvas lets stay outstanding when it acquires a frame: as many
// frames as the presenter keeps in flight.
inline constexpr std::uint64_t kSignalsInFlight = 3;
inline constexpr std::uint32_t kMaxPictureSide = 8192;

// GPU work a frame still depends on: released once the fence passes `target`.
struct CompletionRecord {
  std::vector<KeepAlive> objects;
  std::shared_ptr<gpu::Fence> fence;
  std::uint64_t target = 0;

  CompletionRecord() = default;
  CompletionRecord(std::vector<KeepAlive> kept, std::shared_ptr<gpu::Fence> f, std::uint64_t t) noexcept
      : objects(std::move(kept)), fence(std::move(f)), target(t) {}
  CompletionRecord(CompletionRecord&&) noexcept = default;
  CompletionRecord& operator=(CompletionRecord&&) noexcept;
  // Discarding waits for the target and destroys the objects in order; on device loss they go at
  // once; when the wait fails otherwise they are abandoned (the GPU may still read them).
  ~CompletionRecord();
};

// The shared frame block: texture, legacy shared handle, completion record, size. Reference
// counted in place, so a strong reference is one pointer (a frame lease's frame word).
class FrameBlock {
 public:
  FrameBlock(std::shared_ptr<gpu::Texture2D> texture, gpu::SharedHandle handle, std::uint32_t width,
             std::uint32_t height) noexcept
      : texture_(std::move(texture)), shared_handle_(handle), width_(width), height_(height) {}
  FrameBlock(const FrameBlock&) = delete;
  FrameBlock& operator=(const FrameBlock&) = delete;

  [[nodiscard]] const std::shared_ptr<gpu::Texture2D>& texture() const noexcept { return texture_; }
  [[nodiscard]] gpu::SharedHandle shared_handle() const noexcept { return shared_handle_; }
  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  // Width in the low 32 bits, height in the high 32 bits.
  [[nodiscard]] std::uint64_t packed_size() const noexcept {
    return static_cast<std::uint64_t>(width_) | (static_cast<std::uint64_t>(height_) << 32U);
  }
  [[nodiscard]] const playback_contract::PoisoningLock<std::optional<CompletionRecord>>& completion() const noexcept {
    return completion_;
  }

  [[nodiscard]] std::uint32_t use_count() const noexcept { return count_.load(std::memory_order_acquire); }
  void retain() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~FrameBlock() = default;

  mutable std::atomic<std::uint32_t> count_{1};
  std::shared_ptr<gpu::Texture2D> texture_;
  gpu::SharedHandle shared_handle_;
  std::uint32_t width_;
  std::uint32_t height_;
  playback_contract::PoisoningLock<std::optional<CompletionRecord>> completion_;
};

// An owning strong reference to a frame block; null when empty.
class FrameBlockRef {
 public:
  FrameBlockRef() noexcept = default;
  static FrameBlockRef adopt(FrameBlock* block) noexcept { return FrameBlockRef(block); }
  FrameBlockRef(const FrameBlockRef& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->retain();
  }
  FrameBlockRef(FrameBlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  FrameBlockRef& operator=(FrameBlockRef other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~FrameBlockRef() {
    if (block_ != nullptr) block_->release();
  }
  [[nodiscard]] FrameBlock* leak() noexcept { return std::exchange(block_, nullptr); }
  [[nodiscard]] FrameBlock* get() const noexcept { return block_; }
  FrameBlock* operator->() const noexcept { return block_; }
  FrameBlock& operator*() const noexcept { return *block_; }
  explicit operator bool() const noexcept { return block_ != nullptr; }

 private:
  explicit FrameBlockRef(FrameBlock* block) noexcept : block_(block) {}
  FrameBlock* block_ = nullptr;
};

// One pool entry: the shared block, the 2D target over its texture, the render-target view.
struct CanvasFrame {
  FrameBlockRef block;
  std::shared_ptr<gpu::Bitmap> target;
  std::shared_ptr<gpu::Texture2D> render_target;
};

// The output scaler of the direct video path: two 256 × 1 RGBA16F transfer tables.
struct Scaler {
  std::array<std::shared_ptr<gpu::Texture2D>, 2> tables;
  // The tables' first channel as floats, and rounded to 8 bits, read once when built.
  std::array<std::array<float, 256>, 2> entries{};
  std::array<std::array<std::uint8_t, 256>, 2> bytes{};
};

// A pooled output texture of video import, shared by the pool and every picture made from it.
struct ImportTexture final : KeepAliveObject {
  std::shared_ptr<gpu::Texture2D> texture;
  KeepAlive texture_reference;  // the picture's first keep-alive
  std::shared_ptr<gpu::Bitmap> picture;
  std::shared_ptr<gpu::Texture2D> shader_view;
  std::shared_ptr<gpu::VideoProcessorOutputView> output_view;  // set by the first NV12 blit
};
using ImportKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // width, height, format
using ImportTexturePool = std::map<ImportKey, std::vector<std::shared_ptr<ImportTexture>>>;
using VideoProcessorCache =
    std::map<std::pair<std::uint32_t, std::uint32_t>,
             std::pair<std::shared_ptr<gpu::VideoProcessorEnumerator>, std::shared_ptr<gpu::VideoProcessor>>>;

// Reusable textures by width, height and format. An entry is free while the pool holds its only
// reference, so a texture that a picture or a pass still uses is never handed out again; a reused
// texture keeps its old pixels, so only passes that write every pixel take one.
using TextureKey = std::tuple<std::uint32_t, std::uint32_t, gpu::Format>;
using TexturePool = std::map<TextureKey, std::vector<std::shared_ptr<gpu::Texture2D>>>;

// The mask pass's intermediates (B8G8R8A8 texture and its target picture) by width and height,
// and its pooled R8G8B8A8 outputs.
using MaskIntermediateCache = std::map<std::pair<std::uint32_t, std::uint32_t>,
                                       std::pair<std::shared_ptr<gpu::Texture2D>, std::shared_ptr<gpu::Bitmap>>>;
using MaskOutputPool = TexturePool;

// Uploaded pictures by size, with the byte total of everything cached.
struct ImageCache {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<CanvasTexture>> pictures;
  std::uint64_t bytes = 0;
};

struct PreviewSizeLimit {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Canvas {
 public:
  Canvas(std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::DeviceContext2D> d2d,
         std::shared_ptr<gpu::Query> query, std::shared_ptr<gpu::Fence> fence) noexcept
      : device(std::move(device)),
        d2d_context(std::move(d2d)),
        event_query(std::move(query)),
        fence(std::move(fence)) {}
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  // Flushes outstanding keep-alive objects first (abandoning them when the flush fails on a
  // device that still works).
  ~Canvas();

  [[nodiscard]] gpu::DeviceContext& context() const noexcept { return device->GetImmediateContext(); }

  std::vector<CanvasFrame> frame_pool;  // frames of the current output size; at most 20
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::DeviceContext2D> d2d_context;
  std::shared_ptr<gpu::Query> event_query;
  std::shared_ptr<gpu::Fence> fence;  // null when the device offers no fences
  std::uint64_t fence_value = 0;      // the last value signalled
  Exclusive<std::vector<KeepAlive>> keep_alive;
  Exclusive<std::optional<Scaler>> scaler;
  Exclusive<ImportTexturePool> import_textures;
  Exclusive<VideoProcessorCache> video_processors;
  Exclusive<ImageCache> images;
  Exclusive<std::shared_ptr<const gpu::ComputeShader>> color_shader;  // made on first use
  Exclusive<std::shared_ptr<const gpu::ComputeShader>> mask_shader;   // made on first use
  Exclusive<MaskIntermediateCache> mask_intermediates;
  Exclusive<MaskOutputPool> mask_outputs;
  Exclusive<TexturePool> color_outputs;  // the colour pass's RGBA16F results
  Exclusive<TexturePool> color_inputs;   // its decoder-slice copies and redrawn pictures
  std::optional<PreviewSizeLimit> preview_size_limit;
  bool deferred_completion = false;
};

// ---- device -----------------------------------------------------------------------------------

[[nodiscard]] WinResult<std::unique_ptr<Canvas>> create_canvas_device(const std::shared_ptr<gpu::Adapter>& adapter);
// On the high-performance adapter, falling back to the default one.
[[nodiscard]] WinResult<std::unique_ptr<Canvas>> create_preferred_canvas();
[[nodiscard]] WinResult<std::unique_ptr<Canvas>> create_default_canvas();

// ---- output frames and completion -------------------------------------------------------------

// An idle pooled frame of exactly this size, or a new one; E_OUTOFMEMORY when 20 are busy.
[[nodiscard]] WinResult<CanvasFrame> acquire_output_frame(Canvas& canvas, std::uint32_t width, std::uint32_t height);
// After drawing: with deferred completion (and a fence) the frame gets its completion record and
// the call returns at once; otherwise it returns once the GPU is done.
[[nodiscard]] WinStatus submit_output_frame(Canvas& canvas, const CanvasFrame& frame);
// True when the frame has no outstanding GPU work (its keep-alive objects are then released);
// never blocks.
[[nodiscard]] WinResult<bool> poll_gpu_fence(const FrameBlock& block);
// Blocks until everything submitted so far is finished, then releases the keep-alive list.
[[nodiscard]] WinStatus flush_gpu_callbacks(Canvas& canvas);
// Blocks until the frame's GPU work is done; from any thread. Its texture's pixels are then final for
// as long as the caller holds the block.
[[nodiscard]] WinStatus wait_frame_complete(const FrameBlock& block);
// Width × height × 4 bytes, rows top to bottom, R, G, B, A as stored; from any thread, once the
// frame's completion has passed (it waits for it), without a device of its own.
[[nodiscard]] WinResult<std::vector<std::uint8_t>> read_frame_rgba(const FrameBlock& block);

// ---- textures and drawing ---------------------------------------------------------------------

// RGBA16F, 1..8192 per side, else E_INVALIDARG before any device call.
[[nodiscard]] WinResult<std::shared_ptr<gpu::Texture2D>> create_canvas_texture(Canvas& canvas, std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t bind_flags);
// What `pooled_texture` does when every texture of the size is in use and the size holds `limit`.
enum class PoolFull {
  fail,      // E_OUTOFMEMORY
  unpooled,  // a new texture the pool does not keep
};
struct PoolLimits {
  std::size_t sizes;     // sizes kept; a new size beyond them empties the pool first
  std::size_t per_size;  // textures kept per size
  PoolFull full;
};
// A free texture of `desc`'s width, height and format from `pool`, else a new one from `desc`.
[[nodiscard]] WinResult<std::shared_ptr<gpu::Texture2D>> pooled_texture(Canvas& canvas, TexturePool& pool,
                                                                        const gpu::TextureDesc& desc,
                                                                        const PoolLimits& limits);
// `create_canvas_texture` through `pool`.
[[nodiscard]] WinResult<std::shared_ptr<gpu::Texture2D>> pooled_canvas_texture(Canvas& canvas, TexturePool& pool,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t bind_flags,
                                                                               const PoolLimits& limits);
// A texture from `desc` in RGBA16F; in this stand-in the texture is its own render-target and
// shader-resource view.
[[nodiscard]] WinResult<std::shared_ptr<gpu::Texture2D>> create_float_render_target(Canvas& canvas,
                                                                                    gpu::TextureDesc desc);
[[nodiscard]] WinResult<CanvasTexture> wrap_float_target_bitmap(Canvas& canvas,
                                                                std::shared_ptr<gpu::Texture2D> texture);
// Clears the target to (0, 0, 0, clear alpha clamped to [0, 1]) and draws the items in order, each
// transform followed by the scale. The result of EndDraw.
[[nodiscard]] HRESULT draw_bitmap_items(Canvas& canvas, const std::shared_ptr<gpu::Bitmap>& target,
                                        std::span<const BitmapDrawItem> items, float clear_alpha, float sx, float sy);
// The items drawn into a new B8G8R8A8 premultiplied picture of 1..8192 per side.
[[nodiscard]] WinResult<CanvasTexture> render_bitmap_items(Canvas& canvas, std::uint32_t width, std::uint32_t height,
                                                           std::span<const BitmapDrawItem> items, float clear_alpha);

}  // namespace velmor::graphics
