#pragma once
// editorPreviewProvider: the program preview of one open timeline, as the preview panel starts it.
//
// The entry watches the timeline's editing session (`editorTimelineProvider`). While the session
// opens it stays loading; a session that failed to open is reported ("preview"/"editorStartup")
// and becomes an `EditorSessionStartupException`. With a session whose active sequence has
// content, the entry retains its key in the preview registry for as long as it lives and prepares
// the key there; the controller may still be initialising, and a failure of that is reported
// ("preview"/"nativeStartup") and passed on. A timeline without content gives no controller (null)
// and listens to the session until the active sequence has content; the entry then starts again,
// with no user action. Disposed when nobody watches it. UI thread only.

#include <memory>

#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::preview {

using EditorPreviewController = std::shared_ptr<velmor::preview::PreviewController>;

// "editorPreviewProvider", keyed by (project id, timeline id).
extern const providers::Family<workspace::TimelineKey, providers::FutureProvider<EditorPreviewController>>
    editorPreviewProvider;

}  // namespace velmor::features::preview
