/*
 * Hands out reference-counted pixel buffers that can be found again by number. Creating a frame
 * takes the next handle, allocates four zeroed bytes per pixel and enters the frame in a
 * process-wide table of plain pointers, which own nothing. Opening by handle must win a reference
 * before it returns the frame, and the last release removes the entry under the table's mutex
 * before it deletes the object.
 */
#include <map>
#include <mutex>
#include <velmor_ffi/lib/canvas_frame.hpp>

namespace velmor::ffi {
namespace {

// Handles start at 1 so that 0 never names a texture.
std::atomic<std::uint64_t> next_handle{1};

struct TextureTable {
  std::mutex mutex;
  std::map<std::uint64_t, CanvasFrame*> frames;
};

TextureTable& texture_table() {
  static auto* table = new TextureTable;  // never destroyed: frames may outlive static teardown
  return *table;
}

}  // namespace

CanvasFrame::CanvasFrame(std::uint64_t handle, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t> pixels)
    : shared_handle_(handle), width_(width), height_(height), pixels_(std::move(pixels)) {}

std::expected<FrameRef, checked::ArithmeticError> CanvasFrame::create(std::uint32_t width, std::uint32_t height) {
  // Each step is checked, as width times 4 times height can pass 64 bits; 1920 by 1080 gives 7680
  // bytes a row and 8294400 in all.
  auto row = checked::mul(checked::u64{width}, checked::u64{4});
  if (!row) return std::unexpected(row.error());
  auto bytes = checked::mul(*row, checked::u64{height});
  if (!bytes) return std::unexpected(bytes.error());
  auto size = checked::cast<std::size_t>(*bytes);
  if (!size) return std::unexpected(size.error());
  auto handle = next_handle.fetch_add(1, std::memory_order_relaxed);
  auto* frame = new CanvasFrame(handle, width, height, std::vector<std::uint8_t>(*size));
  auto& table = texture_table();
  std::lock_guard lock(table.mutex);
  table.frames.emplace(handle, frame);
  return FrameRef::adopt(frame);
}

void CanvasFrame::release() const noexcept {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    auto& table = texture_table();
    std::lock_guard lock(table.mutex);
    table.frames.erase(shared_handle_);
  }
  delete this;
}

bool CanvasFrame::try_retain() const noexcept {
  auto count = count_.load(std::memory_order_relaxed);
  // A zero count is final: the frame can still be in the table while its last release waits for
  // the mutex, and a reference taken then would point to an object about to be deleted.
  while (count != 0) {
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

FrameRef open_shared_texture(std::uint64_t handle) {
  auto& table = texture_table();
  std::lock_guard lock(table.mutex);
  auto found = table.frames.find(handle);
  if (found == table.frames.end() || !found->second->try_retain()) return {};
  return FrameRef::adopt(found->second);
}

}  // namespace velmor::ffi
