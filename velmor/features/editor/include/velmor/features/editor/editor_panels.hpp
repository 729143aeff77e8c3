#pragma once
// The panels other parts of the application give the editor page: the timeline panel, the media
// panel, the properties panel, the empty side panel, and the region that keeps input away from a
// panel while its project creates or opens a timeline. Each slot left empty shows a named
// placeholder: an empty panel named "editor-<slot>-placeholder" (the operation region's stand-in
// passes its content through).

#include <functional>
#include <string>

#include <QtWidgets/QWidget>

namespace velmor::features::editor {

// What the editor shows: one timeline of one project.
struct EditorInputs {
  std::string projectId;
  std::string timelineId;
  // No timeline is open: the editor only shows its empty form.
  bool timelinePending = false;
  // The project is opening a timeline.
  bool opening = false;
  friend bool operator==(const EditorInputs&, const EditorInputs&) = default;
};

struct EditorPanels {
  // The timeline panel for the inputs; it is made again when they change unless `updateTimeline`
  // takes them.
  std::function<QWidget*(const EditorInputs& inputs)> timeline;
  std::function<void(QWidget* panel, const EditorInputs& inputs)> updateTimeline;
  std::function<QWidget*(const std::string& projectId)> media;
  std::function<QWidget*(const std::string& projectId, const std::string& timelineId)> properties;
  // The side panels' stand-in while no timeline is open.
  std::function<QWidget*()> emptyPanel;
  // Takes `content` over; `setRegionForced` switches the forced block of a region it made.
  std::function<QWidget*(const std::string& projectId, bool forced, QWidget* content)> operationRegion;
  std::function<void(QWidget* region, bool forced)> setRegionForced;
};

// Placeholders of the slots left empty.
[[nodiscard]] EditorPanels withPlaceholders(EditorPanels panels);

}  // namespace velmor::features::editor
