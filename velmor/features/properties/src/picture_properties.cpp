/*
 * Shows and edits one clip's picture in a panel of number fields, key buttons and sections.
 * Control runs in a circle: a field, a scrub or a button asks `PictureEdits` or the preview for a
 * change, the watched sources schedule a refresh, and `update` gathers a record of what to show
 * and reapplies the controls if it differs from the last one. State is built once, bound for each
 * clip and set to watch for each preview. Asynchronous work carries a guard or a counter, so that
 * results meant for a former clip, preview or seek are dropped. A change of theme density moves
 * the controls into another arrangement.
 */
#include <velmor/features/properties/picture_properties.hpp>

#include <cmath>
#include <cstring>
#include <map>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "panel_support.hpp"
#include "picture_arrangement.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/animation_labels.hpp>
#include <velmor/features/properties/distortion_properties.hpp>
#include <velmor/features/properties/keyframe_timeline.hpp>
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor/features/properties/property_keyframe_controls.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

using detail::idsOf;
using editor::CanvasAlignment;
using editor::ClipTransform;
using editor::TransformChannel;

constexpr char32_t kLockGlyph = 0xE2FA;
constexpr char32_t kLockOpenGlyph = 0xE306;
constexpr char32_t kPreviousGlyph = 0xE138;
constexpr char32_t kNextGlyph = 0xE13A;
constexpr char32_t kCaretDownGlyph = 0xE136;
constexpr char32_t kPictureRotationGlyph = 0xE036;
constexpr char32_t kCornersGlyph = 0xE45E;
// The upper end of the radius fields; the lower end is 0. A typed value outside the range is
// refused, a scrubbed one is held at the limit.
constexpr double kMaxRadius = 1'000'000;
// The index into this array is shared by the record's `keys`, by `keySlots` and `toolRows`, and by
// the pieces given to the arrangement, so the order must stay the same in all of them.
constexpr std::array<TransformChannel, 4> kPanelChannels{TransformChannel::position, TransformChannel::rotation,
                                                         TransformChannel::scale, TransformChannel::cornerRadius};

// Brings an angle into the range from -180 up to, but not including, 180. 190 becomes fmod(370,
// 360) - 180 = -170. For -190 the remainder is -10, since fmod keeps the sign, so 360 is added and
// the result is 170. Exactly 180 becomes -180.
double wrapDegrees(double degrees) {
  const double m = std::fmod(degrees + 180, 360);
  return (m < 0 ? m + 360 : m) - 180;
}

// All ten numbers and the distortion; a NaN never equals.
bool sameShown(const ClipTransform& a, const ClipTransform& b) {
  return a.x == b.x && a.y == b.y && a.scale == b.scale && a.scaleY == b.scaleY && a.rotation == b.rotation &&
         a.cornerRadius == b.cornerRadius && a.cornerRadii() == b.cornerRadii() && a.distortion.same(b.distortion);
}

// Every parameter of the channel has a key at the playhead with that interpolation.
bool keyedWith(const PictureClipAnimation& clip, TransformChannel channel, timeline::ParameterInterpolation wanted) {
  // With the playhead outside the clip there is no key to compare, so the menu marks no
  // interpolation.
  if (!clip.playheadInside()) return false;
  const std::int64_t tick = clip.keys.sourceTick();
  for (const std::string_view id : editor::channelParameterIds(channel)) {
    const timeline::ParameterCurveRecordRef curve = editor::storedCurve(clip.record(), id);
    if (!curve) return false;
    const std::optional<timeline::ParameterKeyframeRecord> key = curve->keyframeAt(tick);
    // One parameter that differs is enough: a channel with one parameter keyed linear and another
    // keyed hold counts as neither.
    if (!key || key->interpolation() != wanted) return false;
  }
  return true;
}

// Eats the pointer over the panel while a canvas gesture holds the preview.
class InputBlocker final : public QWidget {
 public:
  // Hidden explicitly, so that showing the panel does not bring it up with the other children;
  // `setBlocked` shows it. Accepting an event keeps Qt from passing it on to the parent.
  explicit InputBlocker(QWidget* parent) : QWidget(parent) { hide(); }

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

// One channel's keys as far as the buttons depend on them. It is compared as part of the record,
// so a key added or removed refreshes the tools.
struct ChannelKeys {
  bool animated = false;
  bool keyed = false;
  int count = 0;
  bool hasPrevious = false;
  bool hasNext = false;
  bool operator==(const ChannelKeys&) const = default;
};

}  // namespace

// What the panel shows; it updates only when this changes.
struct PictureShownRecord {
  std::optional<timeline::SequenceId> active;
  bool found = false;
  std::int64_t start = 0;
  std::int64_t frame = 0;
  const void* version = nullptr;  // only while focused or scrubbing
  double canvasWidth = 0;
  double canvasHeight = 0;
  bool inside = false;
  std::optional<std::int64_t> playhead;
  std::array<double, 18> values{};
  std::array<ChannelKeys, 4> keys{};
  std::optional<bool> corners;
  bool scrubValid = false;
  bool scrubbing = false;
  bool saving = false;
  QString failure;
  bool locked = true;
  bool blocked = false;
  bool hasPreview = false;
  std::string scrubField;
  // A field added above needs a term here too, or a change in it alone would not reach the
  // controls.
  bool operator==(const PictureShownRecord& o) const {
    // Values compare bit for bit: a NaN shown stays shown.
    return active == o.active && found == o.found && start == o.start && frame == o.frame && version == o.version &&
           canvasWidth == o.canvasWidth && canvasHeight == o.canvasHeight && inside == o.inside &&
           playhead == o.playhead && std::memcmp(values.data(), o.values.data(), sizeof(values)) == 0 &&
           keys == o.keys && corners == o.corners && scrubValid == o.scrubValid && scrubbing == o.scrubbing &&
           saving == o.saving && failure == o.failure && locked == o.locked && blocked == o.blocked &&
           hasPreview == o.hasPreview && scrubField == o.scrubField;
  }
};

// A drag on one number field, from `startScrub` until `endScrub` or `cancelScrub`. `base` stays as
// it was at the start, and `scrubbed` is worked out from it anew at each move. `version` and
// `playhead` are what the drag began on; a change of either makes it invalid. `edit` is null when
// the panel has no preview.
struct PictureScrub {
  ClipTransform base;
  ClipTransform scrubbed;
  bool moved = false;
  std::shared_ptr<const timeline::TimelineVersion> version;
  std::int64_t playhead = 0;
  std::string field;
  std::function<ClipTransform(const ClipTransform&, double)> apply;
  std::shared_ptr<velmor::preview::PreviewTransformEdit> edit;
};

// Reads the config through the panel at each call and keeps no copy, so a new config counts at
// once.
struct PictureProperties::State {
  PictureProperties* panel;
  explicit State(PictureProperties* p) : panel(p), refresh([this] { refreshed(); }) {}

  Config& config() { return panel->config_; }
  [[nodiscard]] PictureEditsKey key() { return {config().session, config().sequence, config().record.id()}; }
  PictureEdits& edits() { return config().container->notifier(pictureEditsProvider(key())); }
  timeline_ui::TimelineViewController& view() { return config().session->view(config().sequence); }
  velmor::preview::PreviewController* preview() { return binding ? binding->controller() : nullptr; }
  PropertyEditPreview* previewEdits() { return binding ? binding->edits().get() : nullptr; }
  bool previewLive() {
    velmor::preview::PreviewController* p = preview();
    return p != nullptr && p->transforms().active() != nullptr;
  }
  // A preview edit begun elsewhere blocks the panel. The one begun by the panel's own scrub does
  // not, or the drag would lock itself out.
  bool blocked() {
    velmor::preview::PreviewController* p = preview();
    return p != nullptr && p->transforms().active() != nullptr && !(scrub && scrub->edit == p->transforms().active());
  }
  // With a preview its lock counts, so that panel and canvas agree; the fallback serves a panel
  // without one.
  bool locked() {
    velmor::preview::PreviewController* p = preview();
    return p != nullptr ? p->aspectRatioLocked() : aspectFallback;
  }
  execution::ProjectCanvas canvas() { return config().session->editorSession().canvas(); }

  void bind();
  void watch();
  void update();
  PictureShownRecord record();
  ClipTransform shown(const std::optional<PictureClipAnimation>& clip);
  bool scrubValid();
  PictureEdits::Guard guard();
  void seek(std::int64_t tick);
  void cancelScrub();

  // Fields.
  struct FieldSpec {
    std::string id;
    std::function<double(const ClipTransform&)> shown;
    std::function<ClipTransform(const ClipTransform&, double)> set;
    std::function<std::pair<double, double>(const ClipTransform&)> range;
    bool wraps = false;
  };
  std::vector<FieldSpec> specs();
  void build();
  detail::PicturePieces pieces();
  [[nodiscard]] bool desktopTheme() const { return ui::AppTheme::isDesktop(ui::AppTheme::of(panel)); }
  void arrange(bool desktop);
  void rearrangeForTheme();
  void refreshed();
  void applyFields(const PictureShownRecord& r, const ClipTransform& t);
  PropertyNumberInput::Config fieldConfig(const FieldSpec& spec, const PictureShownRecord& r, const ClipTransform& t);
  bool startScrub(const FieldSpec& spec);
  void updateScrub(double delta);
  void endScrub();
  void applyKeys(const PictureShownRecord& r, const std::optional<PictureClipAnimation>& clip);
  QWidget* keyTools(TransformChannel channel, const PictureClipAnimation& clip, bool enabled);
  std::shared_ptr<const PropertyKeyframeControls> controls(TransformChannel channel,
                                                           const std::optional<PictureClipAnimation>& clip,
                                                           bool enabled);
  void applyButtons(const PictureShownRecord& r, const ClipTransform& t);
  void setBlocked(bool blocked);

  detail::PanelRefresh refresh;
  std::unique_ptr<detail::PreviewBinding> binding;
  providers::Subscription subscription;
  EditorPreview boundPreview;
  // Raised when the clip or the preview changes. A guard remembers the number it was made with and
  // refuses once the two differ.
  std::uint64_t generation = 0;
  // Raised by each seek and each rebinding, so of two seeks waiting for playback to pause only the
  // later one moves the playhead.
  std::uint64_t seeks = 0;
  bool aspectFallback = true;
  // The user's choice whether the four corner fields show. While it is empty they show when the
  // corner radii differ; binding to another clip empties it again.
  std::optional<bool> cornersOverride;
  bool focused = false;
  std::optional<PictureScrub> scrub;
  std::optional<PictureShownRecord> last;
  int updates = 0;

  QVBoxLayout* column = nullptr;
  QWidget* stripSection = nullptr;
  detail::KeyframeTimeline* strip = nullptr;
  detail::PictureArrangement arranged;
  std::map<std::string, PropertyNumberInput*> fields;
  std::array<detail::WidgetSlot*, 4> keySlots{};
  std::array<QWidget*, 4> toolRows{};
  detail::WidgetSlot* lockSlot = nullptr;
  detail::WidgetSlot* cornersSlot = nullptr;
  DistortionProperties* distortion = nullptr;
  StrokeProperties* strokes = nullptr;
  EffectProperties* effects = nullptr;
  detail::ErrorLine* error = nullptr;
  InputBlocker* blocker = nullptr;
  // The policies taken away while the panel is blocked. The pointers are weak because an update
  // may replace some of the widgets in the meantime.
  std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> focusPolicies;
  QMetaObject::Connection focusWatch;
  bool disposing = false;
};

// --- fields --------------------------------------------------------------------------------------

std::vector<PictureProperties::State::FieldSpec> PictureProperties::State::specs() {
  const execution::ProjectCanvas c = canvas();
  const double w = c.width;
  const double h = c.height;
  auto any = [](const ClipTransform&) { return std::pair<double, double>{-INFINITY, INFINITY}; };
  auto radius = [](const ClipTransform&) { return std::pair<double, double>{0, kMaxRadius}; };
  const bool lock = locked();
  // Locked, the other axis must stay inside 1% to 10,000% too.
  auto scaleRange = [lock](bool xAxis) {
    return [lock, xAxis](const ClipTransform& t) {
      if (!lock) return std::pair<double, double>{1, 10'000};
      // The ratio carries the other axis's limits over to this one. With scale 1 and scaleY 2 the
      // ratio for W is 0.5, so W may go from 1 to 5,000 percent, where the height reaches 10,000.
      // With scale 2 and scaleY 1 the ratio is 2 and W starts at 2 percent, where the height is 1.
      const double ratio = xAxis ? t.scale / t.scaleY : t.scaleY / t.scale;
      return std::pair<double, double>{std::max(1.0, ratio), std::min(10'000.0, 10'000 * ratio)};
    };
  };
  // Positions are stored as fractions of the canvas: at a width of 1,920 an x of 0.25 shows as
  // 480, and typing 960 stores 0.5. Scales are stored as factors and shown in percent, so 1.5
  // shows as 150.
  return {
      {"picture-x", [w](const ClipTransform& t) { return t.x * w; },
       [w](const ClipTransform& t, double v) { return t.copyWith({.x = v / w}); }, any},
      {"picture-y", [h](const ClipTransform& t) { return t.y * h; },
       [h](const ClipTransform& t, double v) { return t.copyWith({.y = v / h}); }, any},
      {"picture-rotation", [](const ClipTransform& t) { return t.rotation; },
       [](const ClipTransform& t, double v) { return t.copyWith({.rotation = v}); }, any, true},
      {"picture-scale-x", [](const ClipTransform& t) { return t.scale * 100; },
       [lock](const ClipTransform& t, double v) {
         // Locked, the other factor changes in the same proportion: with scale 1 and scaleY 0.5,
         // typing 200 gives a scale of 2 and a scaleY of 0.5 * 2 / 1 = 1.
         return lock ? t.copyWith({.scale = v / 100, .scaleY = t.scaleY * (v / 100) / t.scale})
                     : t.copyWith({.scale = v / 100});
       },
       scaleRange(true)},
      {"picture-scale-y", [](const ClipTransform& t) { return t.scaleY * 100; },
       [lock](const ClipTransform& t, double v) {
         return lock ? t.copyWith({.scale = t.scale * (v / 100) / t.scaleY, .scaleY = v / 100})
                     : t.copyWith({.scaleY = v / 100});
       },
       scaleRange(false)},
      {"picture-corner-radius", [](const ClipTransform& t) { return t.topLeftRadius; },
       [](const ClipTransform& t, double v) {
         // Writes the common radius and the four corners together, so corners that differed become
         // equal. What the field reads back is the top-left one.
         return t.copyWith({.cornerRadius = v,
                            .topLeftRadius = v,
                            .topRightRadius = v,
                            .bottomRightRadius = v,
                            .bottomLeftRadius = v});
       },
       radius},
      {"picture-corner-top-left", [](const ClipTransform& t) { return t.topLeftRadius; },
       [](const ClipTransform& t, double v) { return t.copyWith({.topLeftRadius = v}); }, radius},
      {"picture-corner-top-right", [](const ClipTransform& t) { return t.topRightRadius; },
       [](const ClipTransform& t, double v) { return t.copyWith({.topRightRadius = v}); }, radius},
      {"picture-corner-bottom-left", [](const ClipTransform& t) { return t.bottomLeftRadius; },
       [](const ClipTransform& t, double v) { return t.copyWith({.bottomLeftRadius = v}); }, radius},
      {"picture-corner-bottom-right", [](const ClipTransform& t) { return t.bottomRightRadius; },
       [](const ClipTransform& t, double v) { return t.copyWith({.bottomRightRadius = v}); }, radius},
  };
}

PropertyNumberInput::Config PictureProperties::State::fieldConfig(const FieldSpec& spec, const PictureShownRecord& r,
                                                                  const ClipTransform& t) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  PropertyNumberInput::Config c;
  c.key = spec.id;
  c.inlineLabel = true;
  c.decimalPlaces = 2;
  c.value = spec.shown(t);
  c.enabled = !r.saving;
  // Busy covers a scrub of another field and an edit on the canvas too, whereas `scrubbing` below
  // is true just for the field being dragged.
  c.busy = r.scrubbing || previewLive();
  c.scrubbing = r.scrubbing && r.scrubField == spec.id;
  // A null second entry means the field has no unit.
  static const std::map<std::string, std::pair<const char*, const char*>> plain{{"picture-x", {"X", nullptr}},
                                                                                {"picture-y", {"Y", nullptr}},
                                                                                {"picture-scale-x", {"W", "%"}},
                                                                                {"picture-scale-y", {"H", "%"}}};
  if (const auto found = plain.find(spec.id); found != plain.end()) {
    c.label = found->second.first;
    if (found->second.second != nullptr) c.unit = found->second.second;
  } else if (spec.id == "picture-rotation") {
    c.label = detail::utf8(texts.rotation());
    c.unit = "\u00B0";
    // On the touch theme the label stands as it is, without the glyph.
    c.inlineLabel = arranged.desktop;
    if (arranged.desktop) c.prefixIcon = kPictureRotationGlyph;
  } else {
    // The first number picks the label from the array below, the second turns the shared corner
    // glyph by quarter turns. `at` throws for an id that is not listed, so a new field needs an
    // entry here or in a branch above.
    static const std::map<std::string, std::pair<int, int>> corners{{"picture-corner-radius", {0, 0}},
                                                                    {"picture-corner-top-left", {1, 3}},
                                                                    {"picture-corner-top-right", {2, 0}},
                                                                    {"picture-corner-bottom-left", {3, 2}},
                                                                    {"picture-corner-bottom-right", {4, 1}}};
    const auto [which, turns] = corners.at(spec.id);
    const QString labels[] = {texts.cornerRadius(), texts.cornerTopLeft(), texts.cornerTopRight(),
                              texts.cornerBottomLeft(), texts.cornerBottomRight()};
    c.label = detail::utf8(labels[which]);
    // The uniform radius carries its group's title on the desktop theme only.
    if (which != 0 || arranged.desktop) {
      c.prefix = "";
      c.prefixIcon = kCornersGlyph;
      c.prefixQuarterTurns = turns;
    } else {
      c.inlineLabel = false;
    }
    // The number itself is just the top-left radius, which would mislead when the corners differ,
    // so a dash is shown instead.
    if (which == 0 && t.hasMixedCorners()) c.valueText = "\u2014";
  }
  // Tells one editing situation from another: it changes with the clip, the preview, the timeline
  // version and the playhead. The pointers serve as identities and are not followed.
  c.operationKey = {{static_cast<const void*>(config().session), config().sequence.value(),
                     config().record.id().value(), config().projectId, config().timelineId,
                     static_cast<const void*>(preview()), static_cast<const void*>(view().version().kernel().get()),
                     view().playheadTick()}};
  // `spec` is captured by value, because the list it comes from is a temporary of the caller's
  // loop. The range is taken from the transform stored at submit, not from the one shown, since a
  // locked scale's limits depend on the other axis.
  c.onSubmit = [this, spec](double v) -> async::Task<bool> {
    const std::optional<PictureClipAnimation> clip = edits().animation();
    const ClipTransform stored = clip ? clip->keys.value() : ClipTransform::fromRecord(config().record);
    const auto [low, high] = spec.range(stored);
    // Written so that a NaN is refused as well, both comparisons being false for it. The refusal
    // starts no commit, so no failure text appears.
    if (!(v >= low && v <= high)) return []() -> async::Task<bool> { co_return false; }();
    return edits().commit(previewEdits(), [set = spec.set, v](const ClipTransform& t) { return set(t, v); }, guard());
  };
  c.onScrubStart = [this, spec] { return startScrub(spec); };
  c.onScrubUpdate = [this](double delta) { updateScrub(delta); };
  c.onScrubEnd = [this] { endScrub(); };
  c.onScrubCancel = [this] { cancelScrub(); };
  return c;
}

// --- scrubbing -----------------------------------------------------------------------------------

bool PictureProperties::State::startScrub(const FieldSpec& spec) {
  // One scrub at a time, and none during a save or while the preview has an edit open.
  if (scrub || edits().saving() || previewLive()) return false;
  if (config().session->activeSequenceId() != config().sequence) return false;
  const std::optional<PictureClipAnimation> clip = edits().animation();
  if (!clip) return false;
  PictureScrub next;
  next.base = clip->keys.value();
  next.field = spec.id;
  next.version = view().version().kernel();
  next.playhead = view().playheadTick();
  // The functions are copied out of the spec, so the canvas size and aspect lock of the start hold
  // for the whole drag, even when the fields are configured again meanwhile.
  const auto shownAt = spec.shown;
  const auto set = spec.set;
  const auto range = spec.range;
  const bool wraps = spec.wraps;
  // `delta` counts from the start of the drag, not from the last move. Rotation wraps, so 170 plus
  // 20 gives -170. The other fields are clamped: with both scales at 100 percent, a delta of -150
  // stops at 1.
  next.apply = [shownAt, set, range, wraps](const ClipTransform& base, double delta) {
    double v = shownAt(base) + delta;
    if (wraps) {
      v = wrapDegrees(v);
    } else {
      const auto [low, high] = range(base);
      v = std::clamp(v, low, high);
    }
    return set(base, v);
  };
  if (velmor::preview::PreviewController* p = preview()) {
    // With a preview the drag needs its visual and an edit opened on it; if either is missing, the
    // scrub does not start. The base is then the visual's transform, so the drag continues from
    // the preview's value and not from the stored one.
    const std::optional<velmor::preview::PreviewVisual> visual = p->visualForProperties(config().record.id());
    if (!visual) return false;
    next.edit = p->transforms().begin(*visual);
    if (!next.edit) return false;
    next.base = visual->transform;
  }
  next.scrubbed = next.base;
  // Stored before the update, so that `blocked` recognises the preview's active edit as the
  // panel's own.
  scrub = std::move(next);
  update();
  return true;
}

// False once the ground under the drag has shifted: its preview edit was released, the playhead or
// the timeline version moved, or another sequence became active. `updateScrub` and `endScrub` then
// cancel and store nothing.
bool PictureProperties::State::scrubValid() {
  if (!scrub) return false;
  if (scrub->edit && scrub->edit->released()) return false;
  return view().playheadTick() == scrub->playhead && view().version().kernel() == scrub->version &&
         config().session->activeSequenceId() == config().sequence;
}

void PictureProperties::State::updateScrub(double delta) {
  if (!scrubValid()) {
    cancelScrub();
    return;
  }
  const ClipTransform next = scrub->apply(scrub->base, delta);
  // An invalid result is skipped and the last valid one stays. The next move starts from `base`
  // again, so the drag can recover.
  if (!next.isValid()) return;
  scrub->scrubbed = next;
  scrub->moved = true;
  if (scrub->edit) scrub->edit->update(next);
  update();
}

void PictureProperties::State::endScrub() {
  // A drag that did not move, or that came back to where it began, is cancelled and leaves no
  // change behind.
  if (!scrubValid() || !scrub->moved || sameShown(scrub->scrubbed, scrub->base)) {
    cancelScrub();
    return;
  }
  PictureScrub done = std::move(*scrub);
  // Cleared before the commit, because the guard refuses for as long as a scrub exists.
  scrub.reset();
  update();
  // With a preview, ending its edit completes the drag and nothing is committed from here. Without
  // one, the scrubbed value replaces the stored transform as a whole.
  if (done.edit) {
    (void)done.edit->end();
    return;
  }
  edits().commit(previewEdits(), [value = done.scrubbed](const ClipTransform&) { return value; }, guard()).detach();
}

void PictureProperties::State::cancelScrub() {
  if (!scrub) return;
  // The edit is moved out and the scrub cleared before `cancel` is called. Should cancelling lead
  // back into the panel, it finds no scrub and returns at once.
  std::shared_ptr<velmor::preview::PreviewTransformEdit> edit = std::move(scrub->edit);
  scrub.reset();
  if (edit && !edit->released()) edit->cancel();
  // It may come from inside Qt's focus handling (the label lost the focus): after the current task.
  if (!disposing) refresh.schedule();
}

// Makes the test an edit carries through its waits. It fails once the panel is gone, the clip or
// the preview has changed, or a scrub has begun. The weak pointer is tested first, because the
// rest reads the panel's state.
PictureEdits::Guard PictureProperties::State::guard() {
  QPointer<PictureProperties> self(panel);
  const std::uint64_t at = generation;
  const PictureEditsKey was = key();
  return [self, at, was] {
    if (!self) return false;
    State& s = *self->s_;
    return s.generation == at && !s.scrub && s.key() == was;
  };
}

void PictureProperties::State::seek(std::int64_t tick) {
  const std::uint64_t at = ++seeks;
  QPointer<PictureProperties> self(panel);
  // Version and playhead are noted before the pause. If either has moved by the time playback has
  // stopped, the request is out of date and is dropped.
  const std::shared_ptr<const timeline::TimelineVersion> version = view().version().kernel();
  const std::int64_t playhead = view().playheadTick();
  std::optional<async::SharedFuture<>> pause;
  if (PropertyEditPreview* p = previewEdits()) pause = p->pausePlayback();
  // The lambda captures nothing and takes what it needs as parameters: the closure is a temporary
  // that dies with this statement, while parameters live on in the coroutine.
  [](QPointer<PictureProperties> self, std::uint64_t at, std::shared_ptr<const timeline::TimelineVersion> version,
     std::int64_t playhead, std::optional<async::SharedFuture<>> pause, std::int64_t tick) -> async::Task<void> {
    if (pause) co_await *pause;
    if (!self) co_return;
    State& s = *self->s_;
    if (s.seeks != at || s.scrub || s.config().session->activeSequenceId() != s.config().sequence) co_return;
    if (s.view().playheadTick() != playhead || s.view().version().kernel() != version) co_return;
    s.view().seekTo(tick);
  }(self, at, version, playhead, std::move(pause), tick)
                                                                                                  .detach();
}

// --- what is shown -------------------------------------------------------------------------------

ClipTransform PictureProperties::State::shown(const std::optional<PictureClipAnimation>& clip) {
  // The sources go from the most immediate to the least: the panel's own scrub, the preview's live
  // value, the value of the keys at the playhead, and, when the clip is not found, the config's
  // record.
  if (scrub && scrubValid()) return scrub->scrubbed;
  // The preview counts only if it looks at this same timeline view; otherwise its live value
  // belongs to another one.
  if (velmor::preview::PreviewController* p = preview(); p != nullptr && p->view() == &view()) {
    if (const std::optional<ClipTransform> live = p->transforms().valueFor(config().record.id())) return *live;
  }
  if (clip) return clip->keys.value();
  return ClipTransform::fromRecord(config().record);
}

PictureShownRecord PictureProperties::State::record() {
  PictureShownRecord r;
  const std::optional<PictureClipAnimation> clip = edits().animation();
  r.active = config().session->activeSequenceId();
  r.found = clip.has_value();
  const execution::ProjectCanvas c = canvas();
  r.canvasWidth = c.width;
  r.canvasHeight = c.height;
  bool anyAnimated = false;
  if (clip) {
    r.start = clip->start;
    r.frame = clip->frameTicks;
    r.inside = clip->playheadInside();
    for (std::size_t i = 0; i < kPanelChannels.size(); ++i) {
      const std::vector<std::int64_t> times = clip->keys.keyTimes(kPanelChannels[i]);
      ChannelKeys& k = r.keys[i];
      k.animated = clip->keys.animated(kPanelChannels[i]);
      k.keyed = clip->keys.keyed(kPanelChannels[i]);
      k.count = static_cast<int>(times.size());
      // Relies on key times in ascending order. With keys at 10, 20 and 30 and the playhead at 20,
      // both flags are set; with the playhead at 10 there is no previous key.
      k.hasPrevious = !times.empty() && times.front() < clip->playhead;
      k.hasNext = !times.empty() && times.back() > clip->playhead;
      anyAnimated = anyAnimated || k.animated;
    }
  }
  if (focused || scrub) r.version = view().version().kernel().get();
  // A panel without focus, strip or animated channels leaves the playhead out of the record, so
  // playback alone does not reapply its controls. In the other cases the key buttons and the edits
  // depend on where the playhead stands.
  if (clip && (config().animation || anyAnimated || focused)) r.playhead = clip->playhead;
  const ClipTransform t = shown(clip);
  const std::array<double, 8>& d = t.distortion.values();
  // The order has no meaning beyond being the same in each record: position, scales and rotation,
  // the eight distortion numbers, then the radii. A number left out here would not refresh the
  // panel when it alone changed.
  r.values = {t.x,
              t.y,
              t.scale,
              t.scaleY,
              t.rotation,
              d[0],
              d[1],
              d[2],
              d[3],
              d[4],
              d[5],
              d[6],
              d[7],
              t.cornerRadius,
              t.topLeftRadius,
              t.topRightRadius,
              t.bottomRightRadius,
              t.bottomLeftRadius};
  r.corners = cornersOverride;
  r.scrubValid = scrubValid();
  r.scrubbing = scrub.has_value();
  r.scrubField = scrub ? scrub->field : std::string();
  r.saving = edits().saving();
  // The finished text is stored, not the failure code, so the same failure in another language
  // counts as a change.
  if (const std::optional<PictureEditFailure> failure = edits().failure()) {
    r.failure = properties::failureText(detail::textsOf(panel), *failure);
  }
  r.locked = locked();
  r.blocked = blocked();
  r.hasPreview = preview() != nullptr;
  return r;
}

void PictureProperties::State::update() {
  if (disposing) return;
  PictureShownRecord r = record();
  // An unchanged record ends the call here, so callers may ask for an update without checking
  // first whether one is needed.
  if (last && *last == r) return;
  // Stored before the controls are touched, so an update called from within them with the same
  // data returns at once.
  last = r;
  ++updates;
  const std::optional<PictureClipAnimation> clip = edits().animation();
  const ClipTransform t = shown(clip);
  // Without a clip the strip keeps its last config, and its section is hidden below.
  if (strip != nullptr && clip) {
    const bool enabled = !r.saving && !r.blocked && !r.scrubbing;
    strip->setConfig({*clip, enabled, [this](std::int64_t tick) -> async::Task<void> {
                        seek(tick);
                        co_return;
                      }});
  }
  if (stripSection != nullptr) stripSection->setVisible(clip.has_value());
  applyFields(r, t);
  applyKeys(r, clip);
  applyButtons(r, t);
  error->setText(r.failure);
  setBlocked(r.blocked);
  // Key tools, corner fields or the error line may have come or gone, which changes the height the
  // panel needs.
  panel->updateGeometry();
}

void PictureProperties::State::applyFields(const PictureShownRecord& r, const ClipTransform& t) {
  for (const FieldSpec& spec : specs()) fields.at(spec.id)->setConfig(fieldConfig(spec, r, t));
  const bool independent = cornersOverride.value_or(t.hasMixedCorners());
  arranged.cornerPairs->setVisible(independent);
}

std::shared_ptr<const PropertyKeyframeControls> PictureProperties::State::controls(
    TransformChannel channel, const std::optional<PictureClipAnimation>& clip, bool enabled) {
  PropertyKeyframeControls::Config c;
  // These controls count from the clip's start: with the clip at 1,000 and the playhead at 1,400
  // they get 400.
  if (clip) c.animation = PropertyClipAnimation(clip->record(), clip->playhead - clip->start);
  c.enabled = enabled;
  c.onKeyframes = [this, channel](PropertyKeyframeControls::Ids, std::optional<editor::KeyframeAction> action,
                                  std::optional<timeline::ParameterInterpolation> interpolation) {
    // The guard is made at the press, so it stands for the clip and the preview of that moment,
    // not of the time the button was built.
    return edits().editKeys(previewEdits(), channel, action, interpolation, guard());
  };
  c.onSeek = [this](std::int64_t offset) -> async::Task<void> {
    // The offset counts from the clip's start, which is read again here in case the clip has moved
    // since the button was built.
    if (const std::optional<PictureClipAnimation> clip = edits().animation()) seek(clip->start + offset);
    co_return;
  };
  return std::make_shared<const PropertyKeyframeControls>(std::move(c));
}

// Builds one channel's row from scratch: the key count, the jumps to the keys on either side and
// the menu. Nothing in it is updated later; `applyKeys` replaces the whole row.
QWidget* PictureProperties::State::keyTools(TransformChannel channel, const PictureClipAnimation& clip, bool enabled) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const std::string name(channelName(channel));
  const QString label = TransformChannelLabel::label(panel, channel);
  const std::vector<std::int64_t> times = clip.keys.keyTimes(channel);
  auto* row = new QWidget;
  row->setObjectName(QString::fromStdString("picture-key-tools-" + name));
  row->setFixedHeight(24);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* count = new QLabel(texts.keyframeCount(static_cast<qint64>(times.size())));
  count->setFont(ui::fontOf(ui::AppTheme::of(panel).textTheme.bodySmall));
  layout->addWidget(count, 1);
  std::optional<std::int64_t> previous;
  std::optional<std::int64_t> next;
  // Finds the last key before the playhead and the first one after it. A key right at the playhead
  // is neither, so the jumps lead away from it.
  for (const std::int64_t t : times) {
    if (t < clip.playhead) previous = t;
    if (t > clip.playhead && !next) next = t;
  }
  auto seekTo = [this](std::optional<std::int64_t> tick) -> std::function<void()> {
    // No key on that side gives an empty function, the same as the button gets when the tools are
    // disabled.
    if (!tick) return {};
    return [this, at = *tick] { seek(at); };
  };
  layout->addWidget(detail::inspectorIconButton(panel, kPreviousGlyph, texts.previousKeyframe(label),
                                                "picture-key-previous-" + name,
                                                enabled ? seekTo(previous) : std::function<void()>{}));
  layout->addWidget(detail::inspectorIconButton(panel, kNextGlyph, texts.nextKeyframe(label),
                                                "picture-key-next-" + name,
                                                enabled ? seekTo(next) : std::function<void()>{}));
  const std::shared_ptr<const PropertyKeyframeControls> keys = controls(channel, clip, enabled);
  ui::AppDropdownMenu::Config menu;
  // The shared pointer keeps the controls alive for as long as the menu may ask for its items.
  menu.items = [this, keys, ids = idsOf(channel), label, clip, channel] {
    using timeline::ParameterInterpolation;
    // Has to follow the order of `menuEntries` from index 2 on, because the mark is matched by
    // position: entry 2 is linear and entry 6 is easeInOut.
    static constexpr ParameterInterpolation kOrder[] = {ParameterInterpolation::linear, ParameterInterpolation::hold,
                                                        ParameterInterpolation::easeIn, ParameterInterpolation::easeOut,
                                                        ParameterInterpolation::easeInOut};
    std::vector<QWidget*> items;
    const std::vector<PropertyKeyframeControls::MenuEntry> entries = keys->menuEntries(panel, ids, label);
    // Previous and next stand beside the menu here: the five interpolations, then remove all.
    for (std::size_t i = 2; i < entries.size(); ++i) {
      // The last entry is set apart by a separator. With eight entries that is index 7, and as 7 -
      // 2 = 5 lies past the five interpolations, it carries no mark.
      if (i + 1 == entries.size()) items.push_back(new ui::AppMenuSeparator);
      ui::AppMenuItem::Config item;
      item.label = detail::utf8(entries[i].label);
      if (entries[i].enabled) item.onPressed = entries[i].action;
      if (i - 2 < std::size(kOrder)) item.selected = keyedWith(clip, channel, kOrder[i - 2]);
      items.push_back(new ui::AppMenuItem(std::move(item)));
    }
    return items;
  };
  menu.builder = [this, name, tooltip = texts.keyframeSettings(label)](QWidget* parent, std::function<void()> open) {
    // Styled under the panel's theme, placed in the menu.
    QWidget* trigger =
        detail::inspectorIconButton(panel, kCaretDownGlyph, tooltip, "picture-key-menu-" + name, std::move(open));
    trigger->setParent(parent);
    return trigger;
  };
  menu.enabled = enabled;
  menu.minWidth = 160;
  auto* dropdown = new ui::AppDropdownMenu(std::move(menu));
  dropdown->setFixedSize(24, 24);
  layout->addWidget(dropdown);
  return row;
}

void PictureProperties::State::applyKeys(const PictureShownRecord& r, const std::optional<PictureClipAnimation>& clip) {
  const bool toolsEnabled = !r.saving && !r.blocked && !r.scrubbing;
  for (std::size_t i = 0; i < kPanelChannels.size(); ++i) {
    const TransformChannel channel = kPanelChannels[i];
    const std::shared_ptr<const PropertyKeyframeControls> keys = controls(channel, clip, toolsEnabled);
    // Made anew for each applied update, since the button's look and its callbacks depend on the
    // clip and on whether the tools are enabled.
    keySlots[i]->setChild(keys->button(panel, idsOf(channel),
                                       detail::utf8(TransformChannelLabel::label(panel, channel)),
                                       "picture-key-" + std::string(channelName(channel))));
    QWidget* holder = toolRows[i];
    auto* layout = static_cast<QVBoxLayout*>(holder->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        // Taking the item out of the layout leaves the widget a child of the holder, so it is
        // detached by hand. It is deleted later, from the event loop, because an event of the old
        // row may still be under way.
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
      }
      delete item;
    }
    holder->setVisible(clip && r.keys[i].animated);
    if (clip && r.keys[i].animated) layout->addWidget(keyTools(channel, *clip, toolsEnabled));
  }
}

void PictureProperties::State::applyButtons(const PictureShownRecord& r, const ClipTransform& t) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  std::function<void()> lockPressed;
  // While a save runs the function stays empty, so the button has no action.
  if (!r.saving) {
    lockPressed = [this] {
      // Asked again at the press, because an edit on the canvas may have begun since the button
      // was built; the lock does not change during one.
      if (previewLive()) return;
      const bool next = !locked();
      // The preview and the fallback are both set, so the choice remains if the preview goes away
      // later.
      if (velmor::preview::PreviewController* p = preview()) p->setAspectRatioLocked(next);
      aspectFallback = next;
      update();
    };
  }
  lockSlot->setChild(detail::inspectorIconButton(panel, r.locked ? kLockGlyph : kLockOpenGlyph, texts.keepAspectRatio(),
                                                 "picture-lock", std::move(lockPressed), r.locked));
  const bool independent = cornersOverride.value_or(t.hasMixedCorners());
  std::function<void()> cornersPressed;
  if (!r.saving && !r.scrubbing && !r.blocked) {
    cornersPressed = [this, independent] {
      // The opposite of what is shown, not of the stored choice. With corners that differ and no
      // choice made yet the fields are open, so the first press stores false and closes them.
      cornersOverride = !independent;
      update();
    };
  }
  cornersSlot->setChild(detail::inspectorIconButton(panel, kCornersGlyph, texts.independentCorners(),
                                                    "picture-independent-corners", std::move(cornersPressed),
                                                    independent));
  // Alignment needs the clip's visual from the preview, so without a preview the buttons are off.
  for (ui::AppStyledButton* button : arranged.alignButtons) button->setEnabled(!r.saving && !r.blocked && r.hasPreview);
}

void PictureProperties::State::setBlocked(bool on) {
  if (on == blocker->isVisible()) return;
  if (on) {
    // Covers the panel at its present size; `resizeEvent` follows later changes.
    blocker->setGeometry(panel->rect());
    blocker->raise();
    blocker->show();
    focusPolicies.clear();
    // The blocker stops the pointer but not the Tab key, so the focus policies are taken away as
    // well.
    for (QWidget* w : panel->findChildren<QWidget*>()) {
      if (w->focusPolicy() == Qt::NoFocus) continue;
      focusPolicies.emplace_back(w, w->focusPolicy());
      w->setFocusPolicy(Qt::NoFocus);
    }
    // A changed policy does not move a focus already held, so it is cleared by hand and typing no
    // longer reaches the field.
    if (QWidget* f = QApplication::focusWidget(); f != nullptr && panel->isAncestorOf(f)) f->clearFocus();
  } else {
    blocker->hide();
    for (auto& [w, policy] : focusPolicies) {
      if (w) w->setFocusPolicy(policy);
    }
    focusPolicies.clear();
  }
}

// --- building ------------------------------------------------------------------------------------

namespace {

// Starts hidden and empty until its channel is animated. `applyKeys` casts the layout to a
// vertical box without a check, so the type made here must not change alone.
QWidget* toolHolder() {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  holder->hide();
  return holder;
}

}  // namespace

void PictureProperties::State::build() {
  column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const bool desktop = desktopTheme();
  // Set ahead of the fields, since `fieldConfig` reads it to choose labels and glyphs.
  arranged.desktop = desktop;
  // Made in the shape they keep, so the first update does not build their text fields again.
  for (const FieldSpec& spec : specs()) {
    fields[spec.id] = new PropertyNumberInput(fieldConfig(spec, PictureShownRecord{}, ClipTransform{}));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    keySlots[i] = new detail::WidgetSlot(QSize(24, 24));
    toolRows[i] = toolHolder();
  }
  if (config().animation) {
    // Starts disabled on the config's record at tick 0, without a seek callback. The first update
    // that finds the clip gives it a working config.
    strip = new detail::KeyframeTimeline(
        {PictureClipAnimation{editor::ClipAnimation(config().record, 0, 0, 1), 0, 0, 1}, false, {}});
    ui::AppPropertySection::Config s;
    s.child = strip;
    stripSection = new ui::AppPropertySection(std::move(s));
  }
  lockSlot = new detail::WidgetSlot(QSize(24, 24));
  cornersSlot = new detail::WidgetSlot(QSize(24, 24));
  const ClipPanelConfig clip{config().projectId, config().timelineId, config().session,
                             config().container, config().sequence,   config().record.id()};
  distortion = new DistortionProperties(clip, panel);
  strokes = new StrokeProperties(clip, panel);
  effects = new EffectProperties(clip, panel);
  error = new detail::ErrorLine;
  // Comes after the pieces have been made, because `pieces` copies their pointers as they are at
  // the call.
  arrange(desktop);
  // Made last, so it lies above the content. `arrange` allows for a null blocker because of its
  // first call just above.
  blocker = new InputBlocker(panel);
}

detail::PicturePieces PictureProperties::State::pieces() {
  detail::PicturePieces out;
  out.strip = stripSection;
  out.fields = &fields;
  out.keys = keySlots;
  out.tools = toolRows;
  out.lock = lockSlot;
  out.corners = cornersSlot;
  out.distortion = distortion;
  out.strokes = strokes;
  out.effects = effects;
  out.error = error;
  if (!config().animation) {
    out.align = [this](CanvasAlignment alignment) {
      velmor::preview::PreviewController* p = preview();
      // Tested at the press against the present state, since the buttons were enabled or disabled
      // at the last update. A busy preview, or one without a visual for this clip, also makes the
      // press do nothing.
      if (edits().saving() || blocked() || p == nullptr || p->busy()) return;
      if (!p->visualForProperties(config().record.id())) return;
      edits().align(previewEdits(), alignment, guard()).detach();
    };
  }
  return out;
}

// Places the controls in the theme's arrangement; the controls themselves stay.
void PictureProperties::State::arrange(bool desktop) {
  const detail::PicturePieces p = pieces();
  // The pieces go back under the panel first. Left inside the old content they would be deleted
  // with it, as Qt deletes a widget's children.
  if (arranged.content != nullptr) {
    detail::releasePieces(p, panel);
    delete arranged.content;
  }
  arranged = detail::arrangePicture(p, desktop, panel);
  column->addWidget(arranged.content);
  // A widget added to a parent already on screen stays hidden until it is shown. The new content
  // would also lie above the blocker, hence the raise below.
  arranged.content->show();
  if (blocker != nullptr) blocker->raise();
}

// A panel built apart takes the arrangement of the theme it is placed under.
void PictureProperties::State::rearrangeForTheme() {
  if (disposing || desktopTheme() == arranged.desktop) return;
  arrange(!arranged.desktop);
  // The new arrangement comes with its own alignment buttons and corner container, and labels
  // differ between the densities, though the record may be the same. Forgetting the last one makes
  // the update apply it all.
  last.reset();
  update();
}

void PictureProperties::State::refreshed() {
  // The arrangement comes first, since the update configures the fields for the one in place.
  rearrangeForTheme();
  update();
}

void PictureProperties::State::bind() {
  // Makes the guards and waiting seeks of the former clip stale before anything of the new one is
  // connected.
  ++generation;
  ++seeks;
  cornersOverride.reset();
  last.reset();
  refresh.clear();
  // The listener only schedules, because a state change can come from the middle of an edit's own
  // steps.
  subscription = config().container->listen(
      pictureEditsProvider(key()), [this](const PictureEditsState*, const PictureEditsState&) { refresh.schedule(); });
  binding = std::make_unique<detail::PreviewBinding>(config().container,
                                                     EditorPreviewKey{config().projectId, config().timelineId}, [this] {
                                                       // On the first bind the callback may come while the
                                                       // binding is still being made. There is no preview
                                                       // to reach yet, and the `watch` at the end of `bind`
                                                       // covers that case.
                                                       if (binding == nullptr) return;
                                                       // Another preview: the scrub ends and everything under way goes
                                                       // stale.
                                                       ++generation;
                                                       // Drops a seek still waiting for the former preview
                                                       // to pause.
                                                       ++seeks;
                                                       cancelScrub();
                                                       watch();
                                                     });
  watch();
}

// Collects the watched sources from nothing, because the preview and its parts differ from one
// binding to the next. It ends with a refresh, so whatever changed in between is shown.
void PictureProperties::State::watch() {
  refresh.clear();
  refresh.watchSession(config().session->editorSession());
  refresh.watch(view());
  if (velmor::preview::PreviewController* p = preview()) {
    refresh.watch(*p);
    refresh.watch(p->positionNotifier());
    refresh.watch(p->transforms());
  }
  refresh.schedule();
}

// --- the panel -----------------------------------------------------------------------------------

PictureProperties::PictureProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName("picture-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Together with the fixed vertical policy this gives the panel the height its layout needs at
  // the width it gets.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The order matters: `bind` leads to refreshes that need the controls from `build`, and the
  // first `update` reads the preview that `bind` connects.
  s_->build();
  s_->bind();
  s_->update();
  // Whether the focus is inside decides whether the playhead alone updates the panel.
  s_->focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    const bool inside = now != nullptr && isAncestorOf(now);
    // A focus moving between two fields of the panel changes nothing here.
    if (inside == s_->focused) return;
    s_->focused = inside;
    // Not inside Qt's focus handling: after the current task.
    s_->refresh.schedule();
  });
}

PictureProperties::~PictureProperties() {
  // Deleting a focused child below moves the focus, and that signal must not reach a state being
  // taken down.
  disconnect(s_->focusWatch);
  // From here on `update` returns at once and `cancelScrub` schedules nothing, while a preview
  // edit still open is cancelled.
  s_->disposing = true;
  s_->refresh.clear();
  s_->cancelScrub();
  // The children's callbacks reach the state: they go while it lives.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void PictureProperties::setConfig(Config config) {
  const bool other = config.session != config_.session || config.sequence != config_.sequence ||
                     config.record.id() != config_.record.id() || config.projectId != config_.projectId ||
                     config.timelineId != config_.timelineId || config.container != config_.container;
  // The scrub belongs to the old clip, so it is cancelled before `config_` names the new one.
  if (other) s_->cancelScrub();
  config_ = std::move(config);
  if (other) {
    const ClipPanelConfig clip{config_.projectId, config_.timelineId, config_.session,
                               config_.container, config_.sequence,   config_.record.id()};
    // The three sections keep their own copy of the clip's identity, so they are told of the new
    // one as well.
    s_->distortion->setConfig(clip);
    s_->strokes->setConfig(clip);
    s_->effects->setConfig(clip);
    s_->bind();
  }
  // The config's record is not itself part of the comparison, so the last shown state is forgotten
  // to make the update run in full.
  s_->last.reset();
  s_->update();
}

// Still compares with the last record, so with nothing changed it does not touch the controls or
// raise the count in `updates`.
void PictureProperties::refreshNow() { s_->update(); }
PictureEdits& PictureProperties::edits() const { return s_->edits(); }
int PictureProperties::updates() const noexcept { return s_->updates; }
bool PictureProperties::scrubbing() const noexcept { return s_->scrub.has_value(); }
bool PictureProperties::aspectLocked() const noexcept { return s_->locked(); }
bool PictureProperties::blocked() const noexcept { return s_->blocked(); }
editor::ClipTransform PictureProperties::shownTransform() { return s_->shown(s_->edits().animation()); }
QString PictureProperties::failureText() const { return s_->error->text(); }

int PictureProperties::heightForWidth(int width) const { return layout()->heightForWidth(width); }

void PictureProperties::resizeEvent(QResizeEvent*) {
  if (s_->blocker->isVisible()) s_->blocker->setGeometry(rect());
}

bool PictureProperties::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::LayoutRequest:
      // A child has asked for a new layout; this passes the request on, so the panel's own height
      // is worked out again.
      updateGeometry();
      break;
    case QEvent::ParentChange:
    case QEvent::Show:
      // The theme comes from where the panel stands, so a new parent can call for the other
      // arrangement. If the present one fits, the call returns at once.
      s_->rearrangeForTheme();
      break;
    case QEvent::PaletteChange:
      // The theme above changed: not inside its propagation, after the current task.
      s_->refresh.schedule();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
