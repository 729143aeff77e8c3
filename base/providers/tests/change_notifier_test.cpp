/*
 * Checks what a dispatch does when its own callbacks change the listener list or start another
 * dispatch.
 */
#include "velmor_providers/change_notifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::providers {
namespace {

TEST(ChangeNotifierDispatch, CallsEachListenerOnceInRegistrationOrder) {
  ChangeNotifier notifier;
  std::vector<std::string> calls;
  ChangeNotifier::ListenerId second = 0;
  // Declared ahead of the listeners because the first one captures it by reference before the id
  // is known.
  ChangeNotifier::ListenerId third = 0;
  notifier.addListener([&] {
    calls.push_back("a");
    // Added during dispatch: not called by this one.
    notifier.addListener([&] { calls.push_back("late"); });
    // Removed before its turn: skipped.
    notifier.removeListener(third);
  });
  second = notifier.addListener([&] {
    calls.push_back("b");
    notifier.removeListener(second);  // removing itself while it runs
  });
  third = notifier.addListener([&] { calls.push_back("c"); });
  notifier.addListener([&] { calls.push_back("d"); });

  notifier.notifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "d"}));

  calls.clear();
  notifier.notifyListeners();
  // The first listener adds another "late" during this pass too, but only the one from the earlier
  // pass is called.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "d", "late"}));
  EXPECT_FALSE(notifier.removeListener(third));
}

TEST(ChangeNotifierDispatch, NestedDispatchCallsEachOncePerDispatch) {
  ChangeNotifier notifier;
  int outer = 0;
  int inner = 0;
  bool nested = false;
  notifier.addListener([&] {
    ++outer;
    if (!nested) {
      nested = true;
      notifier.notifyListeners();
    }
  });
  notifier.addListener([&] { ++inner; });
  notifier.notifyListeners();
  // The outer pass calls the first listener, whose nested pass calls both, giving 2 and 1. The
  // outer pass then goes on to the second listener, giving 2 and 2.
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 2);
  EXPECT_TRUE(notifier.hasListeners());
}

}  // namespace
}  // namespace velmor::providers
