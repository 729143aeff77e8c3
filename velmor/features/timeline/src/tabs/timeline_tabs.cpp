/*
 * Shows the active project's timelines as a strip of tabs with an add button and a popover list,
 * and runs the commands to open, create, pin, rename and delete them. The content widget listens
 * to the projects state, reduces it to a selection and passes the bar a new config, from which the
 * bar makes its tabs again. Commands are detached coroutines that check the state, may ask the
 * user, and then call the projects notifier; they don't change the tabs themselves. Whatever runs
 * after a wait must test alive_ before it uses the bar.
 */
#include "tabs/timeline_tabs.hpp"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "timeline_parts.hpp"
#include <velmor/features/timeline/timeline_panel_slots.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {
namespace {

using detail::qs;
using workspace::TimelineSummary;

// A scroll view as tall as its content, for a popover that caps its height.
class FittedScroll final : public QScrollArea {
 public:
  explicit FittedScroll(QWidget* parent = nullptr) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
  }
  // The popover sets the width, so the hint leaves it at 0 and asks for the full height of the
  // content, or 0 while no widget is set.
  [[nodiscard]] QSize sizeHint() const override { return {0, widget() != nullptr ? widget()->sizeHint().height() : 0}; }
};

ui::AppStyledButton::Config tabButton(const ui::ThemeData& theme, const TimelineSummary& summary, bool selected,
                                      std::function<void()> onPressed) {
  ui::AppStyledButton::Config config;
  config.style = ui::AppTheme::timelineTabStyle(theme, selected);
  config.text = summary.name;
  config.selected = selected;
  config.onPressed = std::move(onPressed);
  config.key = "timeline-tab-" + summary.id;
  return config;
}

ui::AppStyledButton::Config actionButton(char32_t glyph, const QString& tooltip, std::function<void()> onPressed,
                                         std::string key) {
  ui::AppStyledButton::Config config;
  config.style = ui::AppTheme::timelineTabActionStyle();
  config.glyph = glyph;
  config.onPressed = std::move(onPressed);
  config.tooltip = tooltip.toStdString();
  config.key = std::move(key);
  return config;
}

ui::AppMenuItem::Config menuItem(const QString& label, std::function<void()> onPressed) {
  ui::AppMenuItem::Config config;
  config.label = label.toStdString();
  config.onPressed = std::move(onPressed);
  return config;
}

// A scroll position can only be worked out once the widgets have their geometry, so such jobs wait
// for the end of a frame. The widget may be gone by then; the callers test alive_ for that.
void afterFrame(QWidget* widget, std::function<void()> job) {
  ui::FrameClock::of(widget).addPostFrameCallback(std::move(job));
}

}  // namespace

TimelineTabsSelection selectTimelineTabs(const providers::AsyncValue<workspace::ProjectState>& state,
                                         const std::string& projectId) {
  TimelineTabsSelection selection;
  // With no value yet, no active project or a different one, the selection stays empty, so another
  // project's timelines are not taken for this one's.
  if (!state.value || !state.value->activeProject || state.value->activeProject->id != projectId) return selection;
  const workspace::ProjectState& s = *state.value;
  for (const TimelineSummary& t : s.timelines) selection.timelines.items.push_back({t.id, t.name, t.pinned});
  // A timeline being opened wins over the loaded one, so its tab is marked before loading ends:
  // with A loaded and B opening, B is selected.
  if (s.openingTimelineId) {
    selection.selectedTimelineId = s.openingTimelineId;
  } else if (s.timeline != nullptr) {
    selection.selectedTimelineId = s.timeline->id();
  }
  selection.creating = s.creatingTimeline;
  selection.openingTimelineId = s.openingTimelineId;
  return selection;
}

std::string nextDefaultTimelineName(const QWidget* context, const std::vector<TimelineSummary>& timelines) {
  const l10n::AppLocalizations& texts = detail::textsOf(context);
  // Takes the lowest free number, filling gaps: with the default names for 1 and 3 in use, the
  // result is the one for 2. The loop relies on each n giving a different name.
  for (qint64 n = 1;; ++n) {
    const std::string name = texts.defaultTimelineName(n).toStdString();
    if (std::none_of(timelines.begin(), timelines.end(), [&](const TimelineSummary& t) { return t.name == name; })) {
      return name;
    }
  }
}

// A tab: the pin glyph of a pinned timeline, then the name on one line, at most 180 wide.
class TimelineTabsBar::Tab final : public ui::AppStyledButton {
 public:
  Tab(const TimelineSummary& summary, bool selected, std::function<void()> onPressed, QWidget* parent)
      : ui::AppStyledButton(tabButton(ui::AppTheme::of(parent), summary, selected, std::move(onPressed)), parent),
        pinned_(summary.pinned) {}

  [[nodiscard]] bool pinned() const noexcept { return pinned_; }
  [[nodiscard]] QSize sizeHint() const override {
    const QFont font = ui::fontOf(textStyle());
    const int text = QFontMetrics(font).horizontalAdvance(qs(config().text));
    // 16 of padding, 14 for a pin, the text and 1 spare: a pinned name 60 wide asks for 91. Longer
    // names stop at the maximum and are elided in paintContent.
    const int width = 16 + (pinned_ ? 14 : 0) + text + 1;
    return {std::min(width, kTabMaximumWidth), kTabHeight};
  }

 protected:
  void paintContent(QPainter& p, const QRect& area, ui::Argb foreground) override {
    p.setPen(ui::toQColor(foreground));
    QRect text = area;
    if (pinned_) {
      p.setFont(ui::iconFont(ui::IconFace::fill, 10));
      p.drawText(QRect(area.left(), area.top(), 10, area.height()), Qt::AlignCenter, ui::glyphText(detail::kPinGlyph));
      // The 10-wide glyph and a gap of 4, the same 14 that sizeHint adds for a pinned tab; the two
      // must change together.
      text.setLeft(area.left() + 14);
    }
    const QFont font = ui::fontOf(textStyle());
    p.setFont(font);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(qs(config().text), Qt::ElideRight, text.width()));
  }

 private:
  [[nodiscard]] ui::TextStyle textStyle() const {
    const auto& style = config().style.textStyle;
    // A style with no text style, or with none for the button's present states, falls back to a
    // default one. Measuring and painting both come through here, so they agree on the font.
    return style ? style->resolve(states()).value_or(ui::TextStyle{}) : ui::TextStyle{};
  }
  bool pinned_;
};

TimelineTabsBar::TimelineTabsBar(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent), container_(container), config_(std::move(config)) {
  setObjectName(QStringLiteral("timeline-tabs-bar"));
  setFixedHeight(kHeight);
  const auto& texts = detail::textsOf(parent);
  scroll_ = std::make_unique<ui::ScrollController>();
  strip_ = new QScrollArea;
  strip_->setObjectName(QStringLiteral("timeline-tabs-list"));
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->viewport()->setAutoFillBackground(false);
  strip_->setAutoFillBackground(false);
  // The bar takes the strip's wheel events itself, in eventFilter, to turn a vertical wheel into
  // sideways scrolling.
  strip_->viewport()->installEventFilter(this);
  row_ = new QWidget;
  row_->setAutoFillBackground(false);
  strip_->setWidget(row_);
  scroll_->attach(strip_);
  ui::ScrollEdgeFade::Config fade;
  fade.controller = scroll_.get();
  fade.child = strip_;
  fade.axis = Qt::Horizontal;
  fade_ = new ui::ScrollEdgeFade(std::move(fade), this);
  add_ = new ui::AppStyledButton(
      actionButton(
          detail::kPlusGlyph, texts.createTimelineHint(), [this] { createTimeline().detach(); }, "timeline-add-button"),
      this);
  ui::AppPopover::Config list;
  list.builder = [this, texts = &texts](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    return new ui::AppStyledButton(actionButton(
                                       detail::kListGlyph, texts->timelines(),
                                       [this, toggle] {
                                         // toggle runs first, so the deferred job in
                                         // revealListSelection can tell whether this press opened
                                         // or closed the list.
                                         toggle();
                                         revealListSelection();
                                       },
                                       "timeline-list-button"),
                                   parent);
  };
  list.content = [this] { return listContent(); };
  list.width = 220;
  list.maxHeight = 320;
  list.alignEnd = true;
  list.radius = 20;
  list_ = new ui::AppPopover(std::move(list), this);
  rebuildTabs();
  // The callback holds only a weak reference, which expires with the bar, and tests it before
  // touching this. It waits for a frame because the strip has no final width until the bar has
  // been given its geometry.
  std::weak_ptr<bool> alive = alive_;
  afterFrame(this, [this, alive] {
    if (!alive.expired()) scrollToSelected();
  });
}

TimelineTabsBar::~TimelineTabsBar() {
  *alive_ = false;
  // scroll_ is a member and is destroyed before the QWidget base deletes the child widgets, so it
  // lets go of the strip while both still exist.
  scroll_->detach(strip_);
}

workspace::Projects& TimelineTabsBar::projects() const { return container_.notifier(workspace::projectsProvider); }

void TimelineTabsBar::setConfig(Config config) {
  const bool selectionChanged = config.selectedTimelineId != config_.selectedTimelineId;
  // The tabs are all made anew, so the scroll offset is saved and put back. The strip moves to the
  // selected tab only when the selection changed; after a rename or a pin it stays where the user
  // left it.
  const int offset = strip_->horizontalScrollBar()->value();
  config_ = std::move(config);
  rebuildTabs();
  strip_->horizontalScrollBar()->setValue(offset);
  if (!selectionChanged) return;
  std::weak_ptr<bool> alive = alive_;
  afterFrame(this, [this, alive] {
    if (!alive.expired()) scrollToSelected();
  });
}

const TimelineSummary* TimelineTabsBar::summary(const std::string& timelineId) const {
  const auto found = std::find_if(config_.timelines.begin(), config_.timelines.end(),
                                  [&](const TimelineSummary& t) { return t.id == timelineId; });
  return found == config_.timelines.end() ? nullptr : &*found;
}

ui::AppStyledButton* TimelineTabsBar::tab(const std::string& timelineId) const {
  for (const auto& [id, button] : tabs_) {
    if (id == timelineId) return button;
  }
  return nullptr;
}

void TimelineTabsBar::rebuildTabs() {
  // deleteLater keeps an old tab alive until control is back in the event loop, so a rebuild that
  // starts in a tab's own handler does not destroy it there. Until then old and new share row_,
  // hence the hide.
  for (QObject* child : row_->children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) {
      w->hide();
      w->deleteLater();
    }
  }
  tabs_.clear();
  int x = 0;
  for (const TimelineSummary& summary : config_.timelines) {
    QWidget* item = makeTab(summary);
    // makeTab has just appended its button, so back() is this tab's. The geometry goes on the
    // returned menu widget, not on the button.
    const QSize hint = tabs_.back().second->sizeHint();
    item->setGeometry(x, (kHeight - kTabHeight) / 2, hint.width(), kTabHeight);
    item->show();
    x += hint.width() + kTabGap;
  }
  // The last tab adds one gap too many. With no tabs the difference is negative and the width
  // becomes 0.
  row_->resize(std::max(0, x - kTabGap), kHeight);
  relayout();
}

QWidget* TimelineTabsBar::makeTab(const TimelineSummary& summary) {
  const std::string id = summary.id;
  auto* button = new Tab(summary, id == config_.selectedTimelineId, [this, id] { openTimeline(id).detach(); }, row_);
  ui::setAccessibleSelected(button, id == config_.selectedTimelineId);
  // The callback holds a copy of the summary, not a reference into config_, which setConfig may
  // replace before the menu is opened.
  auto* menu = new ui::AppContextMenu([this, summary] { return tabMenu(summary); }, button, row_);
  tabs_.emplace_back(id, button);
  return menu;
}

std::vector<QWidget*> TimelineTabsBar::tabMenu(const TimelineSummary& summary) {
  const auto& texts = detail::textsOf(this);
  const std::string id = summary.id;
  auto* pin = new ui::AppMenuItem(menuItem(summary.pinned ? texts.unpinTimeline() : texts.pinTimeline(),
                                           [this, id] { togglePinned(id).detach(); }));
  pin->setObjectName(qs("timeline-pin-" + id));
  auto* rename = new ui::AppMenuItem(menuItem(texts.rename(), [this, id] { renameTimeline(id).detach(); }));
  rename->setObjectName(qs("timeline-rename-" + id));
  ui::AppMenuItem::Config remove = menuItem(texts.deleteAction(), nullptr);
  remove.destructive = true;
  // The last timeline's delete item gets no handler. deleteTimeline tests the count again, since
  // the list may have shrunk after the menu was built.
  if (config_.timelines.size() > 1) remove.onPressed = [this, id] { deleteTimeline(id).detach(); };
  auto* deletion = new ui::AppMenuItem(std::move(remove));
  deletion->setObjectName(qs("timeline-delete-" + id));
  return {pin, rename, deletion};
}

QWidget* TimelineTabsBar::listContent() {
  auto* scroll = new FittedScroll;
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (const TimelineSummary& summary : config_.timelines) {
    const std::string id = summary.id;
    ui::AppMenuItem::Config item = menuItem(qs(summary.name), [this, id] { openTimeline(id).detach(); });
    item.selected = id == config_.selectedTimelineId;
    item.trailingCheck = true;
    auto* entry = new ui::AppMenuItem(std::move(item));
    // revealListSelection finds the selected entry by this name, so both must build it the same
    // way.
    entry->setObjectName(qs("timeline-menu-" + id));
    // Fixed height: the list scrolls rather than squeezing its entries into the popover.
    entry->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(entry);
  }
  scroll->setWidget(column);
  // The popover's own surface shows through (the scroll area fills what it is given).
  column->setAutoFillBackground(false);
  listScroll_ = scroll;
  return scroll;
}

void TimelineTabsBar::revealListSelection() {
  std::weak_ptr<bool> alive = alive_;
  afterFrame(this, [this, alive] {
    // The press may have closed the list, or it may be closed again by the time the frame ends;
    // then there is nothing to scroll.
    if (alive.expired() || !list_->isOpen()) return;
    auto* scroll = list_->panel() != nullptr ? list_->panel()->findChild<QScrollArea*>() : nullptr;
    if (scroll == nullptr || scroll->widget() == nullptr) return;
    auto* entry = scroll->widget()->findChild<QWidget*>(qs("timeline-menu-" + config_.selectedTimelineId));
    if (entry == nullptr) return;
    QScrollBar* bar = scroll->verticalScrollBar();
    // Puts the entry's middle at the middle of the view: an entry centred at 500 in a view 320
    // high asks for 340. The clamp holds entries near the ends within the bar's range.
    const int centred = entry->geometry().center().y() - scroll->viewport()->height() / 2;
    bar->setValue(std::clamp(centred, bar->minimum(), bar->maximum()));
  });
}

void TimelineTabsBar::scrollToSelected() {
  ui::AppStyledButton* selected = tab(config_.selectedTimelineId);
  if (selected == nullptr) return;
  QScrollBar* bar = strip_->horizontalScrollBar();
  // The parent's geometry, because rebuildTabs positions the menu widget around the button.
  // QRect::right() is the last pixel inside, hence the + 1 below. In a strip 300 wide at offset 0,
  // a tab from 350 to 450 moves the offset to 150; a tab already in view moves nothing.
  const QRect place = selected->parentWidget()->geometry();
  const int view = strip_->viewport()->width();
  // The end edge first, then the start edge: a tab wider than the strip shows its start.
  if (place.right() + 1 > bar->value() + view) bar->setValue(place.right() + 1 - view);
  if (place.left() < bar->value()) bar->setValue(place.left());
}

void TimelineTabsBar::relayout() {
  // The list button is pinned to the right edge and the add button follows the tabs until the
  // strip is full. At width 400 the list button starts at 368; a full strip, the gap and the
  // 24-wide add button then end at 360, leaving 8 between the two buttons. In a narrow bar the
  // strip shrinks to 0.
  const int listLeft = width() - 8 - 24;
  const int available = std::max(0, listLeft - 8 - 8 - 24 - kTabGap);
  const int stripWidth = std::min(row_->width(), available);
  fade_->setGeometry(8, 0, stripWidth, kHeight);
  // With no strip to show, the add button moves to the left margin without a gap.
  const int addLeft = 8 + stripWidth + (stripWidth > 0 ? kTabGap : 0);
  add_->setGeometry(addLeft, (kHeight - 24) / 2, 24, 24);
  list_->setGeometry(listLeft, (kHeight - 24) / 2, 24, 24);
}

void TimelineTabsBar::resizeEvent(QResizeEvent*) { relayout(); }

void TimelineTabsBar::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ui::toQColor(ui::AppTheme::timelineTabsBackground(ui::AppTheme::of(this))));
}

void TimelineTabsBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The tabs' styles are read from the theme when they are made.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuildTabs();
}

bool TimelineTabsBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched != strip_->viewport() || event->type() != QEvent::Wheel) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  const QPoint pixels = wheel->pixelDelta();
  const QPoint angle = wheel->angleDelta();
  // Pixel deltas are used where the device reports them, otherwise the angle is taken as pixels.
  // The vertical part wins over the horizontal, and the sign is turned: a notch of 120 away from
  // the user moves the offset from 300 to 180.
  const int vertical = pixels.isNull() ? angle.y() : pixels.y();
  const int horizontal = pixels.isNull() ? angle.x() : pixels.x();
  const int delta = -(vertical != 0 ? vertical : horizontal);
  // Even a wheel event without movement is consumed, so the scroll area does not handle it as
  // well.
  if (delta == 0) return true;
  QScrollBar* bar = strip_->horizontalScrollBar();
  bar->setValue(std::clamp(bar->value() + delta, bar->minimum(), bar->maximum()));
  return true;
}

// ---- Commands -------------------------------------------------------------------------------------

bool TimelineTabsBar::busy() const {
  // Creating and opening come with the config; projectBusy is not part of it and is read from the
  // state at the moment of asking.
  if (config_.creating || config_.openingTimelineId) return true;
  const auto& state = container_.read(workspace::projectsProvider);
  return state.value && state.value->projectBusy;
}

// Does not use busy(), because another timeline may be chosen while one is still opening. The
// selected id is the opening one in that case, so pressing that tab again does nothing. The id is
// taken by value, as in the other commands, so it lives in the coroutine's frame after the button
// that started it is gone.
async::Task<void> TimelineTabsBar::openTimeline(std::string timelineId) {
  const auto& state = container_.read(workspace::projectsProvider);
  if (config_.creating || (state.value && state.value->projectBusy) || timelineId == config_.selectedTimelineId) {
    co_return;
  }
  (void)co_await projects().openTimeline(config_.projectId, std::move(timelineId));
}

async::Task<void> TimelineTabsBar::createTimeline() {
  if (busy()) co_return;
  // A full project gets a notice instead of a request; with no notification host around, the press
  // has no effect.
  if (config_.timelines.size() >= workspace::Projects::kTimelineLimit) {
    if (auto* host = shared::ErrorNotificationHost::maybeOf(this)) {
      shared::ErrorNotification notice;
      notice.text = detail::textsOf(this).timelineLimitReached();
      notice.isFailure = true;
      host->show(std::move(notice));
    }
    co_return;
  }
  (void)co_await projects().createTimeline(nextDefaultTimelineName(this, config_.timelines));
}

async::Task<void> TimelineTabsBar::togglePinned(std::string timelineId) {
  // Points into config_.timelines and is valid only until setConfig runs, so the pin state is read
  // while the call's arguments are made, before any wait.
  const TimelineSummary* found = summary(timelineId);
  if (busy() || found == nullptr) co_return;
  (void)co_await projects().setTimelinePinned(std::move(timelineId), !found->pinned);
}

async::Task<void> TimelineTabsBar::renameTimeline(std::string timelineId) {
  const TimelineSummary* found = summary(timelineId);
  const auto& state = container_.read(workspace::projectsProvider);
  if (busy() || found == nullptr || !state.value || !state.value->activeProject ||
      state.value->activeProject->id != config_.projectId) {
    co_return;
  }
  // The coroutine holds its own share of the callback, so it outlives the wait for the answer even
  // if the provider's value is replaced.
  const std::shared_ptr<const AskName> askName = container_.read(askNameProvider);
  if (askName == nullptr || !*askName) co_return;
  const auto& texts = detail::textsOf(this);
  // Copied before the wait: setConfig may replace config_ while the question is open, and found
  // would then dangle.
  const std::string current = found->name;
  const std::weak_ptr<bool> alive = alive_;
  // Built before the co_await: a braced argument inside it miscompiles on GCC 12.
  NameRequest request;
  request.title = texts.rename().toStdString();
  request.hint = texts.name().toStdString();
  request.initialValue = current;
  request.confirmLabel = texts.rename().toStdString();
  const std::optional<std::string> answer = co_await (*askName)(this, std::move(request));
  // alive is tested first, as the bar may be gone by now. A dismissed question or an unchanged
  // name ends here without a request.
  if (alive.expired() || !answer || *answer == current) co_return;
  // Read again, since the state may have changed during the wait and the project may be closed.
  const auto& after = container_.read(workspace::projectsProvider);
  if (!after.value || !after.value->activeProject) co_return;
  (void)co_await projects().renameTimeline(*after.value->activeProject, std::move(timelineId), *answer);
}

async::Task<void> TimelineTabsBar::deleteTimeline(std::string timelineId) {
  const TimelineSummary* found = summary(timelineId);
  if (busy() || found == nullptr || config_.timelines.size() <= 1) co_return;
  const auto& texts = detail::textsOf(this);
  const QString name = qs(found->name);
  const std::weak_ptr<bool> alive = alive_;
  const std::optional<bool> answer =
      co_await ui::showAppDialog<bool>(this, [&texts, name](ui::AppDialogRoute<bool>& route) -> QWidget* {
        ui::AppDialog::Config dialog;
        dialog.title = texts.deleteAction().toStdString();
        dialog.description = texts.deleteTimelineConfirmation(name).toStdString();
        ui::AppDialogAction cancel;
        cancel.label = texts.cancel().toStdString();
        cancel.onPressed = [&route] { route.close(false); };
        ui::AppDialogAction confirm;
        confirm.label = texts.deleteAction().toStdString();
        confirm.onPressed = [&route] { route.close(true); };
        confirm.kind = ui::AppDialogAction::Kind::filled;
        confirm.key = "timeline-delete-confirm";
        dialog.actions = {std::move(cancel), std::move(confirm)};
        dialog.width = 420;
        return new ui::AppDialog(std::move(dialog), route.host());
      });
  // An empty answer and false both differ from true, so nothing short of the confirm button
  // deletes the timeline.
  if (alive.expired() || answer != true) co_return;
  (void)co_await projects().deleteTimeline(std::move(timelineId));
}

// ---- Content --------------------------------------------------------------------------------------

TimelineTabsContent::TimelineTabsContent(providers::ProviderContainer& container, std::string projectId,
                                         std::string timelineId, QWidget* parent)
    : QWidget(parent), container_(container), projectId_(std::move(projectId)), timelineId_(std::move(timelineId)) {
  const std::string id = projectId_;
  watch_ = container_.listenSelect(
      workspace::projectsProvider,
      [id](const providers::AsyncValue<workspace::ProjectState>& s) { return selectTimelineTabs(s, id); },
      std::function<void(const TimelineTabsSelection&)>([this](const TimelineTabsSelection& s) { present(s); }));
  // Fills the bar from the state as it stands, without waiting for the first change.
  present(selectTimelineTabs(container_.read(workspace::projectsProvider), projectId_));
}

void TimelineTabsContent::present(const TimelineTabsSelection& selection) {
  TimelineTabsBar::Config config;
  config.projectId = projectId_;
  // While the state names neither an opening nor a loaded timeline, the one given at construction
  // counts as selected.
  config.selectedTimelineId = selection.selectedTimelineId.value_or(timelineId_);
  config.creating = selection.creating;
  config.openingTimelineId = selection.openingTimelineId;
  const auto& state = container_.read(workspace::projectsProvider);
  // The selection carries no summaries in the form the bar needs, so they are taken from the
  // state, again only if this project is the active one; otherwise the bar gets an empty list.
  if (state.value && state.value->activeProject && state.value->activeProject->id == projectId_) {
    config.timelines = state.value->timelines;
  }
  // The first call makes the bar; later ones give the same bar a new config, which lets it keep
  // its scroll offset.
  if (bar_ == nullptr) {
    bar_ = new TimelineTabsBar(container_, std::move(config), this);
    bar_->setGeometry(rect());
    return;
  }
  bar_->setConfig(std::move(config));
}

void TimelineTabsContent::resizeEvent(QResizeEvent*) {
  if (bar_ != nullptr) bar_->setGeometry(rect());
}

}  // namespace velmor::features::timeline
