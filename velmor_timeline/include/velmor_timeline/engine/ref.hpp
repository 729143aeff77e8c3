#pragma once
// Intrusive reference counting for the persistent structures.
//
// A persistent node is immutable once published and shared by every version that reaches it.
// Ref<T> holds one count: copying adds one (relaxed), moving transfers it without touching the
// count, and the last release deletes the node. Identity ("the identical object") is pointer
// equality: Ref::get() == other.get().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velmor::timeline {

class RefCounted {
 public:
  RefCounted() noexcept = default;
  RefCounted(const RefCounted&) noexcept {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }

  void retain() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this call dropped the last reference.
  [[nodiscard]] bool release() const noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  // True when the caller holds the only reference, so the node may be reused in place.
  [[nodiscard]] bool unique() const noexcept { return count_.load(std::memory_order_acquire) == 1; }

 protected:
  ~RefCounted() = default;

 private:
  mutable std::atomic<std::uint32_t> count_{0};
};

template <class T>
class Ref {
 public:
  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  // Adopts a fresh node (count 0) or shares an existing one.
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& o) noexcept : Ref(static_cast<T*>(o.get())) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
  [[gnu::always_inline]] ~Ref() { reset(); }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Forced inline: left to itself the compiler keeps many of these as calls, even on a moved-from
  // null. Only the last release calls out, so a node's destructor is not copied into each one.
  [[gnu::always_inline]] void reset() noexcept {
    if (p_ && p_->release()) destroy(p_);
    p_ = nullptr;
  }
  // Gives up ownership without touching the count.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

  [[nodiscard]] T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  [[gnu::noinline]] static void destroy(T* p) noexcept { delete p; }

  T* p_ = nullptr;
};

template <class T, class... Args>
[[nodiscard]] Ref<T> makeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace velmor::timeline
