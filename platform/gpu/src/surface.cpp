#include "surface.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmor::gpu {
namespace {

struct HandleRegistry {
  std::mutex mutex;
  std::map<SharedHandle, std::weak_ptr<Surface>> surfaces;
  std::uint32_t next_serial = 0;  // random start per module, so two modules' serials rarely meet
};

HandleRegistry& registry() {
  static auto* table = new HandleRegistry;  // never destroyed: surfaces may outlive static teardown
  return *table;
}

// Blocks of surfaces that have gone, kept for surfaces of the same layout: a frame-sized texture
// made per frame, or a decoder array made per decoder, then costs no fresh pages (a page fault
// per 4 KiB) and no unmapping. A block counts the slices its surface reached, the only ones with
// pages behind them. Small blocks are left to malloc; the oldest blocks go first past the limits.
constexpr std::size_t kRecycledMinimum = std::size_t{1} << 20;
constexpr std::size_t kRecycledLimit = std::size_t{128} << 20;
constexpr std::size_t kRecycledBlocks = 16;

struct RecycledBlocks {
  struct Block {
    std::uint8_t* bytes;
    std::size_t size;
    std::size_t slice_bytes;
    std::vector<bool> reached;
    std::size_t charge;  // the reached slices' bytes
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

std::optional<RecycledBlocks::Block> take_recycled(std::size_t size, std::size_t slice_bytes) noexcept {
  if (size < kRecycledMinimum) return std::nullopt;
  auto& pool = recycled();
  std::lock_guard lock(pool.mutex);
  for (auto it = pool.blocks.rbegin(); it != pool.blocks.rend(); ++it) {
    if (it->size != size || it->slice_bytes != slice_bytes) continue;
    RecycledBlocks::Block block = std::move(*it);
    pool.total -= block.charge;
    pool.blocks.erase(std::next(it).base());
    return block;
  }
  return std::nullopt;
}

void give_back(RecycledBlocks::Block block) noexcept {
  if (block.bytes == nullptr) return;
  if (block.size < kRecycledMinimum || block.charge > kRecycledLimit) return free_block(block.bytes, block.size);
  std::deque<RecycledBlocks::Block> evicted;
  {
    auto& pool = recycled();
    std::lock_guard lock(pool.mutex);
    while (!pool.blocks.empty() &&
           (pool.total + block.charge > kRecycledLimit || pool.blocks.size() >= kRecycledBlocks)) {
      pool.total -= pool.blocks.front().charge;
      evicted.push_back(std::move(pool.blocks.front()));
      pool.blocks.pop_front();
    }
    pool.total += block.charge;
    pool.blocks.push_back(std::move(block));
  }
  for (const auto& gone : evicted) free_block(gone.bytes, gone.size);
}

}  // namespace

Surface::Surface(const TextureDesc& desc, const Layout& layout)
    : desc_(desc), row_pitch_(layout.row_pitch), rows_(layout.rows), slice_bytes_(layout.slice_bytes) {}

Result<std::shared_ptr<Surface>> Surface::create_private(const TextureDesc& desc, const Layout& layout) {
  std::shared_ptr<Surface> surface(new Surface(desc, layout));
  const std::size_t size = layout.slice_bytes * desc.array_size;
  auto reused = take_recycled(size, layout.slice_bytes);
  surface->bytes_ = reused ? reused->bytes : allocate_block(size);
  if (surface->bytes_ == nullptr) return std::unexpected(com::E_OUTOFMEMORY);
  if (size >= kRecycledMinimum) {
    surface->slices_ = std::make_unique<std::atomic<std::uint8_t>[]>(desc.array_size);
    for (std::uint32_t i = 0; i < desc.array_size; ++i) {
      const bool stale = reused && reused->reached[i];
      surface->slices_[i].store(stale ? kSliceStale : kSliceZero, std::memory_order_relaxed);
    }
  }
  return surface;
}

void Surface::first_use(std::uint32_t index) noexcept {
  std::lock_guard lock(zero_mutex_);
  if (slices_[index].load(std::memory_order_relaxed) == kSliceStale) {
    std::memset(bytes_ + index * slice_bytes_, 0, slice_bytes_);
  }
  slices_[index].store(kSliceUsed, std::memory_order_release);
}

void Surface::overwrite_all() noexcept {
  if (slices_ == nullptr) return;
  for (std::uint32_t i = 0; i < desc_.array_size; ++i) slices_[i].store(kSliceUsed, std::memory_order_release);
}

Result<std::shared_ptr<Surface>> Surface::create(const TextureDesc& desc) {
  auto row_pitch = static_cast<std::uint64_t>(desc.width) * bytes_per_pixel(desc.format);
  auto rows = is_planar(desc.format) ? desc.height + desc.height / 2 : desc.height;
  auto slice_bytes = row_pitch * rows;
  if (row_pitch > UINT32_MAX || slice_bytes * desc.array_size > (std::uint64_t{1} << 34)) {
    return std::unexpected(com::E_OUTOFMEMORY);
  }
  const Layout layout{static_cast<std::uint32_t>(row_pitch), rows, static_cast<std::size_t>(slice_bytes)};
  if ((desc.misc_flags & RESOURCE_MISC_SHARED) != 0) return create_shared(desc, layout);
  return create_private(desc, layout);
}

Surface::~Surface() {
  if (handle_ != 0) {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    auto found = table.surfaces.find(handle_);
    // A foreign surface mapped again after this one expired holds the entry now.
    if (found != table.surfaces.end() && found->second.expired()) table.surfaces.erase(found);
  }
  if (mapping_ != nullptr) {
    (void)::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) (void)::close(fd_);
    return;
  }
  if (bytes_ == nullptr) return;
  const std::size_t size = slice_bytes_ * desc_.array_size;
  if (slices_ == nullptr) {
    free_block(bytes_, size);
    return;
  }
  RecycledBlocks::Block block{bytes_, size, slice_bytes_, std::vector<bool>(desc_.array_size), 0};
  for (std::uint32_t i = 0; i < desc_.array_size; ++i) {
    // A slice left stale still holds another surface's pixels.
    block.reached[i] = slices_[i].load(std::memory_order_relaxed) != kSliceZero;
    if (block.reached[i]) block.charge += slice_bytes_;
  }
  give_back(std::move(block));
}

// ---- shared surfaces --------------------------------------------------------------------------

namespace {

// The first page of a shared surface's memfd; the pixels start on the next page.
struct SharedHeader {
  char magic[8];
  std::uint32_t serial;
  std::uint32_t reserved;
  TextureDesc desc;
  std::uint32_t row_pitch;
  std::uint32_t rows;
  std::uint64_t slice_bytes;
};
static_assert(sizeof(SharedHeader) <= kPage);
constexpr char kSharedMagic[8] = {'V', 'L', 'M', 'S', 'U', 'R', 'F', '1'};

// A handle is the serial above the descriptor number: a descriptor closed and reused for another
// surface gives another handle, so a stale handle does not open the newer pixels.
constexpr SharedHandle make_handle(std::uint32_t serial, int fd) noexcept {
  return (SharedHandle{serial} << 32) | static_cast<std::uint32_t>(fd);
}

std::uint32_t take_serial(HandleRegistry& table) {
  if (table.next_serial == 0) {
    std::uint32_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<std::uint32_t>(::getpid());
    table.next_serial = seed | 1U;
  }
  auto serial = table.next_serial++;
  if (table.next_serial == 0) table.next_serial = 1;
  return serial;
}

std::size_t shared_size(const TextureDesc& desc, std::size_t slice_bytes) noexcept {
  return kPage + mapped_size(slice_bytes * desc.array_size);
}

// Whether the process's file-size limit lets a memfd of `size` bytes exist: growing one past it fails
// (and raises SIGXFSZ), though the pixels take no disk.
bool file_size_limit_allows(std::size_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return size <= limit.rlim_cur;
}

}  // namespace

Result<std::shared_ptr<Surface>> Surface::create_shared(const TextureDesc& desc, const Layout& layout) {
  const std::size_t size = shared_size(desc, layout.slice_bytes);
  int fd = -1;
  void* mapping = MAP_FAILED;
  if (file_size_limit_allows(size)) {
    fd = ::memfd_create("velmor-shared-texture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(com::E_OUTOFMEMORY);
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
      mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (mapping == MAP_FAILED) {
      (void)::close(fd);
      return std::unexpected(com::E_OUTOFMEMORY);
    }
  } else {
    // Under a file-size limit the texture is memory of this module only: it opens here, not in
    // another module's copy of the library.
    mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return std::unexpected(com::E_OUTOFMEMORY);
  }
  std::shared_ptr<Surface> surface(new Surface(desc, layout));
  surface->mapping_ = static_cast<std::uint8_t*>(mapping);
  surface->mapping_size_ = size;
  surface->fd_ = fd;
  surface->bytes_ = surface->mapping_ + kPage;
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  const auto serial = take_serial(table);
  SharedHeader header{};
  std::memcpy(header.magic, kSharedMagic, sizeof header.magic);
  header.serial = serial;
  header.desc = desc;
  header.row_pitch = layout.row_pitch;
  header.rows = layout.rows;
  header.slice_bytes = layout.slice_bytes;
  std::memcpy(surface->mapping_, &header, sizeof header);
  surface->handle_ = make_handle(serial, fd);
  table.surfaces.insert_or_assign(surface->handle_, surface);
  return surface;
}

namespace {

// The header of the memfd behind `fd`, when it is one of ours with `serial`.
std::optional<SharedHeader> read_shared_header(int fd, std::uint32_t serial) {
  // Only sealed memfds: a descriptor of any other kind is never mapped.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kPage)) return std::nullopt;
  SharedHeader header{};
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header.magic, kSharedMagic, sizeof header.magic) != 0 || header.serial != serial) {
    return std::nullopt;
  }
  const auto& desc = header.desc;
  const auto row_pitch = std::uint64_t{desc.width} * bytes_per_pixel(desc.format);
  const auto rows = is_planar(desc.format) ? desc.height + desc.height / 2 : desc.height;
  if (row_pitch != header.row_pitch || rows != header.rows || row_pitch * rows != header.slice_bytes ||
      desc.array_size == 0 || header.slice_bytes * desc.array_size > (std::uint64_t{1} << 34)) {
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(info.st_size) != shared_size(desc, header.slice_bytes)) return std::nullopt;
  return header;
}

}  // namespace

// Another module's surface: its pixels mapped here, listed under the same handle.
std::shared_ptr<Surface> map_foreign_surface(SharedHandle handle) {
  const auto serial = static_cast<std::uint32_t>(handle >> 32);
  const int source = static_cast<int>(handle & 0xFFFFFFFFU);
  if (serial == 0 || source < 0) return nullptr;
  // A duplicate keeps the checked descriptor from being swapped under us.
  const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::shared_ptr<Surface> surface;
  if (auto header = read_shared_header(fd, serial)) {
    const std::size_t size = shared_size(header->desc, header->slice_bytes);
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping != MAP_FAILED) {
      surface.reset(new Surface(header->desc, {header->row_pitch, header->rows, header->slice_bytes}));
      surface->mapping_ = static_cast<std::uint8_t*>(mapping);
      surface->mapping_size_ = size;
      surface->bytes_ = surface->mapping_ + kPage;
      surface->handle_ = handle;
    }
  }
  (void)::close(fd);  // the mapping keeps the pixels
  return surface;
}

std::shared_ptr<Surface> find_shared_surface(SharedHandle handle) {
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  auto found = table.surfaces.find(handle);
  if (found != table.surfaces.end()) {
    if (auto live = found->second.lock()) return live;
  }
  auto surface = map_foreign_surface(handle);
  if (surface != nullptr) table.surfaces.insert_or_assign(handle, surface);
  return surface;
}

}  // namespace velmor::gpu
