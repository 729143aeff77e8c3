#pragma once
// The application's processing resource repository as the processing tasks wait for it.

#include <exception>
#include <memory>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_providers/settled_value.hpp>

namespace velmor::features::media::detail {

[[nodiscard]] inline async::Task<std::shared_ptr<integrations::runtime::ProcessingResourceRepository>>
processingRepository(providers::ProviderContainer& container) {
  return providers::settledValue(container, integrations::runtime::processingResourceRepositoryProvider);
}

}  // namespace velmor::features::media::detail
