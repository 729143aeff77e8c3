/*
 * Paints a clip's speed segments as labelled bars and turns a drag on a bar's right end into an
 * edit of that segment's duration. When the session or the viewport changes, the overlay collects
 * the bands in view and hands each to a clip editor, which lays out one bar per segment. A handle
 * turns pointer events into start, update, end or cancel on its clip editor; update replaces the
 * preview the controller shows, and end commits the last one. A drag holds only while the
 * controller's layout kernel is the one it started with.
 */
#include "speed/timeline_speed_editor.hpp"

#include <set>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "timeline_parts.hpp"
#include <velmor_async/uncaught_error.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {
namespace {

namespace layout = velmor::timeline::layout;
using timeline_ui::TimelineClipLayout;
using timeline_ui::TimelineViewController;

QRectF toQt(const TimelineRect& r) { return {r.left, r.top, r.width(), r.height()}; }

// Rounds outwards so the pixels cover the whole rectangle: 2.3 to 7.5 becomes 2 to 8. QRect takes
// its bottom right corner as the last pixel inside, hence the - 1: column 7 is the last and the
// width is 6.
QRect toPixels(const TimelineRect& r) {
  return QRect(QPoint(static_cast<int>(std::floor(r.left)), static_cast<int>(std::floor(r.top))),
               QPoint(static_cast<int>(std::ceil(r.right)) - 1, static_cast<int>(std::ceil(r.bottom)) - 1));
}

TimelineRect shifted(const TimelineRect& r, double dx, double dy) {
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Runs a step of a pointer handler; a failure goes to the uncaught-error hook.
template <class Step>
void guarded(Step&& step) noexcept {
  // An exception must not travel into Qt's event dispatch, and leaving this noexcept function it
  // would end the program.
  try {
    step();
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
  }
}

// The segments of a clip whose custom speed is on, or none.
std::optional<std::vector<editor::ClipSpeedSegment>> speedSegments(workspace::EditorTimelineSession& session,
                                                                   const workspace::SequenceId& sequence,
                                                                   const velmor::timeline::ElementRecord& record) {
  if (!session.isCustomSpeedEnabled(sequence, record.id())) return std::nullopt;
  auto segments = editor::EditorClipSpeed(session).clipSpeedSegments(record);
  if (!segments || segments->empty()) return std::nullopt;
  return segments;
}

}  // namespace

// ---- Painter --------------------------------------------------------------------------------------

SpeedBandStyle SpeedBandStyle::of(const QWidget* context) {
  const ui::ThemeData& theme = ui::AppTheme::of(context);
  const ui::Argb onSurface = theme.scheme.onSurface;
  SpeedBandStyle style;
  // The bar colour is blended over the timeline's background here, once; the handle colour keeps
  // its alpha and is blended as it is painted.
  style.bar =
      QColor::fromRgba(ui::compositeOver(onSurface, 0.08, timeline_ui::TimelineThemeData::of(context).backgroundColor));
  style.handle = ui::toQColor(ui::atAlpha(onSurface, 0.498));
  style.text = ui::toQColor(onSurface);
  style.font = ui::fontOf(theme.textTheme.labelSmall.withSize(10, 1.2));
  return style;
}

timeline_ui::TimelineHeaderPainter TimelineSpeedEditor::headerPainter(std::shared_ptr<const SpeedBandStyle> style,
                                                                      workspace::SequenceId sequence,
                                                                      workspace::EditorTimelineSession& session) {
  return [&session, sequence = std::move(sequence), style = std::move(style)](
             QPainter& canvas, const TimelineClipLayout& clip, const velmor::timeline::ElementRecord& record,
             double pixelsPerTick) {
    // Asked afresh at each paint, so the bars follow the session without a new painter.
    const auto segments = speedSegments(session, sequence, record);
    if (!segments) return;
    const QColor& bar = style->bar;
    const QColor& handle = style->handle;
    const QColor& text = style->text;
    const QFont& font = style->font;
    const TimelineSpeedLayout speed = TimelineSpeedLayout::build(clip, *segments, pixelsPerTick);
    canvas.save();
    canvas.translate(clip.bounds().left, clip.bounds().top);
    canvas.setRenderHint(QPainter::Antialiasing);
    canvas.setFont(font);
    const QFontMetricsF metrics(font);
    for (const TimelineSpeedSegmentLayout& s : speed.segments) {
      // A bar is 2 pixels narrower than its segment, so a segment up to 2 wide, or one past the
      // header's right edge, has nothing to draw.
      if (isEmpty(s.bar)) continue;
      QPainterPath shape;
      shape.addRoundedRect(toQt(s.bar), 5, 5);
      canvas.fillPath(shape, bar);
      if (!isEmpty(s.label)) {
        const QString label =
            metrics.elidedText(QString::fromStdString(speedLabel(s.segment)), Qt::ElideRight, s.label.width());
        canvas.setPen(text);
        canvas.drawText(toQt(s.label), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, label);
      }
      // The mark is clipped to the bar's rounded shape; the inner save and restore keep that clip
      // from reaching the next segment.
      canvas.save();
      canvas.setClipPath(shape, Qt::IntersectClip);
      QPainterPath mark;
      mark.addRoundedRect(toQt(s.handle), 1, 1);
      canvas.fillPath(mark, handle);
      canvas.restore();
    }
    canvas.restore();
  };
}

// ---- Bars and handles -----------------------------------------------------------------------------

// The drag area of one segment: takes the pointer, reports the horizontal movement.
class TimelineSpeedEditor::ClipEditor::Handle final : public QWidget {
 public:
  Handle(ClipEditor& editor, std::int64_t index, QWidget* parent) : QWidget(parent), editor_(editor), index_(index) {
    setObjectName(QStringLiteral("speed-segment-handle-%1").arg(index));
    setCursor(Qt::SizeHorCursor);
  }
  ~Handle() override {
    if (lastX_) guarded([this] { editor_.cancel(); });
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || lastX_) return;
    // Global coordinates, because a preview can move this widget under the pointer: a local x
    // would then change with the pointer at rest.
    lastX_ = event->globalPosition().x();
    guarded([this] { editor_.start(index_); });
    event->accept();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!lastX_) return;
    const double dx = event->globalPosition().x() - *lastX_;
    lastX_ = event->globalPosition().x();
    if (dx != 0) guarded([this, dx] { editor_.update(dx); });
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !lastX_) return;
    // Reset before end(): the commit can lead to a rebuild that hides this handle, and hideEvent
    // would take the drag for an open one and cancel it.
    lastX_.reset();
    guarded([this] { editor_.end(); });
  }
  // A hidden handle can't count on a release event, so hiding it cancels the drag. place() hides
  // it when the drag area is empty, and setSpeedLayout hides a bar whose segment is gone.
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (!lastX_) return;
    lastX_.reset();
    guarded([this] { editor_.cancel(); });
  }

 private:
  ClipEditor& editor_;
  std::int64_t index_;
  // The pointer's x at the last event of an open drag; empty when none is open, which is what the
  // handlers test.
  std::optional<double> lastX_;
};

// One segment's area, labelled with its speed; only its drag area takes the pointer.
class TimelineSpeedEditor::ClipEditor::Bar final : public QWidget {
 public:
  Bar(ClipEditor& editor, std::int64_t index, QWidget* parent) : QWidget(parent), editor_(editor), index_(index) {
    setObjectName(QStringLiteral("speed-segment-%1").arg(index));
  }

  // `rect` relative to the clip editor.
  void place(const TimelineSpeedSegmentLayout& segment, const TimelineRect& rect) {
    setGeometry(toPixels(rect));
    setAccessibleName(QString::fromStdString(speedLabel(segment.segment)));
    // The drag area and the segment share one origin, so taking off the segment's corner gives the
    // area inside this widget.
    const TimelineRect hit = shifted(segment.handleHit, -segment.rect.left, -segment.rect.top);
    const bool catches = hit.width() > 0 && hit.height() > 0;
    if (catches && handle_ == nullptr) {
      handle_ = new Handle(editor_, index_, this);
      handle_->show();
    }
    if (handle_ != nullptr) {
      handle_->setVisible(catches);
      if (catches) handle_->setGeometry(toPixels(hit));
    }
    setAttribute(Qt::WA_TransparentForMouseEvents, !catches);
    if (catches) setMask(QRegion(toPixels(hit)));
  }
  [[nodiscard]] QRegion catchment() const {
    // isVisibleTo rather than isVisible: the clip editor may not be shown yet when this is asked,
    // and isVisible would then be false. The region is in the clip editor's coordinates.
    return handle_ != nullptr && handle_->isVisibleTo(this) ? QRegion(handle_->geometry().translated(pos()))
                                                            : QRegion();
  }

 private:
  ClipEditor& editor_;
  std::int64_t index_;
  Handle* handle_ = nullptr;
};

// ---- Clip editor ----------------------------------------------------------------------------------

TimelineSpeedEditor::ClipEditor::ClipEditor(workspace::EditorTimelineSession& session, workspace::SequenceId sequence,
                                            std::string clipId, TimelineViewController& controller, QWidget* parent)
    : QWidget(parent),
      session_(session),
      sequence_(std::move(sequence)),
      clipId_(std::move(clipId)),
      controller_(controller) {}

// The controller's layout preview is shared by all clip editors, so one without a preview of its
// own leaves it alone.
TimelineSpeedEditor::ClipEditor::~ClipEditor() {
  if (preview_ == nullptr) return;
  dropPreview();
  guarded([this] { controller_.clearLayoutPreview(); });
}

void TimelineSpeedEditor::ClipEditor::setSpeedLayout(TimelineSpeedLayout layout, bool ghost) {
  layout_ = std::move(layout);
  ghost_ = ghost;
  setGeometry(toPixels(layout_.bounds));
  QRegion catchment;
  for (const TimelineSpeedSegmentLayout& segment : layout_.segments) {
    if (isEmpty(segment.rect)) continue;
    const auto index = static_cast<std::int64_t>(segment.segment.index);
    // bars_ is indexed by segment index, which must not be negative. Index 2 with an empty list
    // makes bars 0, 1 and 2; the loop below hides those without a segment.
    while (static_cast<std::int64_t>(bars_.size()) <= index) {
      bars_.push_back(new Bar(*this, static_cast<std::int64_t>(bars_.size()), this));
    }
    Bar* bar = bars_[static_cast<std::size_t>(index)];
    bar->place(segment, shifted(segment.rect, -layout_.bounds.left, -layout_.bounds.top));
    bar->show();
    catchment += bar->catchment();
  }
  // Bars are kept for reuse, so those whose segment is gone or has no area are hidden. That hides
  // the handle too, which cancels a drag on it.
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const bool shown = std::any_of(layout_.segments.begin(), layout_.segments.end(), [i](const auto& s) {
      return s.segment.index == static_cast<std::int64_t>(i) && !isEmpty(s.rect);
    });
    if (!shown) bars_[i]->hide();
  }
  // An empty region given to setMask would lift the mask rather than block everything, so an
  // editor that catches nothing is made transparent to the mouse instead.
  const bool catches = !ghost_ && !catchment.isEmpty();
  setAttribute(Qt::WA_TransparentForMouseEvents, !catches);
  if (catches) setMask(catchment);
}

layout::LayoutKernelVersion TimelineSpeedEditor::ClipEditor::currentKernel() const {
  return controller_.version().kernel();
}

// Opens a drag. If the layout has no segment with this index, segment_ stays empty, update() does
// nothing and end() has no preview to commit.
void TimelineSpeedEditor::ClipEditor::start(std::int64_t index) {
  previewFailure_ = nullptr;
  segmentIndex_ = index;
  startVersion_ = currentKernel();
  segment_.reset();
  for (const TimelineSpeedSegmentLayout& s : layout_.segments) {
    // A copy, since a rebuild during the drag may replace layout_; each candidate is worked out
    // from the segment as it was at the start.
    if (s.segment.index == index) segment_ = s.segment;
  }
  durationTick_ = segment_ ? segment_->duration : 0;
  movement_ = 0;
  controller_.clearRetainedTrimOutline();
}

void TimelineSpeedEditor::ClipEditor::update(double dx) {
  // Once cancel() has run with the button still down, the handle goes on sending moves, and they
  // stop here.
  if (!segmentIndex_ || !segment_) return;
  // The drag was measured against the kernel of its start; with another in place it is given up
  // rather than applied to a changed timeline.
  if (currentKernel() != startVersion_) {
    cancel();
    return;
  }
  // Summed unrounded, so slow moves add up. At 2 pixels per tick, two steps of 0.5 make 0.25 tick,
  // rounded to 0, then 0.5, rounded to 1; rounding each step by itself would give 0 both times.
  movement_ += dx;
  const std::int64_t candidate = draggedSegmentDuration(*segment_, movement_, controller_.camera().pixelsPerTick());
  if (candidate == durationTick_) return;
  durationTick_ = candidate;
  updatePreview(candidate);
}

void TimelineSpeedEditor::ClipEditor::updatePreview(std::int64_t candidate) {
  // The old preview is cancelled before the next is asked for, so this editor has at most one
  // open.
  dropPreview();
  previewFailure_ = nullptr;
  const velmor::timeline::ElementId clip(clipId_);
  try {
    std::optional<layout::LayoutConnectionEditPreview> preview;
    if (session_.isCustomSpeedEnabled(sequence_, clip)) {
      preview =
          editor::EditorClipSpeed(session_).previewClipSpeedSegmentDuration(sequence_, clip, *segmentIndex_, candidate);
    }
    if (preview) {
      preview_ = std::make_unique<layout::LayoutConnectionEditPreview>(std::move(*preview));
      controller_.showLayoutPreview(preview_->layout());
    } else {
      controller_.clearLayoutPreview();
    }
  } catch (...) {
    // Kept for end(), which reports it with the edit. It belongs to the latest candidate alone:
    // the next call clears it.
    previewFailure_ = std::current_exception();
    controller_.clearLayoutPreview();
    showFailure(previewFailure_);
  }
}

void TimelineSpeedEditor::ClipEditor::end() {
  // The drag's state moves into locals and is reset before the edit runs, so a rebuild set off by
  // the commit finds no open drag. From here this call owns the preview and has to commit or
  // cancel it.
  const std::optional<std::int64_t> index = segmentIndex_;
  const layout::LayoutKernelVersion startVersion = startVersion_;
  std::unique_ptr<layout::LayoutConnectionEditPreview> preview = std::move(preview_);
  const std::exception_ptr failure = previewFailure_;
  const std::int64_t duration = durationTick_;
  resetDrag();
  // No index or no start version means cancel() has already ended the drag; a different kernel
  // means the preview no longer fits. Neither commits anything.
  if (!index || startVersion == nullptr || currentKernel() != startVersion) {
    if (preview != nullptr) preview->cancel();
    controller_.clearLayoutPreview();
    return;
  }
  const project::Json context = {{"clipIds", project::Json::array({clipId_})},
                                 {"segmentIndex", *index},
                                 {"durationTick", duration},
                                 {"entryPoint", "timelineSpeed"},
                                 {"playheadTick", controller_.playheadTick()}};
  try {
    editor::runEdit(
        session_, "setSpeedSegment", sequence_,
        [&] {
          // Reached, for example, by a press without a whole tick of movement, which has no
          // failure to report, or by a drag whose last preview threw.
          if (preview == nullptr) {
            controller_.clearLayoutPreview();
            if (failure != nullptr) editor::reportEditFailure(session_, failure);
            return;
          }
          editor::EditorClipSpeed(session_).commitClipSpeedPreview(sequence_, *preview);
        },
        context);
  } catch (...) {
    // A commit that throws must not leave its preview on the timeline.
    if (preview != nullptr) preview->cancel();
    controller_.clearLayoutPreview();
    showFailure(std::current_exception());
  }
}

void TimelineSpeedEditor::ClipEditor::cancel() {
  previewFailure_ = nullptr;
  // This comes first because resetDrag lets go of preview_ without calling its cancel().
  dropPreview();
  resetDrag();
  controller_.clearLayoutPreview();
}

void TimelineSpeedEditor::ClipEditor::dropPreview() noexcept {
  if (preview_ != nullptr) preview_->cancel();
  preview_.reset();
}

void TimelineSpeedEditor::ClipEditor::resetDrag() noexcept {
  segmentIndex_.reset();
  segment_.reset();
  startVersion_ = nullptr;
  durationTick_ = 0;
  movement_ = 0;
  preview_.reset();
  previewFailure_ = nullptr;
}

void TimelineSpeedEditor::ClipEditor::showFailure(const std::exception_ptr& error) {
  if (isVisible()) detail::showFailureNotice(this, error, true);
}

// ---- Overlay --------------------------------------------------------------------------------------

struct TimelineSpeedEditor::Placement {
  std::string clipId;
  TimelineSpeedLayout layout;  // bounds in viewport pixels
  bool ghost = false;
};

TimelineSpeedEditor::TimelineSpeedEditor(workspace::EditorTimelineSession& session, workspace::SequenceId sequence,
                                         TimelineViewController& controller, QWidget* parent)
    : QWidget(parent), session_(session), sequence_(std::move(sequence)), controller_(controller) {
  setObjectName(QStringLiteral("timeline-speed-editor"));
  sessionMark_ = {session_.version(), !session_.disposed() && !session_.closing()};
  viewportListener_ = controller_.viewportChanges().addListener([this] { rebuild(); });
  // Kept in a member because removeListener is given the same pointer again.
  sessionListener_ = std::make_shared<const std::function<void()>>([this] { sessionChanged(); });
  session_.addListener(sessionListener_);
  rebuild();
}

TimelineSpeedEditor::~TimelineSpeedEditor() {
  controller_.viewportChanges().removeListener(viewportListener_);
  session_.removeListener(sessionListener_);
}

TimelineSpeedEditor::ClipEditor* TimelineSpeedEditor::editorFor(const std::string& clipId) const {
  const auto found = editors_.find(clipId);
  return found == editors_.end() ? nullptr : found->second;
}

void TimelineSpeedEditor::resizeEvent(QResizeEvent*) { rebuild(); }

void TimelineSpeedEditor::sessionChanged() {
  // The bands depend on the version and on whether the session is open; a notification that
  // changes neither is skipped.
  std::pair<std::string, bool> mark{session_.version(), !session_.disposed() && !session_.closing()};
  if (mark == sessionMark_) return;
  sessionMark_ = std::move(mark);
  rebuild();
}

void TimelineSpeedEditor::rebuild() {
  // Hiding or deleting a clip editor can clear the controller's preview, and the viewport listener
  // may then call back in here. The inner call is dropped, as editors_ is half moved at that
  // point.
  if (rebuilding_) return;
  rebuilding_ = true;
  ++rebuilds_;
  std::vector<Placement> placements;
  // If collect fails, the error is reported and the rebuild goes on with the placements gathered
  // so far, so rebuilding_ is still cleared at the end.
  guarded([&] {
    if (!session_.disposed() && width() > 0 && height() > 0) collect(placements);
  });
  std::map<std::string, ClipEditor*> next;
  QRegion catchment;
  for (Placement& placement : placements) {
    ClipEditor* editor = editorFor(placement.clipId);
    if (editor == nullptr) {
      editor = new ClipEditor(session_, sequence_, placement.clipId, controller_, this);
    }
    // Editors in use again leave the old map, so what remains after the loop belongs to clips that
    // are no longer placed.
    editors_.erase(placement.clipId);
    editor->setSpeedLayout(std::move(placement.layout), placement.ghost);
    editor->show();
    if (!editor->testAttribute(Qt::WA_TransparentForMouseEvents)) catchment += editor->mask().translated(editor->pos());
    next.emplace(placement.clipId, editor);
  }
  for (auto& [id, gone] : editors_) delete gone;
  editors_ = std::move(next);
  setAttribute(Qt::WA_TransparentForMouseEvents, catchment.isEmpty());
  if (!catchment.isEmpty()) setMask(catchment);
  rebuilding_ = false;
}

void TimelineSpeedEditor::collect(std::vector<Placement>& placements) {
  const layout::TimelineViewportRect viewport(width(), height());
  const timeline_ui::TimelineViewportFrame frame = controller_.project(viewport);
  const velmor::timeline::TimelineQuery& query = frame.version().kernel()->sharedQuery();
  const std::vector<layout::LayoutGhost> ghosts = controller_.dragGhosts();
  std::set<layout::LayoutBodyId> dragged;
  for (const layout::LayoutGhost& ghost : ghosts) dragged.insert(ghost.id);
  const std::optional<layout::LayoutGhost>& incoming = controller_.incomingGhost();
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    if (frame.kindAt(row) == layout::TimelineViewportItemKind::transition) continue;
    const timeline_ui::TimelineIdentity& identity = frame.identityAt(row);
    const std::optional<timeline_ui::ElementHandle> element = controller_.elementForIdentity(identity);
    if (!element) continue;
    // An identity that is not a body id itself is turned into one through its element, so it can
    // be compared with the ghosts' ids.
    const auto* own = std::get_if<layout::LayoutBodyId>(&identity);
    const layout::LayoutBodyId body = own != nullptr ? *own : layout::LayoutBodyId::element(*element);
    if (incoming && incoming->id == body) continue;
    // A dragged clip gets its band from the ghost loop below. Placing it here as well would give
    // two placements for one clip id, and rebuild keeps one editor per id.
    if (dragged.contains(body)) continue;
    const std::optional<timeline_ui::ElementHandle> item = controller_.elementForFrameItem(frame, row);
    if (!item) continue;
    addEditor(placements, *item, controller_.clipLayout(controller_.presentationBoundsAt(frame, row), item), false,
              query);
  }
  for (const layout::LayoutGhost& ghost : ghosts) {
    if (!ghost.id.isElement()) continue;
    const timeline_ui::ElementHandle source = ghost.id.source();
    addEditor(placements, source, controller_.clipLayout(controller_.dragGhostBounds(ghost, viewport), source), true,
              query);
  }
}

void TimelineSpeedEditor::addEditor(std::vector<Placement>& placements, timeline_ui::ElementHandle element,
                                    const TimelineClipLayout& clip, bool ghost,
                                    const velmor::timeline::TimelineQuery& query) {
  const velmor::timeline::ElementRecord& record = query.element(element);
  const auto segments = speedSegments(session_, sequence_, record);
  if (!segments) return;
  TimelineSpeedLayout speed = TimelineSpeedLayout::build(clip, *segments, controller_.camera().pixelsPerTick());
  const TimelineRect bounds = clip.toViewport(speed.bounds);
  // A band wholly outside the widget gets no editor; one that only touches an edge, as with right
  // == 0, counts as outside.
  if (isEmpty(bounds) || bounds.right <= 0 || bounds.left >= width() || bounds.bottom <= 0 || bounds.top >= height()) {
    return;
  }
  // The segments stay relative to the band's bounds' own corner: shift them with it.
  const double dx = bounds.left - speed.bounds.left;
  const double dy = bounds.top - speed.bounds.top;
  for (TimelineSpeedSegmentLayout& s : speed.segments) {
    // The inner rectangles are derived again from the moved one, so none stays behind. When the
    // band goes from 0 to 240, a segment at 30 to 80 lands at 270 to 320.
    s = TimelineSpeedSegmentLayout::of(s.segment, shifted(s.rect, dx, dy));
  }
  speed.bounds = bounds;
  placements.push_back({record.id().value(), std::move(speed), ghost});
}

}  // namespace velmor::features::timeline
