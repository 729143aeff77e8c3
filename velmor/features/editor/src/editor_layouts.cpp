/*
 * Places the editor's areas as widgets in two arrangements. ExpandedEditorLayout sets cards side
 * by side above the timeline: relayout() turns the current Config into geometry, and a drag on a
 * handle only reports a size through the Config callbacks, so the areas move once setConfig()
 * brings that size back. BoundedEditorLayout gives the main content the whole area and lays one
 * tool surface over its right side, chosen through setTool(). Both lay themselves out again on
 * each resize.
 */
#include <velmor/features/editor/editor_layouts.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include "editor_views.hpp"
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor/shared/workspace_layout_metrics.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::editor {

namespace {

using shared::WorkspaceResizeBoundary;
using shared::WorkspaceResizeHandle;

constexpr char32_t kCloseGlyph = 0xE4F6;

// Rounds the edges and derives the size from them, so areas that share an edge stay flush. A span
// from 10.4 to 30.6 becomes 10 to 31, 21 wide, and a neighbour starting at 30.6 also starts at 31;
// rounding the width of 20.2 by itself would leave a gap of 1.
QRect rounded(const QRectF& r) {
  const int left = static_cast<int>(std::lround(r.left()));
  const int top = static_cast<int>(std::lround(r.top()));
  return {left, top, static_cast<int>(std::lround(r.right())) - left, static_cast<int>(std::lround(r.bottom())) - top};
}

// A holder whose one child fills it.
class Holder final : public QWidget {
 public:
  explicit Holder(const char* name, QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QString::fromLatin1(name));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { fill(); }
  void childEvent(QChildEvent* event) override {
    QWidget::childEvent(event);
    // A child added after the last resize is sized at once instead of waiting for the next one.
    if (event->added()) fill();
  }

 private:
  void fill() {
    for (QObject* child : children()) {
      // Dialogs and popups parented here are windows with a geometry of their own, so they are
      // left alone.
      if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow()) {
        widget->setGeometry(rect());
      }
    }
  }
};

// The preview card's column: the 36-high header above the preview.
class PreviewColumn final : public QWidget {
 public:
  static constexpr int kHeaderHeight = 36;
  // Reparents both widgets, so Qt deletes them together with the column.
  PreviewColumn(QWidget* header, QWidget* preview) : header_(header), preview_(preview) {
    setObjectName(QStringLiteral("editor-preview-column"));
    header_->setParent(this);
    preview_->setParent(this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The header has first claim on the height: at 30 it takes all 30 and the preview gets 0.
    header_->setGeometry(0, 0, width(), std::min(kHeaderHeight, height()));
    preview_->setGeometry(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
  }

 private:
  QWidget* header_;
  QWidget* preview_;
};

shared::WorkspaceCard* card(const char* key, QWidget* child, QWidget* parent) {
  auto* made = new shared::WorkspaceCard(child, parent);
  made->setObjectName(QString::fromLatin1(key));
  return made;
}

}  // namespace

// ---- ExpandedEditorLayout -------------------------------------------------------------------------

ExpandedEditorLayout::ExpandedEditorLayout(QWidget* header, QWidget* preview, QWidget* timeline, ui::FrameClock& clock,
                                           async::Executor& executor, QWidget* parent)
    : QWidget(parent),
      clock_(clock),
      executor_(executor),
      scope_(new shared::WorkspaceResizeHighlightScope(clock, this)),
      previewColumn_(new PreviewColumn(header, preview)),
      header_(header),
      preview_(preview),
      previewCard_(card("editor-preview-card", previewColumn_, scope_)),
      timelineCard_(card("editor-timeline-card", timeline, scope_)) {
  setObjectName(QStringLiteral("editor-expanded-layout"));
  propertiesDivider_ = new QWidget(scope_);
  propertiesDivider_->setObjectName(QStringLiteral("editor-properties-divider"));
  // Three layers, from outside in: the region that relayout() places and hides, the card, and the
  // holder whose children fill it.
  propertiesRegion_ = new Holder("editor-properties-region", scope_);
  propertiesHolder_ = new Holder("editor-properties-holder");
  card("editor-properties-card", propertiesHolder_, propertiesRegion_);
  // relayout() uses the handles without null checks, so they are built before it. The media region
  // is different: it waits until media is first shown.
  buildHandles();
  relayout();
}

ExpandedEditorLayout::~ExpandedEditorLayout() = default;

QWidget* ExpandedEditorLayout::previewCard() const noexcept { return previewCard_; }
QWidget* ExpandedEditorLayout::timelineCard() const noexcept { return timelineCard_; }

// The handles are built once. Their callbacks read config_ when they run, so a Config set later
// takes effect without new handles.
void ExpandedEditorLayout::buildHandles() {
  auto* layout = this;
  timelineDivider_ = new QWidget(scope_);
  timelineDivider_->setObjectName(QStringLiteral("editor-timeline-divider"));
  WorkspaceResizeHandle::Config timeline;
  timeline.axis = Qt::Vertical;
  // The timeline sits at the bottom and grows as the pointer moves up, against the axis; media
  // sits at the left and grows along it, hence 1 below.
  timeline.direction = -1;
  timeline.onChanged = [layout](double h) { layout->timelineChanged(h); };
  timeline.onEnd = [layout] {
    if (layout->config_.onTimelineResizeEnd) layout->config_.onTimelineResizeEnd();
  };
  timeline.highlightTargets = {WorkspaceResizeBoundary::timeline};
  timelineHandle_ = new WorkspaceResizeHandle(std::move(timeline), executor_, timelineDivider_);
  timelineHandle_->setObjectName(QStringLiteral("editor-timeline-resize"));

  mediaDivider_ = new QWidget(scope_);
  mediaDivider_->setObjectName(QStringLiteral("editor-media-divider"));
  WorkspaceResizeHandle::Config media;
  media.axis = Qt::Horizontal;
  media.direction = 1;
  media.onChanged = [layout](double w) { layout->mediaChanged(w); };
  media.onEnd = [layout] {
    if (layout->config_.onMediaResizeEnd) layout->config_.onMediaResizeEnd();
  };
  media.highlightTargets = {WorkspaceResizeBoundary::media};
  mediaHandle_ = new WorkspaceResizeHandle(std::move(media), executor_, mediaDivider_);
  mediaHandle_->setObjectName(QStringLiteral("editor-media-resize"));

  // The corner where both boundaries meet drags them together: the media width along its main
  // axis, the timeline height along the second. It ends in a callback of its own, so the two
  // single-boundary end callbacks do not run for it.
  WorkspaceResizeHandle::Config junction;
  junction.axis = Qt::Horizontal;
  junction.direction = 1;
  junction.onChanged = [layout](double w) { layout->mediaChanged(w); };
  junction.secondaryDirection = -1;
  junction.onSecondaryChanged = [layout](double h) { layout->timelineChanged(h); };
  junction.onEnd = [layout] {
    if (layout->config_.onJunctionResizeEnd) layout->config_.onJunctionResizeEnd();
  };
  junction.highlightTargets = {WorkspaceResizeBoundary::media, WorkspaceResizeBoundary::timeline};
  // Its parent is the scope itself, unlike the other two handles, which each fill a divider.
  junction_ = new WorkspaceResizeHandle(std::move(junction), executor_, scope_);
  junction_->setObjectName(QStringLiteral("editor-media-timeline-junction"));
}

// Clamps to the limits of the last relayout(), so the owner is told a width that fits the present
// size.
void ExpandedEditorLayout::mediaChanged(double width) const {
  if (config_.onMediaWidthChanged) {
    config_.onMediaWidthChanged(std::clamp(width, geometry_.mediaMinimum, geometry_.mediaMaximum));
  }
}

void ExpandedEditorLayout::timelineChanged(double height) const {
  if (config_.onTimelineHeightChanged) {
    // The same resolver is used by the geometry, so the height reported is the one a relayout at
    // this size would settle on.
    config_.onTimelineHeightChanged(shared::WorkspaceLayoutMetrics::resolveTimelineHeight(height, this->height()));
  }
}

void ExpandedEditorLayout::buildMediaRegion() {
  mediaRegion_ = new Holder("editor-media-region", scope_);
  mediaHolder_ = new Holder("editor-media-holder");
  card("editor-media-card", mediaHolder_, mediaRegion_);
  // A new child starts on top of its siblings, where it would cover the handles.
  mediaRegion_->lower();
}

// Takes the whole configuration each time; a callback left empty in it simply stops being reported
// to.
void ExpandedEditorLayout::setConfig(Config config) {
  config_ = std::move(config);
  relayout();
}

void ExpandedEditorLayout::resizeEvent(QResizeEvent*) { relayout(); }

void ExpandedEditorLayout::relayout() {
  // The cards and handles are children of the scope, so it must cover the layout for their
  // coordinates to match the geometry.
  scope_->setGeometry(rect());
  const bool media = config_.mediaShown;
  if (media && mediaRegion_ == nullptr) buildMediaRegion();
  geometry_ = expandedEditorGeometry(width(), height(), media, config_.propertiesShown, config_.mediaWidth,
                                     config_.timelineHeight);
  const ExpandedEditorGeometry& g = geometry_;
  if (mediaRegion_ != nullptr) {
    // Hidden, it takes no room and no focus, and its panel keeps its state.
    mediaRegion_->setVisible(media);
    // While hidden the region keeps its last rectangle, so its panel is not squeezed to width 0.
    if (media) mediaRegion_->setGeometry(rounded(g.media));
  }
  previewCard_->setGeometry(rounded(g.preview));
  propertiesDivider_->setVisible(config_.propertiesShown);
  propertiesRegion_->setVisible(config_.propertiesShown);
  if (config_.propertiesShown) {
    propertiesDivider_->setGeometry(rounded(g.propertiesDivider));
    propertiesRegion_->setGeometry(rounded(g.properties));
  }
  timelineCard_->setGeometry(rounded(g.timeline));
  timelineDivider_->setGeometry(rounded(g.timelineHandle));
  // The handle is a child of the divider, so it takes the divider's own rectangle, which starts at
  // 0,0.
  timelineHandle_->setGeometry(timelineDivider_->rect());
  // The handle is told the height in use after the limits, not the one wished for in the Config.
  timelineHandle_->setExtent(g.timelineHeight);
  mediaDivider_->setVisible(media);
  junction_->setVisible(media);
  if (media) {
    mediaDivider_->setGeometry(rounded(g.mediaHandle));
    mediaHandle_->setGeometry(mediaDivider_->rect());
    mediaHandle_->setExtent(g.mediaWidth);
    junction_->setGeometry(rounded(g.junction));
    junction_->setExtent(g.mediaWidth, g.timelineHeight);
  }
  // The handles reach over the edges of the cards and must lie above them to get the pointer. The
  // junction goes last because it lies where the other two cross.
  timelineDivider_->raise();
  mediaDivider_->raise();
  junction_->raise();
}

// ---- BoundedEditorLayout --------------------------------------------------------------------------

// The tool surface: the surface colour, raised with a soft shadow on its left, its colour moving
// to a new theme's over 200 ms.
class BoundedEditorLayout::Surface final : public QWidget {
 public:
  static constexpr int kShadow = 8;
  explicit Surface(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("editor-tool-surface"));
    setAutoFillBackground(false);
    animation_->setDuration(200);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      shown_ = value.value<QColor>();
      update();
    });
  }
  [[nodiscard]] QColor color() const { return shown_; }

  // Jumps straight to the theme's colour when none has been set or nobody can see the change;
  // otherwise it animates. A theme change in mid-animation starts from the blend now shown, so the
  // colour does not leap.
  void follow() {
    const QColor target = ui::toQColor(ui::AppTheme::of(this).scheme.surface);
    if (!shown_.isValid() || !isVisible()) {
      animation_->stop();
      shown_ = target;
      update();
      return;
    }
    if (target == shown_) return;
    animation_->stop();
    animation_->setStartValue(shown_);
    animation_->setEndValue(target);
    animation_->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), shown_.isValid() ? shown_ : ui::toQColor(ui::AppTheme::of(this).scheme.surface));
  }

 private:
  QVariantAnimation* animation_;
  QColor shown_;
};

namespace {

// The elevation's shadow, drawn beside the surface on the content below it.
class SurfaceShadow final : public QWidget {
 public:
  explicit SurfaceShadow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("editor-tool-shadow"));
    // The strip lies over the main content, so clicks on it have to go through to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor shadow = ui::toQColor(ui::AppTheme::of(this).scheme.shadow);
    // Runs from the right edge, next to the surface, to the left: the opacity is 0.22 at the
    // surface, 0.11 halfway and 0 at the far end.
    QLinearGradient gradient(width(), 0, 0, 0);
    shadow.setAlphaF(0.22);
    gradient.setColorAt(0, shadow);
    shadow.setAlphaF(0);
    gradient.setColorAt(1, shadow);
    painter.fillRect(rect(), gradient);
  }
};

}  // namespace

BoundedEditorLayout::BoundedEditorLayout(QWidget* main, QWidget* parent)
    : QWidget(parent), main_(main), surface_(new Surface(this)), holder_(new Holder("editor-tool-holder")) {
  setObjectName(QStringLiteral("desktop-editor-tools"));
  main_->setParent(this);
  // A sibling of the surface rather than its child, as Qt clips children to their parent and this
  // one lies outside it.
  shadow_ = new SurfaceShadow(this);
  shadow_->hide();
  bar_ = new QWidget(surface_);
  bar_->setObjectName(QStringLiteral("editor-tool-bar"));
  divider_ = new detail::Divider("editor-tool-divider", surface_);
  holder_->setParent(surface_);
  surface_->hide();
}

BoundedEditorLayout::~BoundedEditorLayout() = default;

QWidget* BoundedEditorLayout::toolSurface() const noexcept { return surface_; }

// The tool shown before decides the work: the same tool with its bar already built, or still no
// tool, needs a relayout only. A different tool replaces the bar. Passing no tool hides the
// surface but leaves the holder and its children in place.
void BoundedEditorLayout::setTool(std::optional<EditorTool> tool, std::function<void()> onClose) {
  // Stored before the early return: the close button calls whatever is held here, so a new
  // callback works even when the bar is kept.
  onClose_ = std::move(onClose);
  if (tool == tool_ && (close_ != nullptr || !tool)) {
    relayout();
    return;
  }
  tool_ = tool;
  rebuildBar();
  surface_->setVisible(tool_.has_value());
  if (tool_) {
    surface_->raise();
    surface_->follow();
  }
  relayout();
}

void BoundedEditorLayout::rebuildBar() {
  detail::retire(close_);
  detail::retire(title_);
  // Cleared because relayout() tests both pointers, and without a tool nothing new is made to
  // replace them.
  close_ = nullptr;
  title_ = nullptr;
  if (!tool_) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  auto* layout = this;
  close_ = new ui::AppStyledButton(detail::iconButton(
                                       theme, kCloseGlyph,
                                       [layout] {
                                         if (layout->onClose_) layout->onClose_();
                                       },
                                       ui::kitTexts().close, "editor-tool-close"),
                                   bar_);
  auto* title = new detail::ElidedText([](const ui::ThemeData& t) { return t.textTheme.titleSmall; },
                                       Qt::AlignLeft | Qt::AlignVCenter, bar_);
  title->setObjectName(QStringLiteral("editor-tool-title"));
  if (texts != nullptr) title->setText(*tool_ == EditorTool::media ? texts->materials() : texts->expandProperties());
  title_ = title;
  close_->show();
  title_->show();
}

void BoundedEditorLayout::resizeEvent(QResizeEvent*) { relayout(); }

void BoundedEditorLayout::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) {
    // The surface moves to the new colour by itself, but the button and title have their texts and
    // theme built in and are made again.
    surface_->follow();
    rebuildBar();
    relayout();
  }
}

// The main content keeps the full area even with a tool open, so opening one covers part of it
// without resizing it.
void BoundedEditorLayout::relayout() {
  main_->setGeometry(rect());
  if (!tool_) {
    // The surface has been hidden by setTool() already; the shadow is a separate widget and has to
    // follow.
    shadow_->hide();
    return;
  }
  // In a layout 1000 wide, media takes 320 from x 680 with the shadow from 672 to 680. One only
  // 300 wide is covered completely.
  const int w = std::min(*tool_ == EditorTool::properties ? 240 : 320, width());
  const int h = std::max(0, height() - kToolTop);
  surface_->setGeometry(width() - w, kToolTop, w, h);
  shadow_->setGeometry(width() - w - Surface::kShadow, kToolTop, Surface::kShadow, h);
  shadow_->show();
  // The order matters: the shadow rises above the main content, then the surface above the shadow.
  shadow_->raise();
  surface_->raise();
  bar_->setGeometry(0, 0, w, kBarHeight);
  if (close_ != nullptr) close_->setGeometry(8, (kBarHeight - 28) / 2, 28, 28);
  if (title_ != nullptr) {
    const int left = 8 + 28 + 8;
    // The button and its margins take 44 and the right margin 8, so a surface 240 wide leaves the
    // title 188.
    title_->setGeometry(left, 0, std::max(0, w - left - 8), kBarHeight);
  }
  divider_->setGeometry(0, kBarHeight, w, 1);
  holder_->setGeometry(0, kBarHeight + 1, w, std::max(0, h - kBarHeight - 1));
}

}  // namespace velmor::features::editor
