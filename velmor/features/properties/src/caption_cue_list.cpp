/*
 * Shows a long list of caption rows with only as many row widgets as the viewport needs. setRows()
 * and setWrap() go through relayout(), which measures the rows, sets the scroll range and then
 * calls place(); scrolling and a new current cue need only place(). place() finds the first row in
 * view, hands the pooled widgets to the rows from there down and hides the rest. A click on a row
 * or its button goes back through the list's callback with the cue's id.
 */
#include "caption_cue_list.hpp"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QScrollBar>

#include "elided_text.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

namespace {

constexpr char32_t kSelectGlyph = 0xE7C8;  // cursor-click
constexpr int kPadX = 8;
constexpr int kPadY = 6;
constexpr int kNumberWidth = 40;
constexpr int kGap = 8;
constexpr int kButton = 24;
constexpr int kMaxLines = 2;

// Rows draw with this style and measure() and fixedRowHeight() compute with it, so the heights
// reserved match the text drawn.
ui::TextStyle contentStyle(const ui::ThemeData& t) { return ui::AppTheme::propertyLabelStyle(t); }

}  // namespace

// One reusable row widget. It belongs to no fixed cue: present() binds it to one, forget() unbinds
// it, and an empty id_ marks it as unbound.
class CaptionCueList::Row final : public QWidget {
 public:
  explicit Row(CaptionCueList* list) : QWidget(list->viewport()), list_(list) {
    setAttribute(Qt::WA_Hover);
    const ui::ThemeData& t = ui::AppTheme::of(list);
    number_ =
        new ElidedText({.text = {}, .maxLines = 1, .style = contentStyle(t), .muted = true, .tooltip = false}, this);
    content_ = new ElidedText({.text = {}, .maxLines = kMaxLines, .style = contentStyle(t), .tooltip = false}, this);
    action_ = inspectorIconButton(list, kSelectGlyph, textsOf(list).select(), {}, [this] { select(); });
    action_->setParent(this);
  }

  // Sets everything that depends on the cue, since the widget may have shown another one a moment
  // ago. Whatever is added to a row must be set here too, or it carries over while scrolling.
  void present(const CaptionListRow& row, bool current, bool wrap) {
    id_ = row.id;
    current_ = current;
    setObjectName(QString::fromStdString("caption-list-" + row.id));
    number_->setObjectName(QString::fromStdString("caption-number-" + row.id));
    content_->setObjectName(QString::fromStdString("caption-content-" + row.id));
    action_->setObjectName(QString::fromStdString("caption-action-" + row.id));
    // Made before the list stood under the inspector's theme, a pooled row takes its style now.
    const ui::TextStyle style = contentStyle(ui::AppTheme::of(list_));
    number_->setStyle(style);
    content_->setStyle(style);
    number_->setText(QString::number(row.number));
    // No limit when wrapped, so that the content shows all the lines measure() counted for it.
    content_->setMaxLines(wrap ? std::nullopt : std::optional<int>(kMaxLines));
    content_->setText(row.text);
    setAccessibleName(row.text);
    update();
  }
  // Back in the pool: nothing finds it by a cue's key.
  void forget() {
    hide();
    id_.clear();
    for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(number_), static_cast<QWidget*>(content_),
                       static_cast<QWidget*>(action_)}) {
      w->setObjectName({});
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The same sum as textWidth(), because a row is as wide as the viewport: at 300 px both give
    // 300 - 16 - 40 - 16 - 24 = 204. If they drift apart, wrapped text no longer fits its measured
    // height.
    const int textW = std::max(0, width() - 2 * kPadX - kNumberWidth - 2 * kGap - kButton);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const auto put = [&](QWidget* w, QRect r) {
      // Mirrors a left-to-right rectangle. QRect::right() is x + width - 1, hence the extra 1: in
      // a row 300 wide the number at x 8, width 40, has right 47 and moves to x 252, again 8 from
      // the edge.
      w->setGeometry(rtl ? QRect(width() - r.right() - 1, r.y(), r.width(), r.height()) : r);
    };
    put(number_, QRect(kPadX, kPadY, kNumberWidth, number_->heightForWidth(kNumberWidth)));
    put(content_, QRect(kPadX + kNumberWidth + kGap, kPadY, textW, height() - 2 * kPadY));
    put(action_, QRect(width() - kPadX - kButton, (height() - kButton) / 2, kButton, kButton));
  }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ui::Argb fill = current_ ? ui::atAlpha(t.scheme.primary, 0.14)
                                   : (underMouse() ? ui::AppTheme::itemHoverColor(t, false) : ui::kTransparent);
    if (fill != ui::kTransparent) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(fill));
      p.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, -1), 6, 6);
    }
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
    return QWidget::event(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Counts only when the button is let go inside the row, so dragging off it cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) select();
  }

 private:
  void select() {
    // Passes a copy: the callback may come back into setRows() or setCurrent(), and place() can
    // then rebind this row and change id_ while the callee still reads its argument.
    if (!id_.empty() && list_->onSelect_) list_->onSelect_(std::string(id_));
  }
  CaptionCueList* list_;
  ElidedText* number_;
  ElidedText* content_;
  ui::AppStyledButton* action_;
  std::string id_;
  bool current_ = false;
};

CaptionCueList::CaptionCueList(std::function<void(const std::string&)> onSelect, QWidget* parent)
    : QAbstractScrollArea(parent), onSelect_(std::move(onSelect)) {
  setObjectName(QStringLiteral("caption-list"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
}

CaptionCueList::~CaptionCueList() = default;

void CaptionCueList::setRows(std::vector<CaptionListRow> rows) {
  rows_ = std::move(rows);
  // New texts can have new heights at the same width, so the measured width is invalidated to make
  // measure() run again.
  measuredWidth_ = -1;
  relayout();
}

void CaptionCueList::setWrap(bool wrap) {
  if (wrap == wrap_) return;
  wrap_ = wrap;
  measuredWidth_ = -1;
  relayout();
}

void CaptionCueList::setCurrent(const std::string& id) {
  if (id == current_) return;
  current_ = id;
  // The highlight changes no height, so the rows are only presented anew. The list does not scroll
  // to the cue.
  place();
}

int CaptionCueList::rowWidgets() const noexcept { return static_cast<int>(pool_.size()); }

int CaptionCueList::fixedRowHeight() const {
  const int line = QFontMetrics(ui::fontOf(contentStyle(ui::AppTheme::of(this)))).height();
  // With a line height of 16 this is max(24, 32) + 12 = 44, also for a cue of one line, which is
  // what lets place() find a row by division.
  return std::max(kButton, kMaxLines * line) + 2 * kPadY;
}

int CaptionCueList::textWidth() const {
  return std::max(1, viewport()->width() - 2 * kPadX - kNumberWidth - 2 * kGap - kButton);
}

// Wrapped rows are as high as their text at this width: their tops are summed once per width.
void CaptionCueList::measure() {
  if (!wrap_) {
    tops_.clear();
    return;
  }
  if (measuredWidth_ == viewport()->width()) return;
  measuredWidth_ = viewport()->width();
  const QFont font = ui::fontOf(contentStyle(ui::AppTheme::of(this)));
  const int line = QFontMetrics(font).height();
  const int width = textWidth();
  // One entry more than there are rows, so that rowSpan() can subtract neighbours for the last row
  // too and back() is the total height, 0 for an empty list.
  tops_.assign(rows_.size() + 1, 0);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto lines =
        static_cast<int>(std::max<std::size_t>(1, elidedLines(rows_[i].text, font, width, {}).lines.size()));
    // With a line height of 16, rows of one and three lines are max(24, 16) + 12 = 36 and 48 + 12
    // = 60 high, giving tops 0, 36, 96.
    tops_[i + 1] = tops_[i] + std::max(kButton, lines * line) + 2 * kPadY;
  }
}

std::pair<int, int> CaptionCueList::rowSpan(std::size_t index) const {
  if (!wrap_) {
    const int h = fixedRowHeight();
    return {static_cast<int>(index) * h, h};
  }
  return {tops_.at(index), tops_.at(index + 1) - tops_.at(index)};
}

void CaptionCueList::relayout() {
  // Must come first: the total below and place() both read tops_ when wrapped.
  measure();
  const int total = rows_.empty() ? 0 : (wrap_ ? tops_.back() : static_cast<int>(rows_.size()) * fixedRowHeight());
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, total - viewport()->height()));
  bar->setPageStep(viewport()->height());
  bar->setSingleStep(fixedRowHeight() / 2);
  // Needed even though a changed scroll value already calls place() through scrollContentsBy():
  // often the value stays the same while rows, wrap or width changed.
  place();
}

void CaptionCueList::place() {
  const int offset = verticalScrollBar()->value();
  const int height = viewport()->height();
  std::size_t first = 0;
  if (wrap_) {
    // Finds the last row whose top is at or above the offset, leaving out the total at the end.
    // With tops 0, 36, 96 and offset 40 the search passes 0 and 36 and yields 2, so row 1 comes
    // first. tops_ must not be empty here; measure() leaves at least one entry when wrapped.
    first = static_cast<std::size_t>(std::upper_bound(tops_.begin(), tops_.end() - 1, offset) - tops_.begin());
    first = first > 0 ? first - 1 : 0;
  } else {
    first = static_cast<std::size_t>(offset / std::max(1, fixedRowHeight()));
  }
  std::size_t used = 0;
  for (std::size_t i = first; i < rows_.size(); ++i) {
    const auto [top, h] = rowSpan(i);
    if (top - offset >= height) break;
    // The pool grows to the largest number of rows shown at once and never shrinks. The viewport
    // is the parent of the rows and deletes them.
    if (used == pool_.size()) pool_.push_back(new Row(this));
    Row* row = pool_[used++];
    row->present(rows_[i], rows_[i].id == current_, wrap_);
    row->setGeometry(0, top - offset, viewport()->width(), h);
    row->setVisible(true);
  }
  for (std::size_t i = used; i < pool_.size(); ++i) {
    // isHidden() tells whether the row itself was hidden. isVisible() would also be false while
    // the whole panel is hidden, and leftover rows would then keep their keys.
    if (!pool_[i]->isHidden()) pool_[i]->forget();
  }
}

void CaptionCueList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

void CaptionCueList::scrollContentsBy(int, int) { place(); }

bool CaptionCueList::viewportEvent(QEvent* event) { return QAbstractScrollArea::viewportEvent(event); }

void CaptionCueList::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    measuredWidth_ = -1;
    relayout();
  }
  QAbstractScrollArea::changeEvent(event);
}

}  // namespace velmor::features::properties::detail
