/*
 * Edits the four corner points of a clip's distortion as X and Y numbers, with buttons to edit on
 * the preview, reset and set keyframes. refresh() asks the panel core for the clip's animation,
 * shownNow() reduces everything visible to a Shown value, and apply() fills the widgets only if
 * that value changed. Edits leave through the core's run() as transform commands, and their
 * results come back by the next refresh. Corners are held as fractions of a frame and shown
 * multiplied by its size. The widgets must be built before the core is bound, and the preview is
 * told to release this panel when the binding changes or the panel goes away.
 */
#include <velmor/features/properties/distortion_properties.hpp>

#include <string_view>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "layer_editor_rows.hpp"
#include "layer_panel_core.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties {

namespace {

using Commands = editor::EditorPropertyCommands;
using editor::ClipTransform;
using editor::TransformChannel;

using detail::idsOf;
using detail::kResetGlyph;
// Both arrays, cornerLabel() and the corner index share one order, clockwise from the top left. A
// change in one has to be made in all of them, or a field would edit another corner than its label
// says.
constexpr std::array<std::string_view, 4> kCornerNames{"topLeft", "topRight", "bottomRight", "bottomLeft"};
constexpr std::array<TransformChannel, 4> kCornerChannels{
    TransformChannel::distortTopLeft, TransformChannel::distortTopRight, TransformChannel::distortBottomRight,
    TransformChannel::distortBottomLeft};

// The ids of all four corners in one list, for the group's key button and menu and for the test
// whether the distortion is animated.
std::vector<std::string> allDistortionIds() {
  std::vector<std::string> ids;
  for (const TransformChannel channel : kCornerChannels) {
    for (std::string& id : idsOf(channel)) ids.push_back(std::move(id));
  }
  return ids;
}

QString cornerLabel(const l10n::AppLocalizations& texts, int corner) {
  switch (corner) {
    case 0:
      return texts.distortionTopLeft();
    case 1:
      return texts.distortionTopRight();
    case 2:
      return texts.distortionBottomRight();
    default:
      return texts.distortionBottomLeft();
  }
}

// Replaces every child widget of `holder`'s row by `children`.
void replaceRow(QWidget* holder, const std::vector<QWidget*>& children) {
  // The holder's layout must be a QHBoxLayout, as build() gives buttons_; the cast does not check
  // it.
  auto* row = static_cast<QHBoxLayout*>(holder->layout());
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // The old widget leaves the row at once but is deleted only from the event loop, because the
      // replacement may be running inside that widget's own click.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() hands the item over to the caller. Deleting it does not delete the widget, and a
    // stretch has an item with no widget.
    delete item;
  }
  for (QWidget* child : children) row->addWidget(child);
  // The earlier stretch was taken out with the other items, so it is added anew to keep the
  // buttons at the left.
  row->addStretch(1);
}

}  // namespace

// What the section shows; a refresh that gives the same changes nothing.
struct DistortionProperties::Shown {
  // The address of the kernel's current state, used only for comparison and never followed. A
  // different state makes the panel apply again even if the eight numbers are equal.
  const void* version = nullptr;
  std::int64_t offset = 0;  // only while the distortion has keys
  bool inside = false;
  // Whether the fields and actions accept input; see shownNow() for the conditions.
  bool enabled = false;
  bool editing = false;
  bool perspective = false;
  bool hasPreview = false;
  bool failed = false;
  // X and Y by turns, so corner c has its X at c * 2 and its Y at c * 2 + 1.
  std::array<double, 8> values{};
  // Width and height by which the fractions are multiplied for display.
  std::pair<double, double> frame{};
  bool operator==(const Shown&) const = default;
};

DistortionProperties::DistortionProperties(ClipPanelConfig config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      core_(std::make_unique<detail::LayerPanelCore>("setTransform", [this] { refresh(); })) {
  setObjectName("distortion-properties");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Comes before bind() and refresh(), which may write into the widgets made here.
  build();
  core_->bind(
      {config_.projectId, config_.timelineId, config_.session, config_.container, config_.sequence, config_.clip},
      [this](EditorPreview previous) { release(previous); });
  refresh();
}

DistortionProperties::~DistortionProperties() {
  // The panel's address is the owner it gave when editing started, so the same address is used to
  // end it.
  if (velmor::preview::PreviewController* p = core_->preview()) p->releaseDistortionEditing(this);
}

void DistortionProperties::setConfig(ClipPanelConfig config) {
  config_ = std::move(config);
  // Taken before bind(), which may put another preview in its place; the old one still has to be
  // released.
  velmor::preview::PreviewController* before = core_->preview();
  if (core_->bind(
          {config_.projectId, config_.timelineId, config_.session, config_.container, config_.sequence, config_.clip},
          [this](EditorPreview previous) { release(previous); })) {
    if (before != nullptr) before->releaseDistortionEditing(this);
    // Forgets what was shown and empties the fields, so no value or submit action of the former
    // binding remains, even if the refresh below finds no animation and only hides the section.
    shown_.reset();
    for (PropertyNumberInput* field : fields_) field->setConfig({});
  }
  refresh();
}

void DistortionProperties::release(const EditorPreview& preview) {
  // After the current task: the release may come from inside the preview's own notification.
  if (!preview) return;
  // The task takes a copy of the preview and the bare address of the panel. It calls nothing on
  // the panel, so it can run after the panel is gone.
  const void* owner = this;
  config_.session->editorSession().executor().post([preview, owner] { preview->releaseDistortionEditing(owner); });
}

void DistortionProperties::refreshNow() { refresh(); }
PropertyEditController& DistortionProperties::controller() const { return core_->controller(); }

// Makes the widgets once. Later refreshes fill the slots and set configs, so the text fields stay
// in place while the values change.
void DistortionProperties::build() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  buttons_ = new QWidget;
  auto* buttonRow = new QHBoxLayout(buttons_);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  buttonRow->setSpacing(4);
  column->addWidget(buttons_);
  detail::ModeRow::Config mode;
  mode.key = "distortion-mode";
  mode_ = new detail::ModeRow(std::move(mode));
  column->addWidget(mode_);
  for (int corner = 0; corner < 4; ++corner) {
    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(cornerLabel(texts, corner));
    label->setObjectName(QString::fromStdString("distortion-" + std::string(kCornerNames[corner]) + "-label"));
    const ui::ThemeData& t = ui::AppTheme::of(this);
    label->setFont(ui::fontOf(t.textTheme.labelSmall));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
    label->setPalette(palette);
    titleRow->addWidget(label, 1);
    cornerMenus_[corner] = new detail::WidgetSlot(QSize(24, 24));
    titleRow->addWidget(cornerMenus_[corner]);
    column->addWidget(title);
    std::vector<QWidget*> pair;
    for (int axis = 0; axis < 2; ++axis) {
      // In the shape it keeps: the first update does not build its text field again.
      PropertyNumberInput::Config shape;
      shape.label = shape.prefix = axis == 0 ? "X" : "Y";
      shape.inlineLabel = true;
      // Stored by corner and axis: the Y of the bottom right corner, corner 2 and axis 1, is field
      // 5.
      fields_[corner * 2 + axis] = new PropertyNumberInput(std::move(shape));
      pair.push_back(fields_[corner * 2 + axis]);
    }
    cornerKeys_[corner] = new detail::WidgetSlot(QSize(24, 24));
    ui::AppPropertyRow::Config row;
    row.children = pair;
    row.trailing = cornerKeys_[corner];
    column->addWidget(new ui::AppPropertyRow(std::move(row)));
  }
  error_ = new detail::ErrorLine;
  column->addWidget(error_);
  // Empty slots for now; apply() puts the key button and the menu into them, since both depend on
  // the current animation.
  groupKey_ = new detail::WidgetSlot(QSize(24, 24));
  groupMenu_ = new detail::WidgetSlot(QSize(24, 24));
  ui::AppPropertyGroup::Config group;
  group.title = detail::utf8(texts.distortion());
  group.actions = {groupKey_, groupMenu_};
  group.child = body;
  ui::AppPropertySection::Config section;
  section.child = new ui::AppPropertyGroup(std::move(group));
  section_ = new ui::AppPropertySection(std::move(section), this);
}

std::shared_ptr<DistortionProperties::Shown> DistortionProperties::shownNow(
    const PropertyClipAnimation& animation) const {
  auto next = std::make_shared<Shown>();
  velmor::preview::PreviewController* preview = core_->preview();
  const bool live = core_->previewLive();
  std::optional<velmor::preview::PreviewVisual> visual;
  if (preview != nullptr) visual = preview->visualForProperties(config_.clip);
  // While the preview is live its transform is shown, so the numbers follow what is on the canvas.
  // Otherwise, or when the preview has no visual for the clip, they come from the clip's record at
  // the current source tick.
  const ClipTransform shown =
      live && visual ? visual->transform : ClipTransform::fromRecord(animation.record(), animation.keys().sourceTick());
  next->values = shown.distortion.values();
  // A visual gives the frame size even when the preview is not live; without one the project
  // canvas stands in.
  if (visual) {
    const velmor::preview::CanvasSize size = visual->geometry.distortionSize();
    next->frame = {size.width, size.height};
  } else {
    const execution::ProjectCanvas canvas = config_.session->editorSession().canvas();
    next->frame = {canvas.width, canvas.height};
  }
  next->version = config_.session->editorSession().timeline(config_.sequence).kernel.current().get();
  next->inside = animation.inside();
  // Without keys the values do not depend on the playhead, so the offset stays 0 and moving the
  // playhead does not force a new apply.
  next->offset = animation.animated(allDistortionIds()) ? animation.offset() : 0;
  // No input while an operation runs, while the playhead is outside the clip, or while the preview
  // is live.
  next->enabled = !core_->controller().running() && next->inside && !live;
  // True only for this clip: editing that is active on another one leaves the button at its "edit"
  // text.
  next->editing = preview != nullptr && preview->distortionEditingElement() == config_.clip;
  next->perspective = perspective_;
  next->hasPreview = preview != nullptr;
  next->failed = core_->controller().failed();
  return next;
}

void DistortionProperties::refresh() {
  const std::optional<PropertyClipAnimation> animation = core_->animation();
  if (!animation) {
    // Clearing this makes the next refresh with an animation apply in full, even if its values
    // equal the ones shown before the section was hidden.
    shown_.reset();
    section_->hide();
    updateGeometry();
    return;
  }
  std::shared_ptr<Shown> next = shownNow(*animation);
  // Stops here when nothing visible changed, which keeps buttons and menus from being replaced on
  // each notification.
  if (shown_ && *shown_ == *next) return;
  shown_ = std::move(next);
  frame_ = shown_->frame;
  apply(*shown_, *animation);
  section_->show();
  updateGeometry();
}

void DistortionProperties::apply(const Shown& shown, const PropertyClipAnimation& animation) {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const std::shared_ptr<const PropertyKeyframeControls> controls = core_->keyframeControls(animation, shown.enabled);
  const std::string label = detail::utf8(texts.distortion());
  groupKey_->setChild(controls->button(this, allDistortionIds(), label, "distortion-key"));
  groupMenu_->setChild(controls->menu(this, allDistortionIds(), label, "distortion"));

  applyControls(shown);
  applyCorners(shown, *controls);
  error_->setText(shown.failed ? texts.updateOperationFailed() : QString());
}

void DistortionProperties::applyControls(const Shown& shown) {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const detail::LayerPanelCore* core = core_.get();
  const timeline::ElementId clip = config_.clip;
  const timeline::SequenceId sequence = config_.sequence;
  std::function<void()> toggle;
  if (shown.enabled && shown.hasPreview) {
    // The editing flag is the one the button was drawn with, so the press does what its text says;
    // the perspective mode is read at the press. The preview is looked up again when the operation
    // runs, as it may be gone by then.
    toggle = [this, core, clip, editing = shown.editing] {
      const void* owner = this;
      const bool perspective = perspective_;
      core->run(
              [core, clip, editing, owner, perspective](Commands&, std::int64_t) {
                if (velmor::preview::PreviewController* p = core->preview()) {
                  p->setDistortionEditing(editing ? std::nullopt : std::optional(clip), owner, perspective);
                }
              },
              true)
          .detach();
    };
  }
  const ui::ThemeData& t = ui::AppTheme::of(this);
  ui::AppStyledButton::Config edit;
  edit.style = ui::AppTheme::toolbarButtonStyle(t);
  edit.text = detail::utf8(shown.editing ? texts.finishDistortion() : texts.editDistortion());
  edit.key = "distortion-edit";
  edit.onPressed = std::move(toggle);
  std::function<void()> reset;
  if (shown.enabled) {
    // Replaces only the distortion by a default one and keeps the rest of the transform. The clip
    // and sequence are captured by value, so the action stays with the clip it was drawn for.
    reset = [core, clip, sequence] {
      core->run([clip, sequence](Commands& commands, std::int64_t tick) {
            commands.setTransform(
                [](const ClipTransform& t) { return t.copyWith({.distortion = editor::ClipDistortion{}}); },
                clip.value(), sequence, tick);
          })
          .detach();
    };
  }
  replaceRow(buttons_, {new ui::AppStyledButton(std::move(edit)),
                        detail::inspectorIconButton(this, kResetGlyph, texts.resetDistortion(), "distortion-reset",
                                                    std::move(reset))});

  detail::ModeRow::Config mode;
  mode.key = "distortion-mode";
  // The mode belongs to the panel and not to the clip, so changing it writes no command.
  mode.value = shown.perspective ? 1 : 0;
  mode.options = {{0, texts.freeDistortion()}, {1, texts.perspectiveDistortion()}};
  mode.label = texts.distortion();
  mode.emptyLabel = texts.freeDistortion();
  if (shown.enabled) {
    mode.onChanged = [this, core, clip](int value) {
      perspective_ = value == 1;
      velmor::preview::PreviewController* p = core->preview();
      // When this clip is being edited on the preview, the new mode is handed over at once;
      // otherwise it waits for the next start of editing. The refresh then sees a different Shown
      // and redraws the row.
      if (p != nullptr && p->distortionEditingElement() == clip) p->setDistortionEditing(clip, this, perspective_);
      refresh();
    };
  }
  mode_->setConfig(std::move(mode));
}

// Fills each corner's menu, key button and two fields. The menu and the key button act on that
// corner's channel alone, unlike those in the group's header.
void DistortionProperties::applyCorners(const Shown& shown, const PropertyKeyframeControls& controls) {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  const detail::LayerPanelCore* core = core_.get();
  const timeline::ElementId clip = config_.clip;
  const timeline::SequenceId sequence = config_.sequence;
  const PropertyOperationKey key = core_->operationKey();
  for (int corner = 0; corner < 4; ++corner) {
    const std::string name = "distortion-" + std::string(kCornerNames[corner]);
    const QString cornerText = cornerLabel(texts, corner);
    cornerMenus_[corner]->setChild(controls.menu(this, idsOf(kCornerChannels[corner]), detail::utf8(cornerText), name));
    cornerKeys_[corner]->setChild(
        controls.button(this, idsOf(kCornerChannels[corner]), detail::utf8(cornerText), name + "-key"));
    for (int axis = 0; axis < 2; ++axis) {
      PropertyNumberInput::Config f;
      f.key = name + (axis == 0 ? "-x" : "-y");
      f.label = f.prefix = axis == 0 ? "X" : "Y";
      f.inlineLabel = true;
      f.decimalPlaces = 2;
      f.operationKey = key;
      // A fraction of 0.25 in a frame 1920 wide shows as 480; Y uses the height in the same way.
      f.value = shown.values[corner * 2 + axis] * (axis == 0 ? shown.frame.first : shown.frame.second);
      f.enabled = shown.enabled;
      // Keeps the frame the number was shown with, so the typed value is divided by the same size:
      // 480 / 1920 gives 0.25 again, even if the panel has since got another frame. The run is
      // returned to the field, where the buttons above detach theirs.
      f.onSubmit = [core, clip, sequence, corner, axis, frame = shown.frame](double value) {
        return core->run([clip, sequence, corner, axis, value, frame](Commands& commands, std::int64_t tick) {
          commands.setTransform(
              [corner, axis, value, frame](const ClipTransform& t) {
                // The other axis is taken from the transform the command is given, not from the
                // displayed numbers, so editing X does not write back a rounded Y.
                const auto [x, y] = t.distortion.corners()[corner];
                return t.copyWith({.distortion = t.distortion.withCorner(corner, axis == 0 ? value / frame.first : x,
                                                                         axis == 1 ? value / frame.second : y)});
              },
              clip.value(), sequence, tick);
        });
      };
      fields_[corner * 2 + axis]->setConfig(std::move(f));
    }
  }
}

QString DistortionProperties::errorText() const { return error_->text(); }

int DistortionProperties::heightForWidth(int width) const {
  // A hidden section takes no height. isVisibleTo() ignores whether the panel itself is on screen
  // yet, so the answer is right before the first show.
  return section_->isVisibleTo(this) ? section_->heightForWidth(width) : 0;
}

// The panel has no layout of its own, so the section is placed by hand over the whole area.
void DistortionProperties::resizeEvent(QResizeEvent*) { section_->setGeometry(rect()); }

bool DistortionProperties::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    // The section's needs can change without a change of the panel's size, so it is placed again
    // here. The handler does not use its event, which is why null will do.
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

}  // namespace velmor::features::properties
