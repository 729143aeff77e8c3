#pragma once
// The composer's text field: a multi-line text edit bound to a composer document. Qt applies each
// edit; the field offers the new value to the document and installs the document's filtered value
// back only when it differs, never while an input-method preedit is open (the preedit is the
// document's composing range). Pasting inserts plain text, Shift+Enter a line break; the edit's own
// undo stack is off: Control+Z and Control+Shift+Z undo and redo the document, marks included.
//
// References are drawn in place of their text: the "@" as the kit's 14-pixel icon with 4 pixels
// after it, the label at weight 600, in the reference colour (the error colour when invalid). Only
// presentation formats change, so every offset and caret position is the plain text's.

#include <cstdint>

#include <QtGui/QColor>
#include <QtWidgets/QTextEdit>

#include <velmor/features/assistant/composer_document.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::assistant {

class ComposerTextField : public QTextEdit {
 public:
  // How a panel frames the field: the hint, the space around the text, the smallest height, and
  // how many lines it grows to before it scrolls (never beyond `maximumHeight`).
  struct Decoration {
    QString hint;
    QMargins padding{12, 14, 12, 4};
    int minimumHeight = 62;
    int minimumLines = 1;
    int maximumLines = 12;
    int maximumHeight = 16'777'215;
  };
  static constexpr int kLineHeight = 20;

  explicit ComposerTextField(ComposerDocumentController* controller, QWidget* parent = nullptr);
  ~ComposerTextField() override;

  [[nodiscard]] ComposerDocumentController* controller() const noexcept { return controller_; }
  // Binds another document and shows its value.
  void setController(ComposerDocumentController* controller);
  // Whether an input-method preedit is open.
  [[nodiscard]] bool composing() const noexcept { return !preedit_.isEmpty(); }
  // Space between the field's edge and its text (the composer card's padding).
  void setContentPadding(const QMargins& padding) { setViewportMargins(padding); }
  // Applies the hint, the padding and the height rules; the height follows the text's lines.
  void setDecoration(Decoration decoration);
  [[nodiscard]] const Decoration& decoration() const noexcept { return decoration_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;
  // The colour a mark is drawn in.
  [[nodiscard]] static ui::Argb referenceColor(const ui::ThemeData& theme, bool valid) noexcept;
  // Where the icon of the mark starting at `offset` is drawn, in viewport coordinates.
  [[nodiscard]] QRect referenceIconRect(int offset) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::uint64_t styled_ = 0;  // the theme stamp of the last style
  [[nodiscard]] ComposerValue fieldValue() const;
  void offer();
  void onDocumentChanged();
  void install(const ComposerValue& value);
  void restyle();
  void applyTheme();
  void bind();
  void unbind() noexcept;

  ComposerDocumentController* controller_;
  Decoration decoration_;
  int documentHeight_ = kLineHeight;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  QString preedit_;
  int preeditAt_ = 0;
  ui::Argb styledColor_ = 0;  // the reference colour the formats were made with
  bool syncing_ = false;
  bool offering_ = false;
};

}  // namespace velmor::features::assistant
