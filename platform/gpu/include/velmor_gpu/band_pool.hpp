#pragma once
// The process-wide band-parallel pool every kernel and draw runs on: a job's rows are cut into
// bands that the pool's threads and the caller take in turn. Results never depend on the cut, so
// any thread count gives the same bytes. One job runs at a time; a caller that finds the pool busy
// runs its job alone on its own thread.

#include <cstdint>
#include <functional>

namespace velmor::gpu {

// Runs `band(begin, end)` over [0, rows) and returns when every band is done.
void run_bands(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& band);

// Threads that work on one job, the caller included (1: everything runs on the caller). The
// default is the machine's hardware threads.
void set_band_threads(std::uint32_t count);
[[nodiscard]] std::uint32_t band_threads() noexcept;

}  // namespace velmor::gpu
