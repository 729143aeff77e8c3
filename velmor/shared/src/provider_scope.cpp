/*
 * Ties a provider container to a part of the widget tree: widgets below find it by walking up to
 * the nearest ProviderScope, so an inner scope hides an outer one.
 */
#include "velmor/shared/provider_scope.hpp"

#include <QtGui/QResizeEvent>

namespace velmor::shared {

ProviderScope::ProviderScope(async::Executor& executor, std::vector<providers::Override> overrides, QWidget* parent)
    : QWidget(parent), container_(std::make_unique<providers::ProviderContainer>(executor, std::move(overrides))) {}

ProviderScope::~ProviderScope() {
  // The views below watch providers of the container: they go first.
  qDeleteAll(findChildren<QObject*>(Qt::FindDirectChildrenOnly));
  // QWidget would delete the children only after this class's members are gone, hence the explicit
  // order here.
  container_.reset();
}

void ProviderScope::setChild(QWidget* child) {
  if (child == child_) return;
  // The scope owns its child: replacing it deletes the old one.
  delete child_;
  child_ = child;
  if (child_ == nullptr) return;
  child_->setParent(this);
  child_->setGeometry(rect());
  child_->show();
}

providers::ProviderContainer* ProviderScope::of(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* scope = dynamic_cast<const ProviderScope*>(w)) return scope->container_.get();
  }
  return nullptr;
}

void ProviderScope::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (child_ != nullptr) child_->setGeometry(rect());
}

}  // namespace velmor::shared
