/*
 * Shows the timeline's preview: a canvas region with a tool bar, fed by the state given to
 * setState. State changes, controller notifications, scope changes and widget events meet in
 * refresh, which compares a Shown with the last one and rebuilds the region just when they differ.
 * The region then holds an empty area or an inset canvas with a black frame, a startup failure or
 * a ControllerView, and over a working controller a CanvasInteraction. Those two follow the
 * controller's position notifier themselves, so moving the playhead does not rebuild the region.
 * Listeners capture bare pointers and are removed before their owner goes.
 */
#include "timeline_preview.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include "preview_surfaces.hpp"
#include "preview_toolbar.hpp"
#include <velmor/features/preview/editor_preview_provider.hpp>
#include <velmor/features/preview/preview_error_message.hpp>
#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor_editor/session/session_startup.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_preview/mask_interaction_overlay.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_preview/preview_interaction_overlay.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview::detail {

namespace {

using velmor::preview::PreviewController;

// The interaction over the canvas, mirrored into the native preview's overlay while it captures.
// It follows the controller's position notifier: a mask or obscure edit swaps the interaction,
// a selection or canvas edit switches the capture on.
class CanvasInteraction final : public velmor::preview::PreviewOverlay {
 public:
  // The first follow always builds an interaction, since key_ is still empty and mirror_ is null.
  CanvasInteraction(std::shared_ptr<PreviewController> controller, QWidget* parent)
      : velmor::preview::PreviewOverlay(parent), controller_(std::move(controller)) {
    setObjectName(QStringLiteral("preview-interaction"));
    listener_ = controller_->positionNotifier().addListener([this] { follow(); });
    follow();
  }
  ~CanvasInteraction() override { controller_->positionNotifier().removeListener(listener_); }

  // The rectangle is kept as well as passed on, because rebuild has to give it to an inner overlay
  // made later.
  void setPictureRect(const QRectF& rect) override {
    rect_ = rect;
    if (inner_ != nullptr) inner_->setPictureRect(rect);
  }
  [[nodiscard]] velmor::preview::PreviewOverlay* inner() const noexcept { return inner_; }
  [[nodiscard]] native_bridge::NativePreviewOverlay* mirror() const noexcept { return mirror_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (mirror_ != nullptr) mirror_->setGeometry(rect());
  }
  // Stepped aside in full screen: the native preview shows no overlay meanwhile.
  void hideEvent(QHideEvent* event) override {
    velmor::preview::PreviewOverlay::hideEvent(event);
    if (mirror_ != nullptr) mirror_->setOverlayEnabled(false);
  }
  void showEvent(QShowEvent* event) override {
    velmor::preview::PreviewOverlay::showEvent(event);
    // Being shown again restores the capture that hideEvent switched off, by the same condition as
    // in follow.
    if (mirror_ != nullptr && key_) mirror_->setOverlayEnabled(key_->selected || key_->mask || key_->obscure);
  }

 private:
  enum class Kind : std::uint8_t { transform, mask, obscure };
  // The state the interaction was last matched to. Part of it decides which overlay is needed and
  // whether it captures; the rest makes a change count as one.
  struct Key {
    std::int64_t tick = 0;
    bool selected = false;
    std::optional<timeline::ElementId> distortion;
    bool perspective = false;
    std::optional<timeline::ElementId> mask;
    std::optional<timeline::ElementId> obscure;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Compares the controller's state with the last key and does the least that fits. With an
  // element selected and the playhead going from tick 0 to 1000, the key differs but the kind
  // stays transform, so the overlay is kept and just its capture is set again. Starting a mask
  // edit changes the kind and rebuilds it.
  void follow() {
    const PreviewController& c = *controller_;
    Key next{c.positionTick(),
             !controller_->selectedVisualIds().empty(),
             c.distortionEditingElement(),
             c.canvasEditing() && c.canvasEditing()->perspective,
             c.maskEditingElement(),
             c.obscureEditingElement()};
    if (key_ && *key_ == next) return;
    key_ = next;
    // An obscure edit wins over a mask edit if both are set, and transform is the kind when
    // neither is.
    const Kind kind = next.obscure ? Kind::obscure : next.mask ? Kind::mask : Kind::transform;
    const bool capture = next.selected || next.mask || next.obscure;
    // The null check is needed for the first build, as kind_ starts as transform and may already
    // match.
    if (mirror_ == nullptr || kind != kind_) {
      kind_ = kind;
      rebuild(capture);
      return;
    }
    mirror_->setOverlayEnabled(capture);
  }

  // Replaces the mirror and its inner overlay with those for kind_, which must be set beforehand.
  // The picture rectangle comes last, once the new inner overlay has its place.
  void rebuild(bool capture) {
    retire(mirror_);
    auto* themed = penDarkRegion(nullptr);
    if (kind_ == Kind::transform) {
      // The failure callback may be called after this widget is gone, so it holds a guarded
      // pointer and does nothing then.
      const QPointer<CanvasInteraction> self(this);
      inner_ = new velmor::preview::PreviewInteractionOverlay(
          *controller_,
          [self](std::exception_ptr failure) {
            if (self != nullptr) self->transformFailed(std::move(failure));
          },
          themed);
    } else {
      inner_ = new velmor::preview::MaskInteractionOverlay(*controller_, kind_ == Kind::obscure, themed);
    }
    fillWith(themed, inner_);
    mirror_ = new native_bridge::NativePreviewOverlay(controller_->runtimeSession(), themed, capture, this);
    mirror_->setGeometry(rect());
    mirror_->show();
    inner_->setPictureRect(rect_);
  }

  // Without a notice host or texts above this widget the failure is dropped silently.
  void transformFailed(std::exception_ptr failure) {
    shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(this);
    const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
    if (host == nullptr || texts == nullptr) return;
    host->show(shared::ErrorNotification{
        texts->canvasTransformFailed(), QString::fromStdString(failureText(failure)), true, std::nullopt, {}});
  }

  std::shared_ptr<PreviewController> controller_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  std::optional<Key> key_;
  Kind kind_ = Kind::transform;
  velmor::preview::PreviewOverlay* inner_ = nullptr;
  native_bridge::NativePreviewOverlay* mirror_ = nullptr;
};

// The controller's view: the native preview, the offline notice and the failure cover.
class ControllerView final : public QWidget {
 public:
  // Which children exist is decided once, here: the native preview needs a session, no failure and
  // a duration above 0, and the offline notice and the failure cover exclude each other. A later
  // change in these conditions reaches the screen through a new ControllerView, as TimelinePreview
  // keeps them in its Shown.
  ControllerView(std::shared_ptr<PreviewController> controller, QWidget* parent)
      : QWidget(parent), controller_(std::move(controller)) {
    setObjectName(QStringLiteral("preview-controller-view"));
    const PreviewController& c = *controller_;
    if (c.runtimeSession() != nullptr && c.failure() == nullptr && c.durationTicks() > 0) {
      native_ = new native_bridge::RuntimePreview(c.runtimeSession(), this);
      native_->setObjectName(QStringLiteral("preview-native"));
    }
    if (c.failure() == nullptr) {
      notice_ = new OfflineNotice(this);
      occlusion_ = new native_bridge::NativePreviewOcclusion(notice_, this);
      occlusion_->setObjectName(QStringLiteral("preview-offline-occlusion"));
      occlusion_->hide();
      listener_ = controller_->positionNotifier().addListener([this] { followOffline(); });
      followOffline();
    } else {
      cover_ = new FailureCover(c.failure(), this);
    }
  }
  ~ControllerView() override {
    // No listener was added when the controller had already failed, and the id is then still 0.
    if (listener_ != 0) controller_->positionNotifier().removeListener(listener_);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (notice_ != nullptr) followOffline();
  }

 private:
  // Joins the names of the media unavailable at the playhead with commas, so "a.mov" and "b.wav"
  // become "a.mov, b.wav" inside the localized sentence. No names, or no texts yet, give an empty
  // string, which hides the notice. It relies on notice_ and occlusion_, so it must not run in the
  // failure case.
  void followOffline() {
    const std::vector<std::string> names = controller_->unavailableAtPlayhead();
    QString joined;
    for (const std::string& name : names) {
      if (!joined.isEmpty()) joined += QStringLiteral(", ");
      joined += QString::fromStdString(name);
    }
    const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
    const QString text = joined.isEmpty() || texts == nullptr ? QString() : texts->mediaOffline(joined);
    if (text == notice_->text() && occlusion_->isVisible() == !text.isEmpty()) return;
    notice_->setText(text);
    occlusion_->setVisible(!text.isEmpty());
    // Placing comes after the visibility change because place skips a hidden notice, and after the
    // new text because the size is asked of the notice.
    place();
  }
  void place() {
    if (native_ != nullptr) native_->setGeometry(rect());
    if (cover_ != nullptr) cover_->setGeometry(rect());
    if (occlusion_ != nullptr && occlusion_->isVisible()) {
      // The notice sits centred at the bottom edge. In a view of 800 by 450, a notice of 200 by 30
      // goes to (300, 420).
      const QSize size = notice_->sizeFor(width());
      occlusion_->setGeometry((width() - size.width()) / 2, height() - size.height(), size.width(), size.height());
      occlusion_->raise();
    }
  }

  std::shared_ptr<PreviewController> controller_;
  native_bridge::RuntimePreview* native_ = nullptr;
  OfflineNotice* notice_ = nullptr;
  QWidget* occlusion_ = nullptr;
  QWidget* cover_ = nullptr;
  providers::ChangeNotifier::ListenerId listener_ = 0;
};

// Holds the canvas inset from the region's edges (16 at desktop density, none in full screen).
// Full screen moves the same canvas: the inset changes and the interaction steps aside, nothing is
// made again, so the native preview only reports its new bounds.
class CanvasInset final : public QWidget {
 public:
  CanvasInset(velmor::preview::PreviewCanvas* canvas, bool fullscreen, QWidget* parent)
      : QWidget(parent), canvas_(canvas), fullscreen_(fullscreen) {
    canvas_->setParent(this);
  }
  void setFullscreen(bool fullscreen) {
    fullscreen_ = fullscreen;
    place();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  void place() {
    const int inset = fullscreen_ ? 0 : 16;
    canvas_->setGeometry(rect().adjusted(inset, inset, -inset, -inset));
    // Hiding the overlay reaches CanvasInteraction's hideEvent, which switches the native overlay
    // off; leaving full screen shows it and switches it back on if something is selected or
    // edited.
    if (velmor::preview::PreviewOverlay* overlay = canvas_->overlay()) overlay->setVisible(!fullscreen_);
  }

  velmor::preview::PreviewCanvas* canvas_;
  bool fullscreen_;
};

}  // namespace

// What the canvas region was made for.
struct TimelinePreview::Shown {
  bool pending = false;
  bool loading = false;
  std::exception_ptr error;
  // Controller and session are addresses for comparison and null checks; the owning pointer stays
  // in state_.
  const void* controller = nullptr;
  double canvasWidth = 0;
  double canvasHeight = 0;
  const void* runtimeSession = nullptr;
  std::exception_ptr failure;
  // True for a duration above 0. Just this yes or no is compared, so an edit that changes the
  // length from 500 to 800 ticks keeps the views.
  bool hasContent = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// The tool bar starts without controllers and shows its fallback values until setState brings
// some.
TimelinePreview::TimelinePreview(providers::ProviderContainer& container, workspace::TimelineKey key, QWidget* parent)
    : QWidget(parent), container_(container), key_(std::move(key)) {
  setObjectName(QStringLiteral("preview-timeline"));
  region_ = new FillRegion;
  region_->setObjectName(QStringLiteral("preview-canvas-region"));
  toolbar_ = new PreviewToolbar({}, nullptr);
  layout_ = new PreviewFullscreenLayout(region_, toolbar_, nullptr);
  panel_ = surfacePanel(layout_, this);
  panel_->setObjectName(QStringLiteral("preview-panel"));
  refresh();
}

TimelinePreview::~TimelinePreview() {
  *alive_ = false;
  // The controller is shared and can outlive this widget, so its listener, which captures this,
  // has to be removed here.
  unwatchController();
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
}

void TimelinePreview::resizeEvent(QResizeEvent*) {
  panel_->setGeometry(rect());
  if (regionContent_ != nullptr) regionContent_->setGeometry(region_->rect());
}

void TimelinePreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followScope();
  refresh();
}

// The region's views take their texts when they are made: another language or a first place in a
// window makes them again.
void TimelinePreview::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
    followScope();
    shown_.reset();
    refresh();
  }
}

// Moves the listener to the scope now above this widget, and does nothing if it is the same one. A
// scope destroyed in the meantime reads as null and is not touched.
void TimelinePreview::followScope() {
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(this);
  if (scope == scope_) return;
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
  scopeListener_ = 0;
  scope_ = scope;
  if (scope_ != nullptr) scopeListener_ = scope_->changes().addListener([this] { refresh(); });
}

void TimelinePreview::setState(TimelinePreviewState state) {
  // The comparison has to come before the move, which overwrites the old state. A new session with
  // the same controller also counts, because the tool bar takes both.
  const bool controllerChanged = state.controller != state_.controller || state.session != state_.session;
  state_ = std::move(state);
  if (controllerChanged) {
    unwatchController();
    watchController();
    toolbar_->setConfig({state_.controller, nullptr, state_.session});
  }
  refresh();
}

// An edit the controller dropped before it was watched is recorded as already known, so it is not
// announced as new.
void TimelinePreview::watchController() {
  watched_ = state_.controller;
  lastDropped_ = watched_ ? watched_->droppedCanvasEdit() : std::nullopt;
  if (watched_) controllerListener_ = watched_->addListener([this] { controllerChanged(); });
}

// Works on watched_ and not on state_, because setState has already stored the new controller when
// it calls this. The call is harmless when nothing is watched.
void TimelinePreview::unwatchController() {
  if (watched_ && controllerListener_ != 0) watched_->removeListener(controllerListener_);
  controllerListener_ = 0;
  watched_.reset();
}

// A mask or obscure commit dropped because the timeline moved is told once, when it happens.
void TimelinePreview::controllerChanged() {
  const std::optional<velmor::preview::DroppedCanvasEdit>& dropped = watched_->droppedCanvasEdit();
  // A drop is new if none was known or if its mode or element differs from the known one. Other
  // notifications that arrive while the same drop is still set therefore stay quiet.
  const bool fresh =
      dropped && (!lastDropped_ || lastDropped_->mode != dropped->mode || lastDropped_->element != dropped->element);
  // Remembered even when no host or texts are found, so the notice is not made up for later.
  lastDropped_ = dropped;
  if (fresh) {
    shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(this);
    const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
    if (host != nullptr && texts != nullptr) {
      host->show(shared::ErrorNotification{texts->timelineChanged(), std::nullopt, true, std::nullopt, {}});
    }
  }
  refresh();
}

// Does the least that the new state needs: nothing when it is equal, a new inset when just full
// screen changed, and new views otherwise. The canvas size is part of the comparison, so another
// aspect ratio makes a new canvas.
void TimelinePreview::refresh() {
  const PreviewController* c = state_.controller.get();
  const execution::ProjectCanvas canvas = c != nullptr ? c->canvas() : execution::ProjectCanvas{};
  Shown next{state_.pending,
             state_.loading,
             state_.error,
             c,
             canvas.width,
             canvas.height,
             c != nullptr ? c->runtimeSession().get() : nullptr,
             c != nullptr ? c->failure() : nullptr,
             c != nullptr && c->durationTicks() > 0};
  const bool fullscreen = scope_ != nullptr && scope_->fullscreen();
  if (stamp_.renewTexts(this)) shown_.reset();
  if (shown_ && *shown_ == next) {
    if (fullscreen != fullscreen_) {
      fullscreen_ = fullscreen;
      // The empty area is not a CanvasInset; the cast gives null for it and there is nothing to
      // inset.
      if (auto* inset = dynamic_cast<CanvasInset*>(regionContent_)) inset->setFullscreen(fullscreen_);
    }
    return;
  }
  fullscreen_ = fullscreen;
  shown_ = std::make_unique<Shown>(next);
  rebuildRegion();
}

// Reads shown_, so refresh has to store the new state first. The old content is retired and the
// pointer cleared before the new content is built.
void TimelinePreview::rebuildRegion() {
  retire(regionContent_);
  regionContent_ = nullptr;
  const Shown& s = *shown_;
  // Pending outranks an error, and loading counts here just while there is neither an error nor a
  // controller. A reload with a controller at hand thus keeps showing that controller.
  const bool defaultFrame = s.pending || (s.loading && s.error == nullptr && s.controller == nullptr);
  const bool failed = !s.pending && s.error != nullptr;
  // A controller with an empty timeline and no failure gives the plain empty area; the same
  // controller with a failure gets a canvas, so that the failure cover has a place.
  const bool canvasShown =
      defaultFrame || failed || (s.controller != nullptr && (s.hasContent || s.failure != nullptr));
  if (!canvasShown) {
    regionContent_ = new QWidget(region_);
    regionContent_->setObjectName(QStringLiteral("empty-preview-area"));
  } else {
    regionContent_ = new CanvasInset(buildCanvas(s), fullscreen_, region_);
    regionContent_->setObjectName(QStringLiteral("preview-canvas-inset"));
  }
  regionContent_->setGeometry(region_->rect());
  regionContent_->show();
}

// Builds the content first and wraps it in a canvas with the project's aspect ratio. An
// interaction is added just for a controller that has a session and has not failed.
velmor::preview::PreviewCanvas* TimelinePreview::buildCanvas(const Shown& s) {
  const bool defaultFrame = s.pending || (s.loading && s.error == nullptr && s.controller == nullptr);
  const bool failed = !s.pending && s.error != nullptr;
  // Made under the region, so its views find the texts and theme above; the canvas takes it over.
  QWidget* themed = penDarkRegion(region_);
  QWidget* content = nullptr;
  if (defaultFrame || (s.loading && !failed && s.controller == nullptr)) {
    content = new BlackFrame(themed);
  } else if (failed) {
    content = buildStartupFailure(themed);
  } else if (state_.controller) {
    content = new ControllerView(state_.controller, themed);
  } else {
    content = new QWidget(themed);
    content->setObjectName(QStringLiteral("empty-preview-area"));
  }
  fillWith(themed, content);
  velmor::preview::PreviewCanvas::OverlayBuilder overlay;
  const std::shared_ptr<PreviewController> controller = state_.controller;
  if (!defaultFrame && !failed && controller && controller->runtimeSession() != nullptr &&
      controller->failure() == nullptr) {
    // The lambda holds its own shared pointer, so the controller is alive whenever the canvas
    // calls it.
    overlay = [controller](QWidget* parent) -> velmor::preview::PreviewOverlay* {
      return new CanvasInteraction(controller, parent);
    };
  }
  // A canvas of 1440 by 1080 gives 1.333; a height of 0 falls back to 16:9 and avoids the
  // division.
  const double aspect = s.canvasHeight > 0 ? s.canvasWidth / s.canvasHeight : 16.0 / 9;
  return new velmor::preview::PreviewCanvas(aspect, Qt::black, themed, std::move(overlay));
}

// Rethrows the stored error to tell its types apart: a session that did not start, a runtime that
// reports "unsupported", and anything else as a general start failure. Without texts the message
// and the button label stay empty.
QWidget* TimelinePreview::buildStartupFailure(QWidget* parent) {
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  QString message;
  try {
    if (state_.error) std::rethrow_exception(state_.error);
  } catch (const editor::EditorSessionStartupException&) {
    if (texts != nullptr) message = texts->editorSessionStartFailed();
  } catch (const native_bridge::RuntimeException& e) {
    if (texts != nullptr)
      message = e.code() == "unsupported" ? texts->nativePreviewUnsupported() : texts->previewStartFailed();
  } catch (...) {
    if (texts != nullptr) message = texts->previewStartFailed();
  }
  // The view may call back after this widget is destroyed; the guarded pointer is null then and
  // the retry is skipped.
  const QPointer<TimelinePreview> self(this);
  return new StartupFailureView(
      message, texts != nullptr ? texts->retry() : QString(),
      [self] {
        if (self != nullptr) self->retryStartup();
      },
      parent);
}

// Sorts the error again at the time of the click, from the current state_, and restarts the layer
// that failed. A session failure invalidates the timeline provider; other errors concern the
// preview alone.
void TimelinePreview::retryStartup() {
  bool sessionFailed = false;
  try {
    if (state_.error) std::rethrow_exception(state_.error);
  } catch (const editor::EditorSessionStartupException&) {
    sessionFailed = true;
  } catch (...) {}
  if (sessionFailed) {
    container_.invalidate(workspace::editorTimelineProvider(key_));
    return;
  }
  // The registry's entry for this timeline is invalidated before the preview provider. An
  // exception from this step is swallowed so that the provider is still invalidated and the retry
  // goes ahead.
  try {
    (void)container_.read(workspace::previewControllerRegistryProvider)->invalidate({key_.projectId, key_.timelineId});
  } catch (...) {}
  container_.invalidate(editorPreviewProvider(key_));
}

}  // namespace velmor::features::preview::detail
