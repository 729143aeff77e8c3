/*
 * Shows a project's settings as a column of label and value rows, with a button that opens the
 * settings dialog. Each row has a function that reads its text from the session. The panel builds
 * the rows once, then starts watching the session; a refresh runs those functions again and
 * rewrites the rows whose text differs. Labels, value functions and row widgets are matched by
 * index alone, so their order must stay the same in all three.
 */
#include <velmor/features/properties/project_properties.hpp>

#include <cmath>
#include <functional>
#include <string>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>
#include <fmt/format.h>

#include "elided_text.hpp"
#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor/features/properties/canvas_presets.hpp>
#include <velmor/features/properties/project_property_row.hpp>
#include <velmor/features/properties/project_settings_dialog.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties {

namespace {

using native_bridge::RenderColorSpace;

QString colorSpaceText(RenderColorSpace space) {
  switch (space) {
    case RenderColorSpace::rec2020HLG:
      return QStringLiteral("HDR \u00B7 Rec.2020 HLG");
    case RenderColorSpace::rec2020PQ:
      return QStringLiteral("HDR \u00B7 Rec.2020 PQ");
    // Every value other than the two HDR spaces reads as SDR Rec.709, including enumerators added
    // later.
    default:
      return QStringLiteral("SDR \u00B7 Rec.709");
  }
}

// The project's rows, each a value read from the session.
std::array<std::function<QString()>, ProjectProperties::kRows> rowValues(workspace::EditorTimelineSession& session,
                                                                         const QWidget* context) {
  // Looks the active sequence up again on each call, so no kernel pointer is kept between
  // refreshes. Null means no sequence is active, and callers must check for it.
  const auto timeline = [&session]() -> const timeline::TimelineKernel* {
    const std::optional<timeline::SequenceId>& active = session.activeSequenceId();
    return active ? &session.saveSession().timeline(*active) : nullptr;
  };
  const auto canvas = [&session] { return execution::ProjectCanvas::fromSettings(session.timelineSettings()); };
  const auto texts = [context]() -> const l10n::AppLocalizations& { return detail::textsOf(context); };
  return {
      [&session] { return QString::fromStdString(session.document().name()); },
      [canvas] {
        const execution::ProjectCanvas c = canvas();
        return ProjectProperties::number(c.width) + QStringLiteral(" \u00D7 ") + ProjectProperties::number(c.height) +
               QStringLiteral(" px");
      },
      [canvas, context] { return ProjectCanvasLabel::label(canvas(), context); },
      [&session] { return colorSpaceText(session.projectOutputColorSpace()); },
      [timeline, texts] {
        const timeline::TimelineKernel* kernel = timeline();
        // A missing sequence and a sequence without a name both show the localized "none" text.
        return kernel != nullptr && kernel->name() ? QString::fromStdString(*kernel->name()) : texts().none();
      },
      [timeline] {
        const timeline::TimelineKernel* kernel = timeline();
        if (kernel == nullptr) return QStringLiteral("\u2014");
        const timeline::RationalTime& frame = kernel->format().frameDuration();
        // The frame rate is the inverse of the frame duration, and the cast keeps the division in
        // floating point: 1001/30000 gives 29.97002..., which number() shows as 29.97.
        return ProjectProperties::number(static_cast<double>(frame.denominator()) / frame.numerator()) +
               QStringLiteral(" fps");
      },
      [&session, texts] {
        const std::optional<timeline::SequenceId>& active = session.activeSequenceId();
        // Ticks are converted to seconds in floating point to keep the fraction; with no active
        // sequence the row shows 0.00.
        const double seconds = active ? static_cast<double>(session.sequenceDurationTicks(*active)) /
                                            static_cast<double>(timeline::TimelineClock::ticksPerSecond)
                                      : 0.0;
        return QString::fromStdString(fmt::format("{:.2f} {}", seconds, detail::utf8(texts().seconds())));
      },
  };
}

}  // namespace

// Formats with at most three decimals and no trailing zeros: 1920 gives "1920" and 23.976 stays
// "23.976".
QString ProjectProperties::number(double value) {
  if (value == std::round(value)) return QString::fromStdString(fmt::format("{:.0f}", value));
  std::string text = fmt::format("{:.3f}", value);
  text.erase(text.find_last_not_of('0') + 1);
  // A value that rounds to a whole number leaves a bare point behind: 2.0004 becomes "2.000", then
  // "2.", then "2".
  if (text.back() == '.') text.pop_back();
  return QString::fromStdString(text);
}

struct ProjectProperties::State {
  explicit State(ProjectProperties* p) : panel(p), refresh([this] { update(); }) {}

  ProjectProperties* panel;
  detail::PanelRefresh refresh;
  // Null until build() fills them, so update() must not run before it.
  std::array<ProjectPropertyRow*, kRows> rows{};
  std::array<std::function<QString()>, kRows> values;
  // Counts single row changes made by update(), not refresh passes; the initial texts set in
  // build() are not included.
  int updates = 0;

  void build();
  void update();
};

// Creates the widget tree and fills each row with its first value. The value functions are
// assigned before the loop because the loop calls them.
void ProjectProperties::State::build() {
  const l10n::AppLocalizations& texts = detail::textsOf(panel);
  const ui::ThemeData& t = ui::AppTheme::of(panel);
  values = rowValues(*panel->config_.session, panel);
  // The order must match the list returned by rowValues(); swapping entries in one of them alone
  // would put values under the wrong labels.
  const std::array<QString, kRows> labels{
      texts.timelineName(),    texts.canvasSize(), texts.canvasRatio(),  texts.projectOutputColorSpace(),
      texts.currentSequence(), texts.frameRate(),  texts.totalDuration()};
  auto* column = new QWidget;
  auto* rowsLayout = new QVBoxLayout(column);
  rowsLayout->setContentsMargins(16, 12, 16, 12);
  rowsLayout->setSpacing(12);
  for (int i = 0; i < kRows; ++i) {
    rows[i] = new ProjectPropertyRow(labels[i], values[i](), column);
    rowsLayout->addWidget(rows[i]);
  }
  // The stretch takes up spare height, keeping the rows together at the top.
  rowsLayout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("project-properties-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  column->setAutoFillBackground(false);
  // The scroll area takes ownership of the column here, and with it the rows.
  scroll->setWidget(column);

  ui::AppStyledButton::Config modify;
  modify.style = t.textButton.value_or(ui::AppTheme::toolbarButtonStyle(t));
  modify.text = detail::utf8(texts.modify());
  modify.key = "project-settings-edit";
  // The session is read from the config at the time of the press, so the button follows a later
  // setConfig() without being rebuilt.
  modify.onPressed = [this] { showProjectSettingsDialog(panel, panel->config_.session).detach(); };
  ui::WorkspacePanel::Config w;
  w.title = detail::utf8(texts.projectProperties());
  w.trailing = new ui::AppStyledButton(std::move(modify));
  w.body = scroll;
  w.headerPadding = ui::Insets{16, 0, 8, 0};
  auto* frame = new ui::WorkspacePanel(std::move(w), panel);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);
}

void ProjectProperties::State::update() {
  for (int i = 0; i < kRows; ++i) {
    const QString next = values[i]();
    // Skipping equal text avoids touching unchanged rows and keeps the counter limited to real
    // changes.
    if (next == rows[i]->valueText().text()) continue;
    rows[i]->setValue(next);
    ++updates;
  }
}

ProjectProperties::ProjectProperties(Config config, QWidget* parent)
    : QWidget(parent), s_(std::make_unique<State>(this)), config_(std::move(config)) {
  setObjectName(QStringLiteral("project-properties"));
  s_->build();
  // Watching starts after build(), since a refresh needs both the rows and their value functions.
  s_->refresh.watchSession(*config_.session);
}

ProjectProperties::~ProjectProperties() {
  // Stops the refresh first, so that it cannot reach rows that are being deleted. The children are
  // then deleted here, while the state still exists, because the button's callback holds a pointer
  // to it; the base class would delete them only after the members are gone.
  s_->refresh.clear();
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void ProjectProperties::setConfig(Config config) {
  if (config.session == config_.session) return;
  config_ = std::move(config);
  s_->refresh.clear();
  s_->refresh.watchSession(*config_.session);
  // The old functions hold a reference to the previous session, so they are replaced before
  // update() reads the values. The row widgets are kept, and only differing texts change.
  s_->values = rowValues(*config_.session, this);
  s_->update();
}

void ProjectProperties::refreshNow() { s_->update(); }
// An index outside 0 to kRows - 1 throws std::out_of_range, also when negative, as it converts to
// a huge unsigned value.
ProjectPropertyRow& ProjectProperties::row(int index) const { return *s_->rows.at(index); }
QString ProjectProperties::value(int index) const { return s_->rows.at(index)->valueText().text(); }
int ProjectProperties::updates() const noexcept { return s_->updates; }

}  // namespace velmor::features::properties
