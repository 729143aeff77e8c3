#pragma once
// PropertiesContent: what the inspector shows for an open timeline, shared by its three forms,
// which differ only in their category selector and header height. It follows the timeline's
// session (nothing while it loads, "Could not read clip properties" when it failed) and, through
// the timeline's PropertiesInspectorController, its selection: the project's properties with no
// sequence or no clip selected (gaps alone count as none), a hint for two or more clips, the
// caption panel for a caption cue or role, and otherwise the clip panel with the categories the
// clip offers, the one remembered for it (else its first) selected.
//
// The clip panel is one per (sequence, element), so nothing typed or scrolled carries from one
// clip to another; each clip and category keeps its own scroll offset while the content lives,
// restored before the view is first painted. A view replaced while one of its own handlers runs
// goes after that handler. All under the inspector's theme. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmor/features/properties/properties_inspector_controller.hpp>
#include <velmor/features/properties/properties_presentation_state.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {

class PropertiesContent final : public ui::ThemeScope {
 public:
  // The form's category selector: the clip's categories, the selected one and the select action.
  using HeaderBuilder =
      std::function<QWidget*(QWidget* parent, const std::vector<PropertyCategory>& categories,
                             PropertyCategory selected, std::function<void(PropertyCategory)> select)>;
  struct Config {
    std::string projectId;
    std::string timelineId;
    HeaderBuilder header;  // required
    double headerHeight = 40;
  };
  enum class Shown : std::uint8_t { nothing, pending, failure, project, hint, caption, clip };

  PropertiesContent(providers::ProviderContainer& container, Config config, QWidget* parent = nullptr);
  ~PropertiesContent() override;

  [[nodiscard]] const Config& config() const noexcept;
  [[nodiscard]] Shown shown() const noexcept;
  // The view shown now: the project or caption panel, the clip panel, a message; null for nothing.
  [[nodiscard]] QWidget* view() const noexcept;
  // The clip panel's selected category and the view it shows, while a clip shows.
  [[nodiscard]] std::optional<PropertyCategory> category() const;
  [[nodiscard]] QWidget* categoryView() const;
  [[nodiscard]] PropertiesInspectorController* controller() const noexcept;
  // How many times the content was chosen anew.
  [[nodiscard]] int choices() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velmor::features::properties
