/*
 * Lets the timeline panel ask for a name with the projects feature's dialog. The override supplies
 * a function that moves the timeline's request field by field into the dialog's own type, where
 * confirmLabel becomes submitLabel, and returns the result of askName() unchanged.
 */
#include <velmor/app/timeline_panel_binding.hpp>

#include <memory>
#include <utility>

#include <velmor/features/projects/name_dialog.hpp>
#include <velmor/features/timeline/timeline_panel_slots.hpp>

namespace velmor::app {

providers::Override timelineAskNameOverride() {
  return features::timeline::askNameProvider.overrideWith(
      [](providers::Ref&) -> std::shared_ptr<const features::timeline::AskName> {
        return std::make_shared<const features::timeline::AskName>(
            [](QWidget* context, features::timeline::NameRequest request) {
              features::projects::NameRequest asked;
              asked.title = std::move(request.title);
              asked.hint = std::move(request.hint);
              asked.initialValue = std::move(request.initialValue);
              asked.submitLabel = std::move(request.confirmLabel);
              return features::projects::askName(context, std::move(asked));
            });
      });
}

}  // namespace velmor::app
