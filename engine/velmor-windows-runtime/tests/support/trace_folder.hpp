#pragma once
// The folder that spans and seek traces go to in a test process: VELMOR_PREVIEW_TRACE_DIR is read
// once per process, so the first use sets it. The folder is the process's own, made new at that use
// and removed when the process ends.

#include <filesystem>
#include <set>
#include <string_view>

namespace velmor::runtime::testing {

[[nodiscard]] const std::filesystem::path& trace_folder();
// Has the folder made when the tests start, before the first, by the process that runs them (a
// program's cases may run in processes forked from one that ran none): for a program whose code
// reads the variable outside the tests' own calls. Called at namespace scope; answers true.
bool trace_folder_before_tests();
// The trace files there whose names start with `prefix` ("ffmpeg-" seek traces, "preview-" spans).
[[nodiscard]] std::set<std::filesystem::path> trace_files(std::string_view prefix = {});

}  // namespace velmor::runtime::testing
