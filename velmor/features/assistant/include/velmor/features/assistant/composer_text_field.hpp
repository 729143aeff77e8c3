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

#include <QtGui/QColor>
#include <QtWidgets/QTextEdit>

#include <velmor/features/assistant/composer_document.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::assistant {

class ComposerTextField : public QTextEdit {
 public:
  explicit ComposerTextField(ComposerDocumentController* controller, QWidget* parent = nullptr);
  ~ComposerTextField() override;

  [[nodiscard]] ComposerDocumentController* controller() const noexcept { return controller_; }
  // Binds another document and shows its value.
  void setController(ComposerDocumentController* controller);
  // Whether an input-method preedit is open.
  [[nodiscard]] bool composing() const noexcept { return !preedit_.isEmpty(); }
  // Space between the field's edge and its text (the composer card's padding).
  void setContentPadding(const QMargins& padding) { setViewportMargins(padding); }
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
  [[nodiscard]] ComposerValue fieldValue() const;
  void offer();
  void onDocumentChanged();
  void install(const ComposerValue& value);
  void restyle();
  void applyTheme();
  void bind();
  void unbind() noexcept;

  ComposerDocumentController* controller_;
  providers::ChangeNotifier::ListenerId listener_ = 0;
  QString preedit_;
  int preeditAt_ = 0;
  ui::Argb styledColor_ = 0;  // the reference colour the formats were made with
  bool syncing_ = false;
  bool offering_ = false;
};

}  // namespace velmor::features::assistant
