#pragma once
// The frame the browser body puts around every tile: selected and hover looks, a tap that selects,
// a secondary press that only selects, and the drag source of the asset.
//
// Desktop: rounded corners of radius 6, filled with the primary colour at 8 % and outlined in it
// while selected, a hover highlight of the on-surface colour at 5 %, 5 pixels of padding (a list
// child at least 38 high). Touch: the child without padding and, while selected, an outline of
// radius 6 over its cover (the top 46 pixels in a list, a 16:9 area in a grid).

#include <functional>
#include <optional>

#include <QtCore/QPoint>
#include <QtCore/QPointF>
#include <QtWidgets/QWidget>

namespace velmor::features::media::detail {

// The height of an asset's cover in the touch list.
inline constexpr int kTouchListCover = 46;

class SelectableAsset final : public QWidget {
 public:
  struct Config {
    bool selected = false;
    bool grid = true;
    bool desktop = true;
    bool draggable = false;
    std::function<void()> onSelect{};
    std::function<void()> onSecondaryPress{};
    // Starts the drag at the pointer's place on the screen; null when none can start.
    std::function<void(QPointF globalPosition)> onDrag{};
  };
  SelectableAsset(Config config, QWidget* child, QWidget* parent = nullptr);

  void setSelected(bool selected);
  void setDraggable(bool draggable);
  [[nodiscard]] bool selected() const noexcept { return config_.selected; }
  [[nodiscard]] bool draggable() const noexcept { return config_.draggable; }
  [[nodiscard]] bool hovered() const noexcept { return hovered_; }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  // Deletes the current child and shows `child` in its place.
  void replaceChild(QWidget* child);
  // The child's place: inside the padding on the desktop.
  [[nodiscard]] QRect childRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void paintDesktop(QPainter& painter);
  void paintTouch(QPainter& painter);
  Config config_;
  QWidget* child_;
  bool hovered_ = false;
  std::optional<QPoint> pressedAt_;
};

}  // namespace velmor::features::media::detail
