#pragma once
// Waiting for an asynchronous provider to settle, and the application's processing resource
// repository as the processing tasks wait for it.

#include <exception>
#include <memory>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::media::detail {

// The provider's value at once when it is not loading, else when it next settles; its failure
// rethrown. Never settles when the container goes first.
template <class T>
async::Task<T> settledValue(providers::ProviderContainer& container, const providers::FutureProvider<T>& provider) {
  const providers::AsyncValue<T>& now = container.read(provider);
  if (!now.isLoading) {
    if (now.hasError()) std::rethrow_exception(now.error);
    co_return *now.value;
  }
  async::Completer<T> done;
  const providers::Subscription watching =
      container.listen(provider, [&done](const providers::AsyncValue<T>*, const providers::AsyncValue<T>& next) {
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

[[nodiscard]] inline async::Task<std::shared_ptr<integrations::runtime::ProcessingResourceRepository>>
processingRepository(providers::ProviderContainer& container) {
  return settledValue(container, integrations::runtime::processingResourceRepositoryProvider);
}

}  // namespace velmor::features::media::detail
