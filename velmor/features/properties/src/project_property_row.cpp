/*
 * Lays a label and its value side by side in one row whose height follows its width. One routine,
 * arrange, both measures and places: heightForWidth runs it dry, while a resize or a new value
 * runs it for real, so the two cannot disagree. Styles come from the theme found through the
 * parent chain and are looked up again when the parent changes.
 */
#include <velmor/features/properties/project_property_row.hpp>

#include <algorithm>

#include <QtCore/QEvent>

#include "elided_text.hpp"
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

constexpr int kGap = 8;

}  // namespace

ProjectPropertyRow::ProjectPropertyRow(const QString& label, const QString& value, QWidget* parent)
    : QWidget(parent),
      label_(new detail::ElidedText({.text = label, .maxLines = kMaxLines, .style = {}, .muted = true}, this)),
      value_(new detail::ElidedText({.text = value, .maxLines = kMaxLines, .style = {}, .alignment = Qt::AlignTrailing},
                                    this)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(label);
  restyle();
}

void ProjectPropertyRow::setValue(const QString& value) {
  if (value == value_->text()) return;
  value_->setText(value);
  // The new text may need another height, yet if the row keeps its size no resize event comes, so
  // the children are also placed here.
  updateGeometry();
  (void)arrange(width(), true);
}

void ProjectPropertyRow::restyle() {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  label_->setStyle(ui::AppTheme::propertyLabelStyle(t));
  value_->setStyle(ui::AppTheme::propertyLabelStyle(t));
}

int ProjectPropertyRow::arrange(int width, bool apply) {
  // The label takes two fifths of what the gap leaves: a width of 208 gives 80 and 120. Below the
  // gap's width both clamp to 0.
  const int labelW = std::max(0, (width - kGap) * 2 / 5);
  const int valueW = std::max(0, width - kGap - labelW);
  // The first baselines meet: the text with the shorter ascent moves down.
  const int baseline = std::max(label_->baseline(), value_->baseline());
  const int labelY = baseline - label_->baseline();
  const int valueY = baseline - value_->baseline();
  const int labelH = label_->heightForWidth(labelW);
  const int valueH = value_->heightForWidth(valueW);
  if (apply) {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect labelRect(0, labelY, labelW, labelH);
    const QRect valueRect(labelW + kGap, valueY, valueW, valueH);
    // QRect::right() is x + width - 1, hence the extra 1: at width 208 a label at 0..79 moves to x
    // 128.
    const auto mirrored = [&](QRect r) { return rtl ? QRect(width - r.right() - 1, r.y(), r.width(), r.height()) : r; };
    label_->setGeometry(mirrored(labelRect));
    value_->setGeometry(mirrored(valueRect));
  }
  return std::max(labelY + labelH, valueY + valueH);
}

int ProjectPropertyRow::heightForWidth(int width) const {
  return const_cast<ProjectPropertyRow*>(this)->arrange(width, false);
}

void ProjectPropertyRow::resizeEvent(QResizeEvent*) { (void)arrange(width(), true); }

void ProjectPropertyRow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) restyle();
  QWidget::changeEvent(event);
}

}  // namespace velmor::features::properties
