/*
 * Shows the one properties view that fits the current selection and keeps it in step with the
 * session. A session change picks the inspector controller, whose notifications lead to choose;
 * that reads the selection into a Choice and either reconfigures the present view or builds
 * another. Loading and failure bypass the selection and put up their own views. Views borrow
 * pointers to the state, container and controller, so on destruction they go first, before the
 * listener and the watches.
 */
#include <velmor/features/properties/properties_content.hpp>

#include <utility>

#include <QtCore/QPointer>
#include <QtWidgets/QBoxLayout>

#include "clip_properties_panel.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/caption_properties.hpp>
#include <velmor/features/properties/project_properties.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_ui/buttons.hpp>

namespace velmor::features::properties {

namespace {

using Session = std::shared_ptr<workspace::EditorTimelineSession>;
using SessionValue = providers::AsyncValue<Session>;
using Shown = PropertiesContent::Shown;

// What the selection asks the content to show.
struct Choice {
  Shown shown = Shown::nothing;
  qint64 count = 0;
  // Sequence and record are set together, and only when exactly one clip is selected; the clip and
  // caption configurations dereference both.
  std::optional<timeline::SequenceId> sequence;
  std::optional<timeline::ElementRecord> record;
  std::optional<std::string> payloadType;
  std::optional<std::string> colorAsset;
  std::optional<std::int64_t> videoTrack;
  bool hasAudio = false;
  // Whether the shown view can take this choice in place.
  [[nodiscard]] bool sameView(const Choice& other) const {
    if (shown != other.shown) return false;
    // The hint's text contains the count and is fixed when built, so going from 2 to 3 selected
    // clips needs a new view.
    if (shown == Shown::hint) return count == other.count;
    // Another clip gets a new panel, while a changed record of the same clip updates the panel in
    // place. Captions fall through to true, so one caption view serves whichever caption is
    // selected.
    if (shown == Shown::clip) return sequence == other.sequence && record->id() == other.record->id();
    return true;
  }
};

}  // namespace

struct PropertiesContent::State {
  State(PropertiesContent* c, providers::ProviderContainer& p, Config config)
      : content(c), container(p), config(std::move(config)) {}

  PropertiesContent* content;
  providers::ProviderContainer& container;
  Config config;
  providers::Subscription sessionWatch;
  providers::Subscription inspectorWatch;
  PropertiesInspector controller;
  // 0 means that no listener is registered.
  providers::ChangeNotifier::ListenerId controllerListener = 0;
  QWidget* view = nullptr;
  Choice choice;
  // Lives here rather than in a panel, so scroll offsets outlast the clip panel that wrote them
  // when another takes its place.
  detail::ScrollOffsets offsets;
  // Counts the calls to choose, including those that only update the view in place.
  int choices = 0;
  // Views replaced during one of their own handlers, kept with what they read until deleted.
  std::vector<std::pair<QPointer<QWidget>, PropertiesInspector>> retired;

  [[nodiscard]] workspace::TimelineKey key() const { return {config.projectId, config.timelineId}; }
  void sessionChanged(const SessionValue& value);
  void take(const PropertiesInspector& next);
  void choose();
  [[nodiscard]] Choice read() const;
  void replace(QWidget* next, const Choice& chosen);
  QWidget* message(const QString& text);
  QWidget* build(const Choice& chosen);
  [[nodiscard]] detail::ClipPanelConfig clipConfig(const Choice& chosen);
  [[nodiscard]] CaptionProperties::Config captionConfig(const Choice& chosen) const;
  void clear();
};

void PropertiesContent::State::sessionChanged(const SessionValue& value) {
  // Covers an error, a value that has not arrived and a null session pointer alike; only the first
  // is shown as a failure.
  if (value.hasError() || !value.value || !*value.value) {
    // Closed so that no inspector change can call choose while there is no session. The next
    // session opens the watch again.
    inspectorWatch.close();
    take(nullptr);
    Choice chosen;
    chosen.shown = value.hasError() ? Shown::failure : Shown::pending;
    // A repeated pending or failure keeps its view instead of building the same one again.
    if (view == nullptr || !choice.sameView(chosen)) replace(build(chosen), chosen);
    return;
  }
  // Later sessions reuse the open watch, since the key never changes in this code.
  if (!inspectorWatch.active()) {
    inspectorWatch = container.listen(propertiesInspectorProvider(key()),
                                      [this](const PropertiesInspector*, const PropertiesInspector& next) {
                                        take(next);
                                        choose();
                                      });
  }
  // Fetches the present controller at once instead of waiting for the watch to report a change.
  take(container.read(propertiesInspectorProvider(key())));
  choose();
}

void PropertiesContent::State::take(const PropertiesInspector& next) {
  // The same controller keeps its listener, so calling this repeatedly never registers twice.
  if (next == controller) return;
  // The old controller may live on elsewhere, and its notifications must not reach this state any
  // longer.
  if (controller && controllerListener != 0) controller->removeListener(controllerListener);
  controllerListener = 0;
  controller = next;
  if (controller) controllerListener = controller->addListener([this] { choose(); });
}

// Derives the whole choice from the controller without touching any widget. Without a controller
// it is nothing; without a sequence or a selected clip it is the project; two or more clips give
// the hint; one clip gives a caption or a clip view.
Choice PropertiesContent::State::read() const {
  Choice chosen;
  if (!controller) return chosen;
  const std::optional<timeline::SequenceId> sequence = controller->sequence();
  const std::vector<timeline::ElementRecord> clips = controller->selectedClips();
  if (!sequence || clips.empty()) {
    chosen.shown = Shown::project;
    return chosen;
  }
  if (clips.size() >= 2) {
    chosen.shown = Shown::hint;
    chosen.count = static_cast<qint64>(clips.size());
    return chosen;
  }
  chosen.sequence = *sequence;
  chosen.record = clips.front();
  workspace::EditorTimelineSession& session = controller->session();
  // The reference points into chosen.record, which is why the record is stored first.
  if (const std::optional<timeline::PayloadRef>& ref = chosen.record->payloadRef()) {
    const auto payload = session.payloadFor(ref->value());
    if (payload) chosen.payloadType = payload->type();
    const std::optional<execution::EditorMediaBinding> binding = session.mediaBinding(ref->value());
    // A video names its one asset; without one the colour view stays empty.
    if (payload && payload->type() == "video" && !payload->assetIds().empty() && binding && binding->videoTrackIndex) {
      chosen.colorAsset = payload->assetIds().front();
      chosen.videoTrack = binding->videoTrackIndex;
    }
    // Independent of the payload type: it needs only a media binding that has an audio selection.
    chosen.hasAudio = binding && binding->audioSelection().has_value();
  }
  // With no payload the type stays empty and the clip view is used.
  const bool caption = chosen.payloadType == "caption" || chosen.payloadType == "caption-role";
  chosen.shown = caption ? Shown::caption : Shown::clip;
  return chosen;
}

void PropertiesContent::State::choose() {
  ++choices;
  Choice chosen = read();
  if (view != nullptr && choice.sameView(chosen)) {
    // At most one of these casts fits the view. Hint and message views fit none, as their content
    // cannot differ when sameView holds.
    if (auto* clip = dynamic_cast<detail::ClipPropertiesPanel*>(view)) clip->setConfig(clipConfig(chosen));
    if (auto* caption = dynamic_cast<CaptionProperties*>(view)) caption->setConfig(captionConfig(chosen));
    if (auto* project = dynamic_cast<ProjectProperties*>(view)) project->setConfig({controller->sharedSession()});
    // Stored even though the view stays, so the next comparison is made against the newest record.
    choice = std::move(chosen);
    return;
  }
  QWidget* next = build(chosen);
  replace(next, chosen);
}

QWidget* PropertiesContent::State::message(const QString& text) {
  ui::WorkspacePanel::Config w;
  w.body = new detail::InspectorMessage(text);
  w.headerHeight = config.headerHeight;
  w.showDivider = true;
  return new ui::WorkspacePanel(std::move(w), content);
}

// Needs a choice with a sequence and a record, which read provides for a clip. The container,
// controller and offsets are passed as plain pointers, so the panel must not outlive this state.
detail::ClipPanelConfig PropertiesContent::State::clipConfig(const Choice& chosen) {
  return {.projectId = config.projectId,
          .timelineId = config.timelineId,
          .container = &container,
          .controller = controller.get(),
          .sequence = *chosen.sequence,
          .record = *chosen.record,
          .payloadType = chosen.payloadType,
          .colorAsset = chosen.colorAsset,
          .videoTrack = chosen.videoTrack,
          .hasAudio = chosen.hasAudio,
          .header = config.header,
          .headerHeight = config.headerHeight,
          .offsets = &offsets};
}

CaptionProperties::Config PropertiesContent::State::captionConfig(const Choice& chosen) const {
  CaptionProperties::Config c{.session = &controller->session(),
                              .sequence = *chosen.sequence,
                              .captionId = chosen.record->id().value(),
                              .transform = std::nullopt,
                              .headerHeight = config.headerHeight};
  // Only "caption" gets transform controls; for "caption-role" the transform stays empty.
  if (chosen.payloadType == "caption") {
    c.transform = PictureProperties::Config{
        config.projectId, config.timelineId, controller.get(), &container, *chosen.sequence, *chosen.record, false};
  }
  return c;
}

// Each view is made under the content, so it reads the inspector's theme while it builds.
QWidget* PropertiesContent::State::build(const Choice& chosen) {
  const l10n::AppLocalizations& texts = detail::textsOf(content);
  switch (chosen.shown) {
    case Shown::nothing:
      // Null is a valid result: replace then removes the old view and leaves the content empty.
      return nullptr;
    case Shown::pending: {
      auto* pending = new ui::WorkspacePanel({}, content);
      pending->setObjectName(QStringLiteral("properties-pending"));
      return pending;
    }
    case Shown::failure:
      return message(texts.loadClipPropertiesFailed());
    case Shown::project:
      return new ProjectProperties({controller->sharedSession()}, content);
    case Shown::hint:
      return message(texts.selectedClipsHint(chosen.count));
    case Shown::caption:
      return new CaptionProperties(captionConfig(chosen), content);
    case Shown::clip:
      return new detail::ClipPropertiesPanel(clipConfig(chosen), content);
  }
  return nullptr;
}

void PropertiesContent::State::replace(QWidget* next, const Choice& chosen) {
  if (view != nullptr) {
    // It may be the view whose handler runs now: out of the tree at once, deleted after it.
    view->hide();
    // Without a parent the widget also leaves the content's layout, and the content no longer
    // deletes it; clear does so if the event loop has not come to it.
    view->setParent(nullptr);
    view->deleteLater();
    // Entries whose widget has since been deleted are dropped here, so the list does not grow with
    // each change of selection.
    std::erase_if(retired, [](const auto& entry) { return entry.first.isNull(); });
    retired.emplace_back(view, controller);
  }
  view = next;
  choice = chosen;
  if (view == nullptr) return;
  content->layout()->addWidget(view);
  view->show();
}

// Deletes at once, unlike replace, because the state the views point to is about to go. Deleting a
// retired entry that is already null does nothing.
void PropertiesContent::State::clear() {
  delete view;
  view = nullptr;
  for (const auto& [old, held] : retired) delete old.data();
  retired.clear();
}

PropertiesContent::PropertiesContent(providers::ProviderContainer& container, Config config, QWidget* parent)
    : ui::ThemeScope([](const ui::ThemeData& theme) { return ui::AppTheme::propertiesPanelTheme(theme); }, parent),
      s_(std::make_unique<State>(this, container, std::move(config))) {
  setObjectName(QStringLiteral("properties-content"));
  // The layout has to exist before the session is watched, since the callback can lead to replace,
  // which adds its view to it.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  s_->sessionWatch = container.listen(
      workspace::editorTimelineProvider(s_->key()),
      [this](const SessionValue*, const SessionValue& value) { s_->sessionChanged(value); }, true);
}

PropertiesContent::~PropertiesContent() {
  s_->clear();
  // The listener and both watches call back into the state, so they are detached while it still
  // exists.
  if (s_->controller && s_->controllerListener != 0) s_->controller->removeListener(s_->controllerListener);
  s_->inspectorWatch.close();
  s_->sessionWatch.close();
}

const PropertiesContent::Config& PropertiesContent::config() const noexcept { return s_->config; }
PropertiesContent::Shown PropertiesContent::shown() const noexcept { return s_->choice.shown; }
QWidget* PropertiesContent::view() const noexcept { return s_->view; }
// A borrowed pointer, null while there is no usable session.
PropertiesInspectorController* PropertiesContent::controller() const noexcept { return s_->controller.get(); }
int PropertiesContent::choices() const noexcept { return s_->choices; }

// Has a value only while a clip panel is shown; categoryView below follows the same rule with
// null.
std::optional<PropertyCategory> PropertiesContent::category() const {
  if (auto* clip = dynamic_cast<detail::ClipPropertiesPanel*>(s_->view)) return clip->category();
  return std::nullopt;
}

QWidget* PropertiesContent::categoryView() const {
  if (auto* clip = dynamic_cast<detail::ClipPropertiesPanel*>(s_->view)) return clip->view();
  return nullptr;
}

}  // namespace velmor::features::properties
