#include "surface.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace velmor::gpu {
namespace {

struct HandleRegistry {
  std::mutex mutex;
  std::map<SharedHandle, std::weak_ptr<Surface>> surfaces;
  SharedHandle next = 1;  // 0 never names a texture
};

HandleRegistry& registry() {
  static auto* table = new HandleRegistry;  // never destroyed: surfaces may outlive static teardown
  return *table;
}

// Blocks of surfaces that have gone, kept for surfaces of the same size: a frame-sized texture
// made per frame then costs no fresh pages (a page fault per 4 KiB) and no unmapping. Small
// blocks are left to malloc; the oldest blocks go first past the limit.
constexpr std::size_t kRecycledMinimum = std::size_t{1} << 20;
constexpr std::size_t kRecycledLimit = std::size_t{128} << 20;

struct RecycledBlocks {
  struct Block {
    std::uint8_t* bytes;
    std::size_t size;
  };
  std::mutex mutex;
  std::deque<Block> blocks;  // oldest first
  std::size_t total = 0;
};

RecycledBlocks& recycled() {
  static auto* blocks = new RecycledBlocks;  // never destroyed, as the handle registry
  return *blocks;
}

std::uint8_t* take_recycled(std::size_t size) noexcept {
  if (size < kRecycledMinimum) return nullptr;
  auto& pool = recycled();
  std::lock_guard lock(pool.mutex);
  for (auto it = pool.blocks.rbegin(); it != pool.blocks.rend(); ++it) {
    if (it->size != size) continue;
    std::uint8_t* bytes = it->bytes;
    pool.total -= size;
    pool.blocks.erase(std::next(it).base());
    return bytes;
  }
  return nullptr;
}

void give_back(std::uint8_t* bytes, std::size_t size) noexcept {
  if (bytes == nullptr) return;
  if (size < kRecycledMinimum || size > kRecycledLimit) return std::free(bytes);
  std::deque<RecycledBlocks::Block> evicted;
  {
    auto& pool = recycled();
    std::lock_guard lock(pool.mutex);
    while (!pool.blocks.empty() && pool.total + size > kRecycledLimit) {
      pool.total -= pool.blocks.front().size;
      evicted.push_back(pool.blocks.front());
      pool.blocks.pop_front();
    }
    pool.blocks.push_back({bytes, size});
    pool.total += size;
  }
  for (const auto& block : evicted) std::free(block.bytes);
}

}  // namespace

Surface::Surface(const TextureDesc& desc, std::uint32_t row_pitch, std::uint32_t rows, std::size_t slice_bytes)
    : desc_(desc), row_pitch_(row_pitch), rows_(rows), slice_bytes_(slice_bytes) {
  const std::size_t size = slice_bytes * desc.array_size;
  bytes_ = take_recycled(size);
  if (bytes_ != nullptr) {
    zero_pending_.store(true, std::memory_order_relaxed);
  } else {
    bytes_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
  }
}

void Surface::zero_now() noexcept {
  std::lock_guard lock(zero_mutex_);
  if (!zero_pending_.load(std::memory_order_relaxed)) return;
  std::memset(bytes_, 0, slice_bytes_ * desc_.array_size);
  zero_pending_.store(false, std::memory_order_release);
}

Result<std::shared_ptr<Surface>> Surface::create(const TextureDesc& desc) {
  auto row_pitch = static_cast<std::uint64_t>(desc.width) * bytes_per_pixel(desc.format);
  auto rows = is_planar(desc.format) ? desc.height + desc.height / 2 : desc.height;
  auto slice_bytes = row_pitch * rows;
  if (row_pitch > UINT32_MAX || slice_bytes * desc.array_size > (std::uint64_t{1} << 34)) {
    return std::unexpected(com::E_OUTOFMEMORY);
  }
  std::shared_ptr<Surface> surface(
      new Surface(desc, static_cast<std::uint32_t>(row_pitch), rows, static_cast<std::size_t>(slice_bytes)));
  if (surface->bytes_ == nullptr) return std::unexpected(com::E_OUTOFMEMORY);
  if ((desc.misc_flags & RESOURCE_MISC_SHARED) != 0) {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    surface->handle_ = table.next++;
    table.surfaces.emplace(surface->handle_, surface);
  }
  return surface;
}

Surface::~Surface() {
  if (handle_ != 0) {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    table.surfaces.erase(handle_);
  }
  give_back(bytes_, slice_bytes_ * desc_.array_size);
}

std::shared_ptr<Surface> find_shared_surface(SharedHandle handle) {
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  auto found = table.surfaces.find(handle);
  return found == table.surfaces.end() ? nullptr : found->second.lock();
}

}  // namespace velmor::gpu
