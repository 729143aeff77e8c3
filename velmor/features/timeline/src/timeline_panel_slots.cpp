/*
 * Default values for three slots that the timeline panel's code reads through providers. Each is
 * built without reading another provider and gives an inert answer.
 */
#include "velmor/features/timeline/timeline_panel_slots.hpp"

namespace velmor::features::timeline {

const providers::Provider<std::shared_ptr<const AskName>> askNameProvider{
    "askNameProvider", [](providers::Ref&) {
      // Finishes with no name and leaves the widget and the request unused, the same result for
      // every request.
      return std::make_shared<const AskName>(
          [](QWidget*, NameRequest) -> async::Task<std::optional<std::string>> { co_return std::nullopt; });
    }};

const providers::Provider<std::shared_ptr<const MediaBrowserSelection>> mediaBrowserSelectionProvider{
    "mediaBrowserSelectionProvider", [](providers::Ref&) {
      MediaBrowserSelection selection;
      // Set to a function that does nothing, so that `clear` can be called without a check.
      selection.clear = [](const std::string&) {};
      return std::make_shared<const MediaBrowserSelection>(std::move(selection));
    }};

const providers::Provider<std::shared_ptr<const ClipProcessingDialogs>> clipProcessingDialogsProvider{
    "clipProcessingDialogsProvider", [](providers::Ref&) { return std::make_shared<const ClipProcessingDialogs>(); }};

}  // namespace velmor::features::timeline
