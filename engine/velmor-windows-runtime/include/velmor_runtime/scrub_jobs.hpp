#pragma once
// The scrub mixing jobs of every session, as engine teardown sees them.

#include <chrono>
#include <cstddef>

namespace velmor::runtime {

// Every live job's flag is set and no new job starts; waits up to `deadline` for the running ones
// to end. True when none runs any more.
bool shutdown_scrub_jobs(std::chrono::milliseconds deadline = std::chrono::seconds(2));
// Jobs whose threads are still running.
[[nodiscard]] std::size_t live_scrub_jobs();

}  // namespace velmor::runtime
