#pragma once
// Task-local values.
//
// A `Context` is an immutable map from typed keys to shared, immutable values. Every task carries
// one: a task starts with the context of the code that created it, keeps it across its awaits (it
// is put back each time the task resumes) and hands it back when it suspends, so an interleaved
// task never sees another's values. Jobs posted to an executor and timer callbacks run in the
// context that was current when they were posted.
//
// Shared: the nodes of a context; `with` adds one node in front of the existing ones (one
// allocation) and never copies. Lookup walks the nodes, newest first: O(number of keys set).

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace velmor::async {

namespace detail {

struct ContextNode {
  std::uint64_t key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextNode> next;
};

// Where the running code keeps its context: a task's own slot, a job's slot, or the thread's root.
struct ContextSlot {
  std::shared_ptr<const ContextNode> head;
};

ContextSlot*& currentSlot() noexcept;
std::uint64_t nextContextKey() noexcept;

// Makes `slot` current until the guard ends.
class SlotGuard {
 public:
  explicit SlotGuard(ContextSlot* slot) noexcept : previous_(std::exchange(currentSlot(), slot)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { currentSlot() = previous_; }

 private:
  ContextSlot* previous_;
};

}  // namespace detail

// Identity of one task-local value of type T. Define keys as long-lived objects (namespace-scope
// or function-local statics); two keys never compare equal, whatever their type.
template <class T>
class ContextKey {
 public:
  ContextKey() noexcept : id_(detail::nextContextKey()) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

 private:
  std::uint64_t id_;
};

class Context {
 public:
  Context() noexcept = default;

  // The context of the running task (or job); empty outside any.
  [[nodiscard]] static Context current() noexcept { return Context(detail::currentSlot()->head); }

  // The value under `key`, or null when none is set. The pointer lives as long as this context.
  template <class T>
  [[nodiscard]] const T* find(const ContextKey<T>& key) const noexcept {
    for (const detail::ContextNode* n = head_.get(); n != nullptr; n = n->next.get()) {
      if (n->key == key.id()) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  // A context with `value` under `key` over every entry of this one.
  template <class T>
  [[nodiscard]] Context with(const ContextKey<T>& key, T value) const {
    auto stored = std::make_shared<const T>(std::move(value));
    return Context(
        std::make_shared<const detail::ContextNode>(detail::ContextNode{key.id(), std::move(stored), head_}));
  }

  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend class ContextScope;
  explicit Context(std::shared_ptr<const detail::ContextNode> head) noexcept : head_(std::move(head)) {}

  std::shared_ptr<const detail::ContextNode> head_;
};

// Replaces the running task's context until the scope ends, also across the task's awaits; tasks
// started inside the scope inherit it. Scopes nest and must end in reverse order of their start.
class ContextScope {
 public:
  explicit ContextScope(const Context& context) noexcept
      : slot_(detail::currentSlot()), previous_(std::exchange(slot_->head, context.head_)) {}
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope() { slot_->head = std::move(previous_); }

 private:
  detail::ContextSlot* slot_;
  std::shared_ptr<const detail::ContextNode> previous_;
};

}  // namespace velmor::async
