#pragma once
// The dependency-injection scope of a view tree: a widget that owns the provider container its
// subtree reads. Views find it with `ProviderScope::of`. The scope's children go before the
// container does, so nothing below it outlives the providers it watches.

#include <memory>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::shared {

class ProviderScope final : public QWidget {
 public:
  ProviderScope(async::Executor& executor, std::vector<providers::Override> overrides, QWidget* parent = nullptr);
  ~ProviderScope() override;

  [[nodiscard]] providers::ProviderContainer& container() noexcept { return *container_; }
  // Shows `child` filling the scope (the previous one is deleted).
  void setChild(QWidget* child);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

  // The container of the nearest scope on `widget` or above it, or null.
  [[nodiscard]] static providers::ProviderContainer* of(const QWidget* widget) noexcept;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::unique_ptr<providers::ProviderContainer> container_;
  QWidget* child_ = nullptr;
};

}  // namespace velmor::shared
