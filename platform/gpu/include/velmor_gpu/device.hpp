#pragma once
// The Direct3D 11 / DXGI stand-in: adapters, devices, textures, the immediate context, fences and
// event queries, cut at the operations the canvas uses.
//
// Pixels live in CPU surfaces shared by reference count: a texture opened from a shared handle on
// another device sees the same surface. Context commands run when they are issued, on the calling
// thread (kernels on the band pool); what stays asynchronous is completion: `Signal` and `End` are
// queued to the device's one in-order executor thread "velmor-gpu", which completes them unless
// held. So a frame is "in flight" exactly while its signal is queued, and work that a test holds
// back is observable as such.
//
// Waits block on the device's condition variable with a limit measured by the wait clock (real by
// default; tests install a virtual one). A lost device reports UINT64_MAX from every fence and its
// removal reason from every creating call.
//
// Objects are shared_ptr-counted; interface identity is pointer identity. Every creating call
// returns an object or a failure, never success without one.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <velmor_gpu/types.hpp>

namespace velmor::gpu {

class Device;
class DeviceContext;

// ---- wait clock -------------------------------------------------------------------------------

// The time a GPU wait measures its limit by.
class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Blocks on `cv` (with `lock` held on entry and return) until notified or `deadline` passed.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;
};

// The real steady clock, shared.
[[nodiscard]] std::shared_ptr<WaitClock> steady_wait_clock();

// A clock that moves only when told to; every blocked GPU wait re-checks at each `advance`.
class VirtualWaitClock final : public WaitClock {
 public:
  [[nodiscard]] time_point now() const override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
  void advance(std::chrono::nanoseconds step);
  // How many blocking waits have begun on this clock (each re-check after a wake counts again).
  [[nodiscard]] std::uint64_t waits_begun() const noexcept { return waits_begun_.load(std::memory_order_acquire); }
  // How many threads are blocked in a wait on this clock right now.
  [[nodiscard]] std::uint32_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<std::uint64_t> waits_begun_{0};
  std::atomic<std::uint32_t> waiting_{0};
};

// Makes a lock and condition variable known to virtual clocks for the object's lifetime, so that
// advancing one wakes the waits made on them. Register before waiting; never while holding `mutex`.
class WaitTarget {
 public:
  WaitTarget(std::mutex& mutex, std::condition_variable& cv);
  ~WaitTarget();
  WaitTarget(const WaitTarget&) = delete;
  WaitTarget& operator=(const WaitTarget&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& cv_;
};

// Process-wide settings the devices created afterwards take (tests only change them).
struct DeviceDefaults {
  std::shared_ptr<WaitClock> clock;       // null: the real steady clock
  bool fences = true;                     // false: CreateFence reports E_NOINTERFACE
  HRESULT create_failure = com::S_OK;     // a failure: D3D11CreateDevice reports it
  HRESULT create_2d_failure = com::S_OK;  // a failure: D2D1CreateDevice reports it
};
void set_device_defaults(DeviceDefaults defaults);
[[nodiscard]] DeviceDefaults device_defaults();

// ---- resources --------------------------------------------------------------------------------

// The pixels of a texture, shared by every texture opened on them.
class Surface;

class Texture2D {
 public:
  Texture2D(std::shared_ptr<Device> device, std::shared_ptr<Surface> surface) noexcept;

  [[nodiscard]] const TextureDesc& GetDesc() const noexcept;
  // The device that made (or opened) this texture.
  [[nodiscard]] std::shared_ptr<Device> GetDevice() const noexcept { return device_; }
  [[nodiscard]] const Device* device_identity() const noexcept { return device_.get(); }
  // The legacy shared handle (RESOURCE_MISC_SHARED textures); E_INVALIDARG for others.
  [[nodiscard]] Result<SharedHandle> GetSharedHandle() const noexcept;

  // What a kernel reads and writes: slice `slice`, rows `row_pitch()` apart (planar formats:
  // luma rows then chroma rows).
  [[nodiscard]] std::span<std::uint8_t> pixels(std::uint32_t slice = 0) const noexcept;
  [[nodiscard]] std::uint32_t row_pitch() const noexcept;
  [[nodiscard]] const std::shared_ptr<Surface>& surface() const noexcept { return surface_; }

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Surface> surface_;
};

class Fence {
 public:
  explicit Fence(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}
  // The last completed value; UINT64_MAX once the device is lost.
  [[nodiscard]] std::uint64_t GetCompletedValue() const noexcept;
  // Blocks until the completed value reaches `target`: S_OK, or DXGI_ERROR_DEVICE_HUNG on device
  // loss or once more than `limit` has passed (exactly `limit` still waits).
  [[nodiscard]] HRESULT wait(std::uint64_t target, std::chrono::nanoseconds limit) const;

 private:
  friend class Device;
  friend class DeviceContext;
  std::shared_ptr<Device> device_;
  std::atomic<std::uint64_t> completed_{0};
};

// A D3D11_QUERY_EVENT query.
class Query {
 public:
  explicit Query(std::shared_ptr<Device> device) noexcept : device_(std::move(device)) {}

 private:
  friend class Device;
  friend class DeviceContext;
  std::shared_ptr<Device> device_;
  std::uint64_t ended_ = 0;      // End calls issued
  std::uint64_t completed_ = 0;  // End calls the executor has passed (under the device lock)
};

class Adapter {
 public:
  [[nodiscard]] std::uint32_t ordinal() const noexcept { return 0; }
};
// The one CPU adapter; both adapter choices (default and by GPU preference) give it.
[[nodiscard]] std::shared_ptr<Adapter> cpu_adapter();

// ---- kernels and the immediate context --------------------------------------------------------

// One band of a dispatched kernel: rows [begin, end) of its grid.
using BandKernel = std::function<void(std::uint32_t begin, std::uint32_t end)>;

// ---- compute: buffers, views and shaders ------------------------------------------------------

inline constexpr std::uint32_t BIND_CONSTANT_BUFFER = 0x4;

struct BufferDesc {
  std::uint32_t byte_width = 0;
  Usage usage = Usage::DEFAULT;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
};

class Buffer {
 public:
  Buffer(const BufferDesc& desc, std::vector<std::uint8_t> bytes) noexcept : desc_(desc), bytes_(std::move(bytes)) {}
  [[nodiscard]] const BufferDesc& GetDesc() const noexcept { return desc_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  BufferDesc desc_;
  std::vector<std::uint8_t> bytes_;
};

// A texture read by a shader in the view's format. A P010 texture is read as its luma plane
// (R16_UNORM) or its chroma plane (R16G16_UNORM).
class ShaderResourceView {
 public:
  ShaderResourceView(std::shared_ptr<Texture2D> texture, Format format) noexcept
      : texture_(std::move(texture)), format_(format) {}
  [[nodiscard]] const std::shared_ptr<Texture2D>& texture() const noexcept { return texture_; }
  [[nodiscard]] Format format() const noexcept { return format_; }
  // The plane the view reads: its first row, row pitch and size in the view's elements.
  [[nodiscard]] const std::uint8_t* rows() const noexcept;
  [[nodiscard]] std::uint32_t width() const noexcept;
  [[nodiscard]] std::uint32_t height() const noexcept;

 private:
  std::shared_ptr<Texture2D> texture_;
  Format format_;
};

class UnorderedAccessView {
 public:
  explicit UnorderedAccessView(std::shared_ptr<Texture2D> texture) noexcept : texture_(std::move(texture)) {}
  [[nodiscard]] const std::shared_ptr<Texture2D>& texture() const noexcept { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

// What a dispatch sees: constant buffers and resources of slots 0 and 1, output of slot 0.
struct ComputeBindings {
  std::array<std::shared_ptr<const Buffer>, 2> constants;
  std::array<std::shared_ptr<const ShaderResourceView>, 2> resources;
  std::shared_ptr<const UnorderedAccessView> output;
};
// A compute shader's body: every thread group of rows [group_begin, group_end) of a grid that is
// `groups_x` groups wide. Bands of group rows run on the shared pool.
using ComputeKernel = std::function<void(const ComputeBindings& bindings, std::uint32_t groups_x,
                                         std::uint32_t group_begin, std::uint32_t group_end)>;

class ComputeShader {
 public:
  explicit ComputeShader(ComputeKernel kernel) noexcept : kernel_(std::move(kernel)) {}
  [[nodiscard]] const ComputeKernel& kernel() const noexcept { return kernel_; }

 private:
  ComputeKernel kernel_;
};

class DeviceContext {
 public:
  explicit DeviceContext(Device& device) noexcept : device_(device) {}

  void CopySubresourceRegion(const Texture2D& dst, std::uint32_t dst_subresource, std::uint32_t dst_x,
                             std::uint32_t dst_y, std::uint32_t dst_z, const Texture2D& src,
                             std::uint32_t src_subresource, const Box* src_box);
  void CopyResource(const Texture2D& dst, const Texture2D& src);
  // Writes rows into the texture (whole subresource, or `box`).
  void UpdateSubresource(const Texture2D& dst, std::uint32_t subresource, const Box* box, const void* data,
                         std::uint32_t row_pitch);
  // Staging textures with CPU read access only.
  [[nodiscard]] Result<MappedSubresource> Map(const Texture2D& texture, std::uint32_t subresource);
  void Unmap(const Texture2D& texture, std::uint32_t subresource);

  // Runs `kernel` over `rows` rows, split in bands on the shared pool; returns when it is done.
  void Dispatch(std::uint32_t rows, const BandKernel& kernel);

  // Compute bindings; a null entry unbinds its slot. Slots past 1 are ignored.
  void CSSetShader(std::shared_ptr<const ComputeShader> shader) noexcept { shader_ = std::move(shader); }
  void CSSetConstantBuffers(std::uint32_t start, std::span<const std::shared_ptr<const Buffer>> buffers) noexcept;
  void CSSetShaderResources(std::uint32_t start,
                            std::span<const std::shared_ptr<const ShaderResourceView>> views) noexcept;
  void CSSetUnorderedAccessViews(std::uint32_t start,
                                 std::span<const std::shared_ptr<const UnorderedAccessView>> views) noexcept;
  // Runs the bound shader over x × y × z thread groups; returns when it is done.
  void Dispatch(std::uint32_t groups_x, std::uint32_t groups_y, std::uint32_t groups_z);
  [[nodiscard]] const ComputeBindings& compute_bindings() const noexcept { return bindings_; }
  [[nodiscard]] const std::shared_ptr<const ComputeShader>& compute_shader() const noexcept { return shader_; }

  [[nodiscard]] HRESULT Signal(const std::shared_ptr<Fence>& fence, std::uint64_t value);
  void End(const std::shared_ptr<Query>& query);
  // S_OK with `done` set once the query's last End has completed, S_FALSE before;
  // DXGI_ERROR_DEVICE_REMOVED once the device is lost.
  [[nodiscard]] HRESULT GetData(const Query& query, bool& done);
  // Blocks until the query's last End completed: S_OK, or DXGI_ERROR_DEVICE_HUNG on loss or after
  // more than `limit`.
  [[nodiscard]] HRESULT wait(const Query& query, std::chrono::nanoseconds limit);
  void Flush() noexcept {}

 private:
  Device& device_;
  std::shared_ptr<const ComputeShader> shader_;
  ComputeBindings bindings_;
};

// ---- the device -------------------------------------------------------------------------------

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<Adapter> adapter, const DeviceDefaults& defaults);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  [[nodiscard]] Result<std::shared_ptr<Texture2D>> CreateTexture2D(const TextureDesc& desc,
                                                                   const SubresourceData* initial = nullptr);
  // The texture behind a shared handle, opened on this device (same pixels).
  [[nodiscard]] Result<std::shared_ptr<Texture2D>> OpenSharedResource(SharedHandle handle);
  // E_NOINTERFACE when the device offers no fences.
  [[nodiscard]] Result<std::shared_ptr<Fence>> CreateFence(std::uint64_t initial_value);
  [[nodiscard]] Result<std::shared_ptr<Query>> CreateQuery();
  // `initial` holds byte_width bytes; immutable buffers need it.
  [[nodiscard]] Result<std::shared_ptr<Buffer>> CreateBuffer(const BufferDesc& desc, const void* initial);
  // `format` UNKNOWN: the texture's own. The texture must be bound as a shader resource.
  [[nodiscard]] Result<std::shared_ptr<ShaderResourceView>> CreateShaderResourceView(std::shared_ptr<Texture2D> texture,
                                                                                     Format format = Format::UNKNOWN);
  [[nodiscard]] Result<std::shared_ptr<UnorderedAccessView>> CreateUnorderedAccessView(
      std::shared_ptr<Texture2D> texture);
  [[nodiscard]] Result<std::shared_ptr<ComputeShader>> CreateComputeShader(ComputeKernel kernel);
  [[nodiscard]] DeviceContext& GetImmediateContext() noexcept { return context_; }
  [[nodiscard]] std::shared_ptr<Adapter> GetAdapter() const noexcept { return adapter_; }
  // S_OK while the device works; the removal reason once lost.
  [[nodiscard]] HRESULT GetDeviceRemovedReason() const noexcept;
  // ID3D10Multithread: the device serialises calls from several threads (decoders and the canvas
  // share it). Commands here run on their caller's thread either way; the flag is what callers set.
  bool SetMultithreadProtected(bool protect) noexcept { return multithread_.exchange(protect); }
  [[nodiscard]] bool GetMultithreadProtected() const noexcept { return multithread_.load(); }

  // Test hooks. Holding the executor keeps every queued signal and query pending (a hang, when
  // never released); device loss completes nothing more and fails every later creation.
  void hold_executor();
  void release_executor();
  void inject_device_loss(HRESULT reason = com::DXGI_ERROR_DEVICE_REMOVED);

 private:
  friend class Fence;
  friend class DeviceContext;
  struct Job {
    std::shared_ptr<Fence> fence;  // a signal, or
    std::shared_ptr<Query> query;  // an End
    std::uint64_t value = 0;
  };

  struct Core;  // the executor's queue and every completion value, shared with its thread

  void enqueue(Job job);
  // Blocks under the device lock until `done()` or the limit passed: S_OK or DEVICE_HUNG.
  HRESULT wait_for(const std::function<bool()>& done, std::chrono::nanoseconds limit);

  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<WaitClock> clock_;
  bool fences_;
  DeviceContext context_;
  std::shared_ptr<Core> core_;
  std::atomic<bool> multithread_{false};
};

// D3D11CreateDevice: a device on `adapter` (null: the default adapter, the same CPU adapter).
[[nodiscard]] Result<std::shared_ptr<Device>> D3D11CreateDevice(const std::shared_ptr<Adapter>& adapter);

// CreateDXGIFactory1 + EnumAdapterByGpuPreference(0, HIGH_PERFORMANCE).
[[nodiscard]] Result<std::shared_ptr<Adapter>> EnumAdapterByGpuPreference(std::uint32_t index);

}  // namespace velmor::gpu
