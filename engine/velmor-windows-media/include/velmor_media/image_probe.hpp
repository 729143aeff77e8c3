#pragma once
// The "probe" request: a still image is one synthesised video track of codec "image" lasting one
// second, whose alpha is read from its pixels; any other file is described from its back-end
// assessment. Runs on the caller's thread.

#include <string>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>

namespace velmor::media {

[[nodiscard]] MediaResult<MediaInfo> probe_image(const std::string& path, const AssessmentRegistryRef& registry);

}  // namespace velmor::media
