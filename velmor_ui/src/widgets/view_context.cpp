/*
 * Finds the theme that applies to a widget and keeps it current as themes change or widgets move.
 * Lookup climbs the parent chain to the nearest ThemeScope and falls back to one shared default. A
 * scope either holds a theme set directly, optionally blended in over executor timers, or derives
 * one from the scope above it. Changes after construction end in apply(), which sets the palette,
 * lets the scopes below re-derive, repaints the tree and then calls the listeners.
 */
#include <velmor_ui/view_context.hpp>

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPalette>

namespace velmor::ui {
namespace {

const ThemeData& defaultTheme() {
  static const ThemeData theme = AppTheme::build(AppColors::penLight);
  return theme;
}

void repaintTree(QWidget* root) {
  root->update();
  for (QWidget* child : root->findChildren<QWidget*>()) child->update();
}

}  // namespace

const ThemeData& AppTheme::of(const QWidget* widget) {
  if (const ThemeScope* scope = ThemeScope::nearest(widget)) return scope->theme();
  return defaultTheme();
}

// The widget itself counts, so a scope asked about itself gets itself back; callers that want the
// one above pass parentWidget().
ThemeScope* ThemeScope::nearest(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* scope = dynamic_cast<const ThemeScope*>(w)) return const_cast<ThemeScope*>(scope);
  }
  return nullptr;
}

async::Executor* ThemeScope::executorOf(const QWidget* widget) noexcept {
  // Scopes with no executor are passed over, so a widget under one gets the executor of a scope
  // further out.
  for (ThemeScope* s = nearest(widget); s != nullptr; s = nearest(s->parentWidget())) {
    if (s->executor_ != nullptr) return s->executor_;
  }
  return nullptr;
}

ThemeScope::ThemeScope(ThemeData theme, async::Executor& executor, QWidget* parent)
    : QWidget(parent), executor_(&executor), current_(std::move(theme)) {
  setAutoFillBackground(false);
  setPalette(paletteOf(current_));
}

ThemeScope::ThemeScope(Derive derive, QWidget* parent) : QWidget(parent), derive_(std::move(derive)) {
  current_ = derive_(AppTheme::of(parentWidget()));
  setPalette(paletteOf(current_));
}

ThemeScope::~ThemeScope() { stopAnimation(); }

void ThemeScope::stopAnimation() noexcept {
  if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
  timer_ = 0;
}

void ThemeScope::setTheme(ThemeData theme, bool animate) {
  stopAnimation();
  // A theme set directly ends derivation: rederive() returns at once from here on.
  derive_ = nullptr;
  if (!animate || executor_ == nullptr) {
    from_.reset();
    to_.reset();
    apply(std::move(theme));
    return;
  }
  // Starts from the theme now shown, so a change in mid-animation carries on from the blend on
  // screen instead of jumping.
  from_ = current_;
  to_ = std::move(theme);
  start_ = executor_->now();
  scheduleStep();
}

void ThemeScope::step() {
  // This timer has fired, so its id is cleared before anything can try to cancel it.
  timer_ = 0;
  const double t = std::min(
      1.0, std::chrono::duration<double>(executor_->now() - start_) / std::chrono::duration<double>(kAnimation));
  if (t >= 1.0) {
    // Moved out first, so that listeners run by apply() find no animation left over.
    ThemeData target = std::move(*to_);
    from_.reset();
    to_.reset();
    apply(std::move(target));
    return;
  }
  apply(lerpTheme(*from_, *to_, t));
  scheduleStep();
}

// The next frame of the animation; the last one lands on its end, not a step after it.
void ThemeScope::scheduleStep() {
  const auto next = std::min(executor_->now() + kAnimationStep, start_ + kAnimation);
  timer_ = executor_->scheduleAt(next, [this] { step(); });
}

void ThemeScope::apply(ThemeData theme) {
  current_ = std::move(theme);
  setPalette(paletteOf(current_));
  // Region contexts below follow; the nearest ones re-derive, and theirs in turn.
  // No meta-object of its own: findChildren<ThemeScope*> would match every widget.
  for (QWidget* w : findChildren<QWidget*>()) {
    auto* child = dynamic_cast<ThemeScope*>(w);
    if (child != nullptr && nearest(child->parentWidget()) == this) child->rederive();
  }
  repaintTree(this);
  for (const auto& listener : listeners_) listener();
}

void ThemeScope::rederive() {
  if (!derive_) return;
  ThemeData next = derive_(AppTheme::of(parentWidget()));
  // An unchanged result stops here, which spares the scopes below and the listeners, for instance
  // on a repeated show.
  if (next == current_) return;
  apply(std::move(next));
}

void ThemeScope::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rederive();
}

void ThemeScope::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) rederive();
  QWidget::changeEvent(event);
}

QPalette paletteOf(const ThemeData& t) {
  QPalette p;
  const ColorScheme& s = t.scheme;
  p.setColor(QPalette::Window, toQColor(t.canvasColor));
  p.setColor(QPalette::WindowText, toQColor(s.onSurface));
  p.setColor(QPalette::Base, toQColor(t.input && t.input->fillColor ? *t.input->fillColor : s.surface));
  p.setColor(QPalette::AlternateBase, toQColor(s.surfaceContainerLowOr()));
  p.setColor(QPalette::Text, toQColor(s.onSurface));
  p.setColor(QPalette::PlaceholderText, toQColor(s.onSurfaceVariantOr()));
  p.setColor(QPalette::Button, toQColor(s.surfaceContainerOr()));
  p.setColor(QPalette::ButtonText, toQColor(s.onSurface));
  p.setColor(QPalette::Highlight, toQColor(t.textSelection ? t.textSelection->selection : s.primary));
  p.setColor(QPalette::HighlightedText, toQColor(s.onSurface));
  p.setColor(QPalette::ToolTipBase, toQColor(s.onSurface));
  p.setColor(QPalette::ToolTipText, toQColor(s.surface));
  // These follow the calls without a group, which set all groups and would overwrite the disabled
  // colours.
  p.setColor(QPalette::Disabled, QPalette::Text, toQColor(t.disabledColor));
  p.setColor(QPalette::Disabled, QPalette::WindowText, toQColor(t.disabledColor));
  return p;
}

}  // namespace velmor::ui
