/*
 * Implements a Direct3D 11 style device, its textures, fences, queries and immediate context on
 * the CPU. Copies and updates are done within the call; fence and query completions go through a
 * queue that one executor thread per device drains in order. The queue, the loss reason and the
 * condition variable live in Device::Core, whose mutex also guards the query counters. Waits sleep
 * on that condition variable through a WaitClock, either the steady clock or a virtual one that is
 * advanced by hand. Once a failing removal reason is stored, waits end, queued jobs are discarded
 * and creation calls fail.
 */
#include <velmor_gpu/device.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <pthread.h>
#include <set>
#include <thread>

#include "surface.hpp"
#include <velmor_gpu/band_pool.hpp>

namespace velmor::gpu {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  // May return before the deadline, on a notification or a spurious wake, so callers check their
  // condition again in a loop.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

struct Defaults {
  std::mutex mutex;
  DeviceDefaults value;
};
Defaults& defaults_store() {
  // Allocated once and left in place, so it stays usable by destructors that run at program exit.
  static auto* store = new Defaults;
  return *store;
}

// Every live device's lock and condition variable, so a virtual clock can wake blocked waits.
struct Waiters {
  std::mutex mutex;
  std::set<std::pair<std::mutex*, std::condition_variable*>> entries;
};
Waiters& waiters() {
  static auto* list = new Waiters;
  return *list;
}

bool valid_format(Format format) noexcept { return bytes_per_pixel(format) != 0; }

// The pitches may differ; only row_bytes of each row are touched, so padding and neighbouring
// pixels stay as they were.
void copy_rows(std::uint8_t* dst, std::uint32_t dst_pitch, const std::uint8_t* src, std::uint32_t src_pitch,
               std::size_t row_bytes, std::uint32_t rows) noexcept {
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::memcpy(dst + std::size_t{y} * dst_pitch, src + std::size_t{y} * src_pitch, row_bytes);
  }
}

}  // namespace

void set_device_defaults(DeviceDefaults value) {
  auto& store = defaults_store();
  std::lock_guard lock(store.mutex);
  store.value = std::move(value);
}

DeviceDefaults device_defaults() {
  auto& store = defaults_store();
  std::lock_guard lock(store.mutex);
  return store.value;
}

std::shared_ptr<WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

// ---- virtual clock ----------------------------------------------------------------------------

WaitClock::time_point VirtualWaitClock::now() const {
  return time_point(std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire)));
}

// Ignores the deadline: only a notification or a spurious wake ends the wait, and advance notifies
// each registered device. Both counters go up while the caller's lock is still held, so once
// another thread sees them and takes that lock, the waiter is already asleep.
void VirtualWaitClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) {
  waits_begun_.fetch_add(1, std::memory_order_acq_rel);
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  cv.wait(lock);
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

// Registers for the lifetime of this object; the mutex and condition variable must outlive it.
WaitTarget::WaitTarget(std::mutex& mutex, std::condition_variable& cv) : mutex_(mutex), cv_(cv) {
  auto& list = waiters();
  std::lock_guard lock(list.mutex);
  list.entries.emplace(&mutex_, &cv_);
}

WaitTarget::~WaitTarget() {
  auto& list = waiters();
  std::lock_guard lock(list.mutex);
  list.entries.erase({&mutex_, &cv_});
}

void VirtualWaitClock::advance(std::chrono::nanoseconds step) {
  // The new time is stored before the wake-up, so a woken waiter reads it.
  offset_ns_.fetch_add(step.count(), std::memory_order_acq_rel);
  auto& list = waiters();
  std::lock_guard guard(list.mutex);
  for (auto [mutex, cv] : list.entries) {
    // A waiter reads the clock with this mutex held and lets go of it only inside the wait. Taking
    // it here means the waiter either sees the new time or is asleep and gets the notification.
    std::lock_guard lock(*mutex);
    cv->notify_all();
  }
}

// ---- adapters ---------------------------------------------------------------------------------

std::shared_ptr<Adapter> cpu_adapter() {
  static const auto adapter = std::make_shared<Adapter>();
  return adapter;
}

Result<std::shared_ptr<Adapter>> EnumAdapterByGpuPreference(std::uint32_t index) {
  if (index != 0) return std::unexpected(com::DXGI_ERROR_NOT_FOUND);
  return cpu_adapter();
}

// ---- textures ---------------------------------------------------------------------------------

Texture2D::Texture2D(std::shared_ptr<Device> device, std::shared_ptr<Surface> surface) noexcept
    : device_(std::move(device)), surface_(std::move(surface)) {}

const TextureDesc& Texture2D::GetDesc() const noexcept { return surface_->desc(); }

Result<SharedHandle> Texture2D::GetSharedHandle() const noexcept {
  if (surface_->handle() == 0) return std::unexpected(com::E_INVALIDARG);
  return surface_->handle();
}

std::span<std::uint8_t> Texture2D::pixels(std::uint32_t slice) const noexcept {
  return {surface_->slice(slice), surface_->slice_bytes()};
}

std::uint32_t Texture2D::row_pitch() const noexcept { return surface_->row_pitch(); }

// ---- device -----------------------------------------------------------------------------------

struct Device::Core {
  std::mutex mutex;
  std::condition_variable changed;
  // Declared after the two members it points to, so it registers last and unregisters first.
  WaitTarget wakes{mutex, changed};
  std::deque<Job> queue;
  bool held = false;
  bool stopping = false;
  std::atomic<HRESULT> removed_reason{com::S_OK};
  std::thread executor;  // started by the first queued job

  static void run(std::shared_ptr<Core> core);
};

// The executor owns a reference to the core, so the core outlives a device whose last reference
// goes away on the executor thread itself.
void Device::Core::run(std::shared_ptr<Core> core) {
  pthread_setname_np(pthread_self(), "velmor-gpu");
  std::unique_lock lock(core->mutex);
  for (;;) {
    // A held executor leaves jobs in the queue but still stops when asked.
    core->changed.wait(lock, [&] { return core->stopping || (!core->held && !core->queue.empty()); });
    if (core->stopping) return;
    auto job = std::move(core->queue.front());
    core->queue.pop_front();
    // Completion is stored under the same mutex that waiters test their condition under, so a
    // wake-up cannot fall between the test and the sleep.
    if (job.fence) job.fence->completed_.store(job.value, std::memory_order_release);
    if (job.query) job.query->completed_ = job.value;
    // Unlocked before the job is cleared: if that destroys the device, ~Device locks this same
    // mutex.
    lock.unlock();
    core->changed.notify_all();
    job = {};  // may drop the last reference to the device
    lock.lock();
  }
}

Device::Device(std::shared_ptr<Adapter> adapter, const DeviceDefaults& defaults)
    : adapter_(std::move(adapter)),
      clock_(defaults.clock ? defaults.clock : steady_wait_clock()),
      fences_(defaults.fences),
      context_(*this),
      core_(std::make_shared<Core>()) {}

Device::~Device() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->changed.notify_all();
  if (!core_->executor.joinable()) return;
  // A thread cannot join itself. When the last reference went away inside run, the thread is
  // detached and finishes with its own reference to the core.
  if (core_->executor.get_id() == std::this_thread::get_id()) {
    core_->executor.detach();
  } else {
    core_->executor.join();
  }
}

Result<std::shared_ptr<Device>> D3D11CreateDevice(const std::shared_ptr<Adapter>& adapter) {
  auto defaults = device_defaults();
  if (com::failed(defaults.create_failure)) return std::unexpected(defaults.create_failure);
  // Owned by a shared_ptr from the start, which shared_from_this in the creation calls needs.
  return std::make_shared<Device>(adapter ? adapter : cpu_adapter(), defaults);
}

HRESULT Device::GetDeviceRemovedReason() const noexcept {
  return core_->removed_reason.load(std::memory_order_acquire);
}

Result<std::shared_ptr<Texture2D>> Device::CreateTexture2D(const TextureDesc& desc, const SubresourceData* initial) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  // Each side may be 1 to 16384. Multisampling is refused, and so is a format without a pixel
  // size.
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 || desc.array_size == 0 ||
      desc.mip_levels == 0 || desc.sample_count != 1 || !valid_format(desc.format)) {
    return std::unexpected(com::E_INVALIDARG);
  }
  // Chroma is stored at half resolution, so both sides must be even.
  if (is_planar(desc.format) && (desc.width % 2 != 0 || desc.height % 2 != 0)) {
    return std::unexpected(com::E_INVALIDARG);
  }
  if (desc.usage == Usage::IMMUTABLE && initial == nullptr) return std::unexpected(com::E_INVALIDARG);
  if (desc.usage == Usage::STAGING && desc.bind_flags != 0) return std::unexpected(com::E_INVALIDARG);
  auto surface = Surface::create(desc);
  if (!surface) return std::unexpected(surface.error());
  if (initial != nullptr) {
    // Source rows may be longer than the surface's but not shorter, since a full surface row is
    // read from each.
    if (initial->data == nullptr || initial->row_pitch < (*surface)->row_pitch()) {
      return std::unexpected(com::E_INVALIDARG);
    }
    auto* src = static_cast<const std::uint8_t*>(initial->data);
    (*surface)->overwrite_all();
    for (std::uint32_t s = 0; s < desc.array_size; ++s) {
      // Slices follow one another in the source: with a pitch of 1024 and 4 rows, slice 2 starts
      // at byte 8192.
      copy_rows((*surface)->slice(s), (*surface)->row_pitch(),
                src + std::size_t{s} * initial->row_pitch * (*surface)->rows(), initial->row_pitch,
                (*surface)->row_pitch(), (*surface)->rows());
    }
  }
  return std::make_shared<Texture2D>(shared_from_this(), std::move(*surface));
}

Result<std::shared_ptr<Texture2D>> Device::OpenSharedResource(SharedHandle handle) {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  auto surface = find_shared_surface(handle);
  if (surface == nullptr) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<Texture2D>(shared_from_this(), std::move(surface));
}

Result<std::shared_ptr<Fence>> Device::CreateFence(std::uint64_t initial_value) {
  if (!fences_) return std::unexpected(com::E_NOINTERFACE);
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  auto fence = std::make_shared<Fence>(shared_from_this());
  // Relaxed is enough because no other thread has the fence yet.
  fence->completed_.store(initial_value, std::memory_order_relaxed);
  return fence;
}

Result<std::shared_ptr<Query>> Device::CreateQuery() {
  if (auto lost = GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  return std::make_shared<Query>(shared_from_this());
}

// Jobs are completed under this mutex, so once this returns no further job completes until
// release_executor.
void Device::hold_executor() {
  std::lock_guard lock(core_->mutex);
  core_->held = true;
}

void Device::release_executor() {
  {
    std::lock_guard lock(core_->mutex);
    core_->held = false;
  }
  core_->changed.notify_all();
}

void Device::inject_device_loss(HRESULT reason) {
  // Filled under the lock but destroyed after it: dropping a job releases its fence or query and
  // their reference to the device, whose destructor takes the mutex.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->removed_reason.store(reason, std::memory_order_release);
    dropped.swap(core_->queue);
  }
  core_->changed.notify_all();
}

void Device::enqueue(Job job) {
  {
    std::lock_guard lock(core_->mutex);
    if (com::failed(core_->removed_reason.load(std::memory_order_relaxed))) return;
    core_->queue.push_back(std::move(job));
    // The thread starts with the first job, so a device that gets no signals or queries has none.
    if (!core_->executor.joinable()) core_->executor = std::thread(&Core::run, core_);
  }
  core_->changed.notify_all();
}

// Tests done under the core mutex until it holds, the device is lost or the limit has passed. Loss
// and timeout both return DXGI_ERROR_DEVICE_HUNG. Loss is tested first, and a condition met late
// still counts because it is tested before the time.
HRESULT Device::wait_for(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  auto start = clock_->now();
  auto deadline = start + limit;
  std::unique_lock lock(core_->mutex);
  for (;;) {
    if (com::failed(core_->removed_reason.load(std::memory_order_acquire))) return com::DXGI_ERROR_DEVICE_HUNG;
    if (done()) return com::S_OK;
    if (clock_->now() - start > limit) return com::DXGI_ERROR_DEVICE_HUNG;
    // Time runs out only when the elapsed time exceeds the limit, so the sleep aims 1 ns past the
    // deadline: with a limit of 5 ns, waking at 5 is not yet a timeout, waking at 6 is.
    clock_->wait(lock, core_->changed, deadline + std::chrono::nanoseconds(1));
  }
}

// ---- fences and queries -----------------------------------------------------------------------

std::uint64_t Fence::GetCompletedValue() const noexcept {
  // A lost device reports the largest value, so a loop polling for any target ends.
  if (com::failed(device_->GetDeviceRemovedReason())) return UINT64_MAX;
  return completed_.load(std::memory_order_acquire);
}

HRESULT Fence::wait(std::uint64_t target, std::chrono::nanoseconds limit) const {
  return device_->wait_for([&] { return completed_.load(std::memory_order_acquire) >= target; }, limit);
}

// ---- immediate context ------------------------------------------------------------------------

void DeviceContext::CopySubresourceRegion(const Texture2D& dst, std::uint32_t dst_subresource, std::uint32_t dst_x,
                                          std::uint32_t dst_y, std::uint32_t, const Texture2D& src,
                                          std::uint32_t src_subresource, const Box* src_box) {
  const auto& sd = src.GetDesc();
  const auto& dd = dst.GetDesc();
  if (com::failed(device_.GetDeviceRemovedReason())) return;
  // Invalid copies are dropped, as the platform drops them.
  if (bytes_per_pixel(sd.format) != bytes_per_pixel(dd.format) || is_planar(sd.format) != is_planar(dd.format) ||
      src_subresource >= sd.array_size || dst_subresource >= dd.array_size) {
    return;
  }
  Box box = src_box != nullptr ? *src_box : Box{0, 0, 0, sd.width, sd.height, 1};
  if (box.right > sd.width || box.bottom > sd.height || box.left >= box.right || box.top >= box.bottom) return;
  auto width = box.right - box.left;
  auto height = box.bottom - box.top;
  if (dst_x + width > dd.width || dst_y + height > dd.height) return;
  auto bpp = bytes_per_pixel(sd.format);
  // A copy over the whole of a single-slice texture writes every byte (rows have no padding).
  if (dd.array_size == 1 && dst_x == 0 && dst_y == 0 && width == dd.width && height == dd.height &&
      dst.surface() != src.surface()) {
    dst.surface()->overwrite_all();
  }
  auto* s = src.pixels(src_subresource).data();
  auto* d = dst.pixels(dst_subresource).data();
  copy_rows(d + std::size_t{dst_y} * dst.row_pitch() + std::size_t{dst_x} * bpp, dst.row_pitch(),
            s + std::size_t{box.top} * src.row_pitch() + std::size_t{box.left} * bpp, src.row_pitch(),
            std::size_t{width} * bpp, height);
  // For a copy of 32 rows from box.top 16 to dst_y 8, luma goes to rows 8 to 39, and 16 chroma
  // rows go from row sd.height + 8 to row dd.height + 4.
  if (is_planar(sd.format)) {
    // The chroma plane: half the rows, pairs of samples at the luma's byte offsets.
    copy_rows(d + std::size_t{dd.height + dst_y / 2} * dst.row_pitch() + std::size_t{dst_x} * bpp, dst.row_pitch(),
              s + std::size_t{sd.height + box.top / 2} * src.row_pitch() + std::size_t{box.left} * bpp, src.row_pitch(),
              std::size_t{width} * bpp, height / 2);
  }
}

void DeviceContext::CopyResource(const Texture2D& dst, const Texture2D& src) {
  const auto& sd = src.GetDesc();
  const auto& dd = dst.GetDesc();
  // Pixel size and planarity are compared in CopySubresourceRegion, which drops each slice of a
  // mismatched pair.
  if (sd.width != dd.width || sd.height != dd.height || sd.array_size != dd.array_size) return;
  for (std::uint32_t s = 0; s < sd.array_size; ++s) CopySubresourceRegion(dst, s, 0, 0, 0, src, s, nullptr);
}

void DeviceContext::UpdateSubresource(const Texture2D& dst, std::uint32_t subresource, const Box* box, const void* data,
                                      std::uint32_t row_pitch) {
  const auto& dd = dst.GetDesc();
  if (com::failed(device_.GetDeviceRemovedReason()) || subresource >= dd.array_size || data == nullptr) return;
  Box region = box != nullptr ? *box : Box{0, 0, 0, dd.width, dd.height, 1};
  if (region.right > dd.width || region.bottom > dd.height || region.left >= region.right ||
      region.top >= region.bottom || is_planar(dd.format)) {
    return;
  }
  auto bpp = bytes_per_pixel(dd.format);
  // data points at the first pixel of the region, not of the texture.
  copy_rows(dst.pixels(subresource).data() + std::size_t{region.top} * dst.row_pitch() + std::size_t{region.left} * bpp,
            dst.row_pitch(), static_cast<const std::uint8_t*>(data), row_pitch,
            std::size_t{region.right - region.left} * bpp, region.bottom - region.top);
}

Result<MappedSubresource> DeviceContext::Map(const Texture2D& texture, std::uint32_t subresource) {
  if (auto lost = device_.GetDeviceRemovedReason(); com::failed(lost)) return std::unexpected(lost);
  const auto& desc = texture.GetDesc();
  if (desc.usage != Usage::STAGING || (desc.cpu_access_flags & CPU_ACCESS_READ) == 0 ||
      subresource >= desc.array_size) {
    return std::unexpected(com::E_INVALIDARG);
  }
  // Hands out the texture's memory itself, so nothing has to be copied back and Unmap has no work.
  return MappedSubresource{texture.pixels(subresource).data(), texture.row_pitch()};
}

void DeviceContext::Unmap(const Texture2D&, std::uint32_t) {}

void DeviceContext::Dispatch(std::uint32_t rows, const BandKernel& kernel) {
  if (com::failed(device_.GetDeviceRemovedReason())) return;
  run_bands(rows, kernel);
}

HRESULT DeviceContext::Signal(const std::shared_ptr<Fence>& fence, std::uint64_t value) {
  if (auto lost = device_.GetDeviceRemovedReason(); com::failed(lost)) return lost;
  // A fence from another device is refused, since its waiters sleep on that device's condition
  // variable.
  if (fence == nullptr || fence->device_.get() != &device_) return com::E_INVALIDARG;
  device_.enqueue(Device::Job{fence, nullptr, value});
  return com::S_OK;
}

// Each End takes the next ticket, and the query is done when the executor has reached the latest
// one. After two calls ended_ has grown by 2, and completion of the first job alone leaves the
// query pending.
void DeviceContext::End(const std::shared_ptr<Query>& query) {
  if (query == nullptr || query->device_.get() != &device_) return;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(device_.core_->mutex);
    ticket = ++query->ended_;
  }
  device_.enqueue(Device::Job{nullptr, query, ticket});
}

HRESULT DeviceContext::GetData(const Query& query, bool& done) {
  if (auto lost = device_.GetDeviceRemovedReason(); com::failed(lost)) return lost;
  // Both counters are changed under this mutex, so they are compared under it as well.
  std::lock_guard lock(device_.core_->mutex);
  done = query.completed_ >= query.ended_;
  return done ? com::S_OK : com::S_FALSE;
}

HRESULT DeviceContext::wait(const Query& query, std::chrono::nanoseconds limit) {
  return device_.wait_for([&] { return query.completed_ >= query.ended_; }, limit);
}

}  // namespace velmor::gpu
