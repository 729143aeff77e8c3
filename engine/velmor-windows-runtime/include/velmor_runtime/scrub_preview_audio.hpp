#pragma once
// A session's preview audio with audible scrubbing: the scrub calls are served by a `ScrubState`
// over the session's assessment registry, everything else by the preview audio it wraps.

#include <memory>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_runtime/canvas_source.hpp>

namespace velmor::runtime {

[[nodiscard]] std::shared_ptr<PreviewAudio> with_audible_scrub(std::shared_ptr<PreviewAudio> inner,
                                                               media::AssessmentRegistryRef registry);

}  // namespace velmor::runtime
