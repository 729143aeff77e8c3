/*
 * Shows one clip's volume at the playhead and changes it by slider, typed dB value or buttons; a
 * clip with detached audio gets a restore button instead. Session and view changes lead to update,
 * which reads the clip, compares what it selects with the last selection and fills the widgets
 * only on a difference. A drag keeps a pending gain that the timeline previews, while typed text
 * waits in the field. Both end in commit, which refuses an edit whose version, playhead or active
 * sequence has changed since it began. A build leaves the widgets unfilled, so update must follow
 * it.
 */
#include <velmor/features/properties/audio_properties.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <QtCore/QEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>

#include "inspector_slider.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/audio_gain_scale.hpp>
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

using editor::ClipAudioGain;

constexpr char32_t kAudibleGlyph = 0xE450;  // speaker-simple-high
constexpr char32_t kMutedGlyph = 0xE458;    // speaker-simple-x
using detail::kResetGlyph;
// Stands in the field for a muted gain. It does not parse as a number, but leaving the field
// untouched submits nothing, because focusChanged hands the text in only while editing.
const QString kMutedText = QStringLiteral("-\u221E");

// The clip in the version the view shows, at the playhead.
struct AudioClip {
  bool found = false;
  // Points into the version's query when the clip was found, so it is used within the call that
  // read it and not kept in the state.
  const timeline::ElementRecord* record = nullptr;  // the query's, or the configuration's
  // The playhead in the source's time, where the gain is read and a keyframe is looked for.
  std::int64_t sourceTick = 0;
  ClipAudioGain stored;
  bool keyed = false;
  bool detached = false;
};

// What the section selects; it updates only when this changes.
struct AudioSelection {
  // Kept as an address to compare, not to read through; null when the clip is not in the shown
  // version.
  const void* record = nullptr;
  bool found = false;
  double db = 0;
  bool muted = false;
  bool keyed = false;
  bool detached = false;
  bool open = false;
  bool editValid = false;
  std::optional<ClipAudioGain> pending;
  bool editing = false;
  QString error;
  bool operator==(const AudioSelection& o) const {
    const auto sameGain = [](const std::optional<ClipAudioGain>& a, const std::optional<ClipAudioGain>& b) {
      // Two absent gains are equal; the test of `a` keeps the comparison from reading an empty
      // optional.
      return a.has_value() == b.has_value() && (!a || (a->gainDb == b->gainDb && a->muted == b->muted));
    };
    return record == o.record && found == o.found && db == o.db && muted == o.muted && keyed == o.keyed &&
           detached == o.detached && open == o.open && editValid == o.editValid && sameGain(pending, o.pending) &&
           editing == o.editing && error == o.error;
  }
};

}  // namespace

// Holds the edit under way and the widgets, and reads the configuration through the panel, so a
// replaced configuration counts from the next call. The controls' callbacks capture this object,
// which is why it must outlive them.
struct AudioProperties::State {
  explicit State(AudioProperties* p) : panel(p), refresh([this] { update(); }) {}

  AudioProperties* panel;
  workspace::EditorTimelineSession& session() const { return *panel->config_.session; }
  const timeline::SequenceId& sequence() const { return panel->config_.sequence; }
  const timeline::ElementId& clipId() const { return panel->config_.record.id(); }
  timeline_ui::TimelineViewController& view() const { return session().view(sequence()); }
  bool open() const { return !session().closing() && !session().disposed(); }

  AudioClip clip();
  // A pending gain counts only while its edit is valid; otherwise the stored gain is shown, even
  // before update has dropped the stale one.
  ClipAudioGain shown(const AudioClip& c) { return pending && editValid() ? *pending : c.stored; }
  void beginEdit();
  bool editValid();
  bool submit(const std::string& text);
  bool commit(ClipAudioGain gain);
  void toggleMute();
  void reset();
  void toggleKey();
  void restore();
  void dragStart();
  void dragChange(double position);
  void dragEnd();
  void typed();
  void focusChanged(bool in);
  void clearField();
  void update();
  void apply(const AudioSelection& s, const AudioClip& c);
  void applyButtons(const AudioSelection& s, const AudioClip& c, bool editable);
  void build();
  QWidget* buildGain();
  QWidget* buildDetached();
  void bind();

  detail::PanelRefresh refresh;
  ui::TextEditingController dbText;
  // The gain of the latest drag step, not yet committed; typed text does not go here.
  std::optional<ClipAudioGain> pending;
  // The version and playhead an edit started from, set by beginEdit. Empty means there is nothing
  // to hold the edit to, as for the mute and reset buttons.
  timeline::TimelineVersionRef editBaseVersion;
  std::optional<std::int64_t> editPlayheadTick;
  std::optional<QString> errorText;
  // The field holds typed text not yet handed in; while true, apply leaves that text alone.
  bool editing = false;
  std::optional<AudioSelection> last;
  std::optional<std::array<bool, 3>> buttons;          // keyed, muted, editable as the buttons show them
  std::optional<std::pair<bool, QString>> shownShape;  // detached and the message, as laid out
  int updates = 0;
  bool disposing = false;

  ui::AppPropertySection* gainSection = nullptr;
  detail::WidgetSlot* keySlot = nullptr;
  detail::WidgetSlot* muteSlot = nullptr;
  detail::WidgetSlot* resetSlot = nullptr;
  detail::InspectorSlider* slider = nullptr;
  ui::AppTextField* field = nullptr;
  ui::AppPropertySection* detachedSection = nullptr;
  ui::AppStyledButton* restoreButton = nullptr;
  detail::ErrorLine* detachedError = nullptr;
};

// --- reading -------------------------------------------------------------------------------------

AudioClip AudioProperties::State::clip() {
  AudioClip c;
  const timeline::TimelineQuery& query = view().version().kernel()->sharedQuery();
  std::int64_t local = 0;
  // An element without an owner counts as not found; the configuration's record then supplies the
  // values, read at the clip's start.
  if (const std::optional<timeline::ElementHandle> handle = query.elementById(clipId());
      handle && query.ownerOf(*handle)) {
    c.found = true;
    c.record = &query.element(*handle);
    local = view().playheadTick() - query.absoluteStart(*handle);
  } else {
    c.record = &panel->config_.record;
  }
  const timeline::ElementRecord& record = *c.record;
  // Keeps the playhead inside the clip: with start 100 and duration 50, a playhead at 180 gives 80
  // and is held to 49, one at 90 gives 0. The duration test comes first because clamp needs an
  // upper bound not below the lower.
  local = record.duration() <= 0 ? 0 : std::clamp<std::int64_t>(local, 0, record.duration() - 1);
  try {
    c.sourceTick = timeline::TimelineSourceClock(record).nearestSourceTick(local);
  } catch (const timeline::TimelineFailure&) {
    // When the clock cannot map the tick, the gain is read at the start of the source range, so
    // the section still has something to show.
    c.sourceTick = record.sourceStart();
  }
  c.stored = ClipAudioGain::fromRecord(record, c.sourceTick);
  if (const timeline::ParameterCurveRecordRef gain = editor::storedCurve(record, editor::kAudioGainId)) {
    // True only for a keyframe exactly at this source tick; a curve with keyframes elsewhere
    // leaves the diamond unset.
    c.keyed = gain->keyframeAt(c.sourceTick).has_value();
  }
  c.detached = ClipAudioGain::isDetached(record);
  return c;
}

void AudioProperties::State::beginEdit() {
  editBaseVersion = view().version().kernel();
  editPlayheadTick = view().playheadTick();
}

// Tells whether the edit still applies to what the user saw when it began. A missing version or
// playhead passes its test, so without a base only the active sequence matters.
bool AudioProperties::State::editValid() {
  if (session().activeSequenceId() != sequence()) return false;
  if (editBaseVersion && editBaseVersion != view().version().kernel()) return false;
  return !editPlayheadTick || *editPlayheadTick == view().playheadTick();
}

// --- edits ---------------------------------------------------------------------------------------

bool AudioProperties::State::submit(const std::string& text) {
  const std::optional<double> value = parseDecimal(text);
  // The range is tested on the typed number, before rounding to one decimal. A refusal leaves
  // `editing` set, so the typed text stays in the field beside the message.
  if (!value || !(*value >= editor::kMinimumGainDb && *value <= editor::kMaximumGainDb)) {
    errorText = detail::textsOf(panel).invalidGain();
    update();
    return false;
  }
  // Submitting a number also unmutes the clip, since the muted flag is passed as false.
  return commit({AudioGainScale::quantizeDb(*value), false});
}

// The common end of drags, typed values, mute and reset. Returns true only when the command ran
// without throwing; toggleKey relies on that to stop after a refused value.
bool AudioProperties::State::commit(ClipAudioGain gain) {
  // The preview goes before any check, so none of the returns below leaves it on the timeline.
  session().clearAudioGainPreview(clipId());
  const bool found = view().version().kernel()->sharedQuery().elementById(clipId()).has_value();
  if (!found || !editValid()) {
    // A stale edit is dropped without a message, and with `editing` off the next update puts the
    // stored gain back into the field.
    pending.reset();
    editing = false;
    errorText.reset();
    update();
    return false;
  }
  const std::int64_t tick = editPlayheadTick.value_or(view().playheadTick());
  try {
    editor::EditorPropertyCommands(session()).setAudio(clipId().value(), gain.muted, sequence(), gain.gainDb, tick);
  } catch (const std::exception&) {
    // The pending gain, typed text and edit base stay, so the section goes on showing the
    // attempted value together with the message while the edit is valid.
    errorText = detail::textsOf(panel).updateVolumeFailed();
    update();
    return false;
  }
  pending.reset();
  editing = false;
  // The base belongs to the finished edit. If it stayed, a later Enter in the field, which still
  // has the focus, would be measured against the old version and playhead.
  editBaseVersion.reset();
  editPlayheadTick.reset();
  errorText.reset();
  update();
  return true;
}

void AudioProperties::State::toggleMute() {
  // Read before the base is cleared: without a base a stale pending gain would pass editValid and
  // be taken for the current one.
  const ClipAudioGain now = shown(clip());
  editBaseVersion.reset();
  editPlayheadTick.reset();
  (void)commit({now.gainDb, !now.muted});
}

void AudioProperties::State::reset() {
  // Without a base the reset applies at the current playhead, even if an earlier edit has gone
  // stale.
  editBaseVersion.reset();
  editPlayheadTick.reset();
  (void)commit({0.0, false});
}

void AudioProperties::State::toggleKey() {
  // A typed value is committed first, so the keyframe edit works on it; if it is refused, the
  // keyframe is left as it is. After a successful submit `editing` is false, so the loss of focus
  // in clearField does not submit again.
  if (editing && !submit(dbText.text())) return;
  clearField();
  try {
    editor::EditorPropertyCommands(session()).editKeyframeChannel(clipId().value(), {std::string(editor::kAudioGainId)},
                                                                  sequence(), view().playheadTick());
  } catch (const std::exception&) {
    errorText = detail::textsOf(panel).updateKeyframesFailed();
  }
  update();
}

// Turns the sound back on without passing a gain or a tick. It does not ask editValid, so a moved
// playhead does not stop it.
void AudioProperties::State::restore() {
  try {
    editor::EditorPropertyCommands(session()).setAudio(clipId().value(), false, sequence());
  } catch (const std::exception&) {
    errorText = detail::textsOf(panel).updateVolumeFailed();
    update();
    return;
  }
  pending.reset();
  editing = false;
  editBaseVersion.reset();
  editPlayheadTick.reset();
  errorText.reset();
  update();
}

void AudioProperties::State::dragStart() {
  // A value typed and not yet handed in goes first.
  clearField();
  // Must follow clearField: the focus loss may commit the typed value, and commit clears the base
  // that this line takes.
  beginEdit();
}

void AudioProperties::State::dragChange(double position) {
  // A stale drag drops its preview but keeps its old base, so further steps and the release are
  // refused as well.
  if (!editValid()) {
    session().clearAudioGainPreview(clipId());
    pending.reset();
    update();
    return;
  }
  // The drag takes over from typed text, which lets apply write the slider's gain into the field.
  editing = false;
  const ClipAudioGain now = shown(clip());
  // Position 0 mutes and keeps the gain shown at the step before; every position above it unmutes.
  // Position 0.76 gives -24 + 30 * 0.56 / 0.7 = 0 dB, while 0.005 gives -90 dB, not muted.
  pending = position > 0 ? ClipAudioGain{AudioGainScale::quantizeDb(AudioGainScale::dbAt(position)), false}
                         : ClipAudioGain{now.gainDb, true};
  session().previewAudioGain(sequence(), clipId(), *pending);
  update();
}

// A release without any step commits the shown gain. After a stale step the fallback value does no
// harm, because commit finds the edit invalid and drops it.
void AudioProperties::State::dragEnd() { (void)commit(pending.value_or(shown(clip()))); }

void AudioProperties::State::typed() {
  // Only the first keystroke takes a base; taking it at each one would hide a version or playhead
  // change made while typing.
  if (!editing) beginEdit();
  editing = true;
}

void AudioProperties::State::focusChanged(bool in) {
  if (in) {
    beginEdit();
  } else if (editing) {
    (void)submit(dbText.text());
  }
}

// Taking the focus away reaches focusChanged through the event filter, which submits the text if
// it was typed.
void AudioProperties::State::clearField() {
  if (field != nullptr && field->lineEdit() != nullptr && field->lineEdit()->hasFocus())
    field->lineEdit()->clearFocus();
}

// --- what is shown -------------------------------------------------------------------------------

void AudioProperties::State::update() {
  // The destructor sets this first, so a late callback does not touch widgets that are being
  // deleted.
  if (disposing) return;
  const AudioClip c = clip();
  // A drag or typed value gone stale: the timeline's preview goes with it.
  if (pending && !editValid()) {
    session().clearAudioGainPreview(clipId());
    pending.reset();
  }
  AudioSelection s{c.found ? static_cast<const void*>(c.record) : nullptr,
                   c.found,
                   c.stored.gainDb,
                   c.stored.muted,
                   c.keyed,
                   c.detached,
                   open(),
                   editValid(),
                   pending,
                   editing,
                   errorText.value_or(QString())};
  if (last && *last == s) return;
  // Stored before apply, so an update set off while the widgets are being filled compares with the
  // new selection and does not repeat the work.
  last = s;
  ++updates;
  apply(s, c);
}

void AudioProperties::State::apply(const AudioSelection& s, const AudioClip& c) {
  const bool editable = panel->config_.hasAudio && s.found;
  const ClipAudioGain now = shown(c);
  if (!editing) {
    // A muted clip shows the infinity text in the field and 0 on the slider, though its gain is
    // still kept for unmuting.
    const std::string text = now.muted ? detail::utf8(kMutedText) : AudioGainScale::formatDb(now.gainDb);
    if (dbText.text() != text) dbText.setText(text);
  }
  gainSection->setVisible(!s.detached);
  detachedSection->setVisible(s.detached);
  applyButtons(s, c, editable);
  detail::InspectorSlider::Config slide;
  slide.key = "audio-slider";
  slide.value = now.muted ? 0 : AudioGainScale::positionAt(now.gainDb);
  slide.valueText = [this](double position) {
    if (position <= 0) return detail::textsOf(panel).mute();
    return QString::fromStdString(AudioGainScale::formatDb(AudioGainScale::dbAt(position))) + QStringLiteral(" dB");
  };
  // A section that is not editable gives the slider no callbacks, so dragging it cannot start an
  // edit.
  if (editable) {
    slide.onChangeStart = [this](double) { dragStart(); };
    slide.onChanged = [this](double position) { dragChange(position); };
    slide.onChangeEnd = [this](double) { dragEnd(); };
  }
  slider->setConfig(std::move(slide));
  field->setInputEnabled(editable);
  field->setErrorText(errorText ? std::optional(detail::utf8(*errorText)) : std::nullopt);
  restoreButton->setEnabled(editable && s.open);
  detachedError->setText(errorText.value_or(QString()));
  // A drag step leaves the height as it was: only the view or a message changes it.
  const std::pair<bool, QString> shape{s.detached, s.error};
  if (shape != shownShape) {
    shownShape = shape;
    panel->updateGeometry();
  }
}

void AudioProperties::State::applyButtons(const AudioSelection& s, const AudioClip& c, bool editable) {
  const bool keyed = s.keyed;
  const bool muted = shown(c).muted;
  // A drag step changes none of them: they are made again only when what they show changes.
  const std::array<bool, 3> state{keyed, muted, editable};
  // Cleared by build, so new slots are always filled; an empty optional never equals a state.
  if (buttons == state) return;
  buttons = state;
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  std::function<void()> key;
  if (editable) key = [this] { toggleKey(); };
  keySlot->setChild(detail::keyDiamondButton(panel, keyed ? t.scheme.primary : t.scheme.onSurface, keyed, keyed,
                                             "audio-key", std::move(key), [keyed](const QWidget* w) {
                                               const l10n::AppLocalizations& l = detail::textsOf(w);
                                               return l.toggleKeyframe(keyed ? l.deleteAction() : l.addKeyframeAction(),
                                                                       l.volume());
                                             }));
  std::function<void()> mute;
  std::function<void()> reset;
  if (editable) {
    mute = [this] { toggleMute(); };
    reset = [this] { this->reset(); };
  }
  muteSlot->setChild(detail::inspectorIconButton(panel, muted ? kMutedGlyph : kAudibleGlyph,
                                                 muted ? texts.unmute() : texts.mute(), "audio-mute", std::move(mute),
                                                 muted));
  resetSlot->setChild(
      detail::inspectorIconButton(panel, kResetGlyph, texts.resetVolume(), "audio-reset", std::move(reset)));
}

// --- building ------------------------------------------------------------------------------------

QWidget* AudioProperties::State::buildGain() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  // The buttons are replaced inside slots of a fixed size, so changing one leaves the row and
  // title around it in place.
  keySlot = new detail::WidgetSlot(QSize(24, 24));
  muteSlot = new detail::WidgetSlot(QSize(24, 24));
  resetSlot = new detail::WidgetSlot(QSize(24, 24));
  detail::InspectorSlider::Config slide;
  slide.key = "audio-slider";
  slider = new detail::InspectorSlider(std::move(slide));
  ui::AppTextField::Config f;
  // The field works on a controller owned by the state, which therefore has to live longer than
  // the field.
  f.controller = &dbText;
  f.suffix = "dB";
  f.keyboardType = ui::TextInputType::signedDecimal;
  f.textInputAction = ui::TextInputAction::done;
  f.onChanged = [this](const std::string&) { typed(); };
  f.onSubmitted = [this](const std::string& text) { (void)submit(text); };
  field = new ui::AppTextField(std::move(f), panel);
  field->setObjectName("audio-db");
  // The panel learns of focus changes only through this filter; without it a typed value would be
  // submitted by Enter alone.
  field->lineEdit()->installEventFilter(panel);
  auto* controls = new QWidget;
  auto* line = new QHBoxLayout(controls);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(slider, 3);
  line->addWidget(field, 2);
  ui::AppPropertyRow::Config row;
  row.children = {controls};
  row.trailing = keySlot;
  row.reserveTrailing = true;
  ui::AppPropertyGroup::Config g;
  const QString title = panel->config_.hasAudio ? texts.volume() : texts.unboundAudio();
  g.title = detail::utf8(title);
  g.actions = {muteSlot, resetSlot};
  g.child = new ui::AppPropertyRow(std::move(row));
  ui::AppPropertySection::Config s;
  s.child = new ui::AppPropertyGroup(std::move(g));
  gainSection = new ui::AppPropertySection(std::move(s));
  gainSection->setObjectName("audio-gain");
  gainSection->setAccessibleName(title);
  return gainSection;
}

QWidget* AudioProperties::State::buildDetached() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  ui::AppStyledButton::Config b;
  b.style = t.outlinedButton.value_or(ui::AppTheme::toolbarButtonStyle(t));
  b.text = detail::utf8(texts.restoreAudio());
  b.key = "audio-restore";
  b.onPressed = [this] { restore(); };
  restoreButton = new ui::AppStyledButton(std::move(b), panel);
  column->addWidget(restoreButton, 0, Qt::AlignLeading);
  detachedError = new detail::ErrorLine;
  column->addWidget(detachedError);
  // Titled as the gain view is, so the section keeps its place when the sound comes back.
  ui::AppPropertyGroup::Config g;
  g.title = detail::utf8(texts.audioDetached());
  g.child = body;
  ui::AppPropertySection::Config s;
  s.child = new ui::AppPropertyGroup(std::move(g));
  detachedSection = new ui::AppPropertySection(std::move(s));
  detachedSection->setObjectName("audio-detached");
  detachedSection->setAccessibleName(texts.audioDetached());
  return detachedSection;
}

void AudioProperties::State::build() {
  // Old widgets and layout go first, since a widget that still has a layout does not accept
  // another. The builders then replace the pointers to them.
  for (QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  delete panel->layout();
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildGain());
  column->addWidget(buildDetached());
  column->addStretch(1);
  // Forgetting what was shown makes the next update fill the new widgets even when the selection
  // is unchanged.
  last.reset();
  buttons.reset();
  shownShape.reset();
}

void AudioProperties::State::bind() {
  // The view depends on the sequence, so the old watches are dropped before those of the current
  // session and view are added.
  refresh.clear();
  refresh.watchSession(session());
  refresh.watch(view());
}

// --- the section ---------------------------------------------------------------------------------

AudioProperties::AudioProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName("audio-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Runs in the body because building and reading the clip need the configuration, which is
  // initialised by then.
  s_->build();
  s_->bind();
  s_->update();
}

AudioProperties::~AudioProperties() {
  s_->disposing = true;
  s_->refresh.clear();
  // The session is asked whether it was disposed, so the object itself must still exist when the
  // section is destroyed.
  if (!config_.session->disposed()) config_.session->clearAudioGainPreview(config_.record.id());
  if (s_->field != nullptr) s_->field->lineEdit()->removeEventFilter(this);
  // The children's callbacks reach the state: they go while it lives.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void AudioProperties::setConfig(Config config) {
  const bool other = config.session != config_.session || config.sequence != config_.sequence ||
                     config.record.id() != config_.record.id();
  const bool retitled = config.hasAudio != config_.hasAudio;
  // Done before the configuration is replaced, as it needs the old session and clip; later the
  // preview could no longer be named.
  if (other && !config_.session->disposed()) config_.session->clearAudioGainPreview(config_.record.id());
  config_ = std::move(config);
  // The same clip with a new record keeps its typed text and drag; editValid decides whether they
  // still apply.
  if (other) {
    s_->pending.reset();
    s_->editBaseVersion.reset();
    s_->editPlayheadTick.reset();
    s_->errorText.reset();
    s_->editing = false;
    s_->bind();
  }
  // The gain section's title is read from `hasAudio` only while building, so a change of it needs
  // new widgets.
  if (other || retitled) s_->build();
  // `hasAudio` is not part of the selection, so an equal selection would otherwise leave the
  // controls enabled or disabled as before.
  s_->last.reset();
  s_->update();
}

void AudioProperties::refreshNow() { s_->update(); }
int AudioProperties::updates() const noexcept { return s_->updates; }
QString AudioProperties::errorText() const { return s_->errorText.value_or(QString()); }

int AudioProperties::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

void AudioProperties::resizeEvent(QResizeEvent*) {}

bool AudioProperties::event(QEvent* event) {
  // Passes a layout change inside the section on to the parent, which then asks for the height
  // again.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

bool AudioProperties::eventFilter(QObject* watched, QEvent* event) {
  if (s_->field != nullptr && watched == s_->field->lineEdit() && !s_->disposing) {
    // Gaining focus sets a base, and the first keystroke sets a newer one. The event is only
    // observed and still reaches the line edit.
    if (event->type() == QEvent::FocusIn) s_->focusChanged(true);
    if (event->type() == QEvent::FocusOut) s_->focusChanged(false);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmor::features::properties
