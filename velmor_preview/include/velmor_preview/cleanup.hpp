#pragma once
// completeCleanup: runs every cleanup step of a close in order, whatever the earlier ones did.
//
// Each step is awaited before the next starts; a failing step (thrown before or after its first
// await) is remembered and the next one runs. After the last step the first failure is rethrown,
// or the cleanup completes. The steps are taken by value, so the list cannot change meanwhile.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::preview {

using CleanupStep = std::function<async::Task<void>()>;

async::Task<void> completeCleanup(std::vector<CleanupStep> steps);

// A wait that must end by `deadline` on the executor's clock: the future's outcome, or
// StateFailure(`timeoutMessage`) once the deadline has passed (also when it passed before).
async::Task<void> awaitBefore(async::Executor& executor, async::SharedFuture<> future,
                              async::Executor::TimePoint deadline, std::string timeoutMessage);

}  // namespace velmor::preview
