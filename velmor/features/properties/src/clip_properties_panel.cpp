/*
 * Shows one clip's properties as a header for choosing a category above a scrolled view of that
 * category. The choice is held outside the panel, in a provider keyed by project, timeline and
 * clip: picking a category only writes it there, and the listener then rebuilds header and view. A
 * new reading of the clip goes either into the existing view or, when the categories, the
 * selection or the color media changed, into a rebuilt one. Scroll offsets are kept per clip and
 * category in a map the configuration points to, and are put back once new content is tall enough.
 */
#include "clip_properties_panel.hpp"

#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "elided_text.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/audio_properties.hpp>
#include <velmor/features/properties/color_interpretation_properties.hpp>
#include <velmor/features/properties/mask_properties.hpp>
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/speed_properties.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties::detail {

namespace {

// Holds one child that fills it; a replaced child goes after the current event.
class Holder final : public QWidget {
 public:
  // Takes over the child; null leaves the holder empty. The old child is deleted later because it
  // may be the header whose own handler led to this call.
  void setChild(QWidget* child) {
    if (child_) {
      child_->hide();
      child_->setParent(nullptr);
      child_->deleteLater();
    }
    child_ = child;
    if (child_ == nullptr) return;
    child_->setParent(this);
    // There is no layout here. The child gets the full area now and again on each resize.
    child_->setGeometry(rect());
    child_->show();
  }
  [[nodiscard]] QSize sizeHint() const override { return child_ ? child_->sizeHint() : QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (child_) child_->setGeometry(rect());
  }

 private:
  // Reads as null if the child is deleted elsewhere, so the resize and size hint checks hold.
  QPointer<QWidget> child_;
};

// A label and its value: a property group whose title row ends with the value.
QWidget* propertyRow(const QString& label, const QString& value, const char* key, QWidget* context) {
  auto* shown = new ElidedText({.text = value,
                                .maxLines = 1,
                                .style = ui::AppTheme::propertyLabelStyle(ui::AppTheme::of(context)),
                                .muted = true,
                                .alignment = Qt::AlignTrailing});
  shown->setObjectName(QString::fromLatin1(key));
  // Short values keep their full width and long ones may shrink to 160 and be elided: a hint of 90
  // gives a minimum of 90, a hint of 400 gives 160.
  shown->setMinimumWidth(std::min(160, shown->sizeHint().width()));
  ui::AppPropertyGroup::Config g;
  g.title = utf8(label);
  g.actions = {shown};
  ui::AppPropertySection::Config s;
  s.child = new ui::AppPropertyGroup(std::move(g));
  return new ui::AppPropertySection(std::move(s));
}

}  // namespace

// Everything behind the panel. Widget handlers and the choice listener capture this object, so
// they have to be gone before it is.
struct ClipPropertiesPanel::State {
  State(ClipPropertiesPanel* p, ClipPanelConfig c) : panel(p), config(std::move(c)) {}

  ClipPropertiesPanel* panel;
  ClipPanelConfig config;
  std::vector<PropertyCategory> categories;
  PropertyCategory category = PropertyCategory::basic;
  // Null until watchChoice() has run; select() and choiceChanged() use it unchecked.
  PropertyCategoryChoice* choice = nullptr;
  providers::Subscription choiceWatch;
  Holder* header = nullptr;
  std::unique_ptr<ui::ScrollController> scroller = std::make_unique<ui::ScrollController>();
  QScrollArea* scroll = nullptr;
  QWidget* view = nullptr;
  // Where the current view's offset is stored in config.offsets. Empty until the first show(), and
  // nothing is recorded before that.
  std::string scrollKey;
  // The offset still to be put back for the current view. While it is set, scrolled() records
  // nothing, so the bar's passing values can't overwrite the saved one.
  std::optional<int> pendingOffset;
  // Views replaced during one of their own handlers, until deleted.
  std::vector<QPointer<QWidget>> retired;

  workspace::EditorTimelineSession& session() const { return config.controller->session(); }
  [[nodiscard]] PropertyCategoryKey choiceKey() const {
    return {config.projectId, config.timelineId, clipKey(config.sequence, config.record.id())};
  }
  void build();
  void watchChoice();
  void choiceChanged();
  // Changes nothing in the panel itself; the update comes back through choiceChanged().
  void select(PropertyCategory next) { choice->choose(next); }
  void show();
  QWidget* makeView();
  QWidget* basicView();
  [[nodiscard]] PictureProperties::Config picture(bool animation) const;
  void updateView();
  void scrolled(int value);
  void rangeChanged(int maximum);
};

PictureProperties::Config ClipPropertiesPanel::State::picture(bool animation) const {
  // Picture and animation use the same view class and inputs; only this last flag tells them
  // apart.
  return {config.projectId, config.timelineId, config.controller, config.container,
          config.sequence,  config.record,     animation};
}

QWidget* ClipPropertiesPanel::State::basicView() {
  const l10n::AppLocalizations& texts = textsOf(panel);
  QString kind;
  switch (config.record.structure()) {
    case timeline::ElementStructure::content:
      // The payload's type is shown as it is stored, untranslated; a clip without one is named as
      // unbound media.
      kind = config.payloadType ? QString::fromStdString(*config.payloadType) : texts.unboundMedia();
      break;
    case timeline::ElementStructure::gap:
      kind = texts.gap();
      break;
    case timeline::ElementStructure::container:
      kind = texts.compoundClip();
      break;
  }
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(propertyRow(texts.type(), kind, "property-type", panel));
  column->addWidget(propertyRow(texts.status(), config.record.enabled() ? texts.enable() : texts.disable(),
                                "property-status", panel));
  return body;
}

// Makes the widget for the current category from the current configuration. It never returns null,
// which show() relies on.
QWidget* ClipPropertiesPanel::State::makeView() {
  workspace::EditorTimelineSession& s = session();
  switch (category) {
    case PropertyCategory::picture:
      // Made under the pane, so it is arranged for the pane's theme at once.
      return new PictureProperties(picture(false), panel);
    case PropertyCategory::animation:
      return new PictureProperties(picture(true), panel);
    case PropertyCategory::color:
      // All three are required, as the asset and the track are dereferenced right below.
      if (config.payloadType == "video" && config.colorAsset && config.videoTrack) {
        return new ColorInterpretationProperties(
            {config.projectId, config.timelineId, &s, config.container, *config.colorAsset, *config.videoTrack});
      }
      return new QWidget;  // a video without its media shows nothing here
    case PropertyCategory::mask:
      return new MaskProperties({config.projectId, config.timelineId, config.container, config.record.id()});
    case PropertyCategory::audio:
      return new AudioProperties({&s, config.sequence, config.record, config.hasAudio});
    case PropertyCategory::speed:
      return new SpeedProperties({&s, config.sequence, config.record.id()});
    case PropertyCategory::basic:
      return basicView();
  }
  return new QWidget;
}

// Makes the lasting parts once: header holder, scroll area and frame. Their contents are left to
// show().
void ClipPropertiesPanel::State::build() {
  header = new Holder;
  scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("property-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroller->attach(scroll);
  QScrollBar* bar = scroll->verticalScrollBar();
  QObject::connect(bar, &QScrollBar::valueChanged, panel, [this](int value) { scrolled(value); });
  // A range change is the sign that new content has been measured, which is when a saved offset
  // can be applied.
  QObject::connect(bar, &QScrollBar::rangeChanged, panel, [this](int, int maximum) { rangeChanged(maximum); });
  auto* fade = new ui::ScrollEdgeFade({.controller = scroller.get(), .child = scroll});
  ui::WorkspacePanel::Config w;
  w.header = header;
  w.headerHeight = config.headerHeight;
  w.body = fade;
  auto* frame = new ui::WorkspacePanel(std::move(w), panel);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);
}

void ClipPropertiesPanel::State::watchChoice() {
  // Closing first leaves at most one listener, whichever way this is called.
  choiceWatch.close();
  choice = &config.container->notifier(propertyCategoryProvider(choiceKey()));
  choiceWatch =
      config.container->listen(propertyCategoryProvider(choiceKey()),
                               [this](const auto*, const std::optional<PropertyCategory>&) { choiceChanged(); });
}

void ClipPropertiesPanel::State::choiceChanged() {
  // The stored choice may be absent or not offered for this clip, so it is resolved against the
  // current categories rather than taken directly.
  const PropertyCategory next = selectedCategory(categories, choice->state());
  // Choosing the shown category again keeps the view and whatever is being edited in it.
  if (next == category && view != nullptr) return;
  category = next;
  show();
}

// The header for the selected category, and its view in the scroll view at its own offset.
void ClipPropertiesPanel::State::show() {
  header->setChild(config.header(panel, categories, category, [this](PropertyCategory next) { select(next); }));
  // The key and the pending offset are set before the old content is taken out. Bar values
  // reported during the exchange are then not stored under the previous category's key.
  scrollKey = "property-scroll/" + config.sequence.value() + "/" + config.record.id().value() + "/" +
              std::string(name(category));
  const auto saved = config.offsets->find(scrollKey);
  // Zero needs no restoring, since new content starts at the top.
  pendingOffset =
      saved != config.offsets->end() && saved->second > 0 ? std::optional<int>(saved->second) : std::nullopt;
  // takeWidget() hands the old content over without a parent, so it is ours to delete. It is kept
  // in retired in case the panel goes first.
  if (QWidget* old = scroll->takeWidget()) {
    old->hide();
    old->deleteLater();
    std::erase_if(retired, [](const QPointer<QWidget>& w) { return w.isNull(); });
    retired.emplace_back(old);
  }
  view = makeView();
  // A view that names itself keeps its name; the others get a common one.
  view->setObjectName(view->objectName().isEmpty() ? QStringLiteral("property-view") : view->objectName());
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("property-body"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(view);
  column->addStretch(1);
  body->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  // This sets the bar to 0. With an offset pending, that zero is not recorded.
  scroll->setWidget(body);
}

void ClipPropertiesPanel::State::scrolled(int value) {
  // The bar's moves count as the user's place only when nothing is waiting to be restored.
  if (pendingOffset || scrollKey.empty()) return;
  (*config.offsets)[scrollKey] = value;
}

// Put back as soon as the content is tall enough: during the layout, before anything is painted.
void ClipPropertiesPanel::State::rangeChanged(int maximum) {
  if (!pendingOffset) return;
  const int wanted = *pendingOffset;
  // Cleared before the bar is set, so the final value is recorded again. With 300 wanted and a
  // maximum of 120, the bar goes to 120 and 300 stays pending; once the maximum reaches 500, the
  // bar goes to 300 and the wait ends.
  if (maximum >= wanted) pendingOffset.reset();
  scroll->verticalScrollBar()->setValue(std::min(wanted, maximum));
}

// The same clip read anew: a view whose inputs changed is made again, the others follow.
void ClipPropertiesPanel::State::updateView() {
  // The view's class decides how it is updated. It fits the category, because setConfig() rebuilds
  // instead when the selection changes.
  if (auto* p = dynamic_cast<PictureProperties*>(view)) {
    p->setConfig(picture(category == PropertyCategory::animation));
  } else if (auto* a = dynamic_cast<AudioProperties*>(view)) {
    a->setConfig({&session(), config.sequence, config.record, config.hasAudio});
  } else if (auto* m = dynamic_cast<MaskProperties*>(view)) {
    m->setConfig({config.projectId, config.timelineId, config.container, config.record.id()});
  } else if (auto* sp = dynamic_cast<SpeedProperties*>(view)) {
    sp->setConfig({&session(), config.sequence, config.record.id()});
  } else {
    // The remaining views, such as the basic one, are made anew; their offset returns through the
    // pending mechanism.
    show();
  }
}

ClipPropertiesPanel::ClipPropertiesPanel(ClipPanelConfig config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this, std::move(config))) {
  setObjectName(QStringLiteral("clip-properties"));
  // The order matters from here: the choice is resolved against the categories, watchChoice() must
  // have set choice before its state is read, and show() needs the header and scroll area from
  // build().
  s_->categories = categoriesForClip(s_->config.record, s_->config.payloadType);
  s_->build();
  s_->watchChoice();
  s_->category = selectedCategory(s_->categories, s_->choice->state());
  s_->show();
}

ClipPropertiesPanel::~ClipPropertiesPanel() {
  // No choice may arrive while the views are being taken down. Retired views have no parent, so
  // the search for direct children below would miss them.
  s_->choiceWatch.close();
  for (const QPointer<QWidget>& old : s_->retired) delete old.data();
  // The views reach the state and the scroll controller: they go first.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

// Expects the same clip as before: the choice listener stays on the key it was opened with.
void ClipPropertiesPanel::setConfig(ClipPanelConfig config) {
  // Compared before the new configuration is moved into place, as the old values are lost after
  // that.
  const bool colorChanged = config.colorAsset != s_->config.colorAsset || config.videoTrack != s_->config.videoTrack;
  s_->config = std::move(config);
  std::vector<PropertyCategory> next = categoriesForClip(s_->config.record, s_->config.payloadType);
  const PropertyCategory selected = selectedCategory(next, s_->choice->state());
  if (next != s_->categories || selected != s_->category || colorChanged) {
    s_->categories = std::move(next);
    s_->category = selected;
    s_->show();
    return;
  }
  s_->updateView();
}

const ClipPanelConfig& ClipPropertiesPanel::config() const noexcept { return s_->config; }
const std::vector<PropertyCategory>& ClipPropertiesPanel::categories() const noexcept { return s_->categories; }
PropertyCategory ClipPropertiesPanel::category() const noexcept { return s_->category; }
// Valid only until the next show(), which puts another view in its place.
QWidget* ClipPropertiesPanel::view() const noexcept { return s_->view; }
QScrollArea* ClipPropertiesPanel::scrollArea() const noexcept { return s_->scroll; }

}  // namespace velmor::features::properties::detail
