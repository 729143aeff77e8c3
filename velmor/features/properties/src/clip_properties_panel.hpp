#pragma once
// The clip panel of the inspector: the form's category selector over the clip's categories as its
// header, and the selected category's view in a vertical scroll view with faded edges. The chosen
// category is the clip's notifier of propertyCategoryProvider; each (sequence, element, category)
// keeps its scroll offset in the content's store, put back before the first paint.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/properties_content.hpp>
#include <velmor/features/properties/properties_presentation_state.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/identifier.hpp>

class QScrollArea;

namespace velmor::features::properties::detail {

using ScrollOffsets = std::map<std::string, int>;

struct ClipPanelConfig {
  std::string projectId;
  std::string timelineId;
  providers::ProviderContainer* container = nullptr;
  PropertiesInspectorController* controller = nullptr;
  timeline::SequenceId sequence;
  timeline::ElementRecord record;
  std::optional<std::string> payloadType;
  std::optional<std::string> colorAsset;  // a video payload's asset
  std::optional<std::int64_t> videoTrack;
  bool hasAudio = false;
  PropertiesContent::HeaderBuilder header;
  double headerHeight = 40;
  ScrollOffsets* offsets = nullptr;
};

class ClipPropertiesPanel final : public QWidget {
 public:
  explicit ClipPropertiesPanel(ClipPanelConfig config, QWidget* parent = nullptr);
  ~ClipPropertiesPanel() override;
  // The same clip: its views follow the new record.
  void setConfig(ClipPanelConfig config);

  [[nodiscard]] const ClipPanelConfig& config() const noexcept;
  [[nodiscard]] const std::vector<PropertyCategory>& categories() const noexcept;
  [[nodiscard]] PropertyCategory category() const noexcept;
  [[nodiscard]] QWidget* view() const noexcept;
  [[nodiscard]] QScrollArea* scrollArea() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velmor::features::properties::detail
