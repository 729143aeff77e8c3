#pragma once
// The inspector's forms for the desktop editor and the tool panel: each a PropertiesContent for one
// open timeline with its own category selector. EditorPropertiesPanel, the editor workspace's
// inspector pane, selects with compact panel tabs under a 40-pixel header; PropertiesToolPanel
// ("properties-tool-panel") with a horizontally scrolling row of text buttons under a 48-pixel
// one, the selected category in the primary colour. Tabs and buttons are keyed "property-tab-"
// and the category's name. UI thread only.

#include <QtWidgets/QWidget>

namespace velmor::providers {
class ProviderContainer;
}  // namespace velmor::providers
namespace velmor::workspace {
struct TimelineKey;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class PropertiesContent;

class EditorPropertiesPanel final : public QWidget {
 public:
  static constexpr double kHeaderHeight = 40;
  // The container must outlive the panel.
  EditorPropertiesPanel(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                        QWidget* parent = nullptr);
  [[nodiscard]] PropertiesContent& content() const noexcept { return *content_; }

 private:
  PropertiesContent* content_;
};

class PropertiesToolPanel final : public QWidget {
 public:
  static constexpr double kHeaderHeight = 48;
  PropertiesToolPanel(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                      QWidget* parent = nullptr);
  [[nodiscard]] PropertiesContent& content() const noexcept { return *content_; }

 private:
  PropertiesContent* content_;
};

}  // namespace velmor::features::properties
