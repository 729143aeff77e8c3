#pragma once
// The folder that spans and seek traces go to in a test process: VELMOR_PREVIEW_TRACE_DIR is read
// once per process, so the first use sets it. The folder is the process's own, made new at that use
// and removed when the process ends.

#include <filesystem>
#include <set>
#include <string_view>

namespace velmor::runtime::testing {

[[nodiscard]] const std::filesystem::path& trace_folder();
// The trace files there whose names start with `prefix` ("ffmpeg-" seek traces, "preview-" spans).
[[nodiscard]] std::set<std::filesystem::path> trace_files(std::string_view prefix = {});

}  // namespace velmor::runtime::testing
