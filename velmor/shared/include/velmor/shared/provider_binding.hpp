#pragma once
// Ties a provider selection to a widget: `slot` runs only when the selected value changes (by
// `==`), and the subscription closes when the widget goes.

#include <functional>
#include <type_traits>
#include <utility>

#include <QtCore/QObject>

#include <velmor_providers/providers.hpp>

namespace velmor::shared {

namespace detail {
class SubscriptionHolder final : public QObject {
 public:
  SubscriptionHolder(providers::Subscription subscription, QObject* owner)
      : QObject(owner), subscription_(std::move(subscription)) {}

 private:
  providers::Subscription subscription_;
};
}  // namespace detail

// Gives the selected value now; later changes reach `slot`.
template <class P, class F>
auto bindSelection(QObject* owner, providers::ProviderContainer& container, const P& provider, F select,
                   std::function<void(const std::invoke_result_t<F, const typename P::Value&>&)> slot) {
  auto subscription = container.listenSelect(provider, select, std::move(slot));
  new detail::SubscriptionHolder(std::move(subscription), owner);
  return select(container.read(provider));
}

}  // namespace velmor::shared
