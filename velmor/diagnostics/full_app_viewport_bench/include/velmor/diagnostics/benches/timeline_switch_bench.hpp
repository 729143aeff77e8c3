#pragma once
// The timeline switch bench: taps the normal editor's real timeline tabs (synthetic mouse taps of
// device 51, pointer ids from 501) and measures, per switch, the time from the tap until the editor
// workspace shows the target after a frame (UI), until the projects state reports it open (data),
// and until the target's native preview has presented a frame (native, 20 ms polling). The
// measurement mode switches cold to the target and back and forth three times ("results.json");
// the rapid mode taps target, initial, third, initial, target 16 ms apart and checks that the
// latest tap always wins ("rapid.json"). "startup.json" comes first, "done.json" last.

#include <filesystem>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::diagnostics::benches {

[[nodiscard]] async::Task<void> runTimelineSwitchBench(std::filesystem::path directory, BenchEnvironment environment,
                                                       async::Executor& executor);

}  // namespace velmor::diagnostics::benches
