#include <velmor/features/properties/editor_preview_provider.hpp>

namespace velmor::features::properties {

const providers::Family<EditorPreviewKey, providers::Provider<EditorPreview>> editorPreviewProvider(
    "editorPreviewProvider", [](const EditorPreviewKey&) {
      return std::make_unique<providers::Provider<EditorPreview>>(
          "editorPreviewProvider", [](providers::Ref&) { return EditorPreview{}; }, true);
    });

}  // namespace velmor::features::properties
