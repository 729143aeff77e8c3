#include "surface.hpp"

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

}  // namespace

Surface::Surface(const TextureDesc& desc, std::uint32_t row_pitch, std::uint32_t rows, std::size_t slice_bytes)
    : desc_(desc),
      row_pitch_(row_pitch),
      rows_(rows),
      slice_bytes_(slice_bytes),
      bytes_(static_cast<std::uint8_t*>(std::calloc(slice_bytes * desc.array_size, 1))) {}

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
  if (handle_ == 0) return;
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  table.surfaces.erase(handle_);
}

std::shared_ptr<Surface> find_shared_surface(SharedHandle handle) {
  auto& table = registry();
  std::lock_guard lock(table.mutex);
  auto found = table.surfaces.find(handle);
  return found == table.surfaces.end() ? nullptr : found->second.lock();
}

}  // namespace velmor::gpu
