#pragma once
// The window's modal stack: the dialog routes in its overlay layer, the last shown on top.

class QWidget;

namespace velmor::features::projects {

// Whether `dialog` lies in the topmost dialog route of its window that is still open.
[[nodiscard]] bool isTopmostDialog(const QWidget* dialog);

}  // namespace velmor::features::projects
