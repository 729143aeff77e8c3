#pragma once
// A job that runs as soon as the current event's work is done, before the events already waiting:
// on the Qt executor's thread a high-priority Qt event; on any other executor (the tests' manual
// one) a post, which runs before anything posted after it.

#include <functional>

#include <velmor_async/executor.hpp>

namespace velmor::integrations::runtime::detail {

void postMicrotask(async::Executor& executor, std::function<void()> job);

}  // namespace velmor::integrations::runtime::detail
