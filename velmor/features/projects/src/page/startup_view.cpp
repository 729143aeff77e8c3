/*
 * Paints the startup screen with its pulsing text, and the workflow page with its introduction.
 * The startup screen drives itself: a step computes the opacity, asks for a repaint and schedules
 * the next step on the executor, until the destructor cancels the pending timer. Both widgets draw
 * their text directly, taking theme and texts at paint time.
 */
#include <velmor/features/projects/startup_view.hpp>

#include <chrono>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QAccessible>
#include <QtGui/QPainter>

#include "../texts.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::projects {

namespace {

// About 60 steps a second.
constexpr std::chrono::milliseconds kStep{16};
constexpr char32_t kWorkflowGlyph = 0xE6EC;  // flow-arrow

}  // namespace

// The first step runs here, so the opacity is set before the first paint and the timer chain is
// started.
StartupLoading::StartupLoading(async::Executor& executor, QWidget* parent)
    : QWidget(parent), executor_(executor), start_(executor.now()) {
  setObjectName(QStringLiteral("startup-loading"));
  // Announced as it changes, as a live region is.
  ui::setAccessibleRole(this, QAccessible::Alert);
  setAccessibleName(QStringLiteral("VELMOR ") + textsOf(this).openingWorkspace());
  step();
}

// The pending callback holds this, so it must not fire once the widget is gone.
StartupLoading::~StartupLoading() {
  if (timer_ != 0) executor_.cancelTimer(timer_);
}

// The opacity rises from 0.5 to 1 over one pulse and falls back over the next. A quarter into a
// pulse, forward is 0.25, eased is 0.0625 and the result 0.53125. Half a pulse and one and a half
// pulses both give 0.75. Negative times count as 0.
double StartupLoading::opacityAt(double elapsed) noexcept {
  const double cycle = std::fmod(std::max(0.0, elapsed), 2.0 * kPulseMilliseconds);
  const double forward = cycle <= kPulseMilliseconds ? cycle / kPulseMilliseconds : 2 - cycle / kPulseMilliseconds;
  // The standard ease-in-out cubic.
  const double eased = forward < 0.5 ? 4 * forward * forward * forward : 1 - std::pow(-2 * forward + 2, 3) / 2;
  return 0.5 + 0.5 * eased;
}

void StartupLoading::step() {
  // The timer that led here has fired, so its id no longer stands for anything to cancel.
  timer_ = 0;
  // Measured from the start and not counted in steps, so late timers don't slow the pulse.
  opacity_ = opacityAt(std::chrono::duration<double, std::milli>(executor_.now() - start_).count());
  update();
  timer_ = executor_.scheduleAfter(kStep, [this] { step(); });
}

void StartupLoading::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(theme.scheme.surfaceContainerOr()));
  // Set after the background is filled, so only the text pulses.
  p.setOpacity(opacity_);
  ui::TextStyle titleStyle = theme.textTheme.titleLarge.withWeight(600, std::nullopt);
  titleStyle.letterSpacing = 3;
  const QFont title = ui::fontOf(titleStyle);
  const QFont line = ui::fontOf(theme.textTheme.bodyMedium);
  const QFontMetrics titleMetrics(title);
  const QFontMetrics lineMetrics(line);
  // Both lines and the gap of 16 are centred as one block. With line heights of 30 and 20 the
  // total is 66, so in a height of 400 the title starts at 167 and the second line at 213.
  const int total = titleMetrics.height() + 16 + lineMetrics.height();
  int y = (height() - total) / 2;
  p.setFont(title);
  p.setPen(QColor::fromRgba(theme.scheme.onSurface));
  p.drawText(QRect(0, y, width(), titleMetrics.height()), Qt::AlignCenter, QStringLiteral("VELMOR"));
  y += titleMetrics.height() + 16;
  p.setFont(line);
  p.setPen(QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
  p.drawText(QRect(0, y, width(), lineMetrics.height()), Qt::AlignCenter, textsOf(this).openingWorkspace());
}

void StartupLoading::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The accessible name is a stored string and must be built again; the painted text only needs a
  // repaint.
  if (event->type() == QEvent::LanguageChange) {
    setAccessibleName(QStringLiteral("VELMOR ") + textsOf(this).openingWorkspace());
    update();
  }
}

// ---- the workflow page ----

WorkflowPage::WorkflowPage(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("workflow-page")); }

void WorkflowPage::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const auto& texts = textsOf(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(theme.scheme.surface));
  const QRect inner = rect().adjusted(2, 2, -2, -2);
  const QFont title = ui::fontOf(theme.textTheme.titleLarge);
  const QFontMetrics titleMetrics(title);
  p.setFont(title);
  p.setPen(QColor::fromRgba(theme.scheme.onSurface));
  const QRect titleBox(inner.left() + 22, inner.top() + 18, inner.width() - 44, titleMetrics.height());
  p.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter, texts.workflow());
  // The introduction, centred in the rest, at most 420 wide.
  const QRect rest(inner.left(), titleBox.bottom() + 1, inner.width(), inner.bottom() - titleBox.bottom());
  const int columnWidth = std::min(420, rest.width());
  const QFont body = ui::fontOf(theme.textTheme.bodyMedium);
  // The height of 10000 is just room for wrapping. Font, width and flags must match the final
  // drawText, or the measured height won't fit the drawn text.
  const QRect textBounds = QFontMetrics(body).boundingRect(
      QRect(0, 0, columnWidth, 10000), Qt::AlignHCenter | Qt::TextWordWrap, texts.workflowDescription());
  const int columnHeight = 40 + 16 + textBounds.height();
  // On a page 600 wide, inner is 596 wide and starts at 2, so a column of 420 starts at 90.
  const int x = rest.left() + (rest.width() - columnWidth) / 2;
  int y = rest.top() + (rest.height() - columnHeight) / 2;
  // The glyph is a private use code point, so it needs the icon font to show as the icon.
  p.setFont(ui::iconFont(theme, 40));
  p.setPen(QColor::fromRgba(theme.scheme.primary));
  p.drawText(QRect(x, y, columnWidth, 40), Qt::AlignCenter, QString::fromUcs4(&kWorkflowGlyph, 1));
  y += 40 + 16;
  p.setFont(body);
  p.setPen(QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
  p.drawText(QRect(x, y, columnWidth, textBounds.height()), Qt::AlignHCenter | Qt::TextWordWrap,
             texts.workflowDescription());
}

}  // namespace velmor::features::projects
