#include <velmor_ffi/lib/session_request.hpp>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/json_text.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/request_text.hpp>

namespace velmor::ffi {
namespace {

DispatchOutcome answer(const SessionRegistry& registry, std::uint64_t session_id, const char* request) {
  try {
    auto value = read_request_text(request);
    if (!value) return std::unexpected(std::move(value.error()));
    return dispatch_request(registry, session_id, std::move(*value));
  } catch (...) {
    // The fault's payload is not kept; a lock it unwound through is broken by now.
    return std::unexpected(error_object(ErrorCode::failed, "Native request panicked"));
  }
}

// Every reply block starts with its capacity. One large freed block is kept for the next large
// reply: a frame reply then writes into memory already mapped instead of faulting in megabytes
// of fresh pages every time.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kSpareMinimum = std::size_t{1} << 20;
constexpr std::size_t kSpareMaximum = std::size_t{128} << 20;

struct SpareBlock {
  std::mutex mutex;
  char* block = nullptr;
  std::size_t capacity = 0;
};

SpareBlock& spare_block() {
  static auto* spare = new SpareBlock;  // outlives every reply, even at exit
  return *spare;
}

std::size_t capacity_of(const char* block) noexcept {
  std::size_t capacity = 0;
  std::memcpy(&capacity, block, sizeof capacity);
  return capacity;
}

char* reply_storage(std::size_t bytes) {
  if (bytes >= kSpareMinimum) {
    auto& spare = spare_block();
    std::lock_guard lock(spare.mutex);
    // At most twice what is needed, so a small reply does not pin a huge block.
    if (spare.block != nullptr && spare.capacity >= bytes && spare.capacity / 2 <= bytes) {
      return std::exchange(spare.block, nullptr) + kHeader;
    }
  }
  auto* block = new char[bytes + kHeader];
  std::memcpy(block, &bytes, sizeof bytes);
  return block + kHeader;
}

char* reply_text(DispatchOutcome&& outcome) {
  auto wrapped =
      outcome ? nlohmann::json{{"value", std::move(*outcome)}} : nlohmann::json{{"error", std::move(outcome.error())}};
  // The compact text never holds a NUL: control characters are escaped.
  return write_json_buffer(wrapped, reply_storage);
}

}  // namespace

char* session_request(const SessionRegistry& registry, std::uint64_t session_id, const char* request) noexcept {
  try {
    return reply_text(answer(registry, session_id, request));
  } catch (...) {
    return nullptr;  // only running out of memory gets here
  }
}

void free_reply(char* reply) noexcept {
  if (reply == nullptr) return;
  reply[0] = '\0';
  char* block = reply - kHeader;
  const std::size_t capacity = capacity_of(block);
  if (capacity >= kSpareMinimum && capacity <= kSpareMaximum) {
    auto& spare = spare_block();
    std::lock_guard lock(spare.mutex);
    std::swap(spare.block, block);
    spare.capacity = capacity;
  }
  delete[] block;
}

}  // namespace velmor::ffi
