/*
 * Builds one tab from two layers: a surface that paints an animated background and holds a label
 * button and a close button, and an outer widget that adds the context menu. Hover and focus
 * events set flags on the surface and ask for a repaint; the paint works out the wanted fill and
 * starts a fade when it differs from the last goal. Both layers keep a copy of the caller's
 * actions, which the button and menu callbacks read when pressed. The buttons are built anew only
 * when the project, the selection or two theme colours change.
 */
#include "project_tab.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "../menu_items.hpp"
#include "../texts.hpp"
#include <velmor_async/executor.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::projects {

using workspace::RecentProject;

namespace {

constexpr char32_t kProjectGlyph = 0xE25A;  // folder-simple
constexpr char32_t kCloseGlyph = 0xE4F6;    // x
constexpr int kHeight = 28;
constexpr int kIcon = 14;
constexpr int kIconGap = 6;
constexpr int kTabInset = 8;
constexpr int kClose = 24;
constexpr int kEndGap = 4;
constexpr double kTransitionMilliseconds = 200;
constexpr std::chrono::milliseconds kTransitionStep{16};

ui::TextStyle labelStyle(const ui::ThemeData& theme, bool selected) {
  // Resolved with no states, so hover or press doesn't change the font. contentWidth() measures
  // with this style and paintContent() draws with it, so the two agree.
  const ui::ButtonStyle style = ui::AppTheme::projectTabStyle(theme, selected);
  return style.textStyle->resolve({}).value_or(theme.textTheme.labelLarge);
}

// The colours a tab's label and close take from a theme.
std::pair<ui::Argb, ui::Argb> coloursOf(const ui::ThemeData& theme) {
  return {theme.scheme.onSurface, theme.scheme.onSurfaceVariantOr()};
}

// The tab's text button: the project icon, 6, the name cut with an ellipsis. Its surface paints
// the background, so the button paints only its content.
class TabLabel final : public ui::AppStyledButton {
 public:
  TabLabel(Config config, bool selected) : ui::AppStyledButton(std::move(config)), selected_(selected) {}
  [[nodiscard]] int contentWidth() const {
    // The fractional advance rounded up: a whole name is never cut by a rounding.
    const QFontMetricsF metrics(ui::fontOf(labelStyle(ui::AppTheme::of(this), selected_)));
    const int text = static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromStdString(config().text))));
    return kTabInset + kIcon + kIconGap + text + kTabInset;
  }

 protected:
  void paintContent(QPainter& p, const QRect&, ui::Argb foreground) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    p.setPen(QColor::fromRgba(foreground));
    p.setFont(ui::iconFont(theme, kIcon));
    const QRect icon(kTabInset, (height() - kIcon) / 2, kIcon, kIcon);
    p.drawText(icon, Qt::AlignCenter, QString::fromUcs4(&kProjectGlyph, 1));
    const QFont font = ui::fontOf(labelStyle(theme, selected_));
    p.setFont(font);
    // QRect::right() is the last pixel inside, 21 here, so the text starts at 21 + 1 + 6 = 28. A
    // label 87 wide leaves 87 - 28 - 8 = 51 for the name, just what contentWidth() counts for a
    // name 50.2 wide; max() keeps a very narrow label from a negative width.
    const QRect text(icon.right() + 1 + kIconGap, 0, std::max(0, width() - icon.right() - 1 - kIconGap - kTabInset),
                     height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(font).elidedText(QString::fromStdString(config().text), Qt::ElideRight, text.width()));
  }

 private:
  bool selected_;
};

// The close button keeps its place while hidden, but shows nothing and takes nothing.
class TabClose final : public ui::AppStyledButton {
 public:
  using ui::AppStyledButton::AppStyledButton;
  // Switches off painting, mouse and focus instead of calling hide(), and drops the accessible
  // name along with them.
  void setRevealed(bool revealed) {
    revealed_ = revealed;
    setAttribute(Qt::WA_TransparentForMouseEvents, !revealed);
    setFocusPolicy(revealed ? Qt::StrongFocus : Qt::NoFocus);
    setAccessibleName(revealed ? QString::fromStdString(ui::kitTexts().close) : QString());
    update();
  }
  [[nodiscard]] bool revealed() const noexcept { return revealed_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (revealed_) ui::AppStyledButton::paintEvent(event);
  }
  // Hidden, a press that reaches it all the same does nothing.
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        if (!revealed_) {
          event->ignore();
          return false;
        }
        break;
      default:
        break;
    }
    return ui::AppStyledButton::event(event);
  }

 private:
  bool revealed_ = true;
};

}  // namespace

// The painted tab: the project tab style's background for its states, the label and the close.
class ProjectTabSurface final : public QWidget {
 public:
  ProjectTabSurface(const RecentProject& project, bool selected, ProjectTab::Actions actions) {
    // Without this attribute Qt isn't asked to send the hover events from which event() sets
    // hovered_.
    setAttribute(Qt::WA_Hover);
    rebuild(project, selected, std::move(actions));
  }
  // A waiting timer holds a bare this, so it has to be cancelled before the surface is gone.
  ~ProjectTabSurface() override { stopTransition(); }

  void rebuild(const RecentProject& project, bool selected, ProjectTab::Actions actions) {
    // Compared before the fields below are overwritten. label_ is still null on the constructor's
    // call, which therefore always builds the buttons.
    const bool same = label_ != nullptr && project_ == project && selected_ == selected &&
                      builtOn_ == coloursOf(ui::AppTheme::of(this));
    project_ = project;
    selected_ = selected;
    // Stored even when nothing else changed: the button callbacks look actions_ up when pressed,
    // so kept buttons run the new actions.
    actions_ = std::move(actions);
    setObjectName(QString::fromStdString("project-tab-surface-" + project.id));
    ui::setAccessibleSelected(this, selected);
    if (same) return;
    // Read before the delete, because the old label takes its focus with it, for example when a
    // focused tab is renamed. The new label gets it back below; focus on the close isn't carried
    // over.
    const bool labelHadFocus = label_ != nullptr && label_->hasFocus();
    delete label_;
    delete close_;
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    builtOn_ = coloursOf(theme);
    ui::AppStyledButton::Config label;
    label.style = ui::AppTheme::projectTabStyle(theme, selected);
    label.selected = selected;
    label.style.background = ui::StateValue<ui::Argb>(ui::kTransparent);
    label.text = project.name;
    label.tooltip = project.name + "\n" + project.path;
    label.key = "project-tab-" + project.id;
    label.onPressed = [this] {
      if (actions_.select) actions_.select();
    };
    label_ = new TabLabel(std::move(label), selected);
    label_->setParent(this);
    ui::AppStyledButton::Config close;
    close.style = ui::AppTheme::projectTabActionStyle(theme, kClose);
    close.style.iconSize = 14;
    close.glyph = kCloseGlyph;
    close.tooltip = ui::kitTexts().close;
    close.key = "project-tab-close-" + project.id;
    close.onPressed = [this] {
      if (actions_.close) actions_.close();
    };
    close_ = new TabClose(std::move(close));
    close_->setParent(this);
    for (QWidget* w : {static_cast<QWidget*>(label_), static_cast<QWidget*>(close_)}) {
      w->installEventFilter(this);
      // A child added to a parent that is already visible stays hidden until it is shown.
      w->show();
    }
    focused_ = false;
    place();
    if (labelHadFocus) label_->setFocus(Qt::OtherFocusReason);
    sync();
  }

  [[nodiscard]] int contentWidth() const { return label_->contentWidth() + kClose + kEndGap; }
  [[nodiscard]] TabClose* close() const noexcept { return close_; }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
      hovered_ = event->type() == QEvent::HoverEnter;
      sync();
    }
    return QWidget::event(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      // Both buttons are asked, so moving from the label to the close keeps focused_ true and the
      // close revealed.
      focused_ = label_->hasFocus() || close_->hasFocus();
      sync();
    } else if (watched == label_ &&
               (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
      // The filter runs before the label handles the press, while isDown() still has its old
      // value. The queued update repaints after the label has dealt with it.
      QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    }
    return false;
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  // A tab built apart from the window takes the colours of the theme it is shown in.
  void showEvent(QShowEvent*) override {
    if (builtOn_ != coloursOf(ui::AppTheme::of(this))) rebuild(project_, selected_, actions_);
  }
  void paintEvent(QPaintEvent*) override {
    const ui::Argb wanted = targetFill();
    // Compared with to_ and not shown_, since shown_ differs from the goal during a fade and each
    // repaint would start it again.
    if (wanted != to_) transition(wanted);
    // Has to come after the check above, or a transparent tab would never start to fade in.
    if (ui::alphaOf(shown_) == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(path, QColor::fromRgba(shown_));
  }

 private:
  void place() {
    const int closeX = std::max(0, width() - kEndGap - kClose);
    label_->setGeometry(0, 0, closeX, kHeight);
    close_->setGeometry(closeX, (kHeight - kClose) / 2, kClose, kClose);
  }
  void sync() {
    // Focus on the label reveals the close and so makes it focusable, which lets the keyboard move
    // on to it.
    close_->setRevealed(selected_ || hovered_ || focused_);
    update();
  }
  [[nodiscard]] ui::Argb targetFill() const {
    const ui::ButtonStyle style = ui::AppTheme::projectTabStyle(ui::AppTheme::of(this), selected_);
    ui::States states;
    if (selected_) states = states | ui::State::selected;
    if (hovered_) states = states | ui::State::hovered;
    if (focused_) states = states | ui::State::focused;
    if (label_->isDown()) states = states | ui::State::pressed;
    return style.background->resolve(states).value_or(ui::kTransparent);
  }
  // The fill moves to a new state's colour over 200 ms; the first one shows at once.
  void transition(ui::Argb wanted) {
    // Comes first because it cancels on executor_, which is replaced below.
    stopTransition();
    // Starting from the colour now on show lets an interrupted fade turn to its new goal without a
    // jump.
    from_ = shown_;
    to_ = wanted;
    executor_ = painted_ ? ui::ThemeScope::executorOf(this) : nullptr;
    painted_ = true;
    if (executor_ == nullptr) {
      shown_ = wanted;
      return;
    }
    start_ = executor_->now();
    timer_ = executor_->scheduleAfter(kTransitionStep, [this] { stepTransition(); });
  }
  void stepTransition() {
    timer_ = 0;
    // Progress comes from the clock and not from a count of steps, so a late timer skips ahead: 50
    // ms after the start t is 0.25, and from 200 ms on it is 1 and no further step is scheduled.
    const double t = std::min(
        1.0, std::chrono::duration<double, std::milli>(executor_->now() - start_).count() / kTransitionMilliseconds);
    shown_ = ui::lerpColor(from_, to_, t);
    update();
    if (t < 1.0) timer_ = executor_->scheduleAfter(kTransitionStep, [this] { stepTransition(); });
  }
  void stopTransition() noexcept {
    if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
    timer_ = 0;
  }

  RecentProject project_;
  std::pair<ui::Argb, ui::Argb> builtOn_{};  // the colours the label and the close were styled for
  // The background's transition.
  ui::Argb shown_ = ui::kTransparent;
  ui::Argb from_ = ui::kTransparent;
  ui::Argb to_ = ui::kTransparent;
  bool painted_ = false;
  async::Executor* executor_ = nullptr;
  // 0 stands for no timer waiting; otherwise executor_ is the executor that holds it.
  async::TimerId timer_ = 0;
  async::Executor::TimePoint start_{};
  bool selected_ = false;
  bool hovered_ = false;
  bool focused_ = false;
  ProjectTab::Actions actions_;
  TabLabel* label_ = nullptr;
  TabClose* close_ = nullptr;
};

ProjectTab::ProjectTab(RecentProject project, bool selected, Actions actions, QWidget* parent) : QWidget(parent) {
  setObjectName(QString::fromStdString("project-tab-region-" + project.id));
  // Copied before the move below: rename is reached only from this menu, select only from the
  // label, and close from both the menu and the close button.
  actions_ = actions;
  surface_ = new ProjectTabSurface(project, selected, std::move(actions));
  auto* menu = new ui::AppContextMenu(
      [this] {
        std::vector<QWidget*> items;
        items.push_back(
            new ui::AppMenuItem(menuItemConfig({.label = textsOf(this).rename().toStdString(), .onPressed = [this] {
                                                  if (actions_.rename) actions_.rename();
                                                }})));
        items.push_back(new ui::AppMenuItem(menuItemConfig({.label = ui::kitTexts().close, .onPressed = [this] {
                                                              if (actions_.close) actions_.close();
                                                            }})));
        return items;
      },
      surface_);
  region_ = new native::HeaderControlRegion(menu, native::HeaderControlRole::control, this);
}

// Hides QWidget::update(), so a plain repaint of the tab needs the qualified name. The object name
// from the constructor isn't renewed, so the project must keep its id; the bar sees to that by
// looking its tabs up by id.
void ProjectTab::update(RecentProject project, bool selected, Actions actions) {
  actions_ = actions;
  surface_->rebuild(project, selected, std::move(actions));
}

int ProjectTab::contentWidth() const { return surface_->contentWidth(); }
QWidget* ProjectTab::surface() const noexcept { return surface_; }
QWidget* ProjectTab::closeButton() const noexcept { return surface_->close(); }
bool ProjectTab::closeRevealed() const noexcept { return surface_->close()->revealed(); }

void ProjectTab::resizeEvent(QResizeEvent*) { region_->setGeometry(rect()); }

}  // namespace velmor::features::projects
