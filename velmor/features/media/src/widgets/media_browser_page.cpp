/*
 * Lays out a media browser for touch: a header with import, category and layout controls, a
 * progress bar, the media body and a button that adds the selected asset to the timeline. State
 * listens to the controller, the import, the projects, the timeline session and the asset's
 * availability. Relevant changes rebuild the widgets, or just the add button, from the current
 * state and then arrange them. The watches are set up before the first rebuild, so their callbacks
 * must cope with a missing add button. The page and the drawer wrap this same browser.
 */
#include <velmor/features/media/media_browser_page.hpp>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

#include "body/media_body_state.hpp"
#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_feedback.hpp>
#include <velmor/features/media/resource_section.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

namespace {

constexpr int kControl = 48;
constexpr int kPadding = 8;

// A filled button with an icon before its one-line text.
class IconTextButton final : public ui::AppStyledButton {
 public:
  IconTextButton(Config config, char32_t glyph, QWidget* parent)
      : ui::AppStyledButton(std::move(config), parent), glyph_(glyph) {}

 protected:
  // Centres the icon and the text as one block. In an area 200 wide with text 60 wide, the block
  // is 18 + 8 + 60 = 86, so it starts 57 from the left edge.
  void paintContent(QPainter& painter, const QRect& area, ui::Argb foreground) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const QFont font = ui::fontOf(theme.textTheme.labelLarge);
    const QString text = QString::fromStdString(config().text);
    const int icon = 18;
    const int gap = 8;
    const QFontMetrics metrics(font);
    // Only what the icon and the gap leave is open to the text; an area narrower than 26 leaves 0,
    // not a negative width.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0, area.width() - icon - gap));
    const int total = icon + gap + metrics.horizontalAdvance(shown);
    const int left = area.left() + std::max(0, (area.width() - total) / 2);
    painter.setPen(ui::toQColor(foreground));
    painter.setFont(ui::iconFont(ui::IconFace::regular, icon));
    painter.drawText(QRect(left, area.top(), icon, area.height()), Qt::AlignCenter, ui::glyphText(glyph_));
    painter.setFont(font);
    // QRect::right() is the last column inside the rectangle, hence the + 1 for the full width.
    painter.drawText(QRect(left + icon + gap, area.top(), area.right() - left - icon - gap + 1, area.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }

 private:
  char32_t glyph_;
};

// What the touch browser reads of the project state.
struct TouchProjectView {
  std::optional<std::string> activeProjectId;
  // The assets and the timeline id stay empty unless the active project is the one this browser
  // was made for.
  std::vector<AssetDocument> assets;
  std::optional<std::string> timelineId;
  // This flag and openingTimelineId are not drawn from here; they are compared so that a change in
  // them causes a rebuild.
  bool projectBusy = false;
  std::optional<std::string> openingTimelineId;
};

}  // namespace

// Holds the browser's data, subscriptions and child widgets. The widget pointers do not own: the
// widgets belong to their Qt parents, with the listener on top, the surface inside it and the rest
// inside the surface.
struct TouchMediaBrowser::State {
  State(TouchMediaBrowser& owner, providers::ProviderContainer& c, std::string id)
      : browser(owner), container(c), projectId(std::move(id)) {
    controller = container.read(mediaBrowserProvider(projectId));
  }
  ~State() {
    *alive = false;
    // The registered callback holds a raw pointer to this State, so it must be removed before the
    // State goes. An id of 0 means that none was registered.
    if (controllerListener != 0) controller->removeListener(controllerListener);
  }

  void build();
  void watch();
  void watchSession();
  void watchSelected();
  [[nodiscard]] TouchProjectView readProject() const;
  [[nodiscard]] std::optional<AssetDocument> selectedAsset() const;
  [[nodiscard]] bool canAdd() const;
  void rebuild();
  void rebuildHeader();
  void rebuildAdd();
  void add();
  void arrange();

  TouchMediaBrowser& browser;
  providers::ProviderContainer& container;
  std::string projectId;
  std::shared_ptr<MediaBrowserController> controller;
  providers::ChangeNotifier::ListenerId controllerListener = 0;
  providers::Subscription importWatch;
  providers::Subscription projectsWatch;
  providers::Subscription sessionWatch;
  providers::Subscription availabilityWatch;
  // The last snapshot of the project state, against which the next one is compared.
  TouchProjectView project;
  // The timeline that session belongs to; watchSession does nothing while it is unchanged.
  std::optional<std::string> watchedTimeline;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  std::optional<std::string> watchedAsset;
  // Empty while nothing is selected or no value has come in yet; canAdd treats both as not
  // available.
  std::optional<MediaAvailability> availability;

  MediaImportFeedbackListener* listener = nullptr;
  detail::MediaSurface* surface = nullptr;
  QWidget* header = nullptr;
  ui::AppStyledButton* importButton = nullptr;
  ui::AppSelect<std::string>* category = nullptr;
  ui::AppStyledButton* layoutToggle = nullptr;
  detail::IndeterminateProgressBar* progress = nullptr;
  // Replaced when the layout switches between grid and list, so the pointer must not be kept
  // across a rebuild.
  MediaBrowserBody* body = nullptr;
  // Null until the first rebuild has made all the other widgets. arrange and the watch callbacks
  // test it for that reason.
  ui::AppStyledButton* addButton = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Creates the widgets that last for the browser's whole life, then the watches, then the parts
// that rebuild replaces. The header and the progress bar must exist before rebuild uses them.
void TouchMediaBrowser::State::build() {
  surface = new detail::MediaSurface;
  surface->onResize = [this] { arrange(); };
  header = new QWidget(surface);
  header->setObjectName(QStringLiteral("media-panel-header"));
  progress = new detail::IndeterminateProgressBar(surface);
  progress->hide();
  // The listener becomes the parent of the surface, so deleting the listener deletes the whole
  // widget tree below it.
  listener = new MediaImportFeedbackListener(controller->importFeedback(), surface, &browser);
  watch();
  rebuild();
}

void TouchMediaBrowser::State::watch() {
  controllerListener = controller->addListener([this] { rebuild(); });
  importWatch = container.listen(workspace::externalMediaImportProvider(projectId),
                                 [this](const auto*, const auto&) { rebuild(); });
  // Read before listening, so that the first notification has a snapshot to compare with.
  project = readProject();
  projectsWatch = container.listen(workspace::projectsProvider, [this](const auto*, const auto&) {
    TouchProjectView next = readProject();
    // Other changes to the project state would rebuild the widgets for nothing, so only the fields
    // used here are compared.
    const bool same = next.activeProjectId == project.activeProjectId && next.timelineId == project.timelineId &&
                      next.projectBusy == project.projectBusy && next.openingTimelineId == project.openingTimelineId &&
                      detail::sameAssetList(next.assets, project.assets);
    if (same) return;
    project = std::move(next);
    // Comes before rebuild, so that the add button is not judged by the session of the previous
    // timeline.
    watchSession();
    rebuild();
  });
  watchSession();
}

TouchProjectView TouchMediaBrowser::State::readProject() const {
  TouchProjectView view;
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  if (state == nullptr) return view;
  if (state->activeProject) view.activeProjectId = state->activeProject->id;
  // While another project is active, its assets and timeline must not show up here, so the view
  // keeps them empty.
  if (view.activeProjectId == projectId) {
    view.assets = state->assets;
    if (state->timeline) view.timelineId = state->timeline->id();
  }
  view.projectBusy = state->projectBusy;
  view.openingTimelineId = state->openingTimelineId;
  return view;
}

// Follows the session of the current timeline. The old subscription is closed and the session
// cleared first, so the add button cannot rely on a session of a timeline that is no longer shown.
void TouchMediaBrowser::State::watchSession() {
  if (project.timelineId == watchedTimeline) return;
  watchedTimeline = project.timelineId;
  sessionWatch.close();
  session = nullptr;
  if (!watchedTimeline) return;
  sessionWatch = container.listen(
      workspace::editorTimelineProvider({projectId, *watchedTimeline}),
      [this](const auto*, const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>& value) {
        // A value that is still loading or failed counts as no session.
        session = value.value.value_or(nullptr);
        if (addButton != nullptr) rebuildAdd();
      },
      true);
}

// Looks the controller's selected id up in the snapshot. An id that is not among the assets, for
// example after its asset was removed, counts as no selection.
std::optional<AssetDocument> TouchMediaBrowser::State::selectedAsset() const {
  const std::optional<std::string>& id = controller->selectedAssetId();
  if (!id) return std::nullopt;
  for (const AssetDocument& asset : project.assets) {
    if (asset.id() == *id) return asset;
  }
  return std::nullopt;
}

void TouchMediaBrowser::State::watchSelected() {
  const std::optional<AssetDocument> asset = selectedAsset();
  const std::optional<std::string> id = asset ? std::optional<std::string>(asset->id()) : std::nullopt;
  // The same asset keeps its subscription. With no asset before or now there is nothing to do
  // either, unless an old availability still has to be cleared.
  if (id == watchedAsset && (id || !availability)) return;
  watchedAsset = id;
  availabilityWatch.close();
  // The old value speaks of another asset, so the add button must wait for a new one.
  availability.reset();
  if (!asset) return;
  availabilityWatch = container.listen(
      workspace::mediaAvailabilityProvider({projectId, *asset}),
      [this](const auto*, const providers::AsyncValue<MediaAvailability>& value) {
        availability = value.value;
        if (addButton != nullptr) rebuildAdd();
      },
      true);
}

// An asset can be added only if editing is allowed, the asset is in this project, the session has
// an active sequence and the media is known to be available. An empty availability compares
// unequal, so an unknown state blocks adding.
bool TouchMediaBrowser::State::canAdd() const {
  return controller->canEdit() && selectedAsset().has_value() && session != nullptr &&
         session->activeSequenceId().has_value() && availability == MediaAvailability::available;
}

// ---- Building the content ------------------------------------------------------------------------

void TouchMediaBrowser::State::rebuild() {
  // The order matters: watchSelected must run before rebuildAdd, which reads the availability, and
  // the body must exist before rebuildAdd, which calls arrange.
  rebuildHeader();
  // The body is kept across rebuilds unless the layout changed, since the grid setting is passed
  // only on creation.
  if (body == nullptr || body->config().grid != controller->grid()) {
    delete body;
    body = new MediaBrowserBody(
        container, {.projectId = projectId, .grid = controller->grid(), .allowsDrag = false, .desktop = false},
        surface);
    body->setObjectName(QStringLiteral("media-panel-body"));
    body->show();
  }
  progress->setVisible(controller->importing());
  watchSelected();
  rebuildAdd();
  arrange();
}

// Replaces the three header controls with new ones made from the controller's state and the
// current texts.
void TouchMediaBrowser::State::rebuildHeader() {
  delete importButton;
  delete category;
  delete layoutToggle;
  const ui::ThemeData& theme = ui::AppTheme::of(&browser);
  const l10n::AppLocalizations& texts = detail::textsOf(&browser);
  ui::AppStyledButton::Config importConfig;
  importConfig.style = theme.textButton.value_or(ui::ButtonStyle{});
  importConfig.style.minimumSize = ui::Size{0, kControl};
  importConfig.text = texts.importMedia().toStdString();
  importConfig.key = "media-import-button";
  // The action is set only while importing is allowed. The task is detached, which pickMediaFiles
  // permits because it catches every exception.
  if (controller->canImport()) importConfig.onPressed = [this] { pickMediaFiles(controller).detach(); };
  importButton = new ui::AppStyledButton(std::move(importConfig), header);

  ui::AppSelect<std::string>::Config select;
  select.value = std::string(name(controller->filter()));
  select.filled = true;  // it takes the header's free width
  select.height = kControl;
  for (const MediaFilter filter : kMediaFilters) {
    select.options.emplace_back(std::string(name(filter)), mediaFilterLabel(texts, filter).toStdString());
  }
  // The options carry the filter's name as their value, so the chosen string is matched against
  // the same names to get back to the filter.
  select.onChanged = [this](const std::string& chosen) {
    for (const MediaFilter filter : kMediaFilters) {
      if (name(filter) == chosen) controller->setFilter(filter);
    }
  };
  category = new ui::AppSelect<std::string>(std::move(select), header);
  category->setObjectName(QStringLiteral("media-category-picker"));

  ui::AppStyledButton::Config toggle;
  toggle.style = ui::AppTheme::iconButtonStyle(theme);
  toggle.style.fixedSize = ui::Size{kControl, kControl};
  // Glyph and tooltip show the layout that a press leads to: in the grid the button shows the
  // list.
  toggle.glyph = controller->grid() ? detail::MediaGlyph::list : detail::MediaGlyph::grid;
  toggle.tooltip = (controller->grid() ? texts.listLayout() : texts.gridLayout()).toStdString();
  toggle.key = "media-layout-toggle";
  toggle.onPressed = [this] { controller->setGrid(!controller->grid()); };
  layoutToggle = new ui::AppStyledButton(std::move(toggle), header);
  // Qt keeps a child hidden when it is added to a parent that is already visible, so new controls
  // are shown explicitly.
  for (QWidget* w :
       {static_cast<QWidget*>(importButton), static_cast<QWidget*>(category), static_cast<QWidget*>(layoutToggle)}) {
    w->show();
  }
}

// Replaces the button so that its action matches canAdd. It also runs alone when the session or
// the availability changes, so it calls arrange itself to place the new button.
void TouchMediaBrowser::State::rebuildAdd() {
  delete addButton;
  const ui::ThemeData& theme = ui::AppTheme::of(&browser);
  ui::AppStyledButton::Config c;
  c.style = theme.filledButton.value_or(ui::ButtonStyle{});
  c.style.minimumSize = ui::Size{0, kControl};
  c.text = detail::textsOf(&browser).addToTimeline().toStdString();
  c.key = "media-add-to-timeline";
  if (canAdd()) c.onPressed = [this] { add(); };
  addButton = new IconTextButton(std::move(c), detail::MediaGlyph::add, surface);
  addButton->show();
  arrange();
}

// Starts the insertion and returns at once; a failure is reported when the task ends.
void TouchMediaBrowser::State::add() {
  const std::optional<AssetDocument> asset = selectedAsset();
  if (!asset) return;
  // The lambda captures nothing on purpose: the closure is gone when add returns, while the
  // parameters live on in the coroutine frame.
  const auto run = [](std::shared_ptr<MediaBrowserController> target, AssetDocument chosen,
                      QPointer<TouchMediaBrowser> owner) -> async::Task<void> {
    bool done = false;
    try {
      auto inserting = target->insertAsset(std::move(chosen));
      done = co_await std::move(inserting);
    } catch (...) {
      done = false;
    }
    // The browser may have been destroyed during the wait. The QPointer is null then, and there is
    // no widget from which to look for a host.
    if (done || !owner) co_return;
    if (shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(owner)) {
      shared::ErrorNotification notice;
      notice.text = detail::textsOf(owner).operationFailed();
      notice.isFailure = true;
      host->show(std::move(notice));
    }
  };
  run(controller, *asset, QPointer<TouchMediaBrowser>(&browser)).detach();
}

// Places everything by hand, from the top down for the header, the progress bar and the body, and
// from the bottom up for the add button.
void TouchMediaBrowser::State::arrange() {
  if (surface == nullptr || addButton == nullptr) return;
  const int w = surface->width();
  header->setGeometry(0, 0, w, kHeaderHeight);
  const int top = (kHeaderHeight - kControl) / 2;
  const int importWidth = std::max(kControl, importButton->sizeHint().width());
  importButton->setGeometry(kPadding, top, importWidth, kControl);
  layoutToggle->setGeometry(w - kPadding - kControl, top, kControl, kControl);
  const int categoryLeft = kPadding + importWidth + kPadding;
  // Takes what the neighbours leave. With a width of 360 and an import button 100 wide it starts
  // at 116 and is 360 - 116 - 16 - 48 = 180 wide, ending 8 before the toggle at 304.
  category->setGeometry(categoryLeft, top, std::max(0, w - categoryLeft - 2 * kPadding - kControl), kControl);
  int y = kHeaderHeight;
  // Asks about the bar's own state relative to the surface, so the answer holds even while the
  // browser itself is hidden.
  if (progress->isVisibleTo(surface)) {
    progress->setGeometry(0, y, w, detail::IndeterminateProgressBar::kHeight);
    y += detail::IndeterminateProgressBar::kHeight;
  }
  const int addHeight = std::max(kControl, addButton->sizeHint().height());
  // With a surface 600 high and a button 48 high, this is 536: the body ends there and the button
  // runs from 544 to 592, with 8 free on both sides.
  const int bottom = surface->height() - addHeight - 2 * kPadding;
  body->setGeometry(0, y, w, std::max(0, bottom - y));
  addButton->setGeometry(kPadding, bottom + kPadding, std::max(0, w - 2 * kPadding), addHeight);
}

// ---- The widgets ---------------------------------------------------------------------------------

TouchMediaBrowser::TouchMediaBrowser(providers::ProviderContainer& container, std::string projectId, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>(*this, container, std::move(projectId))) {
  setObjectName(QStringLiteral("touch-media-browser"));
  // Runs in the constructor's body because the widgets made here may lead to events that use
  // state_, which must be set by then.
  state_->build();
}

// Deletes the widgets while the State they call back into still exists; left to the QWidget base,
// they would outlive it. The null surface makes a late call to arrange return early.
TouchMediaBrowser::~TouchMediaBrowser() {
  delete state_->listener;
  state_->listener = nullptr;
  state_->surface = nullptr;
}

const std::string& TouchMediaBrowser::projectId() const noexcept { return state_->projectId; }
// The body, the add button and the layout toggle can be replaced by a rebuild, so callers should
// fetch them again instead of storing them.
MediaBrowserBody* TouchMediaBrowser::body() const noexcept { return state_->body; }
ui::AppStyledButton* TouchMediaBrowser::addButton() const noexcept { return state_->addButton; }
ui::AppStyledButton* TouchMediaBrowser::layoutToggle() const noexcept { return state_->layoutToggle; }
bool TouchMediaBrowser::canAdd() const { return state_->canAdd(); }

void TouchMediaBrowser::resizeEvent(QResizeEvent*) {
  // The listener passes its size on to the surface, so arrange works with the new width.
  state_->listener->setGeometry(rect());
  state_->arrange();
}

void TouchMediaBrowser::changeEvent(QEvent* event) {
  // The texts are read while the controls are built, so a new language needs a rebuild.
  if (event->type() == QEvent::LanguageChange) state_->rebuild();
  QWidget::changeEvent(event);
}

MediaBrowserPage::MediaBrowserPage(providers::ProviderContainer& container, std::string projectId, QWidget* parent)
    : QWidget(parent), browser_(new TouchMediaBrowser(container, std::move(projectId), this)) {
  browser_->setObjectName(QStringLiteral("media-browser-page"));
}

void MediaBrowserPage::resizeEvent(QResizeEvent*) { browser_->setGeometry(rect()); }

MediaBrowserDrawer::MediaBrowserDrawer(providers::ProviderContainer& container, std::string projectId, QWidget* parent)
    : QWidget(parent), browser_(new TouchMediaBrowser(container, std::move(projectId), this)) {
  browser_->setObjectName(QStringLiteral("media-browser-drawer"));
}

void MediaBrowserDrawer::resizeEvent(QResizeEvent*) { browser_->setGeometry(rect()); }

}  // namespace velmor::features::media
