/*
 * Shows and edits the mask stack of one clip: the layer list, the selected mask's shape, numbers
 * and inversion, and its key buttons. The panel's state reads the preview controller into a
 * comparable record, and update() applies that record to the widgets when it differs from the last
 * one. Edits take the opposite path: callbacks call the controller, which notifies, and a
 * scheduled refresh reads everything again. Work that ends later, such as posted calls, submits,
 * drags and key toggles, holds a check of the edit scope and gives up once the panel is gone or
 * bound to something else. The preview has to be bound and watched before an update can show a
 * clip.
 */
#include <velmor/features/properties/mask_properties.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/animation_labels.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_preview/preview_geometry.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {

namespace {

using editor::ClipMask;
using editor::ClipMaskChanges;
using editor::ClipMaskLayer;
using editor::ClipMaskMode;
using editor::ClipMaskShape;

constexpr char32_t kMoveUpGlyph = 0xE08E;
constexpr char32_t kMoveDownGlyph = 0xE03E;
constexpr char32_t kAddGlyph = 0xE3D4;
constexpr char32_t kEnabledGlyph = 0xE220;   // eye
constexpr char32_t kDisabledGlyph = 0xE224;  // eye-slash
using detail::kDeleteGlyph;
using detail::kResetGlyph;
constexpr char32_t kRectangleGlyph = 0xE3F0;
constexpr char32_t kEllipseGlyph = 0xE18A;
constexpr char32_t kRotationGlyph = 0xE036;
// Indexed by the numeric value of ClipMaskMode, like the labels in modeMenu, so both lists have to
// keep the order of that enum.
constexpr std::array<char32_t, 3> kModeGlyphs{0xE878, 0xE87A, 0xEBD4};  // unite, intersect, subtract squares
constexpr double kMenuWidth = 160;

// The edit identity: a different one invalidates every check captured before.
struct EditIdentity {
  std::string projectId;
  std::string timelineId;
  std::string element;
  // An address used for comparison only: a different preview controller for the same clip is a
  // different identity.
  const void* controller = nullptr;
  friend bool operator==(const EditIdentity&, const EditIdentity&) = default;
};

// One numeric field of the selected mask.
struct FieldSpec {
  // Doubles as the name of the field's input and as the key of a running scrub, which is how the
  // field being dragged is recognised.
  const char* key;
  const char* label;  // null: the localised rotation or feather
  // Turns the stored mask value into the displayed one; toMask is its inverse and returns a copy
  // of the mask with that one value replaced.
  double (*shown)(const ClipMask&);
  // The limits are in displayed units, not stored ones: a width minimum of 0.1 means 0.1 %, stored
  // as 0.001.
  double minimum;
  double maximum;
  const char* unit;
  bool inlineLabel;
  // A scrub past the limits is normalised as an angle instead of being clamped. Typed values are
  // range-checked either way.
  bool wraps;
  ClipMask (*toMask)(const ClipMask&, double);
};

// The order is fixed: build() places the inputs by index (0 and 1 position, 2 rotation, 3 and 4
// size, 5 feather). Percent fields store fractions, so x = 0.25 is shown as 25, and typing 40
// stores 0.4. Rotation is stored in the degrees it shows. fieldConfig keeps pointers into this
// table, which works because it lives as long as the program.
const std::array<FieldSpec, 6> kFields{{
    {"mask-x", "X", [](const ClipMask& m) { return m.x * 100; }, -100'000'000, 100'000'000, "%", true, false,
     [](const ClipMask& m, double v) { return m.copyWith({.x = v / 100}); }},
    {"mask-y", "Y", [](const ClipMask& m) { return m.y * 100; }, -100'000'000, 100'000'000, "%", true, false,
     [](const ClipMask& m, double v) { return m.copyWith({.y = v / 100}); }},
    {"mask-rotation", nullptr, [](const ClipMask& m) { return m.rotation; }, -180, 180, "\u00B0", false, true,
     [](const ClipMask& m, double v) { return m.copyWith({.rotation = v}); }},
    {"mask-width", "W", [](const ClipMask& m) { return m.width * 100; }, 0.1, 1000, "%", true, false,
     [](const ClipMask& m, double v) { return m.copyWith({.width = v / 100}); }},
    {"mask-height", "H", [](const ClipMask& m) { return m.height * 100; }, 0.1, 1000, "%", true, false,
     [](const ClipMask& m, double v) { return m.copyWith({.height = v / 100}); }},
    {"mask-feather", nullptr, [](const ClipMask& m) { return m.feather * 100; }, 0, 100, "%", false, false,
     [](const ClipMask& m, double v) { return m.copyWith({.feather = v / 100}); }},
}};

std::string shapeName(ClipMaskShape shape) { return shape == ClipMaskShape::ellipse ? "ellipse" : "rectangle"; }

// A layer as the list shows it.
struct MaskLayerShown {
  // Compared as part of MaskRecord, so a change to one of these members is enough to have the
  // panel applied again.
  std::string id;
  std::int64_t order = 0;
  bool enabled = true;
  ClipMaskMode mode = ClipMaskMode::add;
  ClipMaskShape shape = ClipMaskShape::rectangle;
  friend bool operator==(const MaskLayerShown&, const MaskLayerShown&) = default;
};

}  // namespace

namespace {

// Values bit for bit: a NaN shown stays shown.
bool sameMask(const std::optional<ClipMask>& a, const std::optional<ClipMask>& b) {
  // Two absent masks are equal; a present one never equals an absent one.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const std::array<double, 6> x{a->x, a->y, a->width, a->height, a->rotation, a->feather};
  const std::array<double, 6> y{b->x, b->y, b->width, b->height, b->rotation, b->feather};
  // With == a NaN would differ from itself, and each update would rebuild the panel for an
  // unchanged mask. The price is that 0.0 and -0.0 count as different, which costs one extra
  // rebuild.
  return a->shape == b->shape && a->inverted == b->inverted && std::memcmp(x.data(), y.data(), sizeof x) == 0;
}

// Whether any mask parameter of the clip has a key: only then does the playhead move its values.
bool hasMaskKeys(const timeline::ElementRecord& record) {
  bool keyed = false;
  if (record.parameters()) {
    record.parameters()->forEach([&](const std::string& id, const timeline::ParameterCurveRecordRef& curve) {
      // forEach has no early exit here, so the flag only skips the tests once a key is found. A
      // curve without keyframes does not count, nor does a null one.
      if (!keyed && id.starts_with("mask.") && curve && curve->keyframeCount() > 0) keyed = true;
    });
  }
  return keyed;
}

}  // namespace

// What the panel shows; its content is rebuilt only when this changes.
struct MaskRecord {
  bool bound = false;
  // The address of the clip's element record, compared but never read through. A new address
  // stands for a changed clip.
  const void* record = nullptr;
  // Left empty at other times, so a playhead move alone does not make two records differ.
  std::optional<std::int64_t> localTick;  // only while focused or a scrub runs
  std::optional<std::string> selected;
  bool canPlay = false;
  std::optional<timeline::ElementId> editing;
  std::optional<ClipMask> mask;
  bool animation = false;
  bool inside = false;
  // One flag for each channel group, in the order of localizedMaskChannels; keySlots uses the same
  // indices.
  std::array<bool, 4> keyed{};
  bool hasStack = false;
  std::vector<MaskLayerShown> layers;
  QString error;
  std::optional<std::string> scrub;
  // Written out because the mask needs sameMask rather than ==. A member added to the record has
  // to be added here too, or its changes will not reach the widgets.
  bool operator==(const MaskRecord& o) const {
    return bound == o.bound && record == o.record && localTick == o.localTick && selected == o.selected &&
           canPlay == o.canPlay && editing == o.editing && sameMask(mask, o.mask) && animation == o.animation &&
           inside == o.inside && keyed == o.keyed && hasStack == o.hasStack && layers == o.layers && error == o.error &&
           scrub == o.scrub;
  }
};

// One drag on a numeric field, from startScrub until endScrub or cancelScrub. It copies what it
// needs from the field's spec and from the mask shown at the start.
struct MaskScrub {
  std::string key;
  // The preview's edit generation for this drag. When the preview reports another one, the drag no
  // longer owns the edit and must not change or end it.
  std::int64_t generation = 0;
  ClipMask (*toMask)(const ClipMask&, double) = nullptr;
  // The mask and the displayed value at the start of the drag. Each step is computed from these
  // and the total distance, not from the previous step, so clamping and rounding do not add up.
  ClipMask base;
  double start = 0;
  double minimum = 0;
  double maximum = 0;
  bool wraps = false;
};

// Everything behind the panel: the preview binding, the edit scope, the last record shown and the
// widgets. Members that read the preview go through controller(), which is null while no preview
// is bound.
struct MaskProperties::State {
  explicit State(MaskProperties* p) : panel(p), refresh([this] { update(); }) {}

  MaskProperties* panel;
  const Config& config() const { return panel->config_; }
  velmor::preview::PreviewController* controller() const { return bound.get(); }
  // Usable before the binding exists: the constructor calls it then and gets a null controller.
  EditIdentity identity() const {
    return {config().projectId, config().timelineId, config().element.value(),
            binding ? binding->controller() : nullptr};
  }
  // A check of the scope as it is now, without starting an operation.
  std::function<bool()> capture();

  void bindPreview();
  void release();
  void watch();
  MaskRecord record();
  void readValues(MaskRecord& r, velmor::preview::PreviewController& p);
  bool valuesStand(const MaskRecord& r, const velmor::preview::PreviewController& p) const;
  bool positionMatters() const;
  const timeline::ElementRecord* elementRecord(std::int64_t* start, timeline::TimelineVersionRef* version);
  // Besides a playable preview and a mask stack, the preview has to name this very clip as the one
  // whose masks are edited. Until the call posted by bindPreview has taken effect, the controls
  // stay without edit callbacks.
  bool editable(const MaskRecord& r) const {
    return r.canPlay && r.hasStack && r.editing && *r.editing == config().element;
  }
  void update();
  void apply(const MaskRecord& r);
  void applyHeader(const MaskRecord& r);
  void applyList(const MaskRecord& r);
  QWidget* layerItem(const MaskRecord& r, std::size_t index, const std::optional<std::string>& initial);
  QWidget* modeMenu(const MaskLayerShown& layer, bool enabled, bool initial);
  void applyDetails(const MaskRecord& r);
  void applyFields(const MaskRecord& r);
  PropertyNumberInput::Config fieldConfig(const FieldSpec& spec, const MaskRecord& r);
  void applyKeys(const MaskRecord& r);
  bool applyMask(const ClipMask& mask);
  async::Task<bool> submitValue(const FieldSpec& spec, ClipMask shown, double value);
  bool startScrub(const FieldSpec& spec, const ClipMask& shown);
  void updateScrub(double distance);
  void endScrub();
  void cancelScrub();
  async::Task<void> editKeys(std::vector<std::string> channels);
  void build();
  void reorder(int by);

  detail::PanelRefresh refresh;
  std::unique_ptr<detail::PreviewBinding> binding;
  shared::OperationScope<EditIdentity> operations;
  EditorPreview bound;
  // The identity that bound was taken for; bindPreview compares with it to leave an unchanged
  // binding alone.
  std::optional<EditIdentity> boundRecord;
  // Only the address matters: it is the token that mask editing is claimed and released with. Each
  // new binding makes a fresh one.
  std::shared_ptr<const int> owner;
  std::optional<QString> error;
  bool focused = false;
  std::optional<MaskScrub> scrub;
  // The latest typed value on its way to the mask. editKeys waits for it, so that a key is set on
  // the new value.
  std::optional<async::SharedFuture<bool>> pendingSubmit;
  std::optional<MaskRecord> last;
  // What the last values were read with: its version keeps the record's address its own.
  timeline::TimelineVersionRef readVersion;
  // Whether the last values read may change with the playhead; also true when there was no record.
  // While it is true, values are read anew for each record.
  bool readKeyed = true;
  std::int64_t readGeneration = -1;
  std::optional<ClipMask> readDraft;
  // The clip's span in the last record's version: where the playhead crosses its edge.
  std::int64_t shownStart = 0;
  std::int64_t shownDuration = 0;
  int updates = 0;
  bool disposing = false;
  QMetaObject::Connection focusWatch;

  QWidget* content = nullptr;
  std::array<detail::WidgetSlot*, 3> headerSlots{};
  QVBoxLayout* listColumn = nullptr;
  QWidget* details = nullptr;
  detail::WidgetSlot* shapeSlot = nullptr;
  detail::WidgetSlot* resetSlot = nullptr;
  std::array<PropertyNumberInput*, 6> fields{};
  std::array<detail::WidgetSlot*, 4> keySlots{};
  detail::WidgetSlot* invertSlot = nullptr;
  detail::ErrorLine* errorLine = nullptr;
};

// --- binding to the preview ----------------------------------------------------------------------

std::function<bool()> MaskProperties::State::capture() {
  // The check holds a weak pointer and the present generation, so it can outlive the panel. It
  // turns false when the panel dies, the scope is disposed or the generation moves on. The pointer
  // has to be tested first, since the state is reached through it.
  QPointer<MaskProperties> self(panel);
  const std::int64_t at = operations.generation();
  return [self, at] { return self && !self->s_->operations.disposed() && self->s_->operations.generation() == at; };
}

void MaskProperties::State::release() {
  if (!bound || !owner) return;
  // Never during a build or a notification of the preview: in a call of its own, which keeps the
  // owner (so no later owner takes its address) and the controller alive until it has run.
  config().container->executor().post(
      [controller = bound, held = owner] { controller->releaseMaskEditing(held.get()); });
}

// Takes over the preview that the binding now offers and claims mask editing on it. With no
// preview it gives up the old claim and clears what belonged to it, but still binds the scope, so
// checks captured for the former preview fail.
void MaskProperties::State::bindPreview() {
  EditorPreview next = binding ? binding->shared() : nullptr;
  if (!next) {
    release();
    bound.reset();
    boundRecord.reset();
    owner.reset();
    operations.bind(identity());
    return;
  }
  const EditIdentity record = identity();
  // Same clip on the same controller: the claim stands, and a second one would only replace the
  // owner.
  if (boundRecord == record) return;
  // Has to come before bound and owner are overwritten, because release() reads both to know what
  // to give up and where.
  release();
  bound = std::move(next);
  boundRecord = record;
  operations.bind(record);
  owner = std::make_shared<const int>(0);
  // Captured after operations.bind, so that it belongs to the new scope and not to the one just
  // left.
  const std::function<bool()> current = capture();
  // Posted after the release of the former owner. By the time it runs the panel may be gone or
  // rebound, and then the check keeps it from claiming a clip that is no longer shown. The
  // captures keep the controller and the owner's address alive until then.
  config().container->executor().post([current, controller = bound, held = owner, element = config().element] {
    if (current()) controller->setMaskEditing(element, held.get());
  });
}

void MaskProperties::State::watch() {
  // Drops the former subscriptions first, so that a replaced controller no longer triggers
  // refreshes. The position notifier is watched separately with a filter, because it reports
  // playhead moves that mostly change nothing here.
  refresh.clear();
  refresh.setExecutor(config().container->executor());
  if (velmor::preview::PreviewController* p = controller()) {
    refresh.watch(*p);
    refresh.watch(p->positionNotifier(), [this] { return positionMatters(); });
  }
  refresh.schedule();
}

// --- the presentation record ---------------------------------------------------------------------

const timeline::ElementRecord* MaskProperties::State::elementRecord(std::int64_t* start,
                                                                    timeline::TimelineVersionRef* version) {
  // Finds the clip in the version on screen. The returned pointer points into *version, so the
  // caller has to keep that version for as long as it uses the pointer. On failure it returns null
  // and leaves *start as it was.
  timeline_ui::TimelineViewController* view = controller()->view();
  if (view == nullptr) return nullptr;
  *version = view->hasActiveKeyframeDrag() ? view->keyframePreviewVersion() : nullptr;
  // Without a keyframe drag, or when the drag has no preview version yet, the view's own version
  // is used.
  if (!*version) *version = view->version().kernel();
  const timeline::TimelineQuery& query = (*version)->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(config().element);
  // A clip that is unknown or has no owner in this version is treated as absent.
  if (!handle || !query.ownerOf(*handle)) return nullptr;
  *start = query.absoluteStart(*handle);
  return &query.element(*handle);
}

// Collects what the panel would show now. Cheap facts are read each time; the mask values are
// copied from the last record when valuesStand allows it and read from the preview otherwise.
MaskRecord MaskProperties::State::record() {
  MaskRecord r;
  r.error = error.value_or(QString());
  if (scrub) r.scrub = scrub->key;
  velmor::preview::PreviewController* p = controller();
  // Without a preview the record carries just the error and the scrub key, and apply() hides the
  // content.
  if (p == nullptr) return r;
  r.bound = true;
  std::int64_t start = 0;
  timeline::TimelineVersionRef version;
  const timeline::ElementRecord* shownRecord = elementRecord(&start, &version);
  r.record = shownRecord;
  const std::int64_t local = p->positionTick() - start;
  if (focused || scrub) r.localTick = local;
  // The span is half open. For a clip starting at 100 with a duration of 50, tick 100 gives local
  // 0 and is inside, 149 is inside, and 150 gives local 50 and is outside.
  r.inside = shownRecord != nullptr && local >= 0 && local < shownRecord->duration();
  // Kept for positionMatters, which has to tell whether the playhead crosses an edge without
  // querying the timeline. Stored even when the values below are reused.
  shownStart = start;
  shownDuration = shownRecord != nullptr ? shownRecord->duration() : 0;
  r.selected = p->selectedMaskId();
  r.canPlay = p->canPlay();
  r.editing = p->maskEditingElement();
  if (valuesStand(r, *p)) {
    r.mask = last->mask;
    r.animation = last->animation;
    r.keyed = last->keyed;
    r.hasStack = last->hasStack;
    r.layers = last->layers;
    return r;
  }
  // After a fresh read, everything valuesStand compares with is noted: the key state, the edit
  // generation and the draft. Holding the version keeps its element record from being freed, so
  // another record cannot turn up at the same address and pass for it.
  readValues(r, *p);
  readVersion = std::move(version);
  readKeyed = shownRecord == nullptr || hasMaskKeys(*shownRecord);
  readGeneration = p->maskEditGeneration();
  readDraft = p->maskDraft();
  return r;
}

// Whether the values of the last record still hold, so that they need not be read again. It takes
// the same unkeyed element record, the same selection and editing state, the same side of the
// clip's edge, and an unchanged edit generation and draft.
bool MaskProperties::State::valuesStand(const MaskRecord& r, const velmor::preview::PreviewController& p) const {
  if (!last || !last->bound || readKeyed || r.record == nullptr || r.record != last->record) return false;
  if (r.selected != last->selected || r.canPlay != last->canPlay || r.editing != last->editing) return false;
  return r.inside == last->inside && p.maskEditGeneration() == readGeneration && sameMask(p.maskDraft(), readDraft);
}

// A playhead move alone changes what the panel shows only while it is focused or scrubbing, for a
// clip whose masks are keyed, or as it crosses the clip's edge; then it is not worth a refresh.
bool MaskProperties::State::positionMatters() const {
  // Answers true whenever it cannot be sure: no preview, no earlier record, or a clip that was not
  // found.
  const velmor::preview::PreviewController* p = controller();
  if (p == nullptr || !last || !last->bound || last->record == nullptr || focused || scrub || readKeyed) return true;
  const std::int64_t local = p->positionTick() - shownStart;
  // With start 100 and duration 50, moving from 120 to 130 stays inside and is ignored, while
  // moving from 149 to 150 changes the answer and lets the refresh through.
  return (local >= 0 && local < shownDuration) != last->inside;
}

void MaskProperties::State::readValues(MaskRecord& r, velmor::preview::PreviewController& p) {
  const timeline::ElementId& element = config().element;
  r.mask = p.maskFor(element);
  const std::optional<editor::ClipMaskAnimation> animation = p.maskAnimation(element);
  r.animation = animation.has_value();
  if (animation) {
    const std::vector<MaskChannel> groups = localizedMaskChannels(panel);
    // Bounded by both sizes, so a differing number of channel groups cannot write past the flags.
    for (std::size_t i = 0; i < groups.size() && i < r.keyed.size(); ++i) {
      r.keyed[i] = animation->keyed(groups[i].suffixes);
    }
  }
  if (const std::optional<editor::ClipMaskStack> stack = p.maskStackFor(element)) {
    r.hasStack = true;
    for (const ClipMaskLayer& l : stack->layers()) r.layers.push_back({l.id, l.order, l.enabled, l.mode, l.mask.shape});
  }
}

// Where a change reaches the widgets. The record is stored before apply() runs, so handlers such
// as reorder, which read last, see the state that is being shown.
void MaskProperties::State::update() {
  if (disposing) return;
  MaskRecord r = record();
  // Applying replaces buttons and rows, so an equal record leaves the widgets and their focus
  // untouched.
  if (last && *last == r) return;
  last = r;
  ++updates;
  apply(r);
}

void MaskProperties::State::apply(const MaskRecord& r) {
  // The error line lies outside the content, so a message can still be seen while no preview is
  // bound.
  content->setVisible(r.bound);
  if (r.bound) {
    applyHeader(r);
    applyList(r);
    applyDetails(r);
  }
  errorLine->setText(r.error);
  panel->updateGeometry();
}

// --- header and list -----------------------------------------------------------------------------

void MaskProperties::State::reorder(int by) {
  velmor::preview::PreviewController* p = controller();
  // Works from the order last shown, which is the one the user pressed the button for.
  if (p == nullptr || !last || !last->selected) return;
  std::vector<std::string> ids;
  for (const MaskLayerShown& l : last->layers) ids.push_back(l.id);
  const auto at = std::find(ids.begin(), ids.end(), *last->selected);
  if (at == ids.end()) return;
  const auto index = at - ids.begin();
  const auto to = index + by;
  // Moving past either end does nothing. Otherwise the neighbours swap: with a, b, c, b selected
  // and by = -1, index 1 goes to 0 and the new order is b, a, c.
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(ids.size())) return;
  std::iter_swap(ids.begin() + index, ids.begin() + to);
  p->reorderMasks(ids);
}

void MaskProperties::State::applyHeader(const MaskRecord& r) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const bool on = editable(r);
  // Stays -1 when nothing is selected or the selected mask is not in the list, which leaves the up
  // callback empty.
  std::ptrdiff_t index = -1;
  for (std::size_t i = 0; i < r.layers.size(); ++i) {
    if (r.selected && r.layers[i].id == *r.selected) index = static_cast<std::ptrdiff_t>(i);
  }
  std::function<void()> up;
  std::function<void()> down;
  if (on && index > 0) up = [this] { reorder(-1); };
  // Compares with the last layer instead of using the index. In a list of one, both callbacks stay
  // empty.
  if (on && r.selected && !r.layers.empty() && r.layers.back().id != *r.selected) down = [this] { reorder(1); };
  headerSlots[0]->setChild(
      detail::inspectorIconButton(panel, kMoveUpGlyph, texts.moveMaskUp(), "mask-move-up", std::move(up)));
  headerSlots[1]->setChild(
      detail::inspectorIconButton(panel, kMoveDownGlyph, texts.moveMaskDown(), "mask-move-down", std::move(down)));
  ui::AppDropdownMenu::Config menu;
  // The labels are captured by value because the menu calls this after applyHeader has returned.
  menu.items = [this, rect = texts.rectangle(), ellipse = texts.ellipse()] {
    std::vector<QWidget*> items;
    for (const auto& [label, shape] : {std::pair{rect, ClipMaskShape::rectangle}, {ellipse, ClipMaskShape::ellipse}}) {
      ui::AppMenuItem::Config item;
      item.label = detail::utf8(label);
      item.onPressed = [this, shape = shape] {
        // The controller is looked up when the item is pressed, not when the menu is made; the
        // preview may have gone or been replaced in between.
        if (velmor::preview::PreviewController* p = controller()) p->addMask(shape);
      };
      items.push_back(new ui::AppMenuItem(std::move(item)));
    }
    return items;
  };
  menu.builder = [this, tooltip = texts.addMask()](QWidget* parent, std::function<void()> open) {
    QWidget* trigger = detail::inspectorIconButton(panel, kAddGlyph, tooltip, "mask-add", std::move(open));
    trigger->setParent(parent);
    return trigger;
  };
  menu.enabled = on;
  menu.minWidth = kMenuWidth;
  auto* add = new ui::AppDropdownMenu(std::move(menu));
  add->setFixedSize(24, 24);
  headerSlots[2]->setChild(add);
}

// The menu that sets how a layer combines with the others. Labels, glyphs and menu positions share
// the index of ClipMaskMode: the chosen position is cast straight back to the enum, so neither
// list may be reordered alone.
QWidget* MaskProperties::State::modeMenu(const MaskLayerShown& layer, bool enabled, bool initial) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const std::array<QString, 3> labels{texts.add(), texts.intersect(), texts.subtract()};
  const auto mode = static_cast<std::size_t>(layer.mode);
  ui::AppDropdownMenu::Config menu;
  menu.items = [this, labels, id = layer.id, mode] {
    std::vector<QWidget*> items;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      ui::AppMenuItem::Config item;
      item.label = detail::utf8(labels[i]);
      item.selected = i == mode;
      item.onPressed = [this, id, i] {
        if (velmor::preview::PreviewController* p = controller())
          p->configureMask(id, std::nullopt, static_cast<ClipMaskMode>(i));
      };
      items.push_back(new ui::AppMenuItem(std::move(item)));
    }
    return items;
  };
  // The first enabled layer gets its own tooltip and a disabled menu, so its mode cannot be
  // changed while it is first.
  const QString tooltip = initial ? texts.initialRegion() : texts.maskMode(labels[mode]);
  menu.builder = [this, tooltip, glyph = kModeGlyphs[mode], key = "mask-mode-" + layer.id](QWidget* parent,
                                                                                           std::function<void()> open) {
    QWidget* trigger = detail::inspectorIconButton(panel, glyph, tooltip, key, std::move(open));
    trigger->setParent(parent);
    return trigger;
  };
  menu.enabled = enabled && !initial;
  menu.minWidth = kMenuWidth;
  auto* dropdown = new ui::AppDropdownMenu(std::move(menu));
  dropdown->setFixedSize(24, 24);
  return dropdown;
}

// One row of the list. Toggling and deleting get a callback only while the panel is editable,
// whereas selecting a mask is possible regardless. Callbacks capture the layer's id, not its
// index, so they still hit the right layer if the order changes before the press.
QWidget* MaskProperties::State::layerItem(const MaskRecord& r, std::size_t index,
                                          const std::optional<std::string>& initial) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const MaskLayerShown& layer = r.layers[index];
  const bool on = editable(r);
  const std::string id = layer.id;
  std::function<void()> toggle;
  std::function<void()> remove;
  if (on) {
    toggle = [this, id, enabled = layer.enabled] {
      // Sets the opposite of the state this row was drawn with and passes no mode.
      if (velmor::preview::PreviewController* p = controller()) p->configureMask(id, !enabled, std::nullopt);
    };
    remove = [this, id] {
      if (velmor::preview::PreviewController* p = controller()) p->removeMask(id);
    };
  }
  ui::AppItem::Config item;
  const QString shape = layer.shape == ClipMaskShape::ellipse ? texts.ellipse() : texts.rectangle();
  // The number is the position in the list, not part of the layer, so rows are renumbered after a
  // move or a deletion.
  item.title = detail::utf8(shape + QStringLiteral(" ") + QString::number(index + 1));
  item.selected = r.selected == id;
  item.onTap = [this, id] {
    if (velmor::preview::PreviewController* p = controller()) p->selectMask(id);
  };
  item.leading = detail::inspectorIconButton(panel, layer.enabled ? kEnabledGlyph : kDisabledGlyph,
                                             layer.enabled ? texts.disableMask() : texts.enableMask(),
                                             "mask-enable-" + id, std::move(toggle));
  item.trailing = {
      modeMenu(layer, on, initial == id),
      detail::inspectorIconButton(panel, kDeleteGlyph, texts.deleteMask(), "mask-delete-" + id, std::move(remove))};
  auto* row = new ui::AppItem(std::move(item));
  row->setObjectName(QString::fromStdString("mask-row-" + id));
  return row;
}

// Rebuilds all rows from the record.
void MaskProperties::State::applyList(const MaskRecord& r) {
  while (QLayoutItem* item = listColumn->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Taken out at once but deleted later: a row whose own handler is still running must not be
      // destroyed under it. Without a parent, the old row can no longer be found in the panel
      // beside a new one of the same name.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands over the layout item but not the widget in it, so the two are disposed of
    // separately.
    delete item;
  }
  // The first enabled layer is where the combined region begins. With a disabled and b and c
  // enabled, that is b; if all are disabled there is none.
  std::optional<std::string> initial;
  for (const MaskLayerShown& l : r.layers) {
    if (l.enabled) {
      initial = l.id;
      break;
    }
  }
  std::vector<ui::AppItem*> items;
  // The cast relies on layerItem creating an AppItem in all cases; returning another widget from
  // there would break it.
  for (std::size_t i = 0; i < r.layers.size(); ++i)
    items.push_back(static_cast<ui::AppItem*>(layerItem(r, i, initial)));
  if (!items.empty()) listColumn->addWidget(new ui::AppItemGroup(std::move(items)));
}

// --- details -------------------------------------------------------------------------------------

void MaskProperties::State::applyDetails(const MaskRecord& r) {
  // Hidden widgets keep their former children: nothing below is refreshed until there is both a
  // mask and its animation data.
  const bool shown = r.mask && r.animation;
  details->setVisible(shown);
  if (!shown) return;
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const bool on = editable(r);
  // A copy, because the callbacks below keep it beyond this call. Each of them sends the whole
  // mask as shown here with one property replaced.
  const ClipMask mask = *r.mask;
  ui::AppButtonGroup::Config shapes;
  shapes.semanticLabel = detail::utf8(texts.mask());
  for (const ClipMaskShape shape : {ClipMaskShape::rectangle, ClipMaskShape::ellipse}) {
    ui::AppStyledButton::Config b;
    b.glyph = shape == ClipMaskShape::ellipse ? kEllipseGlyph : kRectangleGlyph;
    b.tooltip = detail::utf8(shape == ClipMaskShape::ellipse ? texts.ellipse() : texts.rectangle());
    b.key = "mask-shape-" + shapeName(shape);
    b.selected = mask.shape == shape;
    if (on) b.onPressed = [this, mask, shape] { (void)applyMask(mask.copyWith({.shape = shape})); };
    shapes.children.push_back(std::move(b));
  }
  auto* group = new ui::AppButtonGroup(std::move(shapes), panel);
  group->setFixedWidth(96);
  shapeSlot->setChild(group);
  std::function<void()> reset;
  if (on) {
    // Builds a default mask and carries over nothing but the shape, so inversion goes back to its
    // default along with the numbers.
    reset = [this, shape = mask.shape] { (void)applyMask(ClipMask{.shape = shape}); };
  }
  resetSlot->setChild(
      detail::inspectorIconButton(panel, kResetGlyph, texts.resetMask(), "mask-reset", std::move(reset)));
  applyFields(r);
  applyKeys(r);
  ui::AppSwitch::Config invert;
  invert.value = mask.inverted;
  invert.semanticLabel = detail::utf8(texts.invert());
  if (on) invert.onChanged = [this, mask](bool value) { (void)applyMask(mask.copyWith({.inverted = value})); };
  auto* toggle = new ui::AppSwitch(std::move(invert), panel);
  toggle->setObjectName("mask-invert");
  invertSlot->setChild(toggle);
}

// Describes one numeric input for the record. The spec is kept by pointer in the callbacks, so it
// has to be an entry of kFields and not a temporary. Without a mask, the values of a default one
// are shown.
PropertyNumberInput::Config MaskProperties::State::fieldConfig(const FieldSpec& spec, const MaskRecord& r) {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  PropertyNumberInput::Config c;
  c.key = spec.key;
  const bool rotation = std::strcmp(spec.key, "mask-rotation") == 0;
  c.label =
      spec.label != nullptr ? std::string(spec.label) : detail::utf8(rotation ? texts.rotation() : texts.feather());
  c.unit = spec.unit;
  c.decimalPlaces = 2;
  c.inlineLabel = true;
  if (!spec.inlineLabel) c.prefix = "";
  if (rotation) c.prefixIcon = kRotationGlyph;
  const ClipMask mask = r.mask.value_or(ClipMask{});
  c.value = spec.shown(mask);
  c.enabled = editable(r);
  // A scrub on one field marks all six busy, but only the field whose key matches counts as the
  // one being dragged.
  c.busy = scrub.has_value();
  c.scrubbing = scrub && scrub->key == spec.key;
  const EditIdentity id = identity();
  // Tells the input which target its pending work belongs to. The fifth entry, index 4, is the
  // selected mask; applyFields reads it at that place, so the order must not change alone.
  c.operationKey = {{id.projectId, id.timelineId, id.element, id.controller, r.selected.value_or(""), r.record,
                     controller() != nullptr ? controller()->positionTick() : std::int64_t{0}}};
  const FieldSpec* s = &spec;
  // The callbacks hold the mask as it was shown, so a submit changes this one value and sends the
  // other five along unchanged.
  c.onSubmit = [this, s, mask](double value) { return submitValue(*s, mask, value); };
  c.onScrubStart = [this, s, mask] { return startScrub(*s, mask); };
  c.onScrubUpdate = [this](double distance) { updateScrub(distance); };
  c.onScrubEnd = [this] { endScrub(); };
  c.onScrubCancel = [this] { cancelScrub(); };
  return c;
}

void MaskProperties::State::applyFields(const MaskRecord& r) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // Another mask selected: the field is made afresh.
    const bool other =
        fields[i]->config().operationKey.fields.size() > 4 &&
        fields[i]->config().operationKey.fields[4] != PropertyOperationKey::Field(r.selected.value_or(""));
    if (other) fields[i]->setConfig({});
    // Runs for each field in either case. For a newly selected mask the blank configuration above
    // has just removed what the input held for the former one.
    fields[i]->setConfig(fieldConfig(kFields[i], r));
  }
}

// Fills the key button of each channel group. The callbacks stay empty during a scrub, since
// toggling a key in the middle of a drag would act on a value that is not settled.
void MaskProperties::State::applyKeys(const MaskRecord& r) {
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  const std::vector<MaskChannel> groups = localizedMaskChannels(panel);
  const bool on = editable(r) && !scrub && r.animation;
  for (std::size_t i = 0; i < groups.size() && i < keySlots.size(); ++i) {
    std::function<void()> press;
    // The suffixes are copied because groups ends with this function, while the button is pressed
    // later.
    if (on) press = [this, suffixes = groups[i].suffixes] { editKeys(suffixes).detach(); };
    const bool keyed = r.keyed[i];
    keySlots[i]->setChild(detail::keyDiamondButton(
        panel, keyed ? t.scheme.primary : t.scheme.onSurface, keyed, keyed, "mask-key-" + groups[i].name,
        std::move(press),
        [i](const QWidget* w) { return detail::textsOf(w).keyframeLabel(localizedMaskChannels(w)[i].label); }));
  }
}

// --- edits ---------------------------------------------------------------------------------------

bool MaskProperties::State::applyMask(const ClipMask& mask) {
  // The shared way for immediate edits. A throw from the controller becomes a message in the error
  // line and a false result; success clears an earlier message. Both end in a scheduled refresh,
  // so the error shows even if the preview sends no notification.
  velmor::preview::PreviewController* p = controller();
  if (p == nullptr) return false;
  try {
    p->applyMask(mask);
  } catch (const std::exception&) {
    error = detail::textsOf(panel).updateMaskFailed();
    refresh.schedule();
    return false;
  }
  error.reset();
  refresh.schedule();
  return true;
}

// Applies a typed value and answers whether it was taken. Values outside the limits are refused,
// not clamped: 120 for the feather returns false and changes nothing. The finite test is needed
// for NaN, which would pass both comparisons.
async::Task<bool> MaskProperties::State::submitValue(const FieldSpec& spec, ClipMask shown, double value) {
  if (!std::isfinite(value) || value < spec.minimum || value > spec.maximum) co_return false;
  // The value is applied after the current task: a submit comes from inside the field's focus
  // handling, and a key press waits for it before it acts.
  auto done = std::make_shared<async::Completer<bool>>();
  // Published before the work is posted, so that an editKeys call in the meantime finds something
  // to wait for.
  pendingSubmit = done->future();
  // A copy of its own, because setConfig may clear pendingSubmit, or a later submit replace it,
  // while this one is still waiting.
  const async::SharedFuture<bool> applied = *pendingSubmit;
  const std::function<bool()> current = capture();
  config().container->executor().post([this, current, done, toMask = spec.toMask, shown, value] {
    // The check comes first: when it fails, this may already be gone, and the short circuit keeps
    // applyMask from being called on it. The future is completed with false then, so nobody waits
    // for ever.
    done->complete(current() && applyMask(toMask(shown, value)));
  });
  const bool result = co_await applied;
  co_return result;
}

// Opens a live edit on the preview and answers before it has really begun. Refused while another
// scrub runs or no preview is bound.
bool MaskProperties::State::startScrub(const FieldSpec& spec, const ClipMask& shown) {
  velmor::preview::PreviewController* p = controller();
  if (scrub || p == nullptr) return false;
  async::Task<bool> begin = p->beginMaskEdit();
  const std::function<bool()> current = capture();
  // The generation is read after beginMaskEdit, and updates are accepted only while the preview
  // still reports it.
  scrub = MaskScrub{
      spec.key, p->maskEditGeneration(), spec.toMask, shown, spec.shown(shown), spec.minimum, spec.maximum, spec.wraps};
  const std::int64_t generation = scrub->generation;
  QPointer<MaskProperties> self(panel);
  // Waits for the edit to begin and undoes the scrub if it does not. The values are passed as
  // parameters, not captured: parameters live in the coroutine's frame, whereas captures would die
  // with the temporary lambda at the first suspension.
  [](QPointer<MaskProperties> self, std::function<bool()> current, std::int64_t generation,
     async::Task<bool> begin) -> async::Task<void> {
    bool started = false;
    bool failed = false;
    try {
      started = co_await std::move(begin);
    } catch (...) {
      failed = true;
    }
    // Nothing is undone when the edit began, or when the panel or its scope has changed since. The
    // generation test after it protects a newer edit from being cancelled in place of this one.
    if (started || !self || !current()) co_return;
    State& s = *self->s_;
    velmor::preview::PreviewController* c = s.controller();
    if (c == nullptr || c->maskEditGeneration() != generation) co_return;
    c->cancelMaskEdit();
    s.scrub.reset();
    if (failed) s.error = detail::textsOf(self).maskPreviewFailed();
    s.refresh.schedule();
  }(self, current, generation, std::move(begin))
                                     .detach();
  refresh.schedule();
  return true;
}

// The distance counts from the start of the drag. For a feather starting at 20, a distance of 95
// gives 115, is held at 100 and stored as 1.0. Rotation is normalised instead, so it can be turned
// on past 180 degrees.
void MaskProperties::State::updateScrub(double distance) {
  velmor::preview::PreviewController* p = controller();
  if (!scrub || p == nullptr || p->maskEditGeneration() != scrub->generation) return;
  const double value = scrub->wraps ? velmor::preview::normalizeRotationDegrees(scrub->start + distance)
                                    : std::clamp(scrub->start + distance, scrub->minimum, scrub->maximum);
  p->updateMask(scrub->toMask(scrub->base, value));
}

// Commits the drag if the preview still holds it. If another edit has taken over, only the panel's
// own scrub is cleared and the preview is left alone.
void MaskProperties::State::endScrub() {
  velmor::preview::PreviewController* p = controller();
  if (scrub && p != nullptr && p->maskEditGeneration() == scrub->generation) {
    try {
      p->endMaskEdit();
      error.reset();
    } catch (const std::exception&) {
      error = detail::textsOf(panel).updateMaskFailed();
    }
  }
  scrub.reset();
  refresh.schedule();
}

// May be called without a scrub, as the rebinding, setConfig and the destructor do. During
// disposal no refresh is scheduled, because the panel is about to go.
void MaskProperties::State::cancelScrub() {
  velmor::preview::PreviewController* p = controller();
  if (scrub && p != nullptr && p->maskEditGeneration() == scrub->generation) p->cancelMaskEdit();
  scrub.reset();
  if (!disposing) refresh.schedule();
}

// Toggles the keys of one channel group, but only for the situation in which the button was
// pressed. It notes clip, mask, playhead and controller first, lets a pending value land, and then
// goes on only if all of them are still the same.
async::Task<void> MaskProperties::State::editKeys(std::vector<std::string> channels) {
  const std::function<bool()> current = capture();
  velmor::preview::PreviewController* p = controller();
  if (p == nullptr) co_return;
  // Keeps the controller alive across the wait. Otherwise a new controller could get the old
  // address and pass the comparison below.
  const EditorPreview held = bound;
  const std::optional<std::string> selected = p->selectedMaskId();
  const std::int64_t tick = p->positionTick();
  const timeline::ElementId element = config().element;
  // A field being typed in hands its value in first.
  if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && panel->isAncestorOf(focus)) focus->clearFocus();
  // Tested after clearFocus, since losing the focus is what makes a field submit its value. If
  // that value was not applied, no key is set either.
  if (pendingSubmit) {
    const async::SharedFuture<bool> submitted = *pendingSubmit;
    const bool applied = co_await submitted;
    if (!applied) co_return;
  }
  // Has to be the first step after the wait: the panel may have been deleted, and each member
  // access below needs it alive.
  if (!current()) co_return;
  // The position is compared too, so a key is never put at a tick the playhead has reached only
  // during the wait.
  velmor::preview::PreviewController* now = controller();
  if (now != held.get() || config().element != element || now->maskEditingElement() != element ||
      now->selectedMaskId() != selected || now->positionTick() != tick || scrub) {
    co_return;
  }
  try {
    now->toggleMaskKeys(channels);
  } catch (const std::exception&) {
    error = detail::textsOf(panel).updateKeyframesFailed();
  }
  refresh.schedule();
}

// --- building ------------------------------------------------------------------------------------

namespace {

// Wraps rows in a titled group inside a section. The rows come without a parent; adding them to
// the layout makes them children of the body.
QWidget* maskGroup(const QString& title, std::vector<QWidget*> rows) {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  for (QWidget* row : rows) column->addWidget(row);
  ui::AppPropertyGroup::Config g;
  g.title = detail::utf8(title);
  g.child = body;
  ui::AppPropertySection::Config s;
  s.child = new ui::AppPropertyGroup(std::move(g));
  return new ui::AppPropertySection(std::move(s));
}

QWidget* fieldRow(std::vector<QWidget*> children, QWidget* trailing) {
  ui::AppPropertyRow::Config c;
  c.children = std::move(children);
  c.trailing = trailing;
  c.reserveTrailing = true;
  return new ui::AppPropertyRow(std::move(c));
}

}  // namespace

// Makes the lasting widgets once, from the constructor and before the first update, because
// apply() uses them without null checks. The slots stay in place and have their content exchanged
// by the apply functions.
void MaskProperties::State::build() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  content = new QWidget;
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  auto* head = new QWidget;
  auto* headRow = new QHBoxLayout(head);
  headRow->setContentsMargins(0, 0, 0, 0);
  headRow->setSpacing(2);
  auto* title = new QLabel(texts.mask());
  title->setObjectName("mask-title");
  title->setFont(ui::fontOf(ui::AppTheme::propertySectionTitleStyle(t)));
  headRow->addWidget(title, 1);
  for (detail::WidgetSlot*& slot : headerSlots) headRow->addWidget(slot = new detail::WidgetSlot(QSize(24, 24)));
  auto* list = new QWidget;
  listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  auto* top = new QWidget;
  auto* topColumn = new QVBoxLayout(top);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  topColumn->addWidget(head);
  topColumn->addWidget(list);
  ui::AppPropertySection::Config section;
  section.child = top;
  inner->addWidget(new ui::AppPropertySection(std::move(section)));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // In the shape they keep, so the first update does not build their text fields again.
    fields[i] = new PropertyNumberInput(fieldConfig(kFields[i], MaskRecord{}));
  }
  for (detail::WidgetSlot*& slot : keySlots) slot = new detail::WidgetSlot(QSize(24, 24));
  shapeSlot = new detail::WidgetSlot(QSize(96, 24));
  resetSlot = new detail::WidgetSlot(QSize(24, 24));
  auto* shapeRow = new QWidget;
  auto* shapeLine = new QHBoxLayout(shapeRow);
  shapeLine->setContentsMargins(0, 0, 0, 0);
  shapeLine->addWidget(shapeSlot);
  shapeLine->addStretch(1);
  invertSlot = new detail::WidgetSlot(QSize(40, 24));
  auto* invertRow = new QWidget;
  auto* invertLine = new QHBoxLayout(invertRow);
  invertLine->setContentsMargins(0, 0, 0, 0);
  auto* invertTitle = new QLabel(texts.invert());
  invertTitle->setFont(ui::fontOf(ui::AppTheme::propertySectionTitleStyle(t)));
  invertLine->addWidget(invertTitle, 1);
  invertLine->addWidget(invertSlot);
  ui::AppPropertySection::Config invertSection;
  invertSection.child = invertRow;
  details = new QWidget;
  auto* detailColumn = new QVBoxLayout(details);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  detailColumn->setSpacing(0);
  // Key slots are numbered by channel group, not by their place on screen: position is 0, size 1,
  // rotation 2 and feather 3. Rotation sits in the position group here yet uses slot 2.
  detailColumn->addWidget(maskGroup(texts.type(), {fieldRow({shapeRow}, resetSlot)}));
  detailColumn->addWidget(
      maskGroup(texts.position(), {fieldRow({fields[0], fields[1]}, keySlots[0]), fieldRow({fields[2]}, keySlots[2])}));
  detailColumn->addWidget(maskGroup(texts.size(), {fieldRow({fields[3], fields[4]}, keySlots[1])}));
  detailColumn->addWidget(maskGroup(texts.feather(), {fieldRow({fields[5]}, keySlots[3])}));
  detailColumn->addWidget(new ui::AppPropertySection(std::move(invertSection)));
  inner->addWidget(details);
  column->addWidget(content);
  errorLine = new detail::ErrorLine;
  column->addWidget(errorLine);
  column->addStretch(1);
}

// --- the panel -----------------------------------------------------------------------------------

MaskProperties::MaskProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  // The height follows from the width, so the size policy has to announce it for a surrounding
  // layout to ask heightForWidth.
  setObjectName("mask-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  s_->operations.bind(s_->identity());
  s_->build();
  s_->binding = std::make_unique<detail::PreviewBinding>(
      config_.container, EditorPreviewKey{config_.projectId, config_.timelineId}, [this] {
        // Still null while the binding is being constructed. A notification from in there is
        // ignored, and the bindPreview call after the construction picks up the preview.
        if (s_->binding == nullptr) return;
        // A scrub belongs to the controller in bound, so it is cancelled before bindPreview
        // replaces that controller.
        s_->cancelScrub();
        s_->bindPreview();
        s_->watch();
      });
  s_->bindPreview();
  s_->watch();
  // Applied directly instead of waiting for the scheduled refresh, so the panel has its content
  // when the constructor returns.
  s_->update();
  // Whether the focus is inside decides whether the playhead alone updates the panel.
  s_->focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // isAncestorOf is false for the panel itself, so only focus in one of its descendants counts.
    const bool inside = now != nullptr && isAncestorOf(now);
    if (inside == s_->focused) return;
    s_->focused = inside;
    s_->refresh.schedule();
  });
}

MaskProperties::~MaskProperties() {
  // The order matters. The focus watch goes first, since deleting children can move the focus. The
  // disposing flag is set before the scrub is cancelled, so that no refresh is scheduled.
  // Disposing the scope makes the captured checks fail, and the release is posted while the
  // controller and the owner are still held.
  disconnect(s_->focusWatch);
  s_->disposing = true;
  s_->refresh.clear();
  s_->cancelScrub();
  s_->operations.dispose();
  s_->release();
  // The children's callbacks reach the state: they go while it lives.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

// Another project, timeline or clip ends the scrub and drops the pending submit and the error.
// That happens before config_ is replaced, while the state still describes the old target.
void MaskProperties::setConfig(Config config) {
  const bool same = config.projectId == config_.projectId && config.timelineId == config_.timelineId &&
                    config.element == config_.element;
  const bool container = config.container != config_.container;
  if (!same) {
    s_->cancelScrub();
    s_->pendingSubmit.reset();
    s_->error.reset();
  }
  config_ = std::move(config);
  // Done for each configuration; a changed identity makes the checks captured before it fail.
  s_->operations.bind(s_->identity());
  if (!same || container) {
    if (container) {
      s_->release();
      s_->bound.reset();
      s_->boundRecord.reset();
      // Emptied before the next one is made, so that a notification during its construction finds
      // null and returns.
      s_->binding.reset();
      s_->binding = std::make_unique<detail::PreviewBinding>(
          config_.container, EditorPreviewKey{config_.projectId, config_.timelineId}, [this] {
            if (s_->binding == nullptr) return;
            s_->cancelScrub();
            s_->bindPreview();
            s_->watch();
          });
    }
    s_->bindPreview();
    s_->watch();
  }
  // The record does not contain the whole configuration, so an equal one could hide a change.
  // Without a last record, the update applies in any case.
  s_->last.reset();
  s_->update();
}

// Skips the scheduling but not the comparison: an unchanged record still leaves the widgets alone.
void MaskProperties::refreshNow() { s_->update(); }
// Counts the records applied, not the calls of update().
int MaskProperties::updates() const noexcept { return s_->updates; }
bool MaskProperties::scrubbing() const noexcept { return s_->scrub.has_value(); }
QString MaskProperties::errorText() const { return s_->error.value_or(QString()); }
// Null without a preview; otherwise the token the current claim was made with.
const void* MaskProperties::editingOwner() const noexcept { return s_->owner.get(); }
int MaskProperties::heightForWidth(int width) const { return detail::layoutHeightFor(this, width); }

bool MaskProperties::event(QEvent* event) {
  // A change of size inside the panel alters the height it needs, so the request is passed on to
  // the parent's layout.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
