/*
 * Shows and edits the speed of one clip: a logarithmic slider, a reset to 1×, a switch for custom
 * speed and a button that splits a segment at the playhead. Session and view changes call
 * update(), which reads the clip into a selection and touches the widgets only if it differs from
 * the last one. A slider drag notes the layout version, asks for a preview at each step and
 * commits the last one on release. If the version changes in between, the preview is dropped and
 * the release edits nothing.
 */
#include <velmor/features/properties/speed_properties.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "inspector_slider.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_editor/session/clip_speed.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {

namespace {

using timeline::layout::LayoutConnectionEditPreview;
using timeline::layout::LayoutVersion;

constexpr char32_t kSplitGlyph = 0xEAE0;  // scissors

// A full-width outlined button with an icon before its text.
class IconTextButton final : public ui::AppStyledButton {
 public:
  IconTextButton(Config config, char32_t icon, QWidget* parent)
      : AppStyledButton(std::move(config), parent), icon_(icon) {}

 protected:
  // Centres icon, 8 pixel gap and text as one group: in an area 240 wide, a text of 100 makes a
  // group of 124 that starts 58 from the left. A group wider than the area starts at its left
  // edge, and the text is elided.
  void paintContent(QPainter& p, const QRect& area, ui::Argb foreground) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    const QFont font = ui::fontOf(t.textTheme.labelLarge);
    const QString text = QString::fromStdString(config().text);
    const int textWidth = QFontMetrics(font).horizontalAdvance(text);
    const int total = 16 + 8 + textWidth;
    const int left = area.left() + std::max(0, (area.width() - total) / 2);
    p.setPen(QColor::fromRgba(foreground));
    p.setFont(ui::iconFont(ui::IconFace::regular, 16));
    p.drawText(QRect(left, area.top(), 16, area.height()), Qt::AlignCenter, ui::glyphText(icon_));
    p.setFont(font);
    p.drawText(QRect(left + 24, area.top(), area.right() - left - 24, area.height()),
               Qt::AlignLeading | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(text, Qt::ElideRight, area.right() - left - 24));
  }

 private:
  char32_t icon_;
};

QLabel* textLabel(const QString& text, const ui::TextStyle& style, ui::Argb color, const char* key) {
  auto* label = new QLabel(text);
  label->setObjectName(key);
  label->setFont(ui::fontOf(style));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
  label->setPalette(palette);
  return label;
}

// The clip in the layout version the view shows.
struct SpeedClip {
  const timeline::ElementRecord* record = nullptr;
  std::int64_t start = 0;
  std::optional<std::vector<editor::ClipSpeedSegment>> segments;
};

// What the section selects; it updates only when this changes.
struct SpeedSelection {
  // Compared as an address and not read through, so it may outlive the record it was taken from.
  const void* record = nullptr;
  std::size_t segments = 0;
  bool hasSpeed = false;
  double uniform = 0;
  bool custom = false;
  bool split = false;
  bool open = false;
  bool idle = false;
  bool dragValid = true;
  std::optional<double> dragSpeed;
  friend bool operator==(const SpeedSelection&, const SpeedSelection&) = default;
};

}  // namespace

// Spreads the three decades from 0.1 to 100 evenly: 0.1 lands at 0, 1 at one third, 10 at two
// thirds and 100 at 1. Speeds outside go to the nearest end, and a non-finite one counts as 1.
double SpeedProperties::positionOf(double speed) noexcept {
  const double s = std::clamp(std::isfinite(speed) ? speed : 1.0, 0.1, 100.0);
  return std::clamp((std::log10(s) + 1) / 3, 0.0, 1.0);
}

// The inverse of positionOf(), rounded to two decimals: position 0.5 gives 10^0.5 = 3.162..., so
// 3.16. The same position gives the same speed, which lets commitBody() compare speeds exactly.
double SpeedProperties::speedAt(double position) noexcept {
  return std::round(std::pow(10.0, 3 * position - 1) * 100) / 100;
}

QString SpeedProperties::speedText(double speed) {
  return QString::fromStdString(formatFixed(speed, 2)) + QStringLiteral("\u00D7");
}

struct SpeedProperties::State {
  // May run before the panel's config_ is set, so it only stores the pointer; build(), bind() and
  // update() come later, from the body of the panel's constructor.
  explicit State(SpeedProperties* p) : panel(p), refresh([this] { update(); }) {}

  SpeedProperties* panel;
  workspace::EditorTimelineSession& session() const { return *panel->config_.session; }
  const timeline::SequenceId& sequence() const { return panel->config_.sequence; }
  const timeline::ElementId& clipId() const { return panel->config_.clip; }
  timeline_ui::TimelineViewController& view() const { return session().view(sequence()); }
  bool open() const { return !session().closing() && !session().disposed(); }
  // A preview fits only the layout version it was made from. Without a base there is no drag to
  // contradict, so the answer is true.
  bool dragValid() { return !previewBase || previewBase->isIdenticalTo(view().version()); }

  SpeedClip clip();
  SpeedSelection select(const SpeedClip& c);
  void update();
  void apply(const SpeedSelection& s);
  void applyControls(const SpeedSelection& s);
  void updatePreview(double speed);
  void discardPreview();
  void commit(double speed);
  void commitBody(double speed);
  void dragStart();
  void dragChange(double position);
  void setCustom(bool enabled);
  void split();
  void showFailure(const std::exception_ptr& error);
  void build();
  QWidget* buildHeader();
  QWidget* buildCustom();
  void bind();

  detail::PanelRefresh refresh;
  std::optional<double> dragSpeed;
  // Set by dragStart(). It stays when an outdated preview is dropped, so that the later steps of
  // the same drag are refused too.
  std::optional<LayoutVersion> previewBase;
  std::optional<LayoutConnectionEditPreview> preview;
  // Also set when the call gave no preview for this speed, so that the release does not ask again.
  std::optional<double> previewSpeed;
  std::exception_ptr previewError;
  // The speed whose preview failed: the release does not prepare it again.
  std::optional<double> previewErrorSpeed;
  std::optional<SpeedSelection> last;
  std::optional<std::array<bool, 3>> buttons;              // editable, custom, split as the buttons show them
  std::optional<std::pair<std::size_t, bool>> shownShape;  // one or more segments, speed, as laid out
  int updates = 0;
  // Set in the destructor: stops update() and failure notices while the widgets go away.
  bool disposing = false;

  QLabel* value = nullptr;
  detail::WidgetSlot* resetSlot = nullptr;
  QWidget* sliderRow = nullptr;
  detail::InspectorSlider* slider = nullptr;
  QLabel* segmentsText = nullptr;
  detail::WidgetSlot* switchSlot = nullptr;
  detail::WidgetSlot* splitSlot = nullptr;
  QLabel* unavailable = nullptr;
};

// --- reading -------------------------------------------------------------------------------------

SpeedClip SpeedProperties::State::clip() {
  SpeedClip c;
  const timeline::TimelineQuery& query = view().version().kernel()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(clipId());
  // A clip that is gone or has no owner gives an empty result, which hides the slider and shows
  // the unavailable text.
  if (!handle || !query.ownerOf(*handle)) return c;
  c.record = &query.element(*handle);
  c.start = query.absoluteStart(*handle);
  c.segments = editor::EditorClipSpeed(session()).clipSpeedSegments(*c.record);
  return c;
}

SpeedSelection SpeedProperties::State::select(const SpeedClip& c) {
  SpeedSelection s;
  s.record = c.record;
  s.hasSpeed = c.segments.has_value();
  s.segments = c.segments ? c.segments->size() : 0;
  if (s.segments == 1) s.uniform = c.segments->front().speed();
  s.custom = session().isCustomSpeedEnabled(sequence(), clipId());
  s.open = open();
  s.idle = !view().interactionInProgress();
  s.dragValid = dragValid();
  s.dragSpeed = s.dragValid ? dragSpeed : std::nullopt;
  if (c.record != nullptr && c.segments && s.custom && s.open && s.idle) {
    // The split point counts in ticks from the clip's start and must lie strictly inside: a clip
    // at 50 lasting 100 allows playheads 51 to 149. A tick where a segment already starts is
    // refused.
    const std::int64_t offset = view().playheadTick() - c.start;
    s.split = offset >= 1 && offset < c.record->duration() &&
              std::none_of(
                  c.segments->begin(), c.segments->end(),
                  [offset](const editor::ClipSpeedSegment& g) { return g.start == offset; });
  }
  return s;
}

void SpeedProperties::State::update() {
  if (disposing) return;
  // A change published under the drag: its preview of the older version goes at once.
  if (previewBase && !dragValid() && (preview || previewError)) {
    discardPreview();
    dragSpeed.reset();
  }
  const SpeedSelection s = select(clip());
  // Refreshes that change nothing end here; setConfig() clears last to force a pass.
  if (last && *last == s) return;
  last = s;
  ++updates;
  apply(s);
}

// --- the preview and the commit ------------------------------------------------------------------

void SpeedProperties::State::updatePreview(double speed) {
  if (preview) preview->cancel();
  preview.reset();
  previewSpeed.reset();
  previewError = nullptr;
  previewErrorSpeed.reset();
  try {
    preview = editor::EditorClipSpeed(session()).previewClipSpeed(sequence(), clipId(), speed);
    previewSpeed = speed;
    if (preview) {
      view().showLayoutPreview(preview->layout());
    } else {
      // No preview and no error: the view goes back to the plain layout, and a commit at this
      // speed edits nothing.
      view().clearLayoutPreview();
    }
  } catch (...) {
    preview.reset();
    previewError = std::current_exception();
    previewErrorSpeed = speed;
    view().clearLayoutPreview();
    showFailure(previewError);
  }
}

void SpeedProperties::State::discardPreview() {
  if (preview) preview->cancel();
  // Emptied before the view is told, so an update() set off by that call finds no preview to
  // discard again.
  preview.reset();
  previewSpeed.reset();
  previewError = nullptr;
  previewErrorSpeed.reset();
  // The view is reached through the session, so it is left alone once that is disposed.
  if (!session().disposed()) view().clearLayoutPreview();
}

void SpeedProperties::State::commitBody(double speed) {
  // A release at the speed last previewed uses that preview, for example 3.16 after a drag to
  // position 0.5. After the 1× button none is at hand, so it is made here; an empty optional
  // differs from every number.
  if (previewSpeed != speed && previewErrorSpeed != speed) updatePreview(speed);
  std::optional<LayoutConnectionEditPreview> taken = std::move(preview);
  const std::exception_ptr failed = previewError;
  // A moved-from optional still counts as filled, so it must be reset. All of this happens before
  // the commit: the new version it brings would make update() cancel a preview still held here.
  preview.reset();
  previewSpeed.reset();
  previewError = nullptr;
  previewErrorSpeed.reset();
  view().clearLayoutPreview();
  if (!taken) {
    // updatePreview() has already shown this failure to the user, so it is reported to the session
    // and not rethrown, which would show it a second time in commit().
    if (failed) editor::reportEditFailure(session(), failed);
    return;
  }
  editor::EditorClipSpeed(session()).commitClipSpeedPreview(sequence(), *taken);
}

void SpeedProperties::State::commit(double speed) {
  // The release of an outdated drag, or of one whose sequence is no longer the active one, only
  // cleans up.
  if (session().activeSequenceId() != sequence() || !dragValid()) {
    discardPreview();
  } else {
    try {
      editor::runEdit(
          session(), "setSpeed", sequence(), [&] { commitBody(speed); },
          project::Json{{"clipIds", project::Json::array({clipId().value()})},
                        {"entryPoint", "property"},
                        {"playheadTick", view().playheadTick()}});
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      discardPreview();
      showFailure(error);
    }
  }
  // Reached after success, refusal and failure alike: the drag ends and update() shows the clip's
  // own speed again.
  dragSpeed.reset();
  previewBase.reset();
  update();
}

void SpeedProperties::State::dragStart() {
  discardPreview();
  previewBase = view().version();
}

void SpeedProperties::State::dragChange(double position) {
  if (!dragValid()) {
    // previewBase stays, so each later step also ends here until commit() clears it at the
    // release.
    discardPreview();
    dragSpeed.reset();
    update();
    return;
  }
  const double speed = speedAt(position);
  dragSpeed = speed;
  updatePreview(speed);
  update();
}

void SpeedProperties::State::setCustom(bool enabled) {
  discardPreview();
  dragSpeed.reset();
  previewBase.reset();
  session().setCustomSpeedEnabled(sequence(), clipId(), enabled);
  update();
}

void SpeedProperties::State::split() {
  // Read afresh, since the button's state dates from the last update() and the clip may have gone
  // since.
  const SpeedClip c = clip();
  if (c.record == nullptr) return;
  try {
    editor::EditorClipSpeed(session()).splitClipSpeedAt(sequence(), clipId(), view().playheadTick() - c.start);
  } catch (...) {
    showFailure(std::current_exception());
  }
  update();
}

void SpeedProperties::State::showFailure(const std::exception_ptr& error) {
  if (!disposing) detail::showFailureNotification(panel, error);
}

// --- what is shown -------------------------------------------------------------------------------

void SpeedProperties::State::apply(const SpeedSelection& s) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  // The dragged speed wins over the clip's. Without a single segment the value is 1, which gives
  // way to the segment text for two or more and reads 1.00× for none.
  const double shownSpeed = s.dragSpeed.value_or(s.segments == 1 ? s.uniform : 1.0);
  value->setText(s.segments > 1 ? texts.segmentedSpeed() : speedText(shownSpeed));
  sliderRow->setVisible(s.segments == 1);
  segmentsText->setVisible(s.segments > 1);
  if (s.segments > 1) segmentsText->setText(texts.speedSegmentCount(static_cast<qint64>(s.segments)));
  unavailable->setVisible(!s.hasSpeed);
  applyControls(s);
  // A drag step leaves the height as it was: only which rows show changes it.
  const std::pair<std::size_t, bool> shape{std::min<std::size_t>(s.segments, 2), s.hasSpeed};
  if (shape != shownShape) {
    shownShape = shape;
    panel->updateGeometry();
  }
}

void SpeedProperties::State::applyControls(const SpeedSelection& s) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  const bool editable = s.hasSpeed && s.open && s.idle;
  detail::InspectorSlider::Config slide;
  slide.key = "clip-speed-slider";
  // Without a drag, uniform is 0 unless there is exactly one segment; positionOf() then clamps it
  // to 0.1 and gives 0, in a row that is hidden.
  slide.value = positionOf(s.dragSpeed.value_or(s.uniform));
  slide.valueText = [](double position) { return speedText(speedAt(position)); };
  // A drag under way keeps its handlers to its release, which commits or reports what it holds.
  if ((editable && s.segments == 1) || slider->dragging()) {
    slide.onChangeStart = [this](double) { dragStart(); };
    slide.onChanged = [this](double position) { dragChange(position); };
    slide.onChangeEnd = [this](double position) { commit(speedAt(position)); };
  }
  slider->setConfig(std::move(slide));
  // A drag step changes none of the buttons: they are made again only when what they show changes.
  const std::array<bool, 3> state{editable, s.custom, s.split};
  if (buttons == state) return;
  buttons = state;
  ui::AppStyledButton::Config reset;
  reset.style = t.textButton.value_or(ui::AppTheme::toolbarButtonStyle(t));
  reset.text = "1\u00D7";
  reset.key = "clip-speed-reset";
  if (editable) {
    reset.onPressed = [this] {
      // Without the base of an earlier drag, commit() does not refuse the reset as outdated.
      previewBase.reset();
      commit(1);
    };
  }
  resetSlot->setChild(new ui::AppStyledButton(std::move(reset), panel));
  ui::AppSwitch::Config toggle;
  toggle.value = s.custom;
  toggle.semanticLabel = detail::utf8(texts.custom());
  if (editable) toggle.onChanged = [this](bool enabled) { setCustom(enabled); };
  auto* custom = new ui::AppSwitch(std::move(toggle), panel);
  custom->setObjectName("clip-custom-speed-toggle");
  switchSlot->setChild(custom);
  ui::AppStyledButton::Config split;
  split.style = t.outlinedButton.value_or(ui::AppTheme::toolbarButtonStyle(t));
  // The theme's size limits give way to a height of at least 32 and a free width, so that the
  // button can fill its slot.
  split.style.fixedSize.reset();
  split.style.minimumSize = ui::Size{0, 32};
  split.style.maximumSize.reset();
  split.text = detail::utf8(texts.splitSpeedAtPlayhead());
  split.key = "split-speed-segment";
  // The this-> is needed, as the local split, the button's config, hides the method of that name.
  if (s.split) split.onPressed = [this] { this->split(); };
  splitSlot->setChild(new IconTextButton(std::move(split), kSplitGlyph, panel));
}

// --- building ------------------------------------------------------------------------------------

QWidget* SpeedProperties::State::buildHeader() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  auto* header = new QWidget;
  header->setMinimumHeight(ui::AppTheme::isDesktop(t) ? 40 : 28);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(
      textLabel(texts.speed(), ui::AppTheme::propertySectionTitleStyle(t), t.scheme.onSurface, "clip-speed-title"), 1);
  value = textLabel(speedText(1), t.textTheme.bodyMedium, t.scheme.onSurfaceVariantOr(), "clip-speed-value");
  row->addWidget(value);
  resetSlot = new detail::WidgetSlot(QSize(40, 28));
  row->addWidget(resetSlot);
  return header;
}

QWidget* SpeedProperties::State::buildCustom() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  switchSlot = new detail::WidgetSlot(QSize(40, 24));
  splitSlot = new detail::WidgetSlot(QSize(240, 32));
  // A minimum of 0 and no maximum let the slot follow the width of the group; only its height
  // stays at the hint.
  splitSlot->setMinimumWidth(0);
  splitSlot->setMaximumWidth(QWIDGETSIZE_MAX);
  splitSlot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  ui::AppPropertyGroup::Config g;
  g.title = detail::utf8(texts.custom());
  g.actions = {switchSlot};
  g.child = splitSlot;
  return new ui::AppPropertyGroup(std::move(g));
}

// Makes the widgets that apply() and applyControls() use without a null check, so it must run
// before the first update(). The slots stay empty here; applyControls() fills them.
void SpeedProperties::State::build() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  column->addWidget(buildHeader());
  sliderRow = new QWidget;
  auto* sliderColumn = new QVBoxLayout(sliderRow);
  sliderColumn->setContentsMargins(0, 0, 0, 0);
  sliderColumn->setSpacing(2);
  detail::InspectorSlider::Config slide;
  slide.key = "clip-speed-slider";
  slider = new detail::InspectorSlider(std::move(slide));
  sliderColumn->addWidget(slider);
  auto* ends = new QHBoxLayout;
  ends->setContentsMargins(8, 0, 8, 0);
  // The end labels repeat the limits that positionOf() clamps to and must change with them.
  ends->addWidget(textLabel(QStringLiteral("0.1\u00D7"), t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr(),
                            "clip-speed-minimum"));
  ends->addStretch(1);
  ends->addWidget(textLabel(QStringLiteral("100\u00D7"), t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr(),
                            "clip-speed-maximum"));
  sliderColumn->addLayout(ends);
  column->addWidget(sliderRow);
  segmentsText = textLabel(QString(), t.textTheme.bodyMedium, t.scheme.onSurfaceVariantOr(), "clip-speed-segments");
  column->addWidget(segmentsText);
  column->addWidget(buildCustom());
  unavailable = textLabel(texts.speedNotAvailable(), t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr(),
                          "clip-speed-unavailable");
  unavailable->setWordWrap(true);
  column->addWidget(unavailable);
  ui::AppPropertySection::Config s;
  s.child = body;
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new ui::AppPropertySection(std::move(s)));
  layout->addStretch(1);
}

void SpeedProperties::State::bind() {
  // Watches of the former session and view go first. session() and view() read config_, so it must
  // hold the new values by now.
  refresh.clear();
  refresh.watchSession(session());
  refresh.watch(view());
}

// --- the section ---------------------------------------------------------------------------------

SpeedProperties::SpeedProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName("speed-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  s_->build();
  s_->bind();
  s_->update();
}

SpeedProperties::~SpeedProperties() {
  s_->disposing = true;
  s_->refresh.clear();
  s_->discardPreview();
  // The children's handlers capture the State, so they are deleted while s_ still exists;
  // QWidget's own destructor would do it only after s_ is gone.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void SpeedProperties::setConfig(Config config) {
  const bool other =
      config.session != config_.session || config.sequence != config_.sequence || config.clip != config_.clip;
  if (other) {
    // Must come before config_ is replaced, as view() finds the old view through it and the
    // preview has to be cleared there.
    s_->discardPreview();
    s_->dragSpeed.reset();
    s_->previewBase.reset();
  }
  config_ = std::move(config);
  if (other) s_->bind();
  s_->last.reset();
  s_->update();
}

void SpeedProperties::refreshNow() { s_->update(); }
int SpeedProperties::updates() const noexcept { return s_->updates; }
bool SpeedProperties::previewing() const noexcept { return s_->preview.has_value(); }
int SpeedProperties::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

bool SpeedProperties::event(QEvent* event) {
  // A change inside the section may alter its height, so the parent layout is told to ask again.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
