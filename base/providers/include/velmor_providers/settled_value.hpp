#pragma once
// Waiting for an asynchronous provider to settle.

#include <exception>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::providers {

// The provider's value at once when it is not loading, else when it next settles; its failure
// rethrown. Never settles when the container goes first.
template <class T>
async::Task<T> settledValue(ProviderContainer& container, const FutureProvider<T>& provider) {
  const AsyncValue<T>& now = container.read(provider);
  if (!now.isLoading) {
    if (now.hasError()) std::rethrow_exception(now.error);
    co_return *now.value;
  }
  async::Completer<T> done;
  const Subscription watching = container.listen(provider, [&done](const AsyncValue<T>*, const AsyncValue<T>& next) {
    if (next.isLoading || done.isCompleted()) return;
    if (next.hasError()) {
      done.fail(next.error);
    } else {
      done.complete(*next.value);
    }
  });
  const async::SharedFuture<T> settled = done.future();
  co_return co_await settled;
}

}  // namespace velmor::providers
