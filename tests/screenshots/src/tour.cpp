#include "tour.hpp"

namespace velmor::screenshots {

std::vector<Shot>& shotRegistry() {
  static std::vector<Shot> shots = [] {
    std::vector<Shot> all;
    addKitShots(all);
    addMenuShots(all);
    addComboboxShots(all);
    addControlShots(all);
    addAppShellShots(all);
    addPreviewShots(all);
    addChromeShots(all);
    addTimelineShots(all);
    addPreviewCanvasShots(all);
    return all;
  }();
  return shots;
}

}  // namespace velmor::screenshots
