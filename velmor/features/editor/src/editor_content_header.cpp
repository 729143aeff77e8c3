/*
 * Draws the strip above the preview: a media button, a properties button and, between them, the
 * name of what is being previewed. The title listens to the navigation, project and timeline
 * session providers and works out its text afresh on each refresh(), adding the session's save
 * state to the tooltip. The header keeps the state handed to setState() and makes both buttons
 * anew when that state, the texts or the theme change. Row then places the buttons and the title.
 */
#include <velmor/features/editor/editor_content_header.hpp>

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include "editor_views.hpp"
#include <velmor/l10n/l10n.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::editor {

namespace {

constexpr char32_t kMediaGlyph = 0xEAB6;
constexpr char32_t kPropertiesGlyph = 0xE434;

using SessionValue = providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>;

}  // namespace

// ---- PreviewHeaderTitle ---------------------------------------------------------------------------

PreviewHeaderTitle::PreviewHeaderTitle(providers::ProviderContainer& container, EditorInputs inputs, QWidget* parent)
    : QWidget(parent),
      container_(container),
      inputs_(std::move(inputs)),
      label_(new detail::ElidedText([](const ui::ThemeData& theme) { return theme.textTheme.titleSmall; },
                                    Qt::AlignCenter, this)) {
  setObjectName(QStringLiteral("editor-preview-title"));
  label_->setObjectName(QStringLiteral("editor-preview-title-text"));
  // A pending timeline has nothing to look up yet, so no provider is watched; title() returns its
  // fallback on the same flag.
  if (!inputs_.timelinePending) {
    const workspace::TimelineKey key{inputs_.projectId, inputs_.timelineId};
    const auto changed = [this](const auto*, const auto&) { refresh(); };
    try {
      navigationWatch_ = container_.listen(
          workspace::previewNavigationProvider(key),
          std::function<void(const workspace::PreviewTargetState*, const workspace::PreviewTargetState&)>(changed));
      projectsWatch_ =
          container_.listen(workspace::projectsProvider,
                            std::function<void(const providers::AsyncValue<workspace::ProjectState>*,
                                               const providers::AsyncValue<workspace::ProjectState>&)>(changed));
    } catch (...) {
      // Shown as "Preview" while what it follows cannot be read.
    }
    // Stands outside the try above because it catches its own failure: the session can still be
    // followed when the other listens threw.
    watchSession();
  }
  refresh();
}

// The listener captures this and the session is shared, so without the removal it could be called
// after the title is gone.
PreviewHeaderTitle::~PreviewHeaderTitle() {
  if (session_ != nullptr && sessionListener_ != nullptr) session_->removeListener(sessionListener_);
}

QString PreviewHeaderTitle::text() const { return label_->text(); }

// If listening fails, session_ stays null and the tooltip is the title alone. Otherwise the
// closing followSession() picks up a session that is already open, without waiting for a change.
void PreviewHeaderTitle::watchSession() {
  try {
    sessionWatch_ = container_.listen(
        workspace::editorTimelineProvider({inputs_.projectId, inputs_.timelineId}),
        std::function<void(const SessionValue*, const SessionValue&)>([this](const auto*, const auto&) {
          // The session is swapped first, so that refresh() reads the save state of the new one.
          followSession();
          refresh();
        }));
  } catch (...) {
    return;
  }
  followSession();
}

// Listens to the open session, whichever it is now.
void PreviewHeaderTitle::followSession() {
  std::shared_ptr<workspace::EditorTimelineSession> next;
  try {
    const SessionValue& value =
        container_.read(workspace::editorTimelineProvider({inputs_.projectId, inputs_.timelineId}));
    // A loading, failed or empty value leaves next null, as does a throw, so the previous session
    // is let go rather than still followed.
    if (!value.isLoading && value.error == nullptr && value.value) next = *value.value;
  } catch (...) {}
  if (next == session_) return;
  // The removal needs the old session, so it comes before session_ is overwritten.
  if (session_ != nullptr && sessionListener_ != nullptr) session_->removeListener(sessionListener_);
  session_ = std::move(next);
  sessionListener_.reset();
  saveState_.reset();
  if (session_ == nullptr) return;
  sessionListener_ = std::make_shared<const std::function<void()>>([this] {
    // A notification that leaves all three flags as recorded is dropped: further edits while dirty
    // is already true cost nothing, but dirty turning into saving refreshes. With no state
    // recorded yet, it refreshes too.
    const SaveState state{session_->error().has_value(), session_->saving(), session_->dirty()};
    if (saveState_ && *saveState_ == state) return;
    refresh();
  });
  session_->addListener(sessionListener_);
}

// Takes the first name that applies: the previewed asset's name in the project, the name the
// preview target itself carries, the timeline's name, then the localized fallback. A throw from
// either provider also ends in the fallback, which is empty when no texts are found.
QString PreviewHeaderTitle::title() const {
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  const QString fallback = texts != nullptr ? texts->preview() : QString();
  if (inputs_.timelinePending) return fallback;
  try {
    const workspace::TimelineKey key{inputs_.projectId, inputs_.timelineId};
    const workspace::PreviewTargetState& target = container_.read(workspace::previewNavigationProvider(key));
    const auto& projects = container_.read(workspace::projectsProvider);
    const workspace::ProjectState* state = projects.value ? &*projects.value : nullptr;
    if (!target.isTimeline() && target.asset() != nullptr) {
      if (state != nullptr) {
        // Matched by id, so the name held by the project wins over the one in the target's own
        // copy of the asset.
        const auto found =
            std::find_if(state->assets.begin(), state->assets.end(),
                         [&](const project::AssetDocument& a) { return a.id() == target.asset()->id(); });
        if (found != state->assets.end()) return QString::fromStdString(found->name());
      }
      return QString::fromStdString(target.asset()->name());
    }
    // The project may have a different timeline open than the one this title was made for; its
    // name must not be shown here.
    if (state != nullptr && state->timeline != nullptr && state->timeline->id() == inputs_.timelineId) {
      return QString::fromStdString(state->timeline->name());
    }
  } catch (...) {}
  return fallback;
}

void PreviewHeaderTitle::refresh() {
  const QString text = title();
  label_->setText(text);
  QString tooltip = text;
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  if (session_ != nullptr && texts != nullptr) {
    const SaveState state{session_->error().has_value(), session_->saving(), session_->dirty()};
    // The session listener compares against this record, so it is written together with the
    // tooltip that shows it.
    saveState_ = state;
    // The flags can be set together and the first match wins: failed with dirty reads as unsaved,
    // saving with dirty reads as saving.
    const QString saveText = state.failed   ? texts->unsaved()
                             : state.saving ? texts->saving()
                             : state.dirty  ? texts->pendingSave()
                                            : texts->saved();
    tooltip += QLatin1Char('\n') + saveText;
  }
  setToolTip(tooltip);
}

void PreviewHeaderTitle::resizeEvent(QResizeEvent*) { label_->setGeometry(rect()); }

// Made away from the window, the title finds its texts when first shown within it.
void PreviewHeaderTitle::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void PreviewHeaderTitle::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts are looked up from this widget, so a new parent can bring different ones.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) refresh();
}

// ---- EditorContentHeader --------------------------------------------------------------------------

// The buttons at the ends and the title between them, inset 8 across and 4 down.
class EditorContentHeader::Row final : public QWidget {
 public:
  explicit Row(EditorContentHeader& header) : header_(header) { setObjectName(QStringLiteral("editor-content-row")); }

  // Sizes the title from what the buttons leave: in a wide row it gets the width less two buttons
  // and 32 of spacing. In a narrow one the properties button stops against the media button
  // instead of overlapping it, and the title shrinks to 0.
  void place() {
    const int y = (height() - kButton) / 2;
    const int left = 8;
    const int right = std::max(left + kButton, width() - 8 - kButton);
    if (header_.mediaRegion_ != nullptr) header_.mediaRegion_->setGeometry(left, y, kButton, kButton);
    if (header_.propertiesRegion_ != nullptr) header_.propertiesRegion_->setGeometry(right, y, kButton, kButton);
    const int titleLeft = left + kButton + 8;
    header_.title_->setGeometry(titleLeft, 0, std::max(0, right - 8 - titleLeft), height());
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  EditorContentHeader& header_;
};

EditorContentHeader::EditorContentHeader(providers::ProviderContainer& container, EditorInputs inputs,
                                         std::function<void()> onMedia, std::function<void()> onProperties,
                                         QWidget* parent)
    : QWidget(parent), onMedia_(std::move(onMedia)), onProperties_(std::move(onProperties)) {
  setObjectName(QStringLiteral("editor-content-header"));
  row_ = new Row(*this);
  title_ = new PreviewHeaderTitle(container, std::move(inputs), row_);
  padding_ = new native::WindowHeaderPadding(row_, this);
  // Comes last because it places the row, which needs row_ and title_ to exist.
  rebuildButtons();
}

EditorContentHeader::~EditorContentHeader() = default;

void EditorContentHeader::setState(State state) {
  if (built_ && state == state_) return;
  state_ = state;
  rebuildButtons();
}

// Texts, colours and callbacks are fixed when a button is made, so any change means new buttons.
// The texts and theme used are remembered by address for showEvent() to compare.
void EditorContentHeader::rebuildButtons() {
  built_ = true;
  detail::retire(mediaRegion_);
  detail::retire(propertiesRegion_);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(this);
  madeTexts_ = texts;
  madeTheme_ = &theme;
  const auto text = [texts](QString (l10n::AppLocalizations::*getter)() const) {
    return texts != nullptr ? (texts->*getter)().toStdString() : std::string();
  };
  mediaButton_ =
      new ui::AppStyledButton(detail::iconButton(theme, kMediaGlyph, onMedia_, text(&l10n::AppLocalizations::materials),
                                                 "editor-media-button", state_.mediaSelected));
  const auto tooltip = state_.propertiesSelected ? &l10n::AppLocalizations::collapseProperties
                                                 : &l10n::AppLocalizations::expandProperties;
  // With properties disabled the button gets an empty callback, so a press has nothing to call.
  propertiesButton_ = new ui::AppStyledButton(
      detail::iconButton(theme, kPropertiesGlyph, state_.propertiesEnabled ? onProperties_ : nullptr, text(tooltip),
                         "editor-properties-button", state_.propertiesSelected));
  mediaRegion_ = new native::HeaderControlRegion(mediaButton_, native::HeaderControlRole::control, row_);
  propertiesRegion_ = new native::HeaderControlRegion(propertiesButton_, native::HeaderControlRole::control, row_);
  // Qt keeps a child added to an already visible parent hidden until it is shown.
  mediaRegion_->show();
  propertiesRegion_->show();
  // The row itself has not changed size, so no resize event would place the new regions.
  row_->place();
}

void EditorContentHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
}

void EditorContentHeader::resizeEvent(QResizeEvent*) {
  // A height of 40 leaves the padding 32, starting at 4; below 8 it gets none.
  padding_->setGeometry(0, 4, width(), std::max(0, height() - 8));
}

// Made away from the window, the buttons are made again on the first show within it.
void EditorContentHeader::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (madeTexts_ != l10n::LocalizedContext::of(this) || madeTheme_ != &ui::AppTheme::of(this)) rebuildButtons();
}

void EditorContentHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Rebuilds without comparing addresses, as the same texts or theme object may now hold other
  // values.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuildButtons();
}

}  // namespace velmor::features::editor
