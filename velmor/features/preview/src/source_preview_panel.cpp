/*
 * Shows one media asset in a canvas region with a tool bar, and makes the region's view again when
 * what it shows has changed. The source controller, the availability watch, the full-screen scope
 * and widget events all end in refresh, which gathers the current state into a Shown and compares
 * it with the last one. A difference goes through rebuildRegion to buildContent, which picks a
 * single view for the state. When just the full-screen state changed, the existing canvas is inset
 * anew. The controller and scope listeners capture the panel, so the destructor has to remove
 * them.
 */
#include "source_preview_panel.hpp"

#include <QtCore/QEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>

#include "preview_surfaces.hpp"
#include "preview_toolbar.hpp"
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/features/preview/preview_error_message.hpp>
#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_preview/preview_canvas.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview::detail {

namespace {

// Holds the canvas inset from the region's edges (16 at desktop density, none in full screen);
// full screen moves the same canvas.
class SourceCanvasInset final : public QWidget {
 public:
  SourceCanvasInset(QWidget* canvas, bool fullscreen, QWidget* parent)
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
  // A region of 800 by 450 gives the canvas 768 by 418 at (16, 16), and the whole 800 by 450 in
  // full screen.
  void place() {
    const int inset = fullscreen_ ? 0 : 16;
    canvas_->setGeometry(rect().adjusted(inset, inset, -inset, -inset));
  }
  QWidget* canvas_;
  bool fullscreen_;
};

// The audio tile at 16:9, centred, not reacting to the pointer.
class AudioTileFrame final : public QWidget {
 public:
  AudioTileFrame(QWidget* tile, QWidget* parent) : QWidget(parent), tile_(tile) {
    tile_->setParent(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  // The full width is tried first, and the height takes over when that would be too tall. In 400
  // by 200 the width asks for a height of 225, so the tile becomes 200 high and 355 wide, starting
  // at x 22; the casts drop the fractions.
  void resizeEvent(QResizeEvent*) override {
    const double ratio = 16.0 / 9;
    double w = width();
    double h = w / ratio;
    if (h > height()) {
      h = height();
      w = h * ratio;
    }
    tile_->setGeometry(static_cast<int>((width() - w) / 2), static_cast<int>((height() - h) / 2), static_cast<int>(w),
                       static_cast<int>(h));
  }

 private:
  QWidget* tile_;
};

}  // namespace

// What the canvas region was made for.
struct SourcePreviewPanel::Shown {
  // The session and the still image are held as bare addresses, for comparison and null checks;
  // they own nothing and are not dereferenced.
  const void* runtimeSession = nullptr;
  const void* stillImage = nullptr;
  // Two exception pointers are equal when they refer to the same exception object, so a new
  // failure with the same message still makes the region again.
  std::exception_ptr failure;
  bool loading = false;
  double aspectRatio = 0;
  bool audioOnly = false;
  std::optional<workspace::MediaAvailability> availability;
  friend bool operator==(const Shown&, const Shown&) = default;
};

SourcePreviewPanel::SourcePreviewPanel(providers::ProviderContainer& container, std::string projectId,
                                       std::shared_ptr<const project::AssetDocument> asset,
                                       std::shared_ptr<velmor::preview::SourcePreviewController> controller,
                                       QWidget* parent)
    : QWidget(parent),
      container_(container),
      projectId_(std::move(projectId)),
      asset_(std::move(asset)),
      controller_(std::move(controller)) {
  setObjectName(QStringLiteral("preview-source"));
  setFocusPolicy(Qt::StrongFocus);
  // The region, tool bar and panel exist before any listener is added, because refresh builds its
  // content into region_.
  region_ = new FillRegion;
  region_->setObjectName(QStringLiteral("preview-canvas-region"));
  toolbar_ = new PreviewToolbar({nullptr, controller_, nullptr}, nullptr);
  auto* body = new PreviewFullscreenLayout(region_, toolbar_, nullptr);
  panel_ = surfacePanel(body, this);
  panel_->setObjectName(QStringLiteral("preview-source-panel"));
  auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
  space->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(space, &QShortcut::activated, this, [this] { (void)controller_->togglePlayback(); });
  listener_ = controller_->addListener([this] { refresh(); });
  // A watch that cannot be set up leaves the availability unknown, and buildContent then goes by
  // the controller's state alone.
  try {
    availabilityWatch_ = container_.listen(
        workspace::mediaAvailabilityProvider({projectId_, *asset_}),
        [this](const auto*, const providers::AsyncValue<workspace::MediaAvailability>& value) {
          // A value that is still loading or came with an error counts as unknown, even if an
          // older value is present.
          availability_ = value.isLoading || value.error != nullptr || !value.value ? std::nullopt : value.value;
          refresh();
        },
        true);
  } catch (...) {
    availability_.reset();
  }
  refresh();
}

SourcePreviewPanel::~SourcePreviewPanel() {
  controller_->removeListener(listener_);
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
}

void SourcePreviewPanel::resizeEvent(QResizeEvent*) {
  panel_->setGeometry(rect());
  if (regionContent_ != nullptr) regionContent_->setGeometry(region_->rect());
}

void SourcePreviewPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followScope();
  refresh();
  setFocus(Qt::OtherFocusReason);
}

void SourcePreviewPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
    followScope();
    shown_.reset();
    refresh();
  }
}

// Moves the listener to the scope now found from this widget. The scope is held by a QPointer,
// which turns null when the scope is destroyed, so no listener is removed from a dead object.
void SourcePreviewPanel::followScope() {
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(this);
  if (scope == scope_) return;
  if (scope_ != nullptr && scopeListener_ != 0) scope_->changes().removeListener(scopeListener_);
  scopeListener_ = 0;
  scope_ = scope;
  if (scope_ != nullptr) {
    scopeListener_ = scope_->changes().addListener([this] {
      refresh();
      if (isVisible()) setFocus(Qt::OtherFocusReason);
    });
  }
}

// Safe to call for any notification: an equal Shown leaves the views in place, so playback
// progress alone does not replace the native preview.
void SourcePreviewPanel::refresh() {
  const velmor::preview::SourcePreviewController& c = *controller_;
  Shown next{c.runtimeSession().get(),
             c.stillImage() ? static_cast<const void*>(c.stillImage()->data()) : nullptr,
             c.failure(),
             c.busy(),
             c.aspectRatio(),
             c.audioOnly(),
             availability_};
  const bool fullscreen = scope_ != nullptr && scope_->fullscreen();
  // Texts are written into the views when they are made, so renewed texts discard the old state
  // and force a rebuild.
  if (stamp_.renewTexts(this)) shown_.reset();
  if (shown_ && *shown_ == next) {
    if (fullscreen != fullscreen_) {
      fullscreen_ = fullscreen;
      if (auto* inset = dynamic_cast<SourceCanvasInset*>(regionContent_)) inset->setFullscreen(fullscreen_);
    }
    return;
  }
  fullscreen_ = fullscreen;
  shown_ = std::make_unique<Shown>(next);
  rebuildRegion(*shown_);
}

// The old content is retired before its successor is built, and the new one gets its geometry here
// because the region itself may not be resized afterwards.
void SourcePreviewPanel::rebuildRegion(const Shown& shown) {
  retire(regionContent_);
  // A ratio of 0, as for media with no known size, falls back to 16:9.
  const double aspect = shown.aspectRatio > 0 ? shown.aspectRatio : 16.0 / 9;
  auto* canvas = new velmor::preview::PreviewCanvas(aspect, Qt::transparent, buildContent(shown, region_));
  canvas->setObjectName(QStringLiteral("preview-source-canvas"));
  regionContent_ = new SourceCanvasInset(canvas, fullscreen_, region_);
  regionContent_->setGeometry(region_->rect());
  regionContent_->show();
}

// The order of the cases matters: missing media without a picture comes first, then a failure,
// then loading without a picture, then a still image, and last the running session as picture or
// audio tile.
QWidget* SourcePreviewPanel::buildContent(const Shown& shown, QWidget* parent) {
  const std::shared_ptr<const PreviewPanelViews> views = container_.read(previewPanelViewsProvider);
  const bool hasPicture = shown.runtimeSession != nullptr || shown.stillImage != nullptr;
  // Media reported as unavailable keeps its view as long as a session or still image is there to
  // show.
  if (shown.availability && *shown.availability != workspace::MediaAvailability::available && !hasPicture) {
    if (views && views->unavailableMedia) {
      QWidget* placeholder = views->unavailableMedia(*shown.availability);
      placeholder->setParent(parent);
      return placeholder;
    }
    return new UnavailableMediaStandIn(*shown.availability, parent);
  }
  QWidget* themed = penDarkRegion(parent);
  QWidget* content = nullptr;
  const velmor::preview::SourcePreviewController& c = *controller_;
  if (shown.failure != nullptr) {
    const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
    content =
        new SentenceView(texts != nullptr ? previewErrorMessage(shown.failure, *texts) : QString(), false, themed);
    content->setObjectName(QStringLiteral("preview-source-failure"));
  } else if (shown.loading && !hasPicture) {
    // Loading is shown just when there is nothing else to look at, so a busy controller that has a
    // picture keeps showing it.
    content = new ui::DelayedLoadingIndicator(new LoadingRing, themed);
  } else if (c.stillImage()) {
    content = new StillImageView(*c.stillImage(), themed);
  } else if (c.runtimeSession() == nullptr) {
    content = new QWidget(themed);
  } else if (!c.audioOnly()) {
    auto* native = new native_bridge::RuntimePreview(c.runtimeSession(), themed);
    native->setObjectName(QStringLiteral("preview-native"));
    content = native;
  } else {
    QWidget* tile = views && views->audioTile ? views->audioTile(*asset_) : new AudioTileStandIn;
    content = new AudioTileFrame(tile, themed);
  }
  fillWith(themed, content);
  return themed;
}

}  // namespace velmor::features::preview::detail
