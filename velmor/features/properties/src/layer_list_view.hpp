#pragma once
// The list view the effects and strokes panels share: an inspector section with a titled group,
// its key button and add control among the title's actions, one layer row per layer in stack
// order, and the error line below. Rows reorder by the move entries of their menus or by
// dragging their handles; a drag reports the row's final position. Rows are kept by layer id and
// updated in place, so an open editor stays open.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/features/properties/property_layer_row.hpp>

namespace velmor::ui {
class AppPropertySection;
}  // namespace velmor::ui

namespace velmor::features::properties::detail {

class ErrorLine;
class WidgetSlot;

class LayerListView final : public QWidget {
 public:
  static constexpr int kRowGap = 2;

  struct Item {
    std::string id;
    std::string label;
    bool layerEnabled = true;
    std::optional<std::string> title;
    std::function<QWidget*()> makeIcon;
    std::function<QWidget*(QWidget* parent)> makeEditor;
    // Brings an editor made earlier up to date.
    std::function<void(QWidget* editor)> updateEditor;
    std::function<void()> onToggle;
    std::function<void()> onRemove;
  };
  struct Config {
    std::vector<Item> items;
    bool editable = true;
    std::function<void(std::vector<std::string> ids)> onReorder;
    QString error;
  };

  // `kind` is "effect" or "stroke"; `title` the group's title and the rows' menu tooltip.
  LayerListView(std::string kind, const QString& title, QWidget* parent = nullptr);
  void setConfig(Config config);
  // The group's actions, made anew by the owner on each update.
  void setActions(QWidget* keyButton, QWidget* add);

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] PropertyLayerRow* row(const std::string& id) const;
  [[nodiscard]] std::vector<PropertyLayerRow*> rows() const;
  // The row index a drag over the rows' area at `y` (in this view's coordinates) lands on.
  [[nodiscard]] int dropIndexAt(int y) const;
  [[nodiscard]] std::optional<int> dragging() const noexcept { return dragFrom_; }
  [[nodiscard]] ErrorLine* errorLine() const noexcept { return error_; }

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  class Rows;
  void makeSection(bool empty);
  void reorder(int from, int to);
  [[nodiscard]] std::vector<QWidget*> menuItems(int index);
  void finishDrag(bool drop);

  std::string kind_;
  QString title_;
  Config config_;
  ui::AppPropertySection* section_ = nullptr;
  QWidget* group_ = nullptr;
  WidgetSlot* keySlot_;
  WidgetSlot* addSlot_;
  Rows* rows_;
  ErrorLine* error_;
  std::map<std::string, PropertyLayerRow*> byId_;
  std::vector<std::string> order_;
  std::optional<bool> empty_;
  std::optional<int> dragFrom_;
  std::optional<int> dragTo_;
};

}  // namespace velmor::features::properties::detail
