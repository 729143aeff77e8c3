#pragma once
// PropertiesEditorPage ("properties-editor-page"): the inspector as an editor page of its own, its
// category chosen from a dropdown ("property-category-picker") under a 48-pixel header. UI thread
// only.

#include <QtWidgets/QWidget>

namespace velmor::providers {
class ProviderContainer;
}  // namespace velmor::providers
namespace velmor::workspace {
struct TimelineKey;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class PropertiesContent;

class PropertiesEditorPage final : public QWidget {
 public:
  static constexpr double kHeaderHeight = 48;
  PropertiesEditorPage(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                       QWidget* parent = nullptr);
  [[nodiscard]] PropertiesContent& content() const noexcept { return *content_; }

 private:
  PropertiesContent* content_;
};

}  // namespace velmor::features::properties
