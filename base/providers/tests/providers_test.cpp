/*
 * Exercises the container through small provider graphs, with a manual executor so that posted
 * disposals and async results run only when a test says so. The first tests each fix one behaviour
 * by counting builds, disposals and notifications. The last drives a larger graph with random
 * steps and compares it with plain arithmetic on an array. Where a test looks at disposal, it must
 * drain the executor first, since an entry outlives its last watcher until then.
 */
#include "velmor_providers/providers.hpp"

#include <array>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::providers {
namespace {

// A source that starts at 0 and that tests can set from outside.
class CounterNotifier : public Notifier<int> {
 public:
  int build(Ref&) override { return 0; }
  void set(int value) { setState(value); }
};

TEST(ProviderContainerBasics, WatchSelectListenAndOverride) {
  async::ManualExecutor executor;
  NotifierProvider<CounterNotifier> counter("counter");
  int parityBuilds = 0;
  Provider<std::string> parity("parity", [&](Ref& ref) {
    ++parityBuilds;
    return ref.select(counter, [](int v) { return v % 2; }) == 0 ? std::string("even") : std::string("odd");
  });
  ProviderContainer container(executor);
  std::vector<std::string> seen;
  auto subscription =
      container.listen(parity, [&](const std::string*, const std::string& next) { seen.push_back(next); });
  EXPECT_EQ(container.read(parity), "even");
  container.notifier(counter).set(2);  // same parity: no rebuild
  container.notifier(counter).set(3);
  container.notifier(counter).set(5);
  // One build for the initial "even" and one for 3. Setting 2 leaves the selected parity at 0 and
  // setting 5 leaves it at 1, so neither rebuilds. The listener is not given the initial value,
  // hence the single "odd".
  EXPECT_EQ(parityBuilds, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"odd"});

  // A second container over the same provider object keeps its own entries, so the override does
  // not reach the first.
  ProviderContainer overridden(executor, {parity.overrideWithValue("fixed")});
  EXPECT_EQ(overridden.read(parity), "fixed");
  EXPECT_EQ(parity.describe(), "parity");
}

TEST(ProviderContainerBasics, AutoDisposedAtEndOfTaskUnlessKeptAlive) {
  async::ManualExecutor executor;
  std::vector<KeepAliveLink> links;
  bool takeLink = false;
  int disposed = 0;
  std::vector<AliveToken> tokens;
  Provider<int> value(
      "value",
      [&](Ref& ref) {
        ref.onDispose([&] { ++disposed; });
        // One token per build, so the index in the vector is the number of the build.
        tokens.push_back(ref.token());
        if (takeLink) links.push_back(ref.keepAlive());
        return 1;
      },
      /*autoDispose=*/true);
  ProviderContainer container(executor);
  {
    auto subscription = container.listen(value, [](const int*, const int&) {});
    // The subscription makes this rebuild at once, which runs the first build's disposer.
    container.invalidate(value);  // rebuild: the first build's token dies
    EXPECT_FALSE(tokens.at(0).alive());
    EXPECT_TRUE(tokens.at(1).alive());
    EXPECT_EQ(disposed, 1);
  }
  EXPECT_TRUE(container.exists(value));  // still there until the task ends
  executor.runUntilIdle();
  EXPECT_FALSE(container.exists(value));
  EXPECT_FALSE(tokens.at(1).alive());
  // The second build's disposer ran when the entry was dropped.
  EXPECT_EQ(disposed, 2);

  takeLink = true;
  EXPECT_EQ(container.read(value), 1);
  executor.runUntilIdle();
  EXPECT_TRUE(container.exists(value));
  // Closing the last link does not drop the entry by itself; it posts the disposal that the next
  // drain runs.
  links.clear();
  executor.runUntilIdle();
  EXPECT_FALSE(container.exists(value));
}

TEST(ProviderContainerBasics, FamiliesByValueAndInvalidateFamily) {
  async::ManualExecutor executor;
  int builds = 0;
  Family<int, Provider<int>> doubled("doubled", [&](const int& key) {
    return std::make_unique<Provider<int>>("", [&builds, key](Ref&) {
      ++builds;
      return key * 2;
    });
  });
  ProviderContainer container(executor);
  EXPECT_EQ(container.read(doubled(3)), 6);
  EXPECT_EQ(container.read(doubled(4)), 8);
  // Entries are found by provider address, so equal keys must yield the same object.
  EXPECT_EQ(&doubled(3), &doubled(3));
  EXPECT_EQ(doubled(4).describe(), "doubled(4)");
  auto a = container.listen(doubled(3), [](const int*, const int&) {});
  EXPECT_EQ(container.invalidate(doubled), 2U);
  // Two reads made two builds and listening reused the cached value. Invalidating counts both
  // members but rebuilds only the watched one.
  EXPECT_EQ(builds, 3);  // the watched one at once, the other on its next read
  EXPECT_EQ(container.read(doubled(4)), 8);
  EXPECT_EQ(builds, 4);
}

TEST(ProviderContainerBasics, FutureKeepsPreviousValueWhileReloadingAndAfterFailure) {
  async::ManualExecutor executor;
  async::Completer<int>* pending = nullptr;
  // Owns the completers of all builds, so that an older one can still be completed after a rebuild
  // has moved `pending` on.
  std::vector<std::unique_ptr<async::Completer<int>>> completers;
  FutureProvider<int> remote("remote", [&](Ref&) -> async::Task<int> {
    completers.push_back(std::make_unique<async::Completer<int>>());
    pending = completers.back().get();
    // The future is a parameter, not a capture: a coroutine copies its parameters into its frame,
    // while captures would die with the temporary lambda.
    return [](async::SharedFuture<int> future) -> async::Task<int> { co_return co_await future; }(pending->future());
  });
  ProviderContainer container(executor);
  std::vector<AsyncValue<int>> seen;
  auto subscription =
      container.listen(remote, [&](const AsyncValue<int>*, const AsyncValue<int>& next) { seen.push_back(next); });
  EXPECT_TRUE(container.read(remote).isLoading);
  pending->complete(7);
  executor.runUntilIdle();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].value, 7);
  EXPECT_FALSE(seen[0].isLoading);

  container.invalidate(remote);
  EXPECT_TRUE(container.read(remote).isLoading);
  EXPECT_EQ(container.read(remote).value, 7);
  pending->fail(std::make_exception_ptr(std::runtime_error("offline")));
  executor.runUntilIdle();
  const auto& failed = container.read(remote);
  EXPECT_TRUE(failed.hasError());
  EXPECT_FALSE(failed.isLoading);
  EXPECT_EQ(failed.value, 7);

  // A result that arrives after a rebuild belongs to a dead build: dropped.
  container.invalidate(remote);
  // The second invalidation starts another build with its own completer, so this one now belongs
  // to the build before.
  auto* stale = pending;
  container.invalidate(remote);
  stale->complete(99);
  executor.runUntilIdle();
  EXPECT_TRUE(container.read(remote).isLoading);
  EXPECT_EQ(container.read(remote).value, 7);
}

TEST(ProviderContainerBasics, CycleAndFailureAreReported) {
  async::ManualExecutor executor;
  // Lets the provider's callback name the provider itself, which is not yet constructed when the
  // callback is written.
  Provider<int>* self = nullptr;
  Provider<int> loop("loop", [&](Ref& ref) { return ref.watch(*self); });
  self = &loop;
  Provider<int> broken("broken", [](Ref&) -> int { throw std::runtime_error("bad"); });
  ProviderContainer container(executor);
  // Reading builds it, and watching itself finds the entry still building. The exception is stored
  // as the build's failure and reaches the reader.
  EXPECT_THROW(container.read(loop), ProviderException);
  EXPECT_THROW(container.read(broken), std::runtime_error);
}

// Same values and disposals as a model that recomputes everything on every change, with fewer
// rebuilds.
TEST(ProviderContainerAgainstNaive, RandomSteps) {
  async::ManualExecutor executor;
  std::array<std::unique_ptr<NotifierProvider<CounterNotifier>>, 3> sources;
  for (int i = 0; i < 3; ++i) sources[i] = std::make_unique<NotifierProvider<CounterNotifier>>("s" + std::to_string(i));
  std::size_t builds = 0;
  // Declared before the container and so destroyed after it; links left at the end then find no
  // entry and close without effect.
  std::vector<KeepAliveLink> links;
  bool takeLink = false;
  Provider<int> sum(
      "sum",
      [&](Ref& ref) {
        ++builds;
        return ref.watch(*sources[0]) + ref.watch(*sources[1]);
      },
      true);
  // The only derived provider that watches another, which gives the graph a second level. A change
  // of the third source from 2 to 5 leaves v % 3 at 2 and is filtered out.
  Provider<int> mixed(
      "mixed",
      [&](Ref& ref) {
        ++builds;
        return ref.select(*sources[2], [](int v) { return v % 3; }) * 100 + ref.watch(sum);
      },
      true);
  Provider<int> kept(
      "kept",
      [&](Ref& ref) {
        ++builds;
        if (takeLink) links.push_back(ref.keepAlive());
        return ref.watch(*sources[1]) * 7;
      },
      true);
  Family<int, Provider<int>> scaled("scaled", [&](const int& k) {
    return std::make_unique<Provider<int>>(
        "",
        [&, k](Ref& ref) {
          ++builds;
          return ref.watch(*sources[k]) * (k + 1);
        },
        true);
  });
  std::array<int, 3> model{};
  // The model's value for derived[which]. From 3 on these are the scaled providers: 4 gives
  // model[1] * 2, matching scaled(1).
  auto expected = [&](int which) {
    switch (which) {
      case 0:
        return model[0] + model[1];
      case 1:
        return (model[2] % 3) * 100 + model[0] + model[1];
      case 2:
        return model[1] * 7;
      default:
        return model[which - 3] * (which - 2);
    }
  };
  // The order must match the cases of `expected` and the indexes tested in the loop below.
  const std::array<const Provider<int>*, 6> derived{&sum, &mixed, &kept, &scaled(0), &scaled(1), &scaled(2)};

  ProviderContainer container(executor);
  std::array<std::optional<Subscription>, 6> subscriptions;
  std::array<int, 6> lastSeen{};
  std::size_t naiveBuilds = 0;
  // A fixed seed, so a failing step number can be reproduced.
  std::mt19937 random(79);
  for (int step = 0; step < 2000; ++step) {
    const int action = static_cast<int>(random() % 6);
    const int which = static_cast<int>(random() % 6);
    if (action <= 1) {
      const int source = which % 3;
      // Only six values, so a set often repeats the current one and should then cause no rebuild.
      model[source] = static_cast<int>(random() % 6);
      container.notifier(*sources[source]).set(model[source]);
      // The naive model would recompute all six on each set.
      naiveBuilds += derived.size();
    } else if (action == 2) {
      if (subscriptions[which]) {
        subscriptions[which].reset();
      } else {
        // lastSeen is checked in this same step, so the listener has to receive the current value
        // on subscribing, without waiting for a change.
        subscriptions[which] = container.listen(
            *derived[which], [&lastSeen, which](const int*, const int& next) { lastSeen[which] = next; }, true);
      }
    } else if (action == 3) {
      container.invalidate(*derived[which]);
    } else if (action == 4) {
      container.invalidate(scaled);
    } else if (which % 2 == 0) {
      // A link is taken only if this read builds. If the entry is kept alive but stale, the
      // rebuild adds a second link, and clearing the vector releases both.
      takeLink = true;
      (void)container.read(kept);
      takeLink = false;
    } else {
      links.clear();
    }
    executor.runUntilIdle();
    for (int i = 0; i < 6; ++i) {
      // Provider 1 watches provider 0, so a subscription to it keeps both in existence.
      const bool watched = subscriptions[i].has_value() || (i == 0 && subscriptions[1].has_value());
      const bool keptAlive = i == 2 && !links.empty();
      ASSERT_EQ(container.exists(*derived[i]), watched || keptAlive) << "step " << step << " provider " << i;
      // Unsubscribed providers are not read, as that would build entries and add to the count
      // compared at the end.
      if (subscriptions[i]) {
        ASSERT_EQ(lastSeen[i], expected(i)) << "step " << step << " provider " << i;
        ASSERT_EQ(container.read(*derived[i]), expected(i));
      }
    }
  }
  EXPECT_LT(builds, naiveBuilds);
}

}  // namespace
}  // namespace velmor::providers
