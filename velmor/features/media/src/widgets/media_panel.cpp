/*
 * Builds the media library pane, a toolbar above a body area, and keeps it in step with the open
 * project's media controller and the list of recent projects. Provider listeners, controller
 * listeners and the widget's own show, hide and parent events lead to one refresh, which packs the
 * values the pane depends on into a key and applies them only when that key has changed. Applying
 * pushes a fresh config into the toolbar, creates or deletes the child widgets that fit the state,
 * switches file drops on or off and lays the pane out again. Changing the config goes through the
 * same path but forces it, after moving the subscriptions to the new project's controller.
 */
#include <velmor/features/media/media_panel.hpp>

#include <tuple>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_feedback.hpp>
#include <velmor/features/media/media_browser_toolbar.hpp>
#include <velmor/features/media/resource_section.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_native/native_file_drop.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

namespace {

// What the pane reads of the project state: a loading or failed state is none of it.
struct PaneProjects {
  std::vector<workspace::RecentProject> recent;
  bool busy = false;
  std::optional<std::string> activeId;
  // Lets the project listener skip equal states, and makes the whole key tuple comparable.
  friend bool operator==(const PaneProjects&, const PaneProjects&) = default;
};

using PaneKey = std::tuple<MediaFilter, bool, bool, bool, bool, std::string, MediaSort, MediaGridSize, ResourceSection,
                           bool, PaneProjects>;

}  // namespace

// Holds the subscriptions, the current controller and plain pointers to the child widgets. Qt
// parents own those widgets, so the destructor here touches none of them and only ends the
// subscriptions.
struct MediaPanel::State {
  State(MediaPanel& owner, providers::ProviderContainer& c, Config configured)
      : panel(owner), container(c), config(std::move(configured)) {}
  ~State() {
    *alive = false;
    // The controller is shared and can outlive this object, and its listener captures this
    // pointer, so it has to be removed here.
    unwatchController();
  }

  void build();
  void watchProjects();
  void watchController();
  void unwatchController();
  [[nodiscard]] PaneProjects readProjects() const;
  [[nodiscard]] PaneKey key() const;
  [[nodiscard]] bool current() const;
  [[nodiscard]] bool importOffered() const { return controller && controller->canImport() && current(); }
  // With resource sections turned off, or with no controller, the pane counts as showing imported
  // media whatever section was last chosen.
  [[nodiscard]] bool importedShowing() const {
    return !config.showResourceSections || !controller || controller->resourceSection() == ResourceSection::imported;
  }
  void refresh(bool force = false);
  void apply();
  [[nodiscard]] MediaBrowserToolbar::Config toolbarConfig() const;
  void placeBody();
  void placeProgress();
  void setDragging(bool on);
  void arrange();

  MediaPanel& panel;
  providers::ProviderContainer& container;
  Config config;
  std::shared_ptr<MediaBrowserController> controller;
  // Zero means that no listener is registered.
  providers::ChangeNotifier::ListenerId controllerListener = 0;
  providers::Subscription projectsWatch;
  providers::Subscription importWatch;
  PaneProjects projects;
  // The key last applied. It is empty until the first refresh and then never equals a fresh key by
  // accident.
  std::optional<PaneKey> shownKey;
  // True while a drag is over the pane, even when the overlay is hidden because the state does not
  // allow it.
  bool dragging = false;
  int rebuilds = 0;
  int bodiesMade = 0;

  // Stays null when the platform is not a desktop; the listener is then the pane's outermost
  // child.
  native::NativeProjectDropRegion* region = nullptr;
  MediaImportFeedbackListener* listener = nullptr;
  detail::MediaSurface* surface = nullptr;
  MediaBrowserToolbar* toolbar = nullptr;
  QWidget* bodyArea = nullptr;
  MediaBrowserBody* body = nullptr;
  // Project id and grid flag the present body was built with; empty exactly when there is no body.
  std::optional<std::pair<std::string, bool>> bodyKey;
  ResourceLibraryEmpty* placeholder = nullptr;
  QLabel* selectProject = nullptr;
  ui::DelayedLoadingIndicator* progress = nullptr;
  shared::DropToAddOverlay* overlay = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// ---- Building and watching -----------------------------------------------------------------------

void MediaPanel::State::build() {
  surface = new detail::MediaSurface;
  surface->onResize = [this] { arrange(); };
  toolbar = new MediaBrowserToolbar({}, surface);
  bodyArea = new QWidget(surface);
  bodyArea->setObjectName(QStringLiteral("media-panel-body"));
  // The toolbar, body area and overlay are made before the surface is handed to the listener,
  // because arrange, which a surface resize calls, uses all three without a null check.
  overlay = new shared::DropToAddOverlay(detail::textsOf(&panel).dropToAdd(), surface);
  overlay->setObjectName(QStringLiteral("media-drop-highlight"));
  overlay->hide();
  listener = new MediaImportFeedbackListener(nullptr, surface);
  if (container.read(integrations::platform::platformCapabilitiesProvider()).isDesktop) {
    native::NativeProjectDropRegion::MediaCallbacks callbacks;
    callbacks.onEnter = [this](const native::NativeProjectDropRegion::Files&) {
      // A drag that enters while importing is not offered leaves the flag unset, so no highlight
      // appears later for it.
      if (importOffered()) setDragging(true);
    };
    callbacks.onExit = [this] {
      if (dragging) setDragging(false);
    };
    callbacks.onDrop = [this](native::NativeProjectDropRegion::Files files) -> async::Task<void> {
      setDragging(false);
      // The local copy keeps the controller for the import even if the pane switches project
      // meanwhile. Nothing of the state is used after the co_await, so the pane need not outlive
      // the import.
      std::shared_ptr<MediaBrowserController> target = controller;
      if (!target) co_return;
      std::vector<ExternalMediaFile> media(files.begin(), files.end());
      co_await importMediaFiles(std::move(target), std::move(media));
    };
    region = new native::NativeProjectDropRegion("media-library", native::NativeFileDropPolicy::mediaLibrary,
                                                 std::move(callbacks), listener, &panel);
    // Drops stay off until the refresh at the end of build has worked out whether they may be
    // accepted.
    region->setDropEnabled(false);
  } else {
    listener->setParent(&panel);
  }
  watchProjects();
  watchController();
  // Forced so that the toolbar and body are filled in once, whatever the key is.
  refresh(true);
}

void MediaPanel::State::watchProjects() {
  projectsWatch = container.listen(workspace::projectsProvider, [this](const auto*, const auto&) {
    PaneProjects next = readProjects();
    if (next == projects) return;
    projects = std::move(next);
    refresh();
  });
  // Takes the starting value without a refresh, as build does one after both watches are set up.
  projects = readProjects();
}

PaneProjects MediaPanel::State::readProjects() const {
  PaneProjects view;
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  if (state == nullptr) return view;
  view.recent = state->recent;
  view.busy = state->projectBusy;
  if (state->activeProject) view.activeId = state->activeProject->id;
  return view;
}

// Drops the old subscriptions first, then attaches to the controller of the configured project, or
// to none when there is no project id. It does not redraw: callers must follow it with a forced
// refresh, since the toolbar's callbacks still point at the previous controller.
void MediaPanel::State::watchController() {
  unwatchController();
  if (!config.projectId) {
    controller = nullptr;
    listener->setController(nullptr);
    return;
  }
  controller = container.read(mediaBrowserProvider(*config.projectId));
  controllerListener = controller->addListener([this] { refresh(); });
  importWatch = container.listen(workspace::externalMediaImportProvider(*config.projectId),
                                 [this](const auto*, const auto&) { refresh(); });
  listener->setController(controller->importFeedback());
}

// Can be called repeatedly: the id goes back to zero, so a second call removes nothing. It must
// run before the controller pointer is replaced, as the id belongs to the old one.
void MediaPanel::State::unwatchController() {
  if (controller && controllerListener != 0) controller->removeListener(controllerListener);
  controllerListener = 0;
  importWatch.close();
}

// Walks from the pane up to its window, but not including it, and fails on the first hidden
// widget, such as a page that is not on top. The window's own visibility does not count.
bool MediaPanel::State::current() const {
  for (const QWidget* w = &panel; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
    if (w->isHidden()) return false;
  }
  return true;
}

PaneKey MediaPanel::State::key() const {
  // Without a controller the browsing values are fixed, so only visibility and the project list
  // can cause a refresh.
  if (!controller) {
    return {MediaFilter::all,
            true,
            false,
            false,
            false,
            std::string(),
            MediaSort::importOrder,
            MediaGridSize::medium,
            ResourceSection::imported,
            current(),
            projects};
  }
  return {controller->filter(),
          controller->grid(),
          controller->busy(),
          controller->importing(),
          controller->canImport(),
          controller->query(),
          controller->sort(),
          controller->gridSize(),
          controller->resourceSection(),
          current(),
          projects};
}

// The config is not part of the key, so a config change has to pass force or it could be dropped
// as equal.
void MediaPanel::State::refresh(bool force) {
  PaneKey next = key();
  if (!force && shownKey == next) return;
  shownKey = std::move(next);
  ++rebuilds;
  apply();
}

// ---- Applying a state ----------------------------------------------------------------------------

MediaBrowserToolbar::Config MediaPanel::State::toolbarConfig() const {
  MediaBrowserToolbar::Config c;
  c.projects = projects.recent;
  c.selectedProjectId = config.projectId;
  // While projects are busy the callback is left empty, so the toolbar has nothing to call for a
  // project choice.
  if (!projects.busy) c.onProjectSelected = config.onSelectProject;
  c.showResourceSections = config.showResourceSections;
  if (!controller) {
    c.onImport = [] {};
    c.onFilterChanged = [](MediaFilter) {};
    c.onToggleGrid = [] {};
    return c;
  }
  // The callbacks below hold a raw pointer. That works because each change of controller is
  // followed by a forced refresh, which replaces these callbacks before control returns to the
  // event loop.
  MediaBrowserController* target = controller.get();
  c.canImport = importOffered();
  // Reads the controller at the time of the click and passes on shared ownership, as the file
  // picking runs on detached.
  c.onImport = [this] {
    if (controller) pickMediaFiles(controller).detach();
  };
  c.filter = target->filter();
  c.onFilterChanged = [target](MediaFilter filter) { target->setFilter(filter); };
  c.grid = target->grid();
  c.onToggleGrid = [target] { target->setGrid(!target->grid()); };
  c.resourceSection = target->resourceSection();
  c.onResourceSectionChanged = [target](ResourceSection section) { target->setResourceSection(section); };
  c.query = target->query();
  c.onQueryChanged = [target](const std::string& query) { target->setQuery(query); };
  c.sort = target->sort();
  c.onSortChanged = [target](MediaSort sort) { target->setSort(sort); };
  c.gridSize = target->gridSize();
  c.onGridSizeChanged = [target](MediaGridSize size) { target->setGridSize(size); };
  return c;
}

// Pushes the current state into the widgets. The layout comes last because the steps before it may
// have created widgets that have no geometry yet.
void MediaPanel::State::apply() {
  toolbar->setConfig(toolbarConfig());
  placeBody();
  placeProgress();
  const bool showing = importedShowing();
  // Only hides the highlight; the dragging flag stays set until the drag leaves or drops, or the
  // project changes.
  if (dragging && !(importOffered() && showing)) overlay->hide();
  if (region != nullptr) {
    // A busy controller keeps the region enabled even when importing is not offered. With
    // canImport false and busy true, for example, the region is on, yet entering it shows no
    // highlight.
    region->setDropEnabled(controller && showing && current() && controller->active() &&
                           (importOffered() || controller->busy()));
  }
  arrange();
}

void MediaPanel::State::placeBody() {
  if (!controller) {
    delete body;
    body = nullptr;
    // Has to be cleared along with the body. Otherwise returning to the same project would match
    // the old key, build nothing and then use a null body.
    bodyKey.reset();
    delete placeholder;
    placeholder = nullptr;
    if (selectProject == nullptr) {
      selectProject = new QLabel(bodyArea);
      selectProject->setObjectName(QStringLiteral("media-select-project"));
      selectProject->setTextFormat(Qt::PlainText);
      selectProject->setAlignment(Qt::AlignCenter);
    }
    // Font, colour and text are set again on each pass, so the label picks up the theme in force
    // at that time.
    const ui::ThemeData& theme = ui::AppTheme::of(&panel);
    selectProject->setFont(ui::fontOf(theme.textTheme.bodyMedium));
    QPalette palette = selectProject->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(detail::mutedColor(theme)));
    selectProject->setPalette(palette);
    selectProject->setText(detail::textsOf(&panel).selectProject());
    selectProject->show();
    return;
  }
  delete selectProject;
  selectProject = nullptr;
  const std::pair<std::string, bool> wanted{*config.projectId, controller->grid()};
  // The body is rebuilt only for another project or a grid change. Going from ("a", true) to ("a",
  // false) makes a second body, while a new filter or query leaves the present one alone.
  if (bodyKey != wanted) {
    delete body;
    body = new MediaBrowserBody(
        container, {.projectId = wanted.first, .grid = wanted.second, .allowsDrag = true, .compact = true}, bodyArea);
    bodyKey = wanted;
    ++bodiesMade;
  }
  const bool showing = importedShowing();
  // In other resource sections the body is hidden, not deleted, so coming back does not rebuild
  // it.
  body->setVisible(showing);
  const ResourceSection section = controller->resourceSection();
  // A placeholder is made for one section, so moving between two sections that are not the
  // imported one deletes it and the next step makes a new one.
  if (showing || (placeholder != nullptr && placeholder->section() != section)) {
    delete placeholder;
    placeholder = nullptr;
  }
  if (!showing && placeholder == nullptr) {
    placeholder = new ResourceLibraryEmpty(section, bodyArea);
    placeholder->setObjectName(QStringLiteral("resource-library-empty"));
    placeholder->setProperty("projectId", QString::fromStdString(*config.projectId));
    placeholder->show();
  }
}

void MediaPanel::State::placeProgress() {
  const bool importing = controller && controller->importing();
  // The indicator exists exactly while an import runs. If that already holds nothing is done, so
  // repeated refreshes do not restart its delay.
  if (importing == (progress != nullptr)) return;
  if (!importing) {
    delete progress;
    progress = nullptr;
    return;
  }
  progress = new ui::DelayedLoadingIndicator(new detail::IndeterminateProgressBar, surface);
  progress->setObjectName(QStringLiteral("media-import-progress-indicator"));
  // The bar lies over the top of the toolbar, so mouse events have to pass through it to the
  // controls below.
  progress->setAttribute(Qt::WA_TransparentForMouseEvents);
  progress->show();
}

// Records the drag in any case, but shows the highlight only if importing is offered and the
// imported section is showing.
void MediaPanel::State::setDragging(bool on) {
  dragging = on;
  overlay->setVisible(dragging && importOffered() && importedShowing());
  if (overlay->isVisible()) overlay->raise();
}

// Places the children by hand. With a surface of 300 by 500 and a toolbar that needs 80 at that
// width, the body area gets 300 by 420 starting at 80; if the surface is shorter than the toolbar,
// the body height is held at 0.
void MediaPanel::State::arrange() {
  const int w = surface->width();
  const int header = toolbar->heightForWidth(w);
  toolbar->setGeometry(0, 0, w, header);
  bodyArea->setGeometry(0, header, w, std::max(0, surface->height() - header));
  // The body, placeholder and label are children of the body area, so their rectangle starts at
  // its own origin.
  const QRect area(QPoint(0, 0), bodyArea->size());
  if (body != nullptr) body->setGeometry(area);
  if (placeholder != nullptr) placeholder->setGeometry(area);
  if (selectProject != nullptr) selectProject->setGeometry(area);
  if (progress != nullptr) {
    progress->setGeometry(0, 0, w, detail::IndeterminateProgressBar::kHeight);
    progress->raise();
  }
  overlay->setGeometry(surface->rect());
  // Raised after the progress bar so that the highlight covers everything else.
  if (overlay->isVisible()) overlay->raise();
}

// ---- The widget ----------------------------------------------------------------------------------

MediaPanel::MediaPanel(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>(*this, container, std::move(config))) {
  setObjectName(QStringLiteral("media-panel"));
  state_->build();
}

// Child widgets left to the QWidget destructor would die after the state, and their callbacks
// could then reach a destroyed object. Deleting the outermost child here removes them while the
// state still exists.
MediaPanel::~MediaPanel() {
  // The region (or, without one, the listener) holds the parts that call into the state.
  if (state_->region != nullptr) {
    delete state_->region;
  } else {
    delete state_->listener;
  }
  state_->region = nullptr;
  state_->listener = nullptr;
}

void MediaPanel::setConfig(Config config) {
  // Compared before the move below overwrites the old config.
  const bool project = config.projectId != state_->config.projectId;
  state_->config = std::move(config);
  if (project) {
    // A highlight begun for the old project must not carry over to the new one.
    state_->setDragging(false);
    state_->watchController();
  }
  state_->refresh(true);
}

const MediaPanel::Config& MediaPanel::config() const noexcept { return state_->config; }
MediaBrowserToolbar* MediaPanel::toolbar() const noexcept { return state_->toolbar; }
// The body, placeholder, overlay and progress pointers can be null or replaced by a later refresh
// or language change, so callers should fetch them again instead of keeping them.
MediaBrowserBody* MediaPanel::body() const noexcept { return state_->body; }
ResourceLibraryEmpty* MediaPanel::placeholder() const noexcept { return state_->placeholder; }
native::NativeProjectDropRegion* MediaPanel::dropRegion() const noexcept { return state_->region; }
MediaImportFeedbackListener* MediaPanel::feedbackListener() const noexcept { return state_->listener; }
QWidget* MediaPanel::dropOverlay() const noexcept { return state_->overlay; }
QWidget* MediaPanel::progress() const noexcept { return state_->progress; }
bool MediaPanel::dragging() const noexcept { return state_->dragging; }
bool MediaPanel::current() const { return state_->current(); }
bool MediaPanel::importOffered() const { return state_->importOffered(); }
bool MediaPanel::importedShowing() const noexcept { return state_->importedShowing(); }
int MediaPanel::rebuilds() const noexcept { return state_->rebuilds; }
int MediaPanel::bodiesMade() const noexcept { return state_->bodiesMade; }

void MediaPanel::resizeEvent(QResizeEvent*) {
  // No layout is used, so the outermost child, region or listener, is sized to fill the pane here.
  QWidget* outer = state_->region != nullptr ? static_cast<QWidget*>(state_->region) : state_->listener;
  outer->setGeometry(rect());
}

bool MediaPanel::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
      // These events can change the result of current, which is in the key, so hiding the pane
      // also turns drops off. The null checks cover events that arrive before build has made the
      // toolbar.
      if (state_ != nullptr && state_->toolbar != nullptr) state_->refresh();
      break;
    case QEvent::LanguageChange:
      if (state_ != nullptr && state_->overlay != nullptr) {
        // The overlay's text is fixed at construction.
        const bool shown = state_->overlay->isVisible();
        delete state_->overlay;
        state_->overlay = new shared::DropToAddOverlay(detail::textsOf(this).dropToAdd(), state_->surface);
        state_->overlay->setObjectName(QStringLiteral("media-drop-highlight"));
        state_->overlay->setVisible(shown);
        // The new overlay has no geometry and needs placing, and raising if it is visible.
        state_->arrange();
      }
      if (state_ != nullptr && state_->selectProject != nullptr) {
        state_->selectProject->setText(detail::textsOf(this).selectProject());
      }
      break;
    default:
      break;
  }
  return handled;
}

}  // namespace velmor::features::media
