/*
 * Shows the media body's assets as child widgets of a scroll viewport, keeping widgets only for
 * the rows that meet the viewport. New metrics arrive through setMetrics, which sets the scroll
 * range before sync places the items; a scroll arrives through scrollContentsBy, which shifts the
 * drawn pixels and then calls sync as well. sync ends by placing the two edge fades over the
 * items. An item is matched by index, not by asset, so when the order of state_.visible changes,
 * clearItems has to run before the next sync or the old widgets stay at their indices.
 */
#include "media_grid_view.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtWidgets/QScrollBar>

#include <velmor_ui/value_controls.hpp>

namespace velmor::features::media::detail {

// A band of the background colour over one edge, fading to nothing towards the content.
class EdgeFade final : public QWidget {
 public:
  EdgeFade(bool start, QWidget* parent) : QWidget(parent), start_(start) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setColor(QColor color) {
    color_ = color;
    update();
  }
  // 0: nothing lies beyond this edge; 1: at least a whole fade's length does.
  void setStrength(double strength) {
    // Tiny changes cost no repaint. With a 24-pixel fade one pixel of scrolling changes the
    // strength by about 0.042, well above the threshold.
    if (std::abs(strength - strength_) <= 0.005) return;
    strength_ = strength;
    setVisible(strength_ > 0);
    update();
  }
  [[nodiscard]] double strength() const noexcept { return strength_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Stop 0 sits on the outer edge for both bands: the start band runs downwards from the top,
    // the end band upwards from the bottom.
    QLinearGradient gradient(0, start_ ? 0 : height(), 0, start_ ? height() : 0);
    QColor edge = color_;
    edge.setAlphaF(static_cast<float>(color_.alphaF() * strength_));
    // The same colour at alpha 0 keeps the hue through the fade; Qt::transparent is transparent
    // black and would grey the middle.
    QColor clear = color_;
    clear.setAlpha(0);
    gradient.setColorAt(0, edge);
    gradient.setColorAt(1, clear);
    painter.fillRect(rect(), gradient);
  }

 private:
  bool start_;
  QColor color_;
  double strength_ = 0;
};

MediaGridView::MediaGridView(MediaBrowserBody::State& state, QWidget* parent)
    : QAbstractScrollArea(parent),
      state_(state),
      startFade_(new EdgeFade(true, viewport())),
      endFade_(new EdgeFade(false, viewport())) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // An opaque viewport lets scrolling move what is drawn instead of drawing it again.
  viewport()->setAutoFillBackground(true);
  verticalScrollBar()->setSingleStep(24);
  startFade_->hide();
  endFade_->hide();
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { state_.storeBrowseAnchor(); });
}

// The viewport fills itself with the palette's Window role, so it and both fades must get the same
// colour for the bands to blend in.
void MediaGridView::setFadeColor(QColor color) {
  QPalette palette = viewport()->palette();
  palette.setColor(QPalette::Window, color);
  viewport()->setPalette(palette);
  startFade_->setColor(color);
  endFade_->setColor(color);
}

int MediaGridView::offset() const { return verticalScrollBar()->value(); }

int MediaGridView::largestOffset() const { return verticalScrollBar()->maximum(); }

void MediaGridView::setMetrics(const MediaBodyMetrics& metrics, int count) {
  metrics_ = metrics;
  count_ = count;
  updateRange();
  sync();
}

void MediaGridView::updateRange() {
  const double content =
      mediaContentHeight(count_, metrics_.columns, metrics_, state_.config.grid, state_.config.desktop);
  const int largest = std::max(0, static_cast<int>(std::ceil(content)) - viewport()->height());
  QScrollBar* bar = verticalScrollBar();
  // A shrinking range clamps the bar's value. Unblocked, that would emit valueChanged and store a
  // browse anchor nobody scrolled to.
  const QSignalBlocker blocked(bar);
  bar->setRange(0, largest);
  bar->setPageStep(std::max(1, viewport()->height()));
}

// Blocking the bar's signals also keeps the scroll area from calling scrollContentsBy, so the
// repaint and the sync are done here by hand.
void MediaGridView::setOffsetSilently(int offset) {
  QScrollBar* bar = verticalScrollBar();
  {
    const QSignalBlocker blocked(bar);
    bar->setValue(offset);
  }
  viewport()->update();
  sync();
}

void MediaGridView::clearItems() {
  for (auto& [index, item] : items_) delete item;
  items_.clear();
}

// Gives viewport coordinates. Both edges are rounded, not the width, so errors don't add up: with
// padding 8, tiles of 100.4 and gap 8, column 0 spans 8 to 108 and column 1 spans 116 to 217.
QRect MediaGridView::itemRect(int index) const {
  const int columns = state_.config.grid ? std::max(1, metrics_.columns) : 1;
  const int row = index / columns;
  const int column = index % columns;
  const double width = state_.config.grid ? metrics_.tileWidth : metrics_.innerWidth;
  const double left = metrics_.padding + column * (metrics_.tileWidth + metrics_.gap);
  const double top = metrics_.padding + row * metrics_.stride() - offset();
  const int x0 = static_cast<int>(std::round(left));
  const int y0 = static_cast<int>(std::round(top));
  return {x0, y0, static_cast<int>(std::round(left + width)) - x0,
          static_cast<int>(std::round(top + metrics_.rowExtent)) - y0};
}

MediaBrowserItem* MediaGridView::itemFor(const std::string& mediaId) const {
  for (const auto& [index, item] : items_) {
    if (item->asset().id() == mediaId) return item;
  }
  return nullptr;
}

void MediaGridView::sync() {
  const int columns = state_.config.grid ? std::max(1, metrics_.columns) : 1;
  const int rows = mediaRowCount(count_, columns);
  std::set<int> wanted;
  if (rows > 0 && viewport()->height() > 0) {
    const double stride = std::max(metrics_.stride(), 1.0);
    const int top = offset();
    // With padding 8, stride 100, height 300 and offset 250, the rows run from floor(2.42) = 2 to
    // floor(5.42) = 5. The clamp needs rows > 0, checked above.
    const int first = std::clamp(static_cast<int>(std::floor((top - metrics_.padding) / stride)), 0, rows - 1);
    const int last =
        std::clamp(static_cast<int>(std::floor((top + viewport()->height() - metrics_.padding) / stride)), 0, rows - 1);
    for (int i = first * columns; i < std::min(count_, (last + 1) * columns); ++i) wanted.insert(i);
  }
  for (auto it = items_.begin(); it != items_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    delete it->second;
    it = items_.erase(it);
  }
  for (const int index : wanted) {
    auto found = items_.find(index);
    if (found == items_.end()) {
      // Needs count_ to be no larger than state_.visible, since the index is not checked here.
      auto* item = new MediaBrowserItem(state_, state_.visible[static_cast<std::size_t>(index)], viewport());
      found = items_.emplace(index, item).first;
      item->setGeometry(itemRect(index));
      item->show();
      continue;
    }
    found->second->setGeometry(itemRect(index));
  }
  placeFades();
}

void MediaGridView::placeFades() {
  const QScrollBar* bar = verticalScrollBar();
  const int fade = static_cast<int>(ui::ScrollEdgeFade::kFadeLength);
  const int h = viewport()->height();
  const int w = viewport()->width();
  // Half the height is the most a band may take, so in a viewport 30 pixels high each gets 15 and
  // they don't overlap.
  startFade_->setGeometry(0, 0, w, std::min(fade, h / 2));
  endFade_->setGeometry(0, h - std::min(fade, h / 2), w, std::min(fade, h / 2));
  startFade_->setStrength(std::clamp((bar->value() - bar->minimum()) / ui::ScrollEdgeFade::kFadeLength, 0.0, 1.0));
  endFade_->setStrength(std::clamp((bar->maximum() - bar->value()) / ui::ScrollEdgeFade::kFadeLength, 0.0, 1.0));
  // Newly built items are stacked on top of their siblings, so the fades must be raised after each
  // sync.
  startFade_->raise();
  endFade_->raise();
}

void MediaGridView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  state_.relayout();
}

void MediaGridView::scrollContentsBy(int, int dy) {
  // QWidget::scroll moves child widgets too, the fades included; sync then sets the items and
  // fades to their exact places.
  viewport()->scroll(0, dy);
  sync();
}

}  // namespace velmor::features::media::detail
