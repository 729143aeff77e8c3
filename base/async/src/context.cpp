/*
 * Keeps the thread's pointer to its active context slot, and numbers context keys uniquely across
 * threads.
 */
#include <velmor_async/context.hpp>

namespace velmor::async::detail {

ContextSlot*& currentSlot() noexcept {
  thread_local ContextSlot root;
  thread_local ContextSlot* current = &root;
  return current;
}

std::uint64_t nextContextKey() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmor::async::detail
