#include "surface.hpp"

#include <sys/mman.h>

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

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t size) noexcept { return (size + kPage - 1) & ~(kPage - 1); }

// A large block is mapped on its own, aligned to 2 MiB and offered huge pages: a fresh frame then
// faults in a few large pages instead of one per 4 KiB. Fresh mappings read as zeros.
std::uint8_t* map_block(std::size_t size) noexcept {
  const std::size_t mapped = mapped_size(size);
  const std::size_t span = mapped + kHugePage;
  void* start = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t head = aligned - base;
  const std::size_t tail = span - head - mapped;
  if (head != 0) (void)::munmap(start, head);
  if (tail != 0) (void)::munmap(reinterpret_cast<void*>(aligned + mapped), tail);
  auto* block = reinterpret_cast<std::uint8_t*>(aligned);
  (void)::madvise(block, mapped, MADV_HUGEPAGE);  // a hint: refused where huge pages are off
  return block;
}

std::uint8_t* allocate_block(std::size_t size) noexcept {
  if (size < kRecycledMinimum) return static_cast<std::uint8_t*>(std::calloc(size, 1));
  return map_block(size);
}

void free_block(std::uint8_t* bytes, std::size_t size) noexcept {
  if (size < kRecycledMinimum) return std::free(bytes);
  (void)::munmap(bytes, mapped_size(size));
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
  if (size < kRecycledMinimum || size > kRecycledLimit) return free_block(bytes, size);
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
  for (const auto& block : evicted) free_block(block.bytes, block.size);
}

}  // namespace

Surface::Surface(const TextureDesc& desc, std::uint32_t row_pitch, std::uint32_t rows, std::size_t slice_bytes)
    : desc_(desc), row_pitch_(row_pitch), rows_(rows), slice_bytes_(slice_bytes) {
  const std::size_t size = slice_bytes * desc.array_size;
  bytes_ = take_recycled(size);
  if (bytes_ != nullptr) {
    zero_pending_.store(true, std::memory_order_relaxed);
  } else {
    bytes_ = allocate_block(size);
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
