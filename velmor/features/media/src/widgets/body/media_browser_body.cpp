/*
 * Fills the media browser body with the active project's assets and keeps it in step with the
 * project state, the browser controller, imports and the timeline session. Changes reach State
 * through onProjects and onController, which compare them with what was last shown. A changed
 * asset list, active project or browser key goes through rebuildBrowser, while a changed selection
 * or busy flag only refreshes the built frames. On desktop, relayout also places the scroll offset
 * at the controller's browse anchor, and the snapshot taken then lets storeBrowseAnchor turn an
 * offset back into an asset. The view, label and footer must exist before watch and rebuildBrowser
 * run.
 */
#include <velmor/features/media/media_browser_body.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "../selectable_asset.hpp"
#include "media_grid_view.hpp"
#include <velmor/features/media/desktop_media_asset_tile.hpp>
#include <velmor/features/media/resource_section.hpp>
#include <velmor/integrations/platform/device_experience.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

using detail::BodyProjectView;

namespace detail {

// Byte length counts as well. Metadata is compared by address, so an equal value held in another
// object makes the lists differ. The four-iterator std::equal also returns false for lists of
// different lengths.
bool sameAssetList(const std::vector<AssetDocument>& a, const std::vector<AssetDocument>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AssetDocument& x, const AssetDocument& y) {
    return x.id() == y.id() && x.name() == y.name() && x.location() == y.location() &&
           x.byteLength() == y.byteLength() && &x.metadata().value() == &y.metadata().value();
  });
}

// ---- The footer ----------------------------------------------------------------------------------

MediaBodyFooter::MediaBodyFooter(QWidget* parent) : QWidget(parent) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  // The lines take a function of the theme instead of a fixed colour, so the colour can be worked
  // out from whichever theme is passed in.
  const auto muted = [](const ui::ThemeData& t) { return mutedColor(t); };
  count_line_ = new MediaTextLine(QString(), ui::fontOf(theme.textTheme.bodySmall), muted, this);
  count_line_->setObjectName(QStringLiteral("media-footer-count"));
  selected_line_ = new MediaTextLine(QString(), ui::fontOf(theme.textTheme.bodySmall), muted, this);
  selected_line_->setObjectName(QStringLiteral("media-footer-selected"));
  selected_line_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Needs both lines, since it sets their texts and places them.
  refresh();
}

void MediaBodyFooter::setCounts(int count, bool selectedVisible) {
  // Skips the text and geometry work when nothing changed. An empty count text lets the call
  // through even with equal values.
  if (count == count_ && selectedVisible == selectedVisible_ && !count_line_->text().isEmpty()) return;
  count_ = count;
  selectedVisible_ = selectedVisible;
  refresh();
}

QString MediaBodyFooter::countText() const { return count_line_->text(); }

// Looks the texts up on each call, which is what makes it usable for a language change as well as
// for new counts.
void MediaBodyFooter::refresh() {
  const l10n::AppLocalizations& texts = textsOf(this);
  count_line_->setText(texts.mediaCount(count_));
  selected_line_->setText(texts.mediaSelectedCount());
  selected_line_->setVisible(selectedVisible_);
  // The handler ignores its event, so null is fine here; it places the lines by the current size.
  resizeEvent(nullptr);
}

void MediaBodyFooter::resizeEvent(QResizeEvent*) {
  // At a width of 300, half is 150: the count spans 12 to 146 and the selected text 154 to 288,
  // leaving margins of 12 and a gap of 8. Both start at y 1 because row 0 belongs to the divider.
  // The max keeps widths from going negative in a narrow footer.
  const int half = width() / 2;
  count_line_->setGeometry(12, 1, std::max(0, half - 16), height() - 1);
  selected_line_->setGeometry(half + 4, 1, std::max(0, width() - half - 16), height() - 1);
}

void MediaBodyFooter::changeEvent(QEvent* event) {
  // Both texts are stored in the lines as finished strings, so they have to be set again in the
  // new language.
  if (event->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(event);
}

void MediaBodyFooter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  painter.fillRect(QRect(0, 0, width(), 1), ui::toQColor(theme.dividerColor));
}

}  // namespace detail

namespace {

// Height of the text line alone; resizeEvent adds one more pixel for the divider.
constexpr int kFooterHeight = 28;

}  // namespace

// ---- State: what the body watches ----------------------------------------------------------------

MediaBrowserBody::State::State(MediaBrowserBody& owner, providers::ProviderContainer& c, Config configured)
    : body(owner), container(c), config(std::move(configured)) {
  // Held for the life of the state, so the listener can still be removed from the same controller
  // in the destructor.
  controller = container.read(mediaBrowserProvider(config.projectId));
}

MediaBrowserBody::State::~State() {
  *alive = false;
  // The connection's context is the body, whose QObject part outlives this state, so Qt would not
  // drop the connection in time by itself.
  QObject::disconnect(resumed);
  // An id of 0 means watch never registered a listener.
  if (controllerListener != 0) controller->removeListener(controllerListener);
}

// Call once, after the view and the empty label exist, because the callbacks use them. A second
// call would overwrite controllerListener and leave the first listener registered.
void MediaBrowserBody::State::watch() {
  controllerListener = controller->addListener([this] { onController(); });
  projectsWatch = container.listen(workspace::projectsProvider, [this](const auto*, const auto&) { onProjects(); });
  // Import changes take the controller's path, where checkingDrop() is compared with the value
  // last shown.
  importWatch = container.listen(workspace::externalMediaImportProvider(config.projectId),
                                 [this](const auto*, const auto&) { onController(); });
  resumed =
      QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &body, [this](Qt::ApplicationState state) {
        // Files can be moved or deleted while the user is in another application, so earlier
        // availability results are dropped on return.
        if (state == Qt::ApplicationActive) {
          (void)container.invalidate(workspace::mediaAvailabilityProvider);
        }
      });
  // watchSession picks its timeline from project, so the project has to be read first.
  project = readProject();
  watchSession();
}

// Assets and timeline are copied only when the active project is the configured one. With another
// project active they stay empty, so leaving a project that has assets shows up in onProjects as a
// changed list. The busy flag is copied in either case.
BodyProjectView MediaBrowserBody::State::readProject() const {
  BodyProjectView view;
  const workspace::ProjectState* state = container.notifier(workspace::projectsProvider).current();
  if (state == nullptr) return view;
  if (state->activeProject) view.activeProjectId = state->activeProject->id;
  if (view.activeProjectId == config.projectId) {
    view.assets = state->assets;
    if (state->timeline) view.timelineId = state->timeline->id();
  }
  view.projectBusy = state->projectBusy;
  return view;
}

// Compares the new view with the old one before replacing it, then does the least work that covers
// the difference.
void MediaBrowserBody::State::onProjects() {
  BodyProjectView next = readProject();
  const bool assetsChanged = !detail::sameAssetList(next.assets, project.assets);
  const bool shownChanged = assetsChanged || next.activeProjectId != project.activeProjectId;
  const bool busyChanged = next.projectBusy != project.projectBusy;
  const bool timelineChanged = next.timelineId != project.timelineId;
  // The generation is part of the layout signature, so a new list places the desktop view at its
  // anchor again even if all the other fields match.
  if (assetsChanged) ++assetGeneration;
  project = std::move(next);
  // Comes before the rebuild so that new items are not made while session still belongs to the
  // previous timeline.
  if (timelineChanged || shownChanged) watchSession();
  if (shownChanged) {
    rebuildBrowser();
  } else if (busyChanged) {
    // The assets are the same, so the built items stay and only their selected and draggable flags
    // are set again. A rebuild needs no such step, as new items read both when made.
    refreshFrames();
  }
}

void MediaBrowserBody::State::watchSession() {
  const std::optional<std::string> timeline =
      project.activeProjectId == config.projectId ? project.timelineId : std::nullopt;
  // Keeps the current session when the timeline is the same, including when there was none and
  // still is none.
  if (timeline == watchedTimelineId) return;
  watchedTimelineId = timeline;
  sessionWatch.close();
  // Dropped at once, so the old timeline's session is not used while the new one has yet to
  // arrive.
  session = nullptr;
  if (!timeline) return;
  sessionWatch = container.listen(
      workspace::editorTimelineProvider({config.projectId, *timeline}),
      [this](const auto*, const providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>& value) {
        // A report without a value clears the session, so its users must expect null.
        session = value.value.value_or(nullptr);
      },
      true);
}

std::tuple<MediaFilter, std::string, MediaSort, MediaGridSize> MediaBrowserBody::State::browserKey() const {
  // With these fixed values, a change of search, sort or grid size never makes a touch body's key
  // differ; a change of filter still does.
  if (!config.desktop) return {controller->filter(), std::string(), MediaSort::importOrder, MediaGridSize::medium};
  return {controller->filter(), controller->query(), controller->sort(), controller->gridSize()};
}

// A different key can change which assets are shown or their layout, so everything is built again.
// Otherwise only the selection and the busy state matter, and a notification that changes neither
// does nothing.
void MediaBrowserBody::State::onController() {
  if (browserKey() != shownKey) {
    rebuildBrowser();
    return;
  }
  if (controller->selectedAssetId() != shownSelection || checkingDrop() != shownChecking) {
    refreshFrames();
    refreshFooter();
  }
}

// ---- State: the browser --------------------------------------------------------------------------

void MediaBrowserBody::State::rebuildBrowser() {
  // These three are what onController compares with, so they are brought up to date on each
  // rebuild.
  shownKey = browserKey();
  shownSelection = controller->selectedAssetId();
  shownChecking = checkingDrop();
  const bool shown = project.activeProjectId == config.projectId;
  visible = shown ? controller->visibleAssets(project.assets, config.desktop) : std::vector<AssetDocument>{};
  // Forgetting the signature makes the next non-empty list place its offset even if its layout
  // matches the earlier one. It also leaves storeBrowseAnchor with nothing to read.
  if (config.desktop && visible.empty()) snapshot = {};
  view->clearItems();
  // Either the view or the empty label is shown, never both.
  const bool any = !visible.empty();
  view->setVisible(any);
  empty->setVisible(!any);
  if (!any) empty->setText(emptyText());
  // The footer counts visible, so it is refreshed after the list is assigned. With no assets it
  // still shows a count of 0.
  if (footer != nullptr) refreshFooter();
  if (any) relayout();
}

// Uses the viewport's width, not the body's. If the theme's small style has neither size nor
// height, the line height is 12 × 1.2 = 14.4.
MediaBodyMetrics MediaBrowserBody::State::computeMetrics() const {
  const ui::ThemeData& theme = ui::AppTheme::of(&body);
  const ui::TextStyle& small = theme.textTheme.bodySmall;
  return mediaBodyMetrics({.width = static_cast<double>(view->viewport()->width()),
                           .desktop = config.desktop,
                           .compact = config.compact,
                           .grid = config.grid,
                           .extent = gridExtent(controller->gridSize()),
                           .lineHeight = small.size.value_or(12) * small.height.value_or(1.2),
                           .labelHeight = static_cast<double>(DesktopMediaAssetTile::gridLabelHeight(theme))});
}

// Metrics and item count go to the view first, so the offset set afterwards refers to the new
// layout. Does nothing for an empty list, whose view is hidden.
void MediaBrowserBody::State::relayout() {
  if (visible.empty() || view == nullptr) return;
  view->setMetrics(computeMetrics(), static_cast<int>(visible.size()));
  if (config.desktop) prepareDesktopScroll();
}

// A desktop search outranks the filter, and a query of only spaces counts as no search. The drag
// hint depends on the platform's capabilities, not on config.desktop, so a touch layout on a
// desktop platform gets it too.
QString MediaBrowserBody::State::emptyText() const {
  const l10n::AppLocalizations& texts = detail::textsOf(&body);
  if (config.desktop && !QString::fromStdString(controller->query()).trimmed().isEmpty())
    return texts.noMatchingMedia();
  const bool fileDrop = container.read(integrations::platform::platformCapabilitiesProvider()).isDesktop;
  if (controller->filter() == MediaFilter::all) return fileDrop ? texts.dragMediaHint() : texts.noMedia();
  return texts.noMediaOfType(mediaFilterLabel(texts, controller->filter()));
}

// False when the selected asset exists but the filter or search leaves it out of the list.
bool MediaBrowserBody::State::selectedVisible() const {
  const std::optional<std::string>& selected = controller->selectedAssetId();
  return selected && std::any_of(visible.begin(), visible.end(),
                                 [&](const AssetDocument& asset) { return asset.id() == *selected; });
}

void MediaBrowserBody::State::refreshFrames() {
  shownSelection = controller->selectedAssetId();
  shownChecking = checkingDrop();
  // Covers only items that have a widget; one built later reads the current state in its
  // constructor.
  for (const auto& [index, item] : view->items()) item->refresh();
}

void MediaBrowserBody::State::refreshFooter() {
  if (footer != nullptr) footer->setCounts(static_cast<int>(visible.size()), selectedVisible());
}

// ---- State: scroll anchoring ---------------------------------------------------------------------

void MediaBrowserBody::State::prepareDesktopScroll() {
  // Default metrics stand in while the viewport has no width to compute from.
  const MediaBodyMetrics metrics = view->viewport()->width() > 0 ? computeMetrics() : MediaBodyMetrics{};
  const int columns = config.grid ? metrics.columns : 1;
  const int height = view->viewport()->height();
  const detail::LayoutSignature signature{
      config.projectId,     controller.get(),    config.grid,        columns,        metrics.rowExtent, height,
      controller->filter(), controller->query(), controller->sort(), assetGeneration};
  // An unchanged layout keeps the offset the user scrolled to.
  if (snapshot.signature == signature) return;
  snapshot.signature = signature;
  // Stays -1, with a fraction of 0, when there is no anchor or its asset is not in the list.
  int index = -1;
  double fraction = 0;
  if (const std::optional<BrowseAnchor>& anchor = controller->browseAnchor()) {
    const auto found = std::find_if(visible.begin(), visible.end(),
                                    [&](const AssetDocument& asset) { return asset.id() == anchor->mediaId; });
    if (found != visible.end()) {
      index = static_cast<int>(found - visible.begin());
      fraction = anchor->fraction;
    }
  }
  const double offset = mediaAnchorOffset(index, columns, fraction, static_cast<int>(visible.size()), metrics.rowExtent,
                                          height, config.grid);
  // Keeps the list and geometry this offset belongs to, since visible may be replaced before the
  // offset is next read. A row extent of 120 gives a stride of 128.
  snapshot.controller = controller;
  snapshot.assets = visible;
  snapshot.columns = columns;
  snapshot.stride = metrics.rowExtent + 8;
  view->setOffsetSilently(static_cast<int>(std::round(offset)));
}

// Stores the asset's id instead of its index, so the place can be found again after sorting or
// filtering. The index refers to the snapshot's assets, not to visible.
void MediaBrowserBody::State::storeBrowseAnchor() {
  if (!config.desktop || snapshot.controller == nullptr || snapshot.assets.empty() || view == nullptr) return;
  const std::optional<MediaAnchorPosition> at =
      mediaAnchorAt(view->offset(), snapshot.stride, snapshot.columns, static_cast<int>(snapshot.assets.size()));
  // Without a position the controller keeps its earlier anchor.
  if (!at) return;
  snapshot.controller->setBrowseAnchor(
      BrowseAnchor{snapshot.assets[static_cast<std::size_t>(at->index)].id(), at->fraction});
}

// ---- The widget ----------------------------------------------------------------------------------

MediaBrowserBody::MediaBrowserBody(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>(*this, container, config)), config_(std::move(config)) {
  setObjectName(QStringLiteral("media-browser-body"));
  state_->view = new detail::MediaGridView(*state_, this);
  state_->view->setObjectName(config_.grid ? QStringLiteral("media-grid") : QStringLiteral("media-list"));
  state_->empty = new QLabel(this);
  state_->empty->setObjectName(QStringLiteral("media-empty"));
  // Keeps Qt from guessing at rich text in the message.
  state_->empty->setTextFormat(Qt::PlainText);
  state_->empty->setAlignment(Qt::AlignCenter);
  state_->empty->setWordWrap(true);
  state_->empty->setContentsMargins(16, 16, 16, 16);
  // Touch bodies have no footer, so its users check for null.
  if (config_.desktop) state_->footer = new detail::MediaBodyFooter(this);
  state_->watch();
  state_->rebuildBrowser();
}

// Qt deletes child widgets only in the QWidget destructor, after state_ is gone, so the view has
// to be deleted here by hand.
MediaBrowserBody::~MediaBrowserBody() {
  // The items call into the state while they go.
  delete state_->view;
  // relayout and storeBrowseAnchor test this pointer.
  state_->view = nullptr;
}

// Refers to the live list, whose elements are replaced by the next rebuildBrowser; copy it to keep
// it longer.
const std::vector<AssetDocument>& MediaBrowserBody::visibleAssets() const noexcept { return state_->visible; }
MediaBodyMetrics MediaBrowserBody::metrics() const { return state_->computeMetrics(); }
QAbstractScrollArea* MediaBrowserBody::scrollView() const noexcept { return state_->view; }
// isHidden tells whether the label itself was hidden, so the text is also returned before the body
// is on screen.
QString MediaBrowserBody::emptyText() const { return state_->empty->isHidden() ? QString() : state_->empty->text(); }
QString MediaBrowserBody::footerCountText() const {
  return state_->footer != nullptr ? state_->footer->countText() : QString();
}
bool MediaBrowserBody::footerShowsSelected() const {
  return state_->footer != nullptr && state_->footer->showsSelected();
}

QWidget* MediaBrowserBody::itemFor(const std::string& mediaId) const { return state_->view->itemFor(mediaId); }

// Lists only assets that have a widget in the view, which can be fewer than visibleAssets().
std::vector<std::string> MediaBrowserBody::builtItemIds() const {
  std::vector<std::string> ids;
  for (const auto& [index, item] : state_->view->items()) ids.push_back(item->asset().id());
  return ids;
}

bool MediaBrowserBody::canDrag(const std::string& mediaId) const {
  const detail::MediaBrowserItem* item = state_->view->itemFor(mediaId);
  return item != nullptr && item->frame()->draggable();
}

// Uses the availability the item already holds, and returns no entries for an asset without a
// built item.
std::vector<MediaBrowserBody::MenuEntry> MediaBrowserBody::menuEntriesFor(const std::string& mediaId) const {
  const detail::MediaBrowserItem* item = state_->view->itemFor(mediaId);
  if (item == nullptr) return {};
  return state_->describeMenu(item->asset(), item->availability());
}

void MediaBrowserBody::resizeEvent(QResizeEvent*) {
  // On desktop a height of 400 leaves 371 for the content and puts the 29-high footer at y 371.
  const int footer = state_->footer != nullptr ? kFooterHeight + 1 : 0;
  const QRect content(0, 0, width(), std::max(0, height() - footer));
  state_->view->setGeometry(content);
  state_->empty->setGeometry(content);
  if (state_->footer != nullptr) state_->footer->setGeometry(0, content.height(), width(), footer);
}

void MediaBrowserBody::changeEvent(QEvent* event) {
  // A hidden label needs no update, because rebuildBrowser sets its text when it shows it.
  if (event->type() == QEvent::LanguageChange && !state_->empty->isHidden()) {
    state_->empty->setText(state_->emptyText());
  }
  QWidget::changeEvent(event);
}

void MediaBrowserBody::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const QColor background = ui::toQColor(theme.scheme.surface);
  QPainter painter(this);
  painter.fillRect(rect(), background);
  // The theme reaches the parts that draw with Qt's palette once it changed, not on every paint.
  const QColor muted = ui::toQColor(detail::mutedColor(theme));
  // Setting a palette or font asks for another repaint, so doing it on each paint would keep the
  // body repainting. The stored colours start out invalid, so the first paint gets past this
  // check.
  if (background == state_->background && muted == state_->muted) return;
  state_->background = background;
  state_->muted = muted;
  state_->view->setFadeColor(background);
  QPalette palette = state_->empty->palette();
  palette.setColor(QPalette::WindowText, muted);
  state_->empty->setPalette(palette);
  state_->empty->setFont(ui::fontOf(theme.textTheme.bodyMedium));
}

}  // namespace velmor::features::media
