/*
 * Draws the minimize, maximize and close buttons of a window's caption and links them to a
 * WindowChromeSession. A click passes the button's command to the session's perform. In the other
 * direction, the session's change notifications run sessionChanged, which copies the maximized
 * state and the system's maximize hover into the buttons. The widget listens from its constructor
 * to its destructor and shares ownership of the session for that time.
 */
#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::native {
namespace {

constexpr char32_t kMinimizeGlyph = 58154;
constexpr char32_t kMaximizeGlyph = 58462;
constexpr char32_t kRestoreGlyph = 57802;
constexpr char32_t kCloseGlyph = 58614;
constexpr ui::Argb kCloseHover = 0xFFC42B1C;
constexpr int kGlyphSize = 16;

// A caption button: transparent until hovered, its glyph in the surface's foreground colour.
class CaptionButton final : public QAbstractButton {
 public:
  CaptionButton(bool isClose, QWidget* parent) : QAbstractButton(parent), isClose_(isClose) {
    setFixedSize(WindowCaptionControls::buttonWidth, WindowCaptionControls::controlHeight);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
  }

  void setGlyph(char32_t glyph) {
    // sessionChanged sets the glyph on every notification, so an unchanged one returns without a
    // repaint.
    if (glyph == glyph_) return;
    glyph_ = glyph;
    update();
  }
  // The system's own maximize-button hover, which pointer tracking here does not see.
  void setForcedHover(bool forced) {
    if (forced == forcedHover_) return;
    forcedHover_ = forced;
    update();
  }
  // Either source is enough: a leaveEvent clears hovered_, but the button stays highlighted while
  // the system reports its own hover.
  [[nodiscard]] bool showsHover() const noexcept { return hovered_ || forcedHover_; }
  [[nodiscard]] char32_t glyph() const noexcept { return glyph_; }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    const ui::Argb foreground = theme.scheme.onSurface;
    QPainter painter(this);
    ui::Argb glyphColor = foreground;
    if (showsHover()) {
      // The close button's hover fill is opaque and independent of the theme, so its glyph turns
      // white; the others get a faint tint of the foreground.
      painter.fillRect(rect(), QColor::fromRgba(isClose_ ? kCloseHover : ui::atAlpha(foreground, 0.08)));
      if (isClose_) glyphColor = ui::kWhite;
    }
    painter.setFont(ui::iconFont(ui::IconFace::regular, kGlyphSize));
    painter.setPen(QColor::fromRgba(glyphColor));
    painter.drawText(rect(), Qt::AlignCenter, ui::glyphText(glyph_));
  }

 private:
  bool isClose_;
  bool hovered_ = false;
  bool forcedHover_ = false;
  char32_t glyph_ = 0;
};

// Falls back to English while the widget has no localized context.
const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

}  // namespace

WindowCaptionControls::WindowCaptionControls(std::shared_ptr<WindowChromeSession> session, QWidget* parent)
    : QWidget(parent),
      session_(std::move(session)),
      minimize_(new CaptionButton(false, nullptr)),
      maximize_(new CaptionButton(false, nullptr)),
      close_(new CaptionButton(true, nullptr)) {
  struct Entry {
    QAbstractButton* button;
    const char* key;
    HeaderControlRole role;
    WindowCaptionCommand command;
    char32_t glyph;
  };
  const Entry entries[] = {
      {minimize_, "window-minimize", HeaderControlRole::control, WindowCaptionCommand::minimize, kMinimizeGlyph},
      {maximize_, "window-maximize", HeaderControlRole::maximize, WindowCaptionCommand::toggleMaximize, kMaximizeGlyph},
      {close_, "window-close", HeaderControlRole::control, WindowCaptionCommand::close, kCloseGlyph},
  };
  // x is both the next button's left edge and the running width: 0, buttonWidth and 2 *
  // buttonWidth for the three, then 3 * buttonWidth as the widget's fixed width.
  int x = 0;
  for (const Entry& entry : entries) {
    entry.button->setObjectName(QString::fromLatin1(entry.key));
    static_cast<CaptionButton*>(entry.button)->setGlyph(entry.glyph);
    auto* region = new HeaderControlRegion(entry.button, entry.role, this);
    region->setGeometry(x, 0, buttonWidth, controlHeight);
    x += buttonWidth;
    // Copied out because entry refers into a local array that is gone once the constructor
    // returns, while the click handler stays connected.
    const WindowCaptionCommand command = entry.command;
    connect(entry.button, &QAbstractButton::clicked, this, [this, command] { session_->perform(command).detach(); });
  }
  setFixedSize(x, controlHeight);
  listener_ = session_->changes().addListener([this] { sessionChanged(); });
  // The session notifies only on a change, so its present state is read once here; this also sets
  // the first tooltips.
  sessionChanged();
}

// The listener captures this, and the shared session may outlive the widget.
WindowCaptionControls::~WindowCaptionControls() { session_->changes().removeListener(listener_); }

void WindowCaptionControls::sessionChanged() {
  const auto& texts = textsOf(this);
  auto* maximize = static_cast<CaptionButton*>(maximize_);
  const bool maximized = session_->maximized();
  maximize->setGlyph(maximized ? kRestoreGlyph : kMaximizeGlyph);
  maximize->setToolTip(maximized ? texts.windowRestore() : texts.windowMaximize());
  maximize->setForcedHover(session_->maximizeHovered());
  minimize_->setToolTip(texts.windowMinimize());
  close_->setToolTip(QString::fromStdString(ui::kitTexts().close));
}

void WindowCaptionControls::changeEvent(QEvent* event) {
  // textsOf looks the texts up from the widget, so a new parent can change the language just as a
  // LanguageChange does.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) sessionChanged();
  QWidget::changeEvent(event);
}

}  // namespace velmor::native
