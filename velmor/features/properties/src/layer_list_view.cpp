/*
 * Turns a list of layers into rows and turns menu moves and handle drags into a single kind of
 * reorder request. setConfig matches items to existing rows by id and gives each row callbacks
 * that lead back here. A drag sets dragFrom_ from the row, the event filter then follows the
 * pointer in dragTo_, and Rows paints the drop line from both. The list does not change its own
 * order on a move: reorder hands the new id order to onReorder, and the rows follow at the next
 * setConfig.
 */
#include "layer_list_view.hpp"

#include <algorithm>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

// The rows, one below the other, with the drop line of a running drag.
class LayerListView::Rows final : public QWidget {
 public:
  explicit Rows(LayerListView* list) : QWidget(list), list_(list) {}
  void place() {
    int y = 0;
    for (PropertyLayerRow* row : list_->rows()) {
      row->setGeometry(0, y, width(), PropertyLayerRow::kHeight);
      y += PropertyLayerRow::kHeight + kRowGap;
    }
  }
  // The gap stands between rows only, so the last one is taken off again: three rows take three
  // heights plus 4 pixels.
  [[nodiscard]] static int heightFor(std::size_t n) {
    return n == 0 ? 0 : static_cast<int>(n) * (PropertyLayerRow::kHeight + kRowGap) - kRowGap;
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    if (!list_->dragFrom_ || !list_->dragTo_) return;
    const ui::ThemeData& t = ui::AppTheme::of(this);
    const int pitch = PropertyLayerRow::kHeight + kRowGap;
    // The line at the edge the row will sit against: above its slot when it moves up, below it
    // when it moves down.
    const int to = *list_->dragTo_;
    // The 2-pixel line straddles the edge of the target row, one pixel in the row and one in the
    // gap. At the outer edges there is no gap: for slot 0 this gives -1, and for the last row a
    // line that ends one pixel too low, so the clamp below pulls both inside.
    const int y = to <= *list_->dragFrom_ ? to * pitch - 1 : (to + 1) * pitch - kRowGap - 1;
    QPainter(this).fillRect(QRect(0, std::clamp(y, 0, std::max(0, height() - 2)), width(), 2),
                            QColor::fromRgba(t.scheme.primary));
  }

 private:
  LayerListView* list_;
};

LayerListView::LayerListView(std::string kind, const QString& title, QWidget* parent)
    : QWidget(parent), kind_(std::move(kind)), title_(title) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  keySlot_ = new WidgetSlot(QSize(24, 24));
  addSlot_ = new WidgetSlot(QSize(24, 24));
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  rows_ = new Rows(this);
  rows_->setParent(body);
  column->addWidget(rows_);
  error_ = new ErrorLine(body);
  error_->hide();
  column->addWidget(error_);
  group_ = new ui::AppPropertyGroup({utf8(title_), nullptr, {keySlot_, addSlot_}, false, body});
  group_->setObjectName(QString::fromStdString(kind_ + "-group"));
  // empty_ has no value yet, so this first call builds the section whatever is passed.
  makeSection(true);
}

void LayerListView::makeSection(bool empty) {
  if (empty_ == empty) return;
  empty_ = empty;
  ui::AppPropertySection* old = section_;
  // Taken out of the old section first, because deleting that section would delete its children,
  // the group and all rows with it. Changing the parent also hides a widget in Qt, hence the
  // show() further down.
  group_->setParent(nullptr);
  // Without layers the section ends with the group's title row.
  section_ = new ui::AppPropertySection({group_, empty ? std::optional<double>(0) : std::nullopt}, this);
  section_->setGeometry(rect());
  section_->show();
  group_->show();
  delete old;
  updateGeometry();
}

void LayerListView::setActions(QWidget* keyButton, QWidget* add) {
  keySlot_->setChild(keyButton);
  addSlot_->setChild(add);
}

PropertyLayerRow* LayerListView::row(const std::string& id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

std::vector<PropertyLayerRow*> LayerListView::rows() const {
  std::vector<PropertyLayerRow*> out;
  for (const std::string& id : order_) out.push_back(byId_.at(id));
  return out;
}

std::vector<QWidget*> LayerListView::menuItems(int index) {
  const l10n::AppLocalizations& texts = textsOf(this);
  std::vector<QWidget*> items;
  for (const int offset : {-1, 1}) {
    ui::AppMenuItem::Config item;
    item.label = utf8(offset < 0 ? texts.effectMoveUp() : texts.effectMoveDown());
    const int to = index + offset;
    // At either end of the stack the entry is still listed, but without an action: row 0 has no
    // onPressed for moving up.
    if (config_.editable && to >= 0 && to < static_cast<int>(order_.size())) {
      QPointer<LayerListView> self(this);
      item.onPressed = [self, index, to] {
        if (self) self->reorder(index, to);
      };
    }
    items.push_back(new ui::AppMenuItem(std::move(item)));
  }
  return items;
}

void LayerListView::reorder(int from, int to) {
  if (!config_.editable || !config_.onReorder || from == to) return;
  if (from < 0 || to < 0 || from >= static_cast<int>(order_.size()) || to >= static_cast<int>(order_.size())) return;
  // Works on a copy. Since the id is erased before it is inserted, `to` is the final index in both
  // directions: moving 0 to 2 in a, b, c, d leaves b, c, d, then b, c, a, d.
  std::vector<std::string> ids = order_;
  std::string moved = ids[static_cast<std::size_t>(from)];
  ids.erase(ids.begin() + from);
  ids.insert(ids.begin() + to, std::move(moved));
  config_.onReorder(std::move(ids));
}

void LayerListView::setConfig(Config config) {
  config_ = std::move(config);
  std::map<std::string, PropertyLayerRow*> kept;
  order_.clear();
  for (std::size_t i = 0; i < config_.items.size(); ++i) {
    const Item& item = config_.items[i];
    PropertyLayerRow::Config c;
    c.layerId = item.id;
    c.kind = kind_;
    c.label = item.label;
    c.menuTooltip = utf8(title_);
    c.index = static_cast<int>(i);
    c.editable = config_.editable;
    c.layerEnabled = item.layerEnabled;
    c.onToggle = item.onToggle;
    c.onRemove = item.onRemove;
    // Row callbacks hold a guarded pointer, so one that runs after the view is destroyed does
    // nothing.
    QPointer<LayerListView> self(this);
    c.onDragStart = [self](int index) {
      if (self && self->config_.editable) self->dragFrom_ = index;
    };
    // The index is fixed in the callback, which is why kept rows get a new config on each update
    // too: their position may have changed.
    c.menuItems = [self, index = static_cast<int>(i)] {
      return self ? self->menuItems(index) : std::vector<QWidget*>{};
    };
    c.makeEditor = item.makeEditor;
    c.icon = item.makeIcon ? item.makeIcon() : nullptr;
    c.title = item.title;
    PropertyLayerRow* row = nullptr;
    if (const auto found = byId_.find(item.id); found != byId_.end()) {
      row = found->second;
      // Rows found again leave byId_, so what remains there after the loop are the rows whose
      // layers are gone.
      byId_.erase(found);
      row->setConfig(std::move(c));
      if (row->editor() != nullptr && item.updateEditor) item.updateEditor(row->editor());
    } else {
      row = new PropertyLayerRow(std::move(c), rows_);
      row->setObjectName(QString::fromStdString(kind_ + "-layer-" + item.id));
      // Installed only when a row is made; a kept row still has the filter from then.
      row->dragHandle()->installEventFilter(this);
      row->show();
    }
    kept.emplace(item.id, row);
    order_.push_back(item.id);
  }
  for (const auto& [id, gone] : byId_) delete gone;
  byId_ = std::move(kept);
  rows_->setFixedHeight(Rows::heightFor(order_.size()));
  error_->setText(config_.error);
  makeSection(order_.empty());
  updateGeometry();
  resizeEvent(nullptr);
}

int LayerListView::dropIndexAt(int y) const {
  const int pitch = PropertyLayerRow::kHeight + kRowGap;
  // From view coordinates to those of the rows' area. A gap counts towards the row above it, a
  // point above the area gives 0, and one below gives the last index; an empty list also gives 0.
  const int local = y - rows_->mapTo(this, QPoint(0, 0)).y();
  const int last = std::max(0, static_cast<int>(order_.size()) - 1);
  return std::clamp(local < 0 ? 0 : local / pitch, 0, last);
}

bool LayerListView::eventFilter(QObject* watched, QEvent* event) {
  // Outside a drag nothing is handled. False is returned during a drag as well, so the handle
  // still receives its own mouse events.
  if (!dragFrom_ || !watched->isWidgetType()) return false;
  if (event->type() == QEvent::MouseMove) {
    // The event's local position is relative to the handle, so the global one is mapped into this
    // view.
    const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
    dragTo_ = dropIndexAt(mapFromGlobal(global).toPoint().y());
    rows_->update();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
    dragTo_ = dropIndexAt(mapFromGlobal(global).toPoint().y());
    finishDrag(true);
  }
  return false;
}

void LayerListView::finishDrag(bool drop) {
  // Both ends are cleared before reorder runs, so the owner's callback already finds the drag over
  // and the repaint drops the line.
  const std::optional<int> from = std::exchange(dragFrom_, std::nullopt);
  const std::optional<int> to = std::exchange(dragTo_, std::nullopt);
  rows_->update();
  if (drop && from && to) reorder(*from, *to);
}

int LayerListView::heightForWidth(int width) const { return section_->heightForWidth(width); }

bool LayerListView::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

void LayerListView::resizeEvent(QResizeEvent*) {
  section_->setGeometry(0, 0, width(), heightForWidth(width()));
  // Called directly because a reorder keeps the area's size: Rows would then get no resize event
  // and the rows would stay in their old places.
  rows_->place();
}

}  // namespace velmor::features::properties::detail
