#include "modal_stack.hpp"

#include <velmor_ui/dialog.hpp>

namespace velmor::features::projects {

bool isTopmostDialog(const QWidget* dialog) {
  auto* route = ui::detail::DialogRoute::containing(dialog);
  if (route == nullptr || route->finished() || route->parentWidget() == nullptr) return false;
  // Children keep their stacking order: a route opened later was raised above this one.
  const QObjectList& layer = route->parentWidget()->children();
  for (auto it = layer.rbegin(); it != layer.rend(); ++it) {
    auto* other = dynamic_cast<ui::detail::DialogRoute*>(*it);
    if (other != nullptr && !other->finished() && other->isVisible()) return other == route;
  }
  return false;
}

}  // namespace velmor::features::projects
