#pragma once
// A listenable value: `set` replaces it and notifies only when it differs (by `==`).

#include <utility>

#include <velmor_providers/change_notifier.hpp>

namespace velmor::shared {

template <class T>
class ValueNotifier final : public providers::ChangeNotifier {
 public:
  explicit ValueNotifier(T value = {}) : value_(std::move(value)) {}

  [[nodiscard]] const T& value() const noexcept { return value_; }
  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    notifyListeners();
  }

 private:
  T value_;
};

}  // namespace velmor::shared
