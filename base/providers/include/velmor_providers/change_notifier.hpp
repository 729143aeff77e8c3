#pragma once
// A synchronous observable: listeners run in registration order on `notifyListeners`.
//
// A listener added during a dispatch is not called by that dispatch; one removed before its turn
// is skipped. Each registration is called at most once per dispatch, also when dispatches nest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmor::providers {

class ChangeNotifier {
 public:
  using ListenerId = std::uint64_t;

  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  virtual ~ChangeNotifier();

  ListenerId addListener(std::function<void()> listener);
  // False when `id` is not registered (already removed, or never was).
  bool removeListener(ListenerId id) noexcept;
  [[nodiscard]] bool hasListeners() const noexcept;
  void notifyListeners();

 private:
  struct Registration {
    ListenerId id;
    std::shared_ptr<std::function<void()>> run;
    bool removed = false;
  };
  void compact() noexcept;

  std::vector<Registration> listeners_;
  ListenerId nextId_ = 1;
  int dispatchDepth_ = 0;
  bool needsCompact_ = false;
};

}  // namespace velmor::providers
