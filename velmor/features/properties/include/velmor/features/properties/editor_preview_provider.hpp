#pragma once
// editorPreviewProvider: the program preview of an open timeline, as the inspector's panels read
// it. Its value is the timeline's preview controller, or null while it loads, fails or the timeline
// has no preview. Released when nobody watches it.
//
// It follows the preview panel's start-up of the same timeline (the preview feature's
// `editorPreviewProvider`); watching it starts the preview as the panel does.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <velmor_providers/providers.hpp>

namespace velmor::preview {
class PreviewController;
}  // namespace velmor::preview

namespace velmor::features::properties {

struct EditorPreviewKey {
  std::string projectId;
  std::string timelineId;
  friend bool operator==(const EditorPreviewKey&, const EditorPreviewKey&) = default;
  friend std::ostream& operator<<(std::ostream& out, const EditorPreviewKey& key) {
    return out << key.projectId << ", " << key.timelineId;
  }
};

using EditorPreview = std::shared_ptr<velmor::preview::PreviewController>;

extern const providers::Family<EditorPreviewKey, providers::Provider<EditorPreview>> editorPreviewProvider;

}  // namespace velmor::features::properties

template <>
struct std::hash<velmor::features::properties::EditorPreviewKey> {
  std::size_t operator()(const velmor::features::properties::EditorPreviewKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.projectId);
    return a ^ (std::hash<std::string>{}(key.timelineId) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
