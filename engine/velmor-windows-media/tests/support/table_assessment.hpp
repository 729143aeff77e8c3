#pragma once
// A back-end assessment for tests, made from the file's real native track table: each track is
// decoded as the table says (FFmpeg for a software table), or by FFmpeg throughout when asked.

#include <velmor_media/backend_assessment.hpp>

namespace velmor::media::testing {

[[nodiscard]] AssessmentRegistryRef table_assessment_registry(bool ffmpeg_throughout = false);

}  // namespace velmor::media::testing
