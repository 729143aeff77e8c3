/*
 * Joins the editor's panels into one page and keeps their places in step with the width, the
 * presentation choices and the project's view settings. Buttons, handles and the tool's close
 * action change those sources, whose listeners call update(), as a resize does. update() decides
 * the layout afresh, configures the expanded layout, and moves media and properties between docked
 * holders, the tool holder and the hidden stash. Drags change the settings in memory and are saved
 * when they end.
 */
#include <velmor/features/editor/editor_workspace.hpp>

#include "editor_views.hpp"
#include <velmor/features/editor/editor_content_header.hpp>
#include <velmor/features/editor/editor_layouts.hpp>
#include <velmor/features/editor/editor_presentation.hpp>
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/workspace/view_settings.hpp>

namespace velmor::features::editor {

namespace {

using SettingsValue = providers::AsyncValue<workspace::ProjectViewSettingsData>;

// Moves `widget` into `holder`, filling it.
void place(QWidget* widget, QWidget* holder) {
  // A null holder leaves the widget where it is, so callers may pass a holder that does not exist
  // yet.
  if (widget == nullptr || holder == nullptr) return;
  // Qt hides a widget when its parent changes, hence the show() below.
  if (widget->parentWidget() != holder) widget->setParent(holder);
  widget->setGeometry(holder->rect());
  widget->show();
}

}  // namespace

// A copy of the view settings for one decision. While they load, or after a failed read, `loaded`
// is false and `data` holds its defaults.
struct EditorWorkspace::Settings {
  bool loaded = false;
  workspace::ProjectViewSettingsData data;
};

EditorWorkspace::EditorWorkspace(providers::ProviderContainer& container, EditorInputs inputs, EditorPanels panels,
                                 QWidget* parent)
    : QWidget(parent),
      container_(container),
      inputs_(std::move(inputs)),
      panels_(withPlaceholders(std::move(panels))),
      presentation_(container_.read(editorPresentationProvider(inputs_.projectId))) {
  setObjectName(QStringLiteral("editor-workspace"));
  // The widgets must exist before a listener can call update(), which uses the layouts unchecked.
  // The update() below gives the first layout without waiting for a change.
  build();
  watch();
  update();
}

// The controller is shared and may outlive this page, and the listener captured `this`.
EditorWorkspace::~EditorWorkspace() { presentation_->removeListener(presentationListener_); }

// The panels are made within the window (in the hidden stash) so that they find its texts and
// theme from the start.
void EditorWorkspace::build() {
  stash_ = new QWidget(this);
  stash_->setObjectName(QStringLiteral("editor-stash"));
  stash_->hide();
  header_ =
      new EditorContentHeader(container_, inputs_, [this] { pressMedia(); }, [this] { pressProperties(); }, stash_);
  preview_ = new preview::EditorPreviewPanel(container_, inputs_.projectId, inputs_.timelineId, inputs_.timelinePending,
                                             stash_);
  previewRegion_ = panels_.operationRegion(inputs_.projectId, inputs_.opening, preview_);
  timeline_ = panels_.timeline(inputs_);
  properties_ =
      inputs_.timelinePending ? panels_.emptyPanel() : panels_.properties(inputs_.projectId, inputs_.timelineId);
  propertiesRegion_ = panels_.operationRegion(inputs_.projectId, inputs_.opening, properties_);
  // Header, preview and timeline are handed over once, here. Media and properties are left out
  // because placePanels() moves them as the decision changes.
  expanded_ = new ExpandedEditorLayout(header_, previewRegion_, timeline_, ui::FrameClock::of(this),
                                       container_.executor(), this);
  bounded_ = new BoundedEditorLayout(expanded_, this);
}

void EditorWorkspace::watch() {
  presentationListener_ = presentation_->addListener([this] { update(); });
  // Without a project there are no settings to follow, but presentation changes still reach
  // update().
  if (inputs_.projectId.empty()) return;
  try {
    settingsWatch_ = container_.listen(workspace::projectViewSettingsProvider(inputs_.projectId),
                                       std::function<void(const SettingsValue*, const SettingsValue&)>(
                                           [this](const auto*, const auto&) { update(); }));
  } catch (...) {
    // Read as not loaded.
  }
}

EditorWorkspace::Settings EditorWorkspace::settings() const {
  Settings out;
  if (inputs_.projectId.empty()) return out;
  try {
    const SettingsValue& value = container_.read(workspace::projectViewSettingsProvider(inputs_.projectId));
    if (value.value) {
      out.loaded = true;
      out.data = *value.value;
    }
  } catch (...) {}
  return out;
}

void EditorWorkspace::setOpening(bool opening) {
  if (opening == inputs_.opening) return;
  inputs_.opening = opening;
  if (panels_.setRegionForced) {
    panels_.setRegionForced(previewRegion_, opening);
    panels_.setRegionForced(propertiesRegion_, opening);
  }
  if (panels_.updateTimeline) {
    panels_.updateTimeline(timeline_, inputs_);
    return;
  }
  // Without an update hook the timeline is rebuilt. Its holder must be noted first, since retire()
  // clears the parent, and the new view then takes the same place.
  QWidget* holder = timeline_->parentWidget();
  detail::retire(timeline_);
  timeline_ = panels_.timeline(inputs_);
  place(timeline_, holder);
}

void EditorWorkspace::resizeEvent(QResizeEvent*) {
  bounded_->setGeometry(rect());
  update();
}

// Hides QWidget::update(): calls within this class recompute the layout instead of just scheduling
// a repaint.
void EditorWorkspace::update() {
  const Settings s = settings();
  const bool propertiesOpen = s.loaded && s.data.propertiesOpen;
  decision_ = decideEditorLayout({static_cast<double>(width()), presentation_->mediaOpen(), propertiesOpen,
                                  presentation_->desktopToolChosen(), presentation_->desktopTool()});
  ExpandedEditorLayout::Config config;
  config.mediaShown = decision_.mediaDocked;
  // Any tool over the edge keeps the properties undocked, even when that tool is media.
  config.propertiesShown = !decision_.tool && decision_.propertiesDocked;
  config.mediaWidth = s.data.mediaWidth;
  config.timelineHeight = s.data.timelineHeight;
  // Until the settings load, the callbacks stay empty and a drag has nothing to write to.
  if (s.loaded) {
    auto* stored = &container_.notifier(workspace::projectViewSettingsProvider(inputs_.projectId));
    config.onMediaWidthChanged = [stored](double w) { stored->setMediaWidth(w); };
    config.onTimelineHeightChanged = [stored](double h) { stored->setTimelineHeight(h); };
    config.onMediaResizeEnd = config.onTimelineResizeEnd = config.onJunctionResizeEnd = [this] { saveSettings(); };
  }
  expanded_->setConfig(std::move(config));
  // Needs the config set just before, since it reads mediaShown and the holders. It also empties
  // the tool holder of a panel that lost its place before setTool() gets the new decision.
  placePanels();
  bounded_->setTool(decision_.tool, [this] { closeTool(); });
  const bool propertiesSelected = decision_.propertiesDocked || decision_.tool == EditorTool::properties;
  // The media button shows what is wanted, even if there is no room for it; the properties button
  // shows whether the panel is in view.
  header_->setState({presentation_->mediaOpen(), propertiesSelected, s.loaded});
}

// Makes the panel at first need and keeps it, so its state survives being undocked.
QWidget* EditorWorkspace::ensureMedia() {
  if (media_ == nullptr) {
    media_ = inputs_.timelinePending ? panels_.emptyPanel() : panels_.media(inputs_.projectId);
    media_->setParent(stash_);
  }
  return media_;
}

// The media panel first, so that the tool holder is free before the properties move in.
void EditorWorkspace::placePanels() {
  if (decision_.tool == EditorTool::media) {
    place(ensureMedia(), bounded_->toolHolder());
  } else if (expanded_->config().mediaShown) {
    place(ensureMedia(), expanded_->mediaHolder());
  } else if (media_ != nullptr && media_->parentWidget() == bounded_->toolHolder()) {
    // The panel stays unseen despite the show() in place(), because the parent it lands in is
    // hidden.
    place(media_, expanded_->mediaHolder() != nullptr ? expanded_->mediaHolder() : stash_);
  }
  place(propertiesRegion_,
        decision_.tool == EditorTool::properties ? bounded_->toolHolder() : expanded_->propertiesHolder());
}

void EditorWorkspace::pressMedia() {
  const bool overEdge = decision_.tool == EditorTool::media;
  // Media wanted but not in view, as at width 500 with nothing chosen: the press brings them up
  // over the edge instead of closing them.
  if (!decision_.mediaDocked && !overEdge && presentation_->mediaOpen()) {
    presentation_->preferDesktopTool(EditorTool::media);
  } else {
    presentation_->toggleMedia();
  }
}

void EditorWorkspace::pressProperties() {
  const Settings s = settings();
  if (!s.loaded) return;
  const bool shown = decision_.propertiesDocked || decision_.tool == EditorTool::properties;
  // Properties that are open but hidden behind the media tool keep their stored flag, and the
  // press only makes them the chosen tool. If they are in view or closed, the flag flips and is
  // saved.
  if (shown || !s.data.propertiesOpen) {
    container_.notifier(workspace::projectViewSettingsProvider(inputs_.projectId))
        .setPropertiesOpen(!s.data.propertiesOpen);
    saveSettings();
  }
  presentation_->preferDesktopTool(EditorTool::properties);
}

// Closes a tool at its source, media in the presentation and properties in the settings; the
// listeners then take the surface away.
void EditorWorkspace::closeTool() {
  if (decision_.tool == EditorTool::media) {
    presentation_->toggleMedia();
    return;
  }
  if (!settings().loaded) return;
  container_.notifier(workspace::projectViewSettingsProvider(inputs_.projectId)).setPropertiesOpen(false);
  saveSettings();
}

void EditorWorkspace::saveSettings() {
  // Unloaded settings are never saved, so defaults cannot replace what is stored.
  if (inputs_.projectId.empty() || !settings().loaded) return;
  (void)container_.notifier(workspace::projectViewSettingsProvider(inputs_.projectId)).save();
}

}  // namespace velmor::features::editor
