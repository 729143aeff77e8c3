#include <velmor/features/properties/editor_preview_provider.hpp>

#include <velmor/features/preview/editor_preview_provider.hpp>

namespace velmor::features::properties {

// The preview panel's start-up of the same timeline, settled: while it loads or after it failed the
// inspector sees no preview.
const providers::Family<EditorPreviewKey, providers::Provider<EditorPreview>> editorPreviewProvider(
    "inspectorPreviewProvider", [](const EditorPreviewKey& key) {
      return std::make_unique<providers::Provider<EditorPreview>>(
          "inspectorPreviewProvider",
          [key](providers::Ref& ref) {
            try {
              const auto& started =
                  ref.watch(features::preview::editorPreviewProvider({key.projectId, key.timelineId}));
              if (started.isLoading || started.error != nullptr || !started.value) return EditorPreview{};
              return *started.value;
            } catch (...) {
              // A timeline whose session failed to open fails the start-up's build itself, which a
              // read rethrows; the watch stays, so a retry that opens it rebuilds this.
              return EditorPreview{};
            }
          },
          true);
    });

}  // namespace velmor::features::properties
