#include "velmor/shared/workspace_controls.hpp"

#include <velmor_ui/theme.hpp>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace velmor::shared {
namespace {

class CardFrame final : public QWidget {
 public:
  using QWidget::QWidget;
  QWidget* content = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(ui::AppTheme::sidebarDividerColor(t)), 1));
    p.setBrush(QColor::fromRgba(t.scheme.surface));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 public:
  void place() {
    if (content == nullptr) return;
    content->setGeometry(rect().adjusted(2, 2, -2, -2));
    // The content is clipped to the inner rounded rectangle.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, content->width(), content->height()), 7, 7);
    content->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
};

}  // namespace

WorkspaceCard::WorkspaceCard(QWidget* child, QWidget* parent) : QWidget(parent), frame_(new CardFrame(this)) {
  setChild(child);
}

void WorkspaceCard::setChild(QWidget* child) {
  if (child == child_) return;
  delete child_;
  child_ = child;
  auto* frame = static_cast<CardFrame*>(frame_);
  frame->content = child_;
  if (child_ != nullptr) {
    child_->setParent(frame_);
    child_->show();
  }
  frame->place();
}

void WorkspaceCard::resizeEvent(QResizeEvent*) {
  frame_->setGeometry(rect());
  static_cast<CardFrame*>(frame_)->place();
}

}  // namespace velmor::shared
