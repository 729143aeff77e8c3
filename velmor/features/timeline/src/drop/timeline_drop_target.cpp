/*
 * Turns a pointer dragging media over the timeline into a previewed and then inserted clip. Both
 * sources, a native file drag and an asset handed over through the incoming notifier, end in the
 * same state: one pending source and one pointer position. A probe runs for that source, and its
 * result reaches the target through the preparation watch, after which updateClip() can place the
 * ghost. Releasing leads through drop() to commitDrop(), and clear() resets the state for the next
 * drag. The generation counter and the alive flag tell suspended work whether its drag and its
 * widget still exist.
 */
#include "drop/timeline_drop_target.hpp"

#include <cmath>
#include <limits>

#include <QtGui/QPainter>

#include "timeline_parts.hpp"
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {
namespace {

using errors::AppErrorCode;
using errors::AppFailure;
using native::NativeFileDropPhase;
using native::NativeFileDropPolicy;

// Any kind other than audio and image goes to beginIncomingClip() as "video". A new kind needs its
// own case here, since the default keeps the usual compiler warning about unhandled values quiet.
std::string kindName(editor::EditorMediaKind kind) {
  switch (kind) {
    case editor::EditorMediaKind::audio:
      return "audio";
    case editor::EditorMediaKind::image:
      return "image";
    default:
      return "video";
  }
}

// The nearest frame boundary at or after 0; a tie goes to the later one.
std::int64_t frameStart(std::int64_t tick, std::int64_t frame) {
  if (tick <= 0) return 0;
  // With a frame of 40 ticks, tick 59 gives (59 + 20) / 40 * 40 = 40, while tick 60 gives 80. The
  // sum is 128 bits wide because a tick near the int64 maximum plus half a frame would overflow.
  const __int128 snapped = (static_cast<__int128>(tick) + frame / 2) / frame * frame;
  // If the boundary above no longer fits in 64 bits, the one below still does, as it is never
  // greater than tick.
  if (snapped > std::numeric_limits<std::int64_t>::max()) return tick - tick % frame;
  return static_cast<std::int64_t>(snapped);
}

// An indeterminate bar across the top of the timeline, in the progress colour.
class ThinProgressBar final : public QWidget {
 public:
  explicit ThinProgressBar(QWidget* parent = nullptr) : QWidget(parent) {
    // The bar lies over the top edge of the timeline, so mouse events there must pass through to
    // the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  [[nodiscard]] QSize sizeHint() const override { return {0, 3}; }

 protected:
  void showEvent(QShowEvent*) override {
    // Qt can send a show event again, for instance when the window is restored. The id check keeps
    // a second ticker from being added, whose predecessor could then no longer be removed.
    if (ticker_ == 0) {
      ticker_ = ui::FrameClock::of(this).addTicker([this](std::chrono::steady_clock::time_point now) {
        // The start time survives hiding, so a bar that is shown again continues on the same clock
        // instead of restarting.
        if (!started_) started_ = now;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *started_).count();
        // One sweep takes 1500 ms: after 2250 ms the remainder is 750, which gives a phase of 0.5.
        // The phase stays below 1.
        phase_ = static_cast<double>(ms % 1500) / 1500.0;
        update();
      });
    }
  }
  void hideEvent(QHideEvent*) override { stop(); }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const QColor color = ui::toQColor(theme.progressColor.value_or(theme.scheme.primary));
    QPainter painter(this);
    QColor track = color;
    track.setAlphaF(0.24);
    painter.fillRect(rect(), track);
    const double w = width();
    // The moving part is 0.4 of the width and starts fully outside the left edge. At a width of
    // 100, phase 0 spans -40 to 0 and paints nothing, phase 0.5 spans 30 to 70, and phase 0.9
    // starts at 86 and is cut off at 100.
    const double left = (phase_ * 1.4 - 0.4) * w;
    painter.fillRect(QRectF(std::max(0.0, left), 0, std::min(w, left + 0.4 * w) - std::max(0.0, left), height()),
                     color);
  }

 public:
  // The ticker's callback captures this, so it must be removed before the widget goes.
  ~ThinProgressBar() override { stop(); }

 private:
  void stop() {
    // The id is set to 0 as it is handed over, so hiding and then destroying the bar removes the
    // ticker only once.
    if (ticker_ != 0) ui::FrameClock::of(this).removeTicker(std::exchange(ticker_, 0));
  }
  ui::FrameClock::TickerId ticker_ = 0;
  std::optional<std::chrono::steady_clock::time_point> started_;
  double phase_ = 0;
};

// A free coroutine that owns its connection: the task is detached and may outlive the target that
// started it, so it must not touch the target's members. Errors are swallowed here because nobody
// awaits the result.
async::Task<void> sendRegionTo(std::shared_ptr<native::NativeFileDropConnection> connection,
                               std::optional<QRectF> rect) {
  try {
    co_await connection->setRegion(rect, native::configurationOf(NativeFileDropPolicy::timeline));
  } catch (...) {
    // Without the window plug-in there is no region to keep.
  }
}

// Releases the native drag session once `after` (the drag's operations) has finished.
async::Task<void> releaseAfter(std::shared_ptr<native::NativeFileDropConnection> connection, std::int64_t session,
                               async::SharedFuture<> after) {
  co_await after;
  try {
    (void)co_await connection->release(session);
  } catch (...) {
    // A missing plug-in has no session to release.
  }
}

}  // namespace

DropPlacement dropPlacementAt(const timeline_ui::TimelineCamera& camera,
                              const timeline_ui::TimelineViewportGeometry& geometry, std::int64_t frameTicks,
                              const timeline_ui::TimelineViewportRect& viewport, QPointF pointer) {
  // The side and vertical position are taken in world coordinates, so they follow the camera as
  // well as the pointer.
  const double worldY = camera.worldYForScreen(viewport, pointer.y());
  const double top = static_cast<double>(timeline_ui::TimelineViewportGeometry::kPrimaryTop);
  DropPlacement placement;
  // The band includes its top and excludes its bottom. If it ran from 100 with a height of 60,
  // 99.9 would be above, 100 to just under 160 would leave the side unset, and 160 would be below.
  if (worldY < top) {
    placement.side = velmor::timeline::ConnectionSide::above;
  } else if (worldY >= top + static_cast<double>(geometry.primaryHeight())) {
    placement.side = velmor::timeline::ConnectionSide::below;
  }
  // A frame length of 0 or less is raised to 1, because frameStart() divides by it.
  placement.startTick = frameStart(camera.tickAtScreenX(viewport, pointer.x()), std::max<std::int64_t>(frameTicks, 1));
  placement.verticalPosition = static_cast<std::int64_t>(std::llround(worldY - 12));
  return placement;
}

// The content stack: the child filling it, the progress bar along its top edge.
class TimelineExternalDropTarget::Content final : public QWidget {
 public:
  Content(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    if (child_ != nullptr) child_->setParent(this);
  }
  void placeIndicator(QWidget* indicator) {
    if (indicator != nullptr) indicator->setGeometry(0, 0, width(), 3);
  }
  QWidget* child_;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (child_ != nullptr) child_->setGeometry(rect());
    // The indicator comes and goes during the life of this widget, which keeps no pointer to it,
    // so a resize looks for it among the children.
    for (QObject* o : children()) {
      if (auto* w = dynamic_cast<ui::DelayedLoadingIndicator*>(o)) placeIndicator(w);
    }
  }
};

TimelineExternalDropTarget::TimelineExternalDropTarget(providers::ProviderContainer& container,
                                                       Configuration configuration, QWidget* child, QWidget* parent)
    : QWidget(parent), container_(container), configuration_(std::move(configuration)) {
  content_ = new Content(child, nullptr);
  reporter_ =
      new native::NativeBoundsReporter([this](const std::optional<QRectF>& rect) { report(rect); }, content_, this);
  std::weak_ptr<bool> alive = alive_;
  connection_ = native::NativeFileDropConnection::create(
      kRegionId, true, [this, alive](native::NativeFileDropEvent event) -> async::Task<void> {
        if (alive.expired()) co_return;
        co_await handleNativeEvent(std::move(event));
      });
  watchPreparation();
  connection_->bind();
  if (configuration_.incoming != nullptr) {
    incomingListener_ = configuration_.incoming->addListener([this] { incomingChanged(); });
  }
  bindSession();
  const std::string id = configuration_.projectId;
  // The selected values are those enabled() reads from the project state, reduced to a tuple that
  // can be compared. When they change, the rebuild leads to a new decision on whether the region
  // is offered. While the state is loading or failed, the other fields fall back to empty values.
  projectsWatch_ = container_.listenSelect(
      workspace::projectsProvider,
      [](const providers::AsyncValue<workspace::ProjectState>& s) {
        const bool held = s.value && !s.isLoading && !s.hasError();
        return std::tuple(held, held && s.value->activeProject ? s.value->activeProject->id : std::string(),
                          held && s.value->projectBusy, held && s.value->timeline ? s.value->timeline->id() : "");
      },
      std::function<void(const std::tuple<bool, std::string, bool, std::string>&)>([this](const auto&) { rebuild(); }));
}

TimelineExternalDropTarget::~TimelineExternalDropTarget() {
  *alive_ = false;
  // The notifier is owned elsewhere and must still exist at this point. The outer target ensures
  // that by deleting this widget in its destructor body, before its own members are destroyed.
  if (configuration_.incoming != nullptr) configuration_.incoming->removeListener(incomingListener_);
  // The drag is cleared while the session is still bound, so its incoming clip goes too.
  clear();
  unbindSession();
  connection_->dispose();
}

// Project, session and sequence together select the preparation. Reads go through this key, so
// when one of them changes the watch has to be set up again, or the target would listen to one
// preparation and read another.
TimelineDropKey TimelineExternalDropTarget::key() const {
  return {configuration_.projectId, configuration_.session, configuration_.sequence};
}

QWidget* TimelineExternalDropTarget::content() const noexcept { return content_; }

TimelineDropPreparation& TimelineExternalDropTarget::preparer() const {
  return container_.notifier(timelineDropPreparationProvider(key()));
}

void TimelineExternalDropTarget::watchPreparation() {
  // The watch keeps the preparation alive while this target shows it.
  lastPreparation_ = container_.read(timelineDropPreparationProvider(key())).preparation;
  preparationWatch_ = container_.listen(timelineDropPreparationProvider(key()),
                                        std::function<void(const TimelineDropState*, const TimelineDropState&)>(
                                            [this](const TimelineDropState*, const TimelineDropState& next) {
                                              // The state also carries the commit phase. A change
                                              // of that phase alone leads to a rebuild, for the
                                              // progress bar, but does not place the clip again.
                                              const bool changed =
                                                  !lastPreparation_ || !(*lastPreparation_ == next.preparation);
                                              lastPreparation_ = next.preparation;
                                              rebuild();
                                              // The ghost shows as soon as the probe ends, without waiting for a
                                              // movement.
                                              if (changed && !next.preparation.isLoading() && pending()) updateClip();
                                            }));
}

// Reads configuration_, so it has to run after a new configuration has been stored. view_ is a
// plain pointer into the session, which the shared pointer in configuration_ holds.
void TimelineExternalDropTarget::bindSession() {
  view_ = &configuration_.session->view(configuration_.sequence);
  viewListener_ = view_->addListener([this] { viewChanged(); });
}

void TimelineExternalDropTarget::unbindSession() {
  if (view_ != nullptr) view_->removeListener(viewListener_);
  view_ = nullptr;
}

void TimelineExternalDropTarget::setConfiguration(Configuration configuration) {
  const bool sessionChanged =
      configuration.session != configuration_.session || configuration.sequence != configuration_.sequence;
  const bool projectChanged = configuration.projectId != configuration_.projectId;
  const bool incomingChanged = configuration.incoming != configuration_.incoming;
  // The listener moves to the new notifier here, while configuration_ still names the old one it
  // has to be removed from.
  if (incomingChanged) {
    if (configuration_.incoming != nullptr) configuration_.incoming->removeListener(incomingListener_);
    if (configuration.incoming != nullptr) {
      incomingListener_ = configuration.incoming->addListener([this] { this->incomingChanged(); });
    }
  }
  if (sessionChanged) unbindSession();
  if (sessionChanged || projectChanged || (incomingChanged && incomingAsset_ != nullptr)) clear();
  configuration_ = std::move(configuration);
  if (sessionChanged || projectChanged) watchPreparation();
  if (sessionChanged) bindSession();
  rebuild();
}

// ---- Derived state --------------------------------------------------------------------------------

bool TimelineExternalDropTarget::busy() const {
  // Holds while a commit is running. In that time enabled() is false, so native moves and a second
  // drop are ignored and the region is withdrawn, while the checks before most calls of clear()
  // leave the drag to commitDrop().
  return container_.read(timelineDropPreparationProvider(key())).commit.isLoading();
}

bool TimelineExternalDropTarget::enabled() const {
  if (busy()) return false;
  const auto& s = container_.read(workspace::projectsProvider);
  if (!s.value || s.isLoading || s.hasError() || s.value->projectBusy) return false;
  if (!s.value->activeProject || s.value->activeProject->id != configuration_.projectId) return false;
  // A match on the project is not enough: if another timeline document is open in it, a drop here
  // would not go to the one on screen.
  return s.value->timeline != nullptr && s.value->timeline->id() == configuration_.session->document().id();
}

bool TimelineExternalDropTarget::active() const { return enabled() && isVisible(); }

const PreparedTimelineMedia* TimelineExternalDropTarget::preparedMedia() const {
  return container_.read(timelineDropPreparationProvider(key())).prepared();
}

std::optional<AppFailure> TimelineExternalDropTarget::error() const {
  // Whatever made the probe fail, callers see the same media read failure; the original cause is
  // not passed on.
  if (container_.read(timelineDropPreparationProvider(key())).preparation.hasError()) {
    return AppFailure(AppErrorCode::mediaReadFailed);
  }
  return std::nullopt;
}

QSizeF TimelineExternalDropTarget::contentSize() const { return content_->size(); }

bool TimelineExternalDropTarget::indicatorVisible() const {
  auto* indicator = dynamic_cast<ui::DelayedLoadingIndicator*>(indicator_);
  return indicator != nullptr && indicator->childVisible();
}

void TimelineExternalDropTarget::resizeEvent(QResizeEvent*) { reporter_->setGeometry(rect()); }

// What a rebuild of the target changes: the progress bar, and a report of the region after the
// next frame.
void TimelineExternalDropTarget::rebuild() {
  // The bar covers two waits: a running commit, and a pending drag that has no clip yet. A failed
  // probe ends the second one, otherwise the bar would run on until the drag left.
  const bool loading = busy() || (pending() && !incomingClip_ && !error());
  if (loading && indicator_ == nullptr) {
    indicator_ = new ui::DelayedLoadingIndicator(new ThinProgressBar, content_);
    content_->placeIndicator(indicator_);
    indicator_->show();
    indicator_->raise();
  } else if (!loading && indicator_ != nullptr) {
    delete std::exchange(indicator_, nullptr);
  }
  reporter_->setCallback([this](const std::optional<QRectF>& rect) { report(rect); });
  ui::FrameClock::of(this).scheduleFrame();
}

// ---- Native region --------------------------------------------------------------------------------

void TimelineExternalDropTarget::report(const std::optional<QRectF>& rect) {
  // Once the connection is disposed or no longer the owner, the region is not this target's to
  // change.
  if (connection_->disposed() || !connection_->isOwner()) return;
  const std::optional<QRectF> wanted = active() ? rect : std::nullopt;
  // Reports can repeat with the same rectangle, so the plug-in is called only on a change. No
  // rectangle is a value too and withdraws the region.
  if (wanted != reportedRect_) {
    reportedRect_ = wanted;
    sendRegion(wanted);
  }
  // A target that becomes inactive abandons its drag.
  if (!wanted && pending() && !busy()) clear();
}

void TimelineExternalDropTarget::sendRegion(std::optional<QRectF> rect) { sendRegionTo(connection_, rect).detach(); }

void TimelineExternalDropTarget::release(std::int64_t session, async::SharedFuture<> after) {
  releaseAfter(connection_, session, std::move(after)).detach();
}

async::Task<void> TimelineExternalDropTarget::handleNativeEvent(native::NativeFileDropEvent event) {
  // This check comes before the switch, so a late event for a lost region changes nothing,
  // whatever its phase.
  if (connection_->disposed() || !connection_->isOwner()) co_return;
  switch (event.phase) {
    case NativeFileDropPhase::enter: {
      std::vector<integrations::platform::ExternalMediaFile> files;
      for (const auto& path : event.files) files.emplace_back(LocalMediaFile{path});
      if (active() && native::policyAccepts(NativeFileDropPolicy::timeline, files)) {
        enterExternal(event.session, LocalMediaFile{event.files.front()}, event.position);
      } else {
        // A refused drag never becomes dropSession_, so clear() would not release it later. No
        // operations belong to it, hence the future that is already finished.
        release(event.session, async::SharedFuture<>::ready());
      }
      break;
    }
    case NativeFileDropPhase::move:
      // Events of an earlier session can still arrive after a newer drag has taken over, and must
      // not move its ghost.
      if (!active() || dropSession_ != event.session) break;
      position_ = event.position;
      updateClip();
      // Runs after the placement, so the bar goes away as soon as the first clip exists.
      rebuild();
      break;
    case NativeFileDropPhase::exit:
      // A drag may exit while its commit is running. The commit still needs the clip, and
      // commitDrop() clears it at the end.
      if (dropSession_ == event.session && !busy()) clear();
      break;
    case NativeFileDropPhase::drop:
      if (!active() || dropSession_ != event.session) break;
      position_ = event.position;
      co_await drop();
      break;
  }
}

void TimelineExternalDropTarget::enterExternal(std::int64_t session, const LocalMediaFile& file, QPointF position) {
  std::vector<integrations::platform::ExternalMediaFile> files{file};
  if (!active() || !native::policyAccepts(NativeFileDropPolicy::timeline, files)) return;
  // Clearing comes before the new values are stored: it releases the session of a previous drag
  // and resets its preparation. Done later, it would release the drag that has just entered.
  clear();
  dropSession_ = session;
  pendingFile_ = file;
  position_ = position;
  rebuild();
  prepareMedia();
}

// ---- Media browser drags --------------------------------------------------------------------------

void TimelineExternalDropTarget::incomingChanged() {
  const std::optional<IncomingAsset>& value = configuration_.incoming->value();
  if (!value) {
    // The source asset may be withdrawn while the commit is running; as with a native exit,
    // commitDrop() then does the clearing.
    if (incomingAsset_ != nullptr && !busy()) clear();
    return;
  }
  // The notifier carries window coordinates, and placement needs them relative to the content.
  // While the target is inactive or has no size, the last position stays.
  if (active() && !contentSize().isEmpty()) position_ = content_->mapFromGlobal(value->globalPosition);
  // The same asset is recognised by id, not by pointer, since the outer target makes a new copy
  // for each movement. Only its position has changed, so the probe is not repeated.
  if (incomingAsset_ != nullptr && incomingAsset_->id() == value->asset->id()) {
    updateClip();
    rebuild();
    return;
  }
  clear();
  incomingAsset_ = value->asset;
  rebuild();
  prepareMedia();
}

// At most one source is set, because both ways into a drag clear the other first. The returned
// task is ignored: its result arrives through the preparation watch.
void TimelineExternalDropTarget::prepareMedia() {
  if (incomingAsset_ != nullptr) {
    (void)preparer().probe(TimelineDropSource::asset(*incomingAsset_));
  } else if (pendingFile_) {
    (void)preparer().probe(TimelineDropSource::file(*pendingFile_));
  }
}

// ---- Placement ------------------------------------------------------------------------------------

void TimelineExternalDropTarget::updateClip() {
  const PreparedTimelineMedia* prepared = preparedMedia();
  // Movements before the probe has finished end here. They are not lost, because position_ is
  // already stored and the watch places the clip from it later.
  if (!pending() || prepared == nullptr || error()) return;
  const QSizeF size = contentSize();
  if (size.isEmpty()) return;
  place(*prepared, timeline_ui::TimelineViewportRect(size.width(), size.height()));
}

void TimelineExternalDropTarget::place(const PreparedTimelineMedia& prepared,
                                       const timeline_ui::TimelineViewportRect& viewport) {
  // Placement runs from pointer events and frame callbacks, where an exception would have no
  // useful receiver. The failure is kept instead, so hovering can go on, and checkPlacement()
  // throws it if the user drops there.
  try {
    const DropPlacement placement =
        dropPlacementAt(view_->camera(), view_->geometry(), view_->frameTicks(), viewport, position_);
    const shared::PreparedMediaMetadata& metadata = *prepared.metadata;
    // The incoming clip is opened once per drag, at the first placement, and only moved after
    // that.
    if (!incomingClip_) {
      const std::string name = incomingAsset_ != nullptr
                                   ? incomingAsset_->name()
                                   : integrations::platform::displayName(integrations::platform::ExternalMediaFile(
                                         pendingFile_.value_or(LocalMediaFile{})));
      incomingClip_.emplace(configuration_.session->beginIncomingClip(metadata.duration, metadata.hasAudio,
                                                                      kindName(metadata.kind), *prepared.media, name,
                                                                      configuration_.sequence));
    }
    // An unchanged placement does no layout work.
    if (placement != placementKey_ || !incomingClip_->layout()) {
      incomingClip_->update(placement.side, placement.startTick, placement.verticalPosition);
      // Stored only after update() has returned, so a placement that threw is not remembered as
      // the current one and is tried again.
      placementKey_ = placement;
    }
    placementFailure_.reset();
    // Called even when the placement is unchanged: within one frame the start tick stays the same,
    // but the pointer position passed along does not.
    view_->showIncomingClip(*incomingClip_->layout(), metadata.kind == editor::EditorMediaKind::audio,
                            incomingClip_->incoming().source(), {position_.x(), position_.y()}, placement.startTick,
                            placement.verticalPosition, viewport);
  } catch (...) {
    placementFailure_ = errors::appFailureFromError(std::current_exception());
    view_->clearIncomingClip();
  }
}

void TimelineExternalDropTarget::viewChanged() {
  if (!pending() || busy()) return;
  const bool gesture = view_->hasActiveDrag() || view_->hasActiveTrim() || view_->hasActiveKeyframeDrag() ||
                       view_->hasActiveComponentDrag();
  std::weak_ptr<bool> alive = alive_;
  // A ghost missing during one of the view's own gestures is not taken as a sign that the drag was
  // abandoned.
  if (incomingClip_ && incomingClip_->layout() && !view_->incomingVersion() && !gesture) {
    // The view dropped the ghost on its own (the timeline changed): the drag is abandoned.
    const std::int64_t g = generation_;
    ui::FrameClock::of(this).addPostFrameCallback([this, alive, g] {
      // If the drag was cleared before the frame ended, the generation has moved on, and this
      // callback must not cancel the drag that followed.
      if (alive.expired() || g != generation_ || busy()) return;
      clear();
    });
    return;
  }
  // clear() empties camera_, so the first notice in each drag counts as a change. Later notices
  // with the same camera end here.
  if (camera_ && *camera_ == view_->camera()) return;
  camera_ = view_->camera();
  // Scrolling or zooming moves the ghost under the still pointer, at most once a frame.
  ui::FrameClock::of(this).addPostFrameCallback([this, alive] {
    if (alive.expired() || !pending() || busy()) return;
    updateClip();
    rebuild();
  });
}

// ---- Drop and clear -------------------------------------------------------------------------------

bool TimelineExternalDropTarget::placementReady() const {
  return incomingClip_ && incomingClip_->layout() && !error() && !placementFailure_;
}

void TimelineExternalDropTarget::checkPlacement() {
  // Places the clip once more from the latest pointer position and view, so the commit does not
  // rest on an old ghost. A probe error is reported before a placement failure, and media that is
  // not ready counts as unreadable.
  updateClip();
  if (placementReady()) return;
  throw errors::AppException(error().value_or(placementFailure_.value_or(AppFailure(AppErrorCode::mediaReadFailed))));
}

async::Task<void> TimelineExternalDropTarget::drop() {
  if (!active() || !pending()) co_return;
  const QSizeF size = contentSize();
  // The right and bottom edges are outside: at a width of 800, x = 799.5 is accepted and x = 800
  // is not. A release outside discards the drag without inserting anything.
  const bool inside = !size.isEmpty() && position_.x() >= 0 && position_.y() >= 0 && position_.x() < size.width() &&
                      position_.y() < size.height();
  if (!inside) {
    clear();
    co_return;
  }
  co_await commitDrop();
}

async::Task<void> TimelineExternalDropTarget::commitDrop() {
  // The coroutine holds its own reference to the flag, because after a suspension the widget, and
  // alive_ with it, may be gone. The generation is taken now to identify this drag.
  const std::shared_ptr<bool> alive = alive_;
  const std::int64_t g = generation_;
  std::exception_ptr failure;
  try {
    co_await preparer().commit(
        [this, alive](AssetDocument asset, native_bridge::MediaReference media) -> async::Task<void> {
          if (!*alive || !incomingClip_) co_return;
          incomingClip_->commit(asset.id(), media.uri());
        },
        [this, alive, g] { return *alive && generation_ == g; }, [this] { checkPlacement(); });
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on members are used, so a destroyed target has to end here, even if that means its
  // failure is not shown.
  if (!*alive) co_return;
  if (failure) detail::showFailureNotice(this, failure, false);
  // If the drag was already cleared during the commit, the present state may belong to a newer one
  // and is left alone.
  if (generation_ == g) clear();
}

void TimelineExternalDropTarget::clear() {
  if (incomingClip_) {
    view_->clearIncomingClip();
    incomingClip_->cancel();
  }
  incomingClip_.reset();
  placementKey_.reset();
  camera_.reset();
  TimelineDropPreparation& preparation = preparer();
  // The future is taken before the preparation is reset, so it stands for this drag's operations.
  // Asset drags have no native session and release nothing.
  if (dropSession_) release(*dropSession_, preparation.waitForCompletion());
  // Counted up even if nothing was pending. Commits and frame callbacks that remembered the old
  // number now see that their drag is over.
  ++generation_;
  dropSession_.reset();
  // The sources are emptied before the preparation is reset, so if that reset notifies the watch,
  // pending() is false and no ghost is placed.
  pendingFile_.reset();
  incomingAsset_.reset();
  // After the release above, which waits for this drag's operations.
  preparation.reset();
  placementFailure_.reset();
  if (*alive_) rebuild();
}

// ---- The outer target -----------------------------------------------------------------------------

TimelineAssetDropTarget::TimelineAssetDropTarget(providers::ProviderContainer& container, std::string projectId,
                                                 std::shared_ptr<workspace::EditorTimelineSession> session,
                                                 workspace::SequenceId sequence, QWidget* child, QWidget* parent)
    : shared::MediaAssetDropTarget({}, nullptr, parent),
      container_(container),
      projectId_(projectId),
      session_(session),
      inner_(new TimelineExternalDropTarget(container, {projectId, session, sequence, incoming_.get()}, child, this)) {
  // The base starts with empty callbacks and gets the real ones only now, when the members they
  // use exist. incoming_ has to stay declared before inner_, which receives its pointer during
  // initialization.
  setCallbacks({.accepts = [this](const std::shared_ptr<shared::MediaAssetDrag>& drag) { return accepts(drag); },
                .onMove = [this](const shared::MediaAssetDragDetails& details) { updateIncoming(details); },
                .onLeave = [this] { clearIncoming(); },
                .onDrop = [this](shared::MediaAssetDragDetails details) { return dropAsset(std::move(details)); }});
}

TimelineAssetDropTarget::~TimelineAssetDropTarget() {
  *alive_ = false;
  // Gives the drag its card back and lets the inner target drop its ghost while both are still
  // complete.
  clearIncoming();
  // The inner target listens to the incoming value this target owns: it goes first.
  delete inner_;
}

void TimelineAssetDropTarget::resizeEvent(QResizeEvent* event) {
  shared::MediaAssetDropTarget::resizeEvent(event);
  inner_->setGeometry(rect());
}

void TimelineAssetDropTarget::setConfiguration(std::string projectId,
                                               std::shared_ptr<workspace::EditorTimelineSession> session,
                                               workspace::SequenceId sequence) {
  // Copies are kept here for accepts(), before the arguments are moved on to the inner target.
  projectId_ = projectId;
  session_ = session;
  inner_->setConfiguration({std::move(projectId), std::move(session), std::move(sequence), incoming_.get()});
}

bool TimelineAssetDropTarget::accepts(const std::shared_ptr<shared::MediaAssetDrag>& drag) const {
  // While a drop is running, further movements and drops are refused, so the asset being committed
  // cannot be replaced.
  if (dropping_ || drag == nullptr || drag->projectId() != projectId_) return false;
  const auto& s = container_.read(workspace::projectsProvider);
  if (!s.value || s.isLoading || s.hasError()) return false;
  if (!s.value->activeProject || s.value->activeProject->id != projectId_) return false;
  if (s.value->timeline == nullptr || s.value->timeline->id() != session_->document().id()) return false;
  return !s.value->projectBusy;
}

void TimelineAssetDropTarget::updateIncoming(const shared::MediaAssetDragDetails& details) {
  if (!accepts(details.drag)) return;
  const auto& assets = container_.read(workspace::projectsProvider).value->assets;
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [&](const AssetDocument& a) { return a.id() == details.drag->mediaId(); });
  // An asset that is no longer in the project's list is ignored, and the last incoming value stays
  // as it was.
  if (found == assets.end()) return;
  if (details.drag != currentDrag_) {
    // A different drag object may arrive without a leave for the previous one. Clearing first
    // restores the card of the old drag, which nothing would do once currentDrag_ is overwritten.
    clearIncoming();
    currentDrag_ = details.drag;
  }
  // The timeline shows a ghost instead of the drag's card.
  details.drag->feedback().set(false);
  incoming_->set(IncomingAsset{std::make_shared<const AssetDocument>(*found), details.globalPosition});
}

void TimelineAssetDropTarget::clearIncoming() {
  if (currentDrag_ != nullptr) currentDrag_->feedback().set(true);
  currentDrag_.reset();
  // Notifies the inner target, which ends its drag unless a commit is running.
  incoming_->set(std::nullopt);
}

async::Task<void> TimelineAssetDropTarget::dropAsset(shared::MediaAssetDragDetails details) {
  if (!accepts(details.drag)) co_return;
  // Moves the ghost to the point of release. This must come before dropping_ is set, because
  // updateIncoming() asks accepts(), which would then refuse.
  updateIncoming(details);
  dropping_ = true;
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await inner_->drop();
  } catch (...) {
    failure = std::current_exception();
  }
  // The target may have been destroyed during the drop, so its members are used only if the flag
  // still holds. The failure is rethrown in either case, after the cleanup.
  if (*alive) {
    clearIncoming();
    dropping_ = false;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmor::features::timeline
