/*
 * Runs the timeline editor of a project's session, showing either the active sequence or a panel
 * saying there is none. TimelineEditor follows the session: a change of active sequence rebuilds
 * its content, and a new non-empty selection calls the activation callback. For a sequence,
 * TimelineEditorBody joins the tool bar, the context menu and the nested surface widgets around
 * one view controller. Edits go through that controller or the session, and on their notices the
 * parts compare a stored record, key or selection with the current one and act on a difference.
 */
#include "panel/timeline_editor.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "drop/timeline_drop_target.hpp"
#include "speed/timeline_speed_editor.hpp"
#include "timeline_parts.hpp"
#include <velmor/integrations/runtime/timeline_thumbnails.hpp>
#include <velmor/integrations/runtime/timeline_waveforms.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_async/uncaught_error.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline {
namespace {

using detail::qs;

// A failure notice through the nearest host; without one the failure reaches the uncaught-error
// hook.
void noticeFailure(const QWidget* context, const std::exception_ptr& error) {
  try {
    detail::showFailureNotice(context, error, true);
  } catch (...) {
    // Reports the failure that was handed in, not the one thrown while showing it, so the root
    // cause isn't lost.
    async::reportUncaughtError(error);
  }
}

// An empty onPressed is how callers express a command that can't run now; the command is still
// handed to the tool bar, so the groups keep the same members.
ui::AppToolbarCommand command(const QString& label, char32_t icon, std::function<void()> onPressed,
                              std::string key = {}, const QString& semantic = {}) {
  ui::AppToolbarCommand c;
  c.label = label.toStdString();
  c.icon = icon;
  c.onPressed = std::move(onPressed);
  c.key = std::move(key);
  c.semanticLabel = semantic.toStdString();
  return c;
}

ui::AppMenuItem* menuItem(const QString& label, std::function<void()> onPressed, const char* key,
                          bool destructive = false) {
  ui::AppMenuItem::Config config;
  config.label = label.toStdString();
  config.onPressed = std::move(onPressed);
  config.destructive = destructive;
  auto* item = new ui::AppMenuItem(std::move(config));
  item->setObjectName(QString::fromLatin1(key));
  return item;
}

// The warning glyph after the commands while the controller holds an edit failure.
class StatusGlyph final : public QWidget {
 public:
  explicit StatusGlyph(const std::string& message) {
    setObjectName(QStringLiteral("timeline-edit-status"));
    setToolTip(qs(message));
    setFixedSize(24, 24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(ui::iconFont(ui::IconFace::regular, 16));
    p.setPen(ui::toQColor(ui::AppTheme::of(this).scheme.error));
    p.drawText(rect(), Qt::AlignCenter, ui::glyphText(detail::kStatusGlyph));
  }
};

QWidget* noSequencePanel(QWidget* parent) {
  auto* label = new QLabel(detail::textsOf(parent).noTimelineSequence());
  label->setAlignment(Qt::AlignCenter);
  label->setObjectName(QStringLiteral("timeline-no-sequence"));
  ui::WorkspacePanel::Config config;
  config.body = label;
  // The divider where the tool bar's is in a sequence's editor.
  config.headerHeight = 32;
  config.showDivider = true;
  config.filled = true;
  return new ui::WorkspacePanel(std::move(config), parent);
}

// Maps the stored setting to the view's own enum. A setting without a value yet falls back to
// inline_, and so does one with an error, even if an older value is present.
timeline_ui::TimelineRulerTimecodeLayout rulerLayout(
    const providers::AsyncValue<settings::TimelineRulerTimecodeLayout>& v) {
  if (!v.value || v.hasError()) return timeline_ui::TimelineRulerTimecodeLayout::inline_;
  switch (*v.value) {
    case settings::TimelineRulerTimecodeLayout::centered:
      return timeline_ui::TimelineRulerTimecodeLayout::centered;
    case settings::TimelineRulerTimecodeLayout::overlay:
      return timeline_ui::TimelineRulerTimecodeLayout::overlay;
    case settings::TimelineRulerTimecodeLayout::inline_:
      break;
  }
  return timeline_ui::TimelineRulerTimecodeLayout::inline_;
}

}  // namespace

// ---- Session changes ------------------------------------------------------------------------------

SessionChanges::SessionChanges(editor::EditorSession& session) : session_(session) {
  // The shared pointer is kept because removeListener() takes the same one back. The callback
  // captures this, so the destructor must take it off.
  listener_ = std::make_shared<const std::function<void()>>([this] { notifyListeners(); });
  session_.addListener(listener_);
}

SessionChanges::~SessionChanges() { session_.removeListener(listener_); }

// ---- Tool bar -------------------------------------------------------------------------------------

TimelineToolbar::TimelineToolbar(workspace::EditorTimelineSession& session, workspace::SequenceId sequence,
                                 TimelineViewController& controller, QWidget* parent)
    : QWidget(parent), session_(session), sequence_(std::move(sequence)), controller_(controller) {
  setObjectName(QStringLiteral("timeline-toolbar"));
  // The record comes first because build() reads record_, and the listeners come last, so a
  // refresh compares against a record that has already been built.
  record_ = toolbarRecord(session_, controller_);
  build();
  viewportListener_ = controller_.viewportChanges().addListener([this] { refresh(); });
  editingListener_ = controller_.editingChanges().addListener([this] { refresh(); });
  sessionListener_ = std::make_shared<const std::function<void()>>([this] { refresh(); });
  session_.addListener(sessionListener_);
}

TimelineToolbar::~TimelineToolbar() {
  controller_.viewportChanges().removeListener(viewportListener_);
  controller_.editingChanges().removeListener(editingListener_);
  session_.removeListener(sessionListener_);
}

// Runs on viewport, editing and session notices, and rebuilds only if the new record differs from
// the one shown, so a notice that changes nothing in it costs just a comparison. If reading the
// record throws, the error is reported and the current buttons stay.
void TimelineToolbar::refresh() {
  if (session_.disposed()) return;
  TimelineToolbarRecord next;
  try {
    next = toolbarRecord(session_, controller_);
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
    return;
  }
  if (next == record_) return;
  record_ = std::move(next);
  build();
}

void TimelineToolbar::build() {
  ++builds_;
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const TimelineToolbarRecord& r = record_;
  TimelineViewController* c = &controller_;
  std::function<void()> split;
  // Splitting a caption wins over cutting clips when both are possible; with neither, split stays
  // empty and the command has no action. The cue is copied into the callback, since record_ may be
  // replaced before the press.
  if (r.canSplitCaption && r.caption) {
    split = [this, cue = *r.caption] { splitCaptionAtPlayhead(this, session_, sequence_, controller_, cue); };
  } else if (r.canCut) {
    split = [c] { c->cutSelectionAtPlayhead(); };
  }
  ui::AppCommandToolbar::Config config;
  config.groups = {
      {command(texts.undo(), detail::kUndoGlyph, r.canUndo ? std::function<void()>([c] { c->undo(); }) : nullptr),
       command(texts.redo(), detail::kRedoGlyph, r.canRedo ? std::function<void()>([c] { c->redo(); }) : nullptr)},
      {command(texts.splitAtPlayhead(), detail::kSplitGlyph, std::move(split)),
       command(texts.trimLeftTooltip(), detail::kTrimLeftGlyph,
               r.canCut ? std::function<void()>([c] { c->trimLeftAtPlayhead(); }) : nullptr, "timeline-trim-left",
               texts.trimLeft()),
       command(texts.trimRightTooltip(), detail::kTrimRightGlyph,
               r.canCut ? std::function<void()>([c] { c->trimRightAtPlayhead(); }) : nullptr, "timeline-trim-right",
               texts.trimRight()),
       command(texts.deleteSelectedClips(), detail::kDeleteGlyph,
               r.canDelete ? std::function<void()>([c] { c->deleteSelection(); }) : nullptr,
               "timeline-delete-selection")}};
  config.trailing = {
      command(texts.fitTimeline(), detail::kFitGlyph, [c] { c->fitTimeline(); }, "timeline-fit", texts.fitTimeline())};
  if (r.editFailure) config.status = new StatusGlyph(*r.editFailure);
  // Later: the press of one of its buttons may be what changed the record.
  if (toolbar_ != nullptr) {
    toolbar_->hide();
    toolbar_->deleteLater();
  }
  toolbar_ = new ui::AppCommandToolbar(std::move(config), this);
  toolbar_->setGeometry(rect());
  toolbar_->show();
}

// Calls build() with the stored record instead of refresh(), which would return early because the
// record itself hasn't changed.
void TimelineToolbar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The commands take their texts and styles when they are built.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) build();
}

void TimelineToolbar::resizeEvent(QResizeEvent*) {
  if (toolbar_ != nullptr) toolbar_->setGeometry(rect());
}

// ---- Empty drop zone ------------------------------------------------------------------------------

TimelineEmptyDropZone::TimelineEmptyDropZone(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("timeline-empty-drop-zone"));
  // The zone lies over the timeline view, so pointer events must fall through to the widgets
  // below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TimelineEmptyDropZone::paintEvent(QPaintEvent*) {
  const std::optional<QRectF> outline = dropZoneOutlineRect(size());
  if (!outline) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(*outline, 8, 8);
  QPen pen(ui::toQColor(ui::AppTheme::sidebarDividerColor(theme)), 2);
  // Qt's default square cap would lengthen each dash by half the pen width at both ends, 1 + 1 = 2
  // units here, and eat into the gaps.
  pen.setCapStyle(Qt::FlatCap);
  p.strokePath(dashedContours(shape), pen);
  ui::TextStyle style = theme.textTheme.labelLarge;
  style.weight = 600;
  p.setFont(ui::fontOf(style));
  p.setPen(ui::toQColor(theme.scheme.onSurface));
  p.drawText(rect(), Qt::AlignCenter, detail::textsOf(this).timelineDropToStart());
}

// ---- Viewport -------------------------------------------------------------------------------------

EditorTimelineViewport::EditorTimelineViewport(providers::ProviderContainer& container,
                                               TimelineViewController& controller, QWidget* dropTarget, double inset,
                                               QWidget* parent)
    : QWidget(parent), container_(container), controller_(controller), dropTarget_(dropTarget), inset_(inset) {
  dropTarget_->setParent(this);
  settingsWatch_ =
      container_.listen(settings::timelineRulerSettingsProvider,
                        std::function<void(const providers::AsyncValue<settings::TimelineRulerTimecodeLayout>*,
                                           const providers::AsyncValue<settings::TimelineRulerTimecodeLayout>&)>(
                            [this](const auto*, const auto&) { place(); }));
  place();
}

// The ruler's style and layout are passed in when the viewport is made, so a change is carried out
// by replacing it. Only desktop themes follow the setting; others get inline_.
void EditorTimelineViewport::place() {
  const bool desktop = ui::AppTheme::isDesktop(ui::AppTheme::of(this));
  const timeline_ui::TimelineRulerTimecodeLayout layout =
      desktop ? rulerLayout(container_.read(settings::timelineRulerSettingsProvider))
              : timeline_ui::TimelineRulerTimecodeLayout::inline_;
  // Packs both inputs into one number, with the desktop flag in the lowest bit: a layout numbered
  // 1 would give 3 on desktop and 2 elsewhere. An equal mark lets the viewport stay, for instance
  // when the setting goes from having no value to an error, both of which give inline_.
  const int mark = static_cast<int>(layout) * 2 + (desktop ? 1 : 0);
  if (layout_ == mark) return;
  layout_ = mark;
  // The drop target (and the surface in it) outlives the viewport it is moved out of.
  dropTarget_->setParent(this);
  delete viewport_;
  viewport_ = new timeline_ui::TimelineViewport(
      controller_, dropTarget_,
      desktop ? timeline_ui::TimelineRulerStyle::timecode : timeline_ui::TimelineRulerStyle::elapsed, layout, inset_,
      this);
  // Keeps time running from left to right in right-to-left languages too.
  viewport_->setLayoutDirection(Qt::LeftToRight);
  viewport_->setGeometry(rect());
  viewport_->show();
}

void EditorTimelineViewport::resizeEvent(QResizeEvent*) {
  if (viewport_ != nullptr) viewport_->setGeometry(rect());
}

// ---- Body -----------------------------------------------------------------------------------------

// The surface's stack: the timeline view, then the drop zone over it.
class TimelineEditorBody::Stack final : public QWidget {
 public:
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent*) override {
    for (QObject* child : children()) {
      // Finds the view by the object name that makeSurface() gives it; changing one string without
      // the other would leave the view unsized.
      if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && w->objectName() == "editor-timeline-surface") {
        w->setGeometry(rect());
      }
    }
    if (onResize) onResize();
  }
};

TimelineEditorBody::TimelineEditorBody(providers::ProviderContainer& container, std::string projectId,
                                       std::shared_ptr<workspace::EditorTimelineSession> session,
                                       workspace::SequenceId sequence, QWidget* parent)
    : QWidget(parent),
      container_(container),
      projectId_(std::move(projectId)),
      session_(std::move(session)),
      sequence_(std::move(sequence)),
      controller_(session_->view(sequence_)),
      sessionChanges_(std::make_unique<SessionChanges>(*session_)),
      bandStyle_(std::make_shared<SpeedBandStyle>(SpeedBandStyle::of(this))) {
  toolbar_ = new TimelineToolbar(*session_, sequence_, controller_, this);
  // makeSurface() hands sessionChanges_ and bandStyle_ to the view's services, so both must exist
  // by now. The menu gets its items through a callback, not as a fixed list, because they depend
  // on the selection.
  menu_ = new ui::AppContextMenu([this] { return contextMenuItems(); }, makeSurface());
  ui::WorkspacePanel::Config config;
  config.header = toolbar_;
  config.body = menu_;
  config.headerHeight = 32;
  config.showDivider = true;
  config.filled = true;
  panel_ = new ui::WorkspacePanel(std::move(config), this);
  zoneListener_ = controller_.viewportChanges().addListener([this] { placeDropZone(); });
  placeDropZone();
}

TimelineEditorBody::~TimelineEditorBody() {
  // QWidget would delete its children only after this class's members are gone, so the panel is
  // deleted by hand. The zone listener goes first, as it reaches widgets inside that panel.
  controller_.viewportChanges().removeListener(zoneListener_);
  // The views listen to the session and its notifier: they go before both.
  delete panel_;
}

void TimelineEditorBody::resizeEvent(QResizeEvent*) { panel_->setGeometry(rect()); }

void TimelineEditorBody::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyleBands();
}

void TimelineEditorBody::showEvent(QShowEvent*) { restyleBands(); }

// Overwrites the shared object instead of replacing the pointer: the header painter was given the
// same one and would otherwise keep the old style.
void TimelineEditorBody::restyleBands() {
  // The bands' painter reads the style at every paint.
  *bandStyle_ = SpeedBandStyle::of(this);
  if (view_ != nullptr) view_->update();
}

// Builds the surface from the inside out: the view and the drop zone share stack_, the interaction
// region takes the stack, the drop target takes the region, and the viewport takes the drop
// target. The viewport is the outermost, so returning it hands the whole chain to the menu.
QWidget* TimelineEditorBody::makeSurface() {
  stack_ = new Stack;
  stack_->onResize = [this] { placeDropZone(); };
  timeline_ui::TimelineViewServices services;
  try {
    services.thumbnails = &session_->thumbnails();
    services.waveforms = &session_->waveforms();
  } catch (const std::logic_error&) {
    // A session without a runtime shows clips without pictures and waveforms.
  }
  // The services capture a plain pointer, which doesn't keep the session alive; session_ does
  // that, and the destructor deletes the panel while it is still held.
  workspace::EditorTimelineSession* session = session_.get();
  services.classify = [session](const velmor::timeline::ElementRecord& r) { return session->classify(r); };
  services.mediaStatus = [session](const velmor::timeline::ElementRecord& r) { return session->mediaStatus(r); };
  services.contentTitle = [session](const velmor::timeline::ElementRecord& r) { return session->contentTitle(r); };
  services.session = sessionChanges_.get();
  services.headerPainter = TimelineSpeedEditor::headerPainter(bandStyle_, sequence_, *session_);
  speed_ = new TimelineSpeedEditor(*session_, sequence_, controller_);
  view_ = new timeline_ui::TimelineView(controller_, std::move(services), speed_, stack_);
  view_->setObjectName(QStringLiteral("editor-timeline-surface"));
  zone_ = new TimelineEmptyDropZone(stack_);
  timeline_ui::TimelineInteractionOptions options;
  options.keyframesEnabled = true;
  options.edgeScrollZone = 48;
  options.edgeScrollSpeed = 600;
  region_ = new timeline_ui::TimelineInteractionRegion(controller_, stack_, options);
  dropTarget_ = new TimelineAssetDropTarget(container_, projectId_, session_, sequence_, region_);
  viewport_ = new EditorTimelineViewport(container_, controller_, dropTarget_);
  return viewport_;
}

// Called at the end of construction, on viewport changes and on resizes of the stack, so it may
// run before the zone exists; hence the null checks. With a disposed session the zone is left as
// it is.
void TimelineEditorBody::placeDropZone() {
  if (zone_ == nullptr || stack_ == nullptr || session_->disposed()) return;
  bool empty = false;
  try {
    // If this throws, empty stays false and the zone is hidden, so a timeline that couldn't be
    // read isn't offered as an empty one.
    empty = controller_.contentEndTick() == 0;
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
  }
  const bool gesture = controller_.interactionInProgress();
  const double height = static_cast<double>(controller_.geometry().primaryHeight());
  const double offset = controller_.camera().verticalOffset();
  // Holds the changing inputs of the placement below. The same key means the same result, so
  // viewport notices that move nothing stop here. The stack's size is part of it because a resize
  // comes through this method too.
  const DropZoneKey key{empty, gesture, height, offset, stack_->size()};
  if (zoneKey_ == key) return;
  zoneKey_ = key;
  zone_->setVisible(empty && !gesture);
  // toAlignedRect() rounds outwards to whole pixels: a span from 48.5 to 100.2 becomes 48 to 101,
  // so no edge of the zone is cut off.
  zone_->setGeometry(emptyDropZoneRect(stack_->width(), stack_->height(), 48, height, offset).toAlignedRect());
  zone_->raise();
}

// Returns five entries in the same order whatever the selection; an entry that can't run gets an
// empty callback instead of being dropped. Only the audio entry also tests here that the session
// is neither disposed nor closing.
std::vector<QWidget*> TimelineEditorBody::contextMenuItems() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const bool open = !session_->disposed() && !session_->closing();
  const std::optional<ElementHandle> element = singleSelectedElement(controller_);
  std::vector<QWidget*> items;
  const bool restore = element && offersRestoreAudio(*session_, controller_, *element);
  std::function<void()> audio;
  if (open && element) {
    // The handle is turned into an id at once and the callbacks capture that copy, so they don't
    // rely on the handle when the item is pressed later.
    const std::string id = controller_.version().kernel()->sharedQuery().element(*element).id().value();
    if (restore) {
      // What was offered when the menu was built may be refused by the time of the press; the
      // exception is then shown as a notice instead of escaping into Qt's event handling.
      audio = [this, id] {
        try {
          editor::EditorPropertyCommands(*session_).setAudio(id, false, sequence_);
        } catch (...) {
          showFailure(std::current_exception());
        }
      };
    } else if (session_->canDetachAudio(sequence_, velmor::timeline::ElementId(id))) {
      audio = [this, id] {
        try {
          (void)session_->detachAudio(sequence_, velmor::timeline::ElementId(id));
        } catch (...) {
          showFailure(std::current_exception());
        }
      };
    }
  }
  items.push_back(menuItem(restore ? texts.restoreAudio() : texts.detachAudio(), std::move(audio),
                           restore ? "timeline-context-restore-audio" : "timeline-context-detach-audio"));
  items.push_back(menuItem(texts.separateVocals(), nullptr, "timeline-context-separate-vocals"));
  const ClipProcessingTargets targets =
      clipProcessingTargets(*session_, sequence_, controller_, texts.clip().toStdString());
  const std::shared_ptr<const ClipProcessingDialogs> dialogs = container_.read(clipProcessingDialogsProvider);
  std::function<void()> removal;
  // Needs both a target and a dialog function. The callback holds its own shared pointer to the
  // dialogs and a copy of the target, so neither can vanish before the press. Captions below
  // follow the same pattern.
  if (targets.backgroundRemoval && dialogs != nullptr && dialogs->backgroundRemoval) {
    removal = [this, dialogs, target = *targets.backgroundRemoval] {
      dialogs->backgroundRemoval(this, session_, target);
    };
  }
  items.push_back(menuItem(texts.removeBackground(), std::move(removal), "timeline-context-remove-background"));
  std::function<void()> captions;
  if (targets.transcription && dialogs != nullptr && dialogs->transcription) {
    captions = [this, dialogs, target = *targets.transcription] { dialogs->transcription(this, session_, target); };
  }
  items.push_back(menuItem(texts.generateCaptions(), std::move(captions), "timeline-context-generate-captions"));
  std::function<void()> deletion;
  if (controller_.canDeleteSelection()) deletion = [this] { controller_.deleteSelection(); };
  items.push_back(menuItem(texts.deleteSelectedClips(), std::move(deletion), "timeline-context-delete", true));
  return items;
}

void TimelineEditorBody::showFailure(const std::exception_ptr& error) { noticeFailure(this, error); }

// ---- Editor ---------------------------------------------------------------------------------------

TimelineEditor::TimelineEditor(providers::ProviderContainer& container, std::string projectId,
                               std::shared_ptr<workspace::EditorTimelineSession> session,
                               std::function<void()> onActivate, QWidget* parent)
    : QWidget(parent),
      container_(container),
      projectId_(std::move(projectId)),
      session_(std::move(session)),
      onActivate_(std::move(onActivate)) {
  sessionListener_ = std::make_shared<const std::function<void()>>([this] { sessionChanged(); });
  session_->addListener(sessionListener_);
  bind();
  rebuild();
}

TimelineEditor::~TimelineEditor() {
  session_->removeListener(sessionListener_);
  unbind();
  delete content_;
}

// The binding is checked on each notice, since the session can be disposed while the sequence id
// stays the same; the content is rebuilt only when the active sequence differs from the one it was
// built for.
void TimelineEditor::sessionChanged() {
  bind();
  if (session_->activeSequenceId() != sequence_) rebuild();
}

// Keeps one selection listener, on the active sequence's controller, or none if there is no active
// sequence or the session is disposed. An unchanged controller returns early, which leaves
// lastSelection_ intact.
void TimelineEditor::bind() {
  TimelineViewController* wanted = nullptr;
  if (session_->activeSequenceId() && !session_->disposed()) wanted = &session_->view(*session_->activeSequenceId());
  if (wanted == bound_) return;
  unbind();
  bound_ = wanted;
  lastSelection_.clear();
  if (bound_ == nullptr) return;
  // Starting from the current selection keeps one made before the binding from counting as new and
  // calling onActivate_.
  lastSelection_.insert(bound_->selectedIdentities().begin(), bound_->selectedIdentities().end());
  selectionListener_ = bound_->playheadChanges().addListener([this] { selectionChanged(); });
}

void TimelineEditor::unbind() {
  if (bound_ != nullptr) bound_->playheadChanges().removeListener(selectionListener_);
  bound_ = nullptr;
  selectionListener_ = 0;
}

// The listener sits on the playhead's notifier, so the selection itself is compared, as a set and
// thus regardless of order. Clearing is stored but doesn't activate: selecting A, clearing, then
// selecting A again calls onActivate_ twice, while A followed by a bare playhead move calls it
// once.
void TimelineEditor::selectionChanged() {
  if (bound_ == nullptr) return;
  std::set<timeline_ui::TimelineIdentity> selection(bound_->selectedIdentities().begin(),
                                                    bound_->selectedIdentities().end());
  if (selection == lastSelection_) return;
  lastSelection_ = std::move(selection);
  if (!lastSelection_.empty() && onActivate_) onActivate_();
}

void TimelineEditor::rebuild() {
  sequence_ = session_->activeSequenceId();
  // Later: the change may come from inside one of its handlers.
  if (content_ != nullptr) {
    content_->hide();
    content_->deleteLater();
  }
  body_ = nullptr;
  if (sequence_) {
    body_ = new TimelineEditorBody(container_, projectId_, session_, *sequence_, this);
    content_ = body_;
  } else {
    content_ = noSequencePanel(this);
  }
  content_->setGeometry(rect());
  content_->show();
}

// With a sequence, the tool bar rebuilds itself on this event, so the body and the widgets in it
// can stay.
void TimelineEditor::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Without a sequence the editor is one text, taken when it was built.
  if (event->type() == QEvent::LanguageChange && !sequence_) rebuild();
}

void TimelineEditor::resizeEvent(QResizeEvent*) {
  if (content_ != nullptr) content_->setGeometry(rect());
}

}  // namespace velmor::features::timeline
