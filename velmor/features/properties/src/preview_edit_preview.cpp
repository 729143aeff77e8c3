/*
 * Forwards two questions about the preview to its controller, where a non-null active transform
 * means an edit is still in progress.
 */
#include <velmor/features/properties/preview_edit_preview.hpp>

#include <velmor_preview/preview_controller.hpp>

namespace velmor::features::properties {

bool PreviewEditPreview::hasLiveTransformEdit() const { return controller_.transforms().active() != nullptr; }

async::SharedFuture<> PreviewEditPreview::pausePlayback() { return controller_.pauseForCanvas(); }

}  // namespace velmor::features::properties
