#pragma once
// Turns a failure held in some screen state into a notice once, after the frame in which it is
// first drawn: when the listener is made with a failure, and whenever it is given a failure that
// differs from the one before. Without a notice host above it, it shows nothing.

#include <cstdint>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor/errors/app_failure.hpp>

namespace velmor::shared {

class ErrorFailureListener final : public QWidget {
 public:
  explicit ErrorFailureListener(std::optional<errors::AppFailure> failure, QWidget* parent = nullptr);

  // An equal failure, or none, shows nothing new.
  void setFailure(std::optional<errors::AppFailure> failure);
  [[nodiscard]] const std::optional<errors::AppFailure>& failure() const noexcept { return failure_; }

 private:
  void scheduleNotice();

  std::optional<errors::AppFailure> failure_;
};

}  // namespace velmor::shared
