/*
 * A QObject is bound to a selected part of a provider's state, and the test checks that its slot
 * runs on a changed selection and that the watch ends with the owner.
 */
#include <velmor/shared/provider_binding.hpp>

#include <memory>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>

namespace velmor::shared {
namespace {

class BindingCounter : public providers::Notifier<int> {
 public:
  int build(providers::Ref&) override { return 0; }
  void set(int v) { setState(v); }
};

TEST(ProviderSelectionBinding, SlotOnlyOnChangeAndClosesWithOwner) {
  async::ManualExecutor executor;
  providers::NotifierProvider<BindingCounter> counter(
      "counter", [] { return std::make_unique<BindingCounter>(); }, true);
  providers::ProviderContainer container(executor);
  int calls = 0;
  auto owner = std::make_unique<QObject>();
  const bool initial =
      bindSelection(owner.get(), container, counter, [](int v) { return v > 2; }, [&](const bool&) { ++calls; });
  EXPECT_FALSE(initial);
  // The state goes from 0 to 1 but the selection v > 2 stays false, so the slot is not called; 5
  // turns it true.
  container.notifier(counter).set(1);
  EXPECT_EQ(calls, 0);
  container.notifier(counter).set(5);
  EXPECT_EQ(calls, 1);
  owner.reset();
  executor.runUntilIdle();
  EXPECT_FALSE(container.exists(counter));  // the owner was its only watcher
}

}  // namespace
}  // namespace velmor::shared
