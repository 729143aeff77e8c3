#pragma once
// What the timeline panel asks of the other screens, filled by the application: its name dialog is
// the projects' one.

#include <velmor_providers/providers.hpp>

namespace velmor::app {

// `askNameProvider` through the projects' name dialog.
[[nodiscard]] providers::Override timelineAskNameOverride();

}  // namespace velmor::app
