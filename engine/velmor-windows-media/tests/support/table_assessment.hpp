#pragma once
// Back-end assessment registries for tests: the engine's own assessment, or one that sends every
// track of the file's real native track table to FFmpeg.

#include <velmor_media/backend_assessment.hpp>

namespace velmor::media::testing {

// The same registry on every call of a program.
[[nodiscard]] AssessmentRegistryRef table_assessment_registry(bool ffmpeg_throughout = false);

}  // namespace velmor::media::testing
