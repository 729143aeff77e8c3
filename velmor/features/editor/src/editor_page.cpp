/*
 * Decides what fills the editor from the state of the projects. EditorPage shows a workspace for
 * the open timeline and otherwise an EmptyEditor, which in turn shows a hint for a project without
 * an open timeline, or a pending workspace when no project is active. Each listens to its
 * providers and runs sync(), which reads everything again and swaps its child only when the kind
 * of content, or the timeline, differs. A provider that throws counts as having nothing open.
 */
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "editor_views.hpp"
#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::editor {

namespace {

using ProjectsValue = providers::AsyncValue<workspace::ProjectState>;
using ViewValue = providers::AsyncValue<workspace::WorkspaceViewSettingsData>;

constexpr char32_t kTimelineGlyph = 0xE802;

// Lets the content take input as it is: the stand-in until the timeline panel's region is given.
class PassThroughRegion final : public QWidget {
 public:
  // Takes the content as its child and keeps it at full size, adding no input handling of its own.
  explicit PassThroughRegion(QWidget* content) : content_(content) {
    setObjectName(QStringLiteral("editor-operation-region-placeholder"));
    content_->setParent(this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { content_->setGeometry(rect()); }

 private:
  QWidget* content_;
};

QWidget* namedPanel(const char* name) {
  ui::WorkspacePanel::Config config;
  config.headerPadding = ui::Insets{12, 0, 12, 0};
  config.filled = true;
  auto* panel = new ui::WorkspacePanel(std::move(config));
  panel->setObjectName(QString::fromLatin1(name));
  return panel;
}

// The icon, the sentence and the hint of a project without timelines.
QWidget* noTimelinesHint() {
  // Builds the structure only; styleHint() fills in fonts, colours and texts, finding the labels
  // by the object names given here, so the names must agree in both.
  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("editor-no-timelines"));
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  // This stretch and the one at the end share the spare height, which keeps the group vertically
  // centred.
  layout->addStretch();
  auto* icon = new QLabel(column);
  icon->setObjectName(QStringLiteral("editor-no-timelines-icon"));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  layout->addSpacing(16);
  auto* title = new QLabel(column);
  title->setObjectName(QStringLiteral("editor-no-timelines-title"));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  layout->addWidget(title);
  layout->addSpacing(8);
  auto* hint = new QLabel(column);
  hint->setObjectName(QStringLiteral("editor-no-timelines-hint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  layout->addStretch();
  return column;
}

// Can be run again at any time on the same column, which is how a new theme or language reaches
// it.
void styleHint(QWidget* column) {
  const ui::ThemeData& theme = ui::AppTheme::of(column);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(column);
  const auto paint = [&](QLabel* label, const ui::TextStyle& style, ui::Argb color) {
    label->setFont(ui::fontOf(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(color));
    label->setPalette(palette);
  };
  auto* icon = column->findChild<QLabel*>(QStringLiteral("editor-no-timelines-icon"));
  paint(icon, ui::TextStyle{}, theme.scheme.primary);
  // Must follow paint(), which sets a font from the empty text style and would otherwise replace
  // the icon font.
  icon->setFont(ui::iconFont(ui::IconFace::regular, 40));
  icon->setText(ui::glyphText(kTimelineGlyph));
  auto* title = column->findChild<QLabel*>(QStringLiteral("editor-no-timelines-title"));
  paint(title, theme.textTheme.headlineSmall, theme.scheme.onSurface);
  auto* hint = column->findChild<QLabel*>(QStringLiteral("editor-no-timelines-hint"));
  paint(hint, theme.textTheme.bodyMedium, theme.scheme.onSurfaceVariantOr());
  // Without texts the labels keep what they had.
  if (texts != nullptr) {
    title->setText(texts->projectNoTimelines());
    hint->setText(texts->createTimelineHint());
  }
}

}  // namespace

// Fills in just the factories that are missing and returns the completed set, so the caller can
// call each of these without checking it. A factory makes a new panel on every call.
EditorPanels withPlaceholders(EditorPanels panels) {
  if (!panels.timeline) panels.timeline = [](const EditorInputs&) { return namedPanel("editor-timeline-placeholder"); };
  if (!panels.media) panels.media = [](const std::string&) { return namedPanel("editor-media-placeholder"); };
  if (!panels.properties) {
    panels.properties = [](const std::string&, const std::string&) {
      return namedPanel("editor-properties-placeholder");
    };
  }
  if (!panels.emptyPanel) panels.emptyPanel = [] { return namedPanel("editor-empty-panel-placeholder"); };
  if (!panels.operationRegion) {
    panels.operationRegion = [](const std::string&, bool, QWidget* content) { return new PassThroughRegion(content); };
    // The placeholder region has no state to force, so a hook supplied without its region is
    // dropped.
    panels.setRegionForced = nullptr;
  }
  return panels;
}

// ---- EmptyEditor ----------------------------------------------------------------------------------

EmptyEditor::EmptyEditor(providers::ProviderContainer& container, EditorPanels panels, QWidget* parent)
    : QWidget(parent), container_(container), panels_(std::move(panels)) {
  setObjectName(QStringLiteral("empty-editor"));
  const auto changed = [this](const auto*, const auto&) { sync(); };
  try {
    projectsWatch_ = container_.listen(workspace::projectsProvider,
                                       std::function<void(const ProjectsValue*, const ProjectsValue&)>(changed));
    modeWatch_ = container_.listen(workspace::workspaceViewSettingsProvider,
                                   std::function<void(const ViewValue*, const ViewValue&)>(changed));
  } catch (...) {
    // Shown as without an active project.
  }
  // Shows the present state at once, and also runs when listening failed.
  sync();
}

EmptyEditor::~EmptyEditor() = default;

// Moves between the two contents, keeping one that is already there. The project is read before
// the view settings, so if the second read throws the project still counts and the title is merely
// hidden.
void EmptyEditor::sync() {
  std::optional<workspace::RecentProject> active;
  bool cut = false;
  try {
    const ProjectsValue& projects = container_.read(workspace::projectsProvider);
    if (projects.value) active = projects.value->activeProject;
    const ViewValue& view = container_.read(workspace::workspaceViewSettingsProvider);
    cut = view.value && view.value->mode == workspace::WorkspaceMode::cut;
  } catch (...) {}
  if (!active) {
    detail::retire(hint_);
    hint_ = nullptr;
    // The title lives inside the hint, so its pointer must go with it.
    projectTitle_ = nullptr;
    if (workspace_ == nullptr) {
      // The workspace is marked as pending, which makes its header title show the fallback rather
      // than look up a timeline.
      workspace_ = new EditorWorkspace(container_, EditorInputs{"", "", true, false}, panels_, this);
      workspace_->setGeometry(rect());
      workspace_->show();
    }
    return;
  }
  detail::retire(workspace_);
  workspace_ = nullptr;
  if (hint_ == nullptr) buildHint();
  // The cast holds because buildHint() stores nothing but an ElidedText in this pointer.
  auto* title = static_cast<detail::ElidedText*>(projectTitle_);
  title->setText(QString::fromStdString(active->name));
  // The project's name shows in cut mode only; the header keeps its height of 40 either way.
  title->setVisible(cut);
}

void EmptyEditor::buildHint() {
  hint_ = new QWidget(this);
  hint_->setObjectName(QStringLiteral("editor-empty-project"));
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("editor-empty-header"));
  auto* title = new detail::ElidedText([](const ui::ThemeData& t) { return t.textTheme.titleSmall; },
                                       Qt::AlignLeft | Qt::AlignVCenter, header);
  title->setObjectName(QStringLiteral("workspace-project-title"));
  projectTitle_ = title;
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(8, 6, 8, 6);
  headerLayout->addWidget(title);
  auto* padded = new native::WindowHeaderPadding(header);
  auto* scroller = new QScrollArea;
  scroller->setFrameShape(QFrame::NoFrame);
  // The column follows the viewport's size, so its stretches can centre the group and its labels
  // can wrap; in a low window it scrolls instead.
  scroller->setWidgetResizable(true);
  scroller->viewport()->setAutoFillBackground(false);
  QWidget* column = noTimelinesHint();
  scroller->setWidget(column);
  styleHint(column);
  auto* layout = new QVBoxLayout(hint_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  padded->setFixedHeight(40);
  layout->addWidget(padded);
  layout->addWidget(scroller, 1);
  hint_->setGeometry(rect());
  // The hint is often made when the editor is already visible, and Qt would leave it hidden.
  hint_->show();
}

void EmptyEditor::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  const QEvent::Type type = event->type();
  // Only the hint is restyled here; with a workspace showing there is nothing to do.
  if (hint_ == nullptr || (type != QEvent::LanguageChange && type != QEvent::PaletteChange)) return;
  if (auto* column = hint_->findChild<QWidget*>(QStringLiteral("editor-no-timelines"))) styleHint(column);
}

void EmptyEditor::resizeEvent(QResizeEvent*) {
  if (workspace_ != nullptr) workspace_->setGeometry(rect());
  if (hint_ != nullptr) hint_->setGeometry(rect());
}

// ---- EditorPage -----------------------------------------------------------------------------------

EditorPage::EditorPage(providers::ProviderContainer& container, EditorPanels panels, QWidget* parent)
    : QWidget(parent), container_(container), panels_(std::move(panels)) {
  setObjectName(QStringLiteral("editor-page"));
  try {
    projectsWatch_ = container_.listen(
        workspace::projectsProvider,
        std::function<void(const ProjectsValue*, const ProjectsValue&)>([this](const auto*, const auto&) { sync(); }));
  } catch (...) {}
  sync();
}

EditorPage::~EditorPage() = default;

// A workspace needs an active project and an open timeline; lacking either, or on a throw, the
// page falls back to the empty editor.
void EditorPage::sync() {
  std::optional<EditorInputs> wanted;
  try {
    const ProjectsValue& projects = container_.read(workspace::projectsProvider);
    if (projects.value && projects.value->activeProject && projects.value->timeline != nullptr) {
      const workspace::ProjectState& state = *projects.value;
      // The ids say which workspace is wanted, while the last flag tells that some timeline is
      // being opened at the moment.
      wanted = EditorInputs{state.activeProject->id, state.timeline->id(), false, state.openingTimelineId.has_value()};
    }
  } catch (...) {}
  if (!wanted) {
    detail::retire(workspace_);
    workspace_ = nullptr;
    // An empty editor already showing is kept, as it follows the providers itself.
    if (empty_ == nullptr) {
      empty_ = new EmptyEditor(container_, panels_, this);
      empty_->setGeometry(rect());
      empty_->show();
    }
    return;
  }
  detail::retire(empty_);
  empty_ = nullptr;
  // Project and timeline ids together identify a workspace. While both match, other project
  // changes leave it and its panels standing and only the opening flag is passed on; going from
  // one timeline to another in the same project builds a new one.
  if (workspace_ != nullptr && workspace_->inputs().projectId == wanted->projectId &&
      workspace_->inputs().timelineId == wanted->timelineId) {
    workspace_->setOpening(wanted->opening);
    return;
  }
  detail::retire(workspace_);
  workspace_ = new EditorWorkspace(container_, *wanted, panels_, this);
  workspace_->setGeometry(rect());
  workspace_->show();
}

// One of the two is normally null, since sync() retires the one before making the other.
void EditorPage::resizeEvent(QResizeEvent*) {
  if (workspace_ != nullptr) workspace_->setGeometry(rect());
  if (empty_ != nullptr) empty_->setGeometry(rect());
}

}  // namespace velmor::features::editor
