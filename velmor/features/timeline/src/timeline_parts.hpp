#pragma once
// What the timeline panel's views share: their texts, glyphs, a divider and failure texts.

#include <exception>
#include <string>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::features::timeline::detail {

// Phosphor code points.
inline constexpr char32_t kUndoGlyph = 0xE08A;      // arrow-u-up-left
inline constexpr char32_t kRedoGlyph = 0xE08C;      // arrow-u-up-right
inline constexpr char32_t kSplitGlyph = 0xEAE0;     // scissors
inline constexpr char32_t kTrimLeftGlyph = 0xE062;  // arrow-line-left
inline constexpr char32_t kTrimRightGlyph = 0xE064;
inline constexpr char32_t kDeleteGlyph = 0xE4A6;  // trash
inline constexpr char32_t kFitGlyph = 0xE534;     // arrows-out-line-horizontal
inline constexpr char32_t kPlusGlyph = 0xE3D4;
inline constexpr char32_t kListGlyph = 0xE2F0;
inline constexpr char32_t kPinGlyph = 0xE3E2;     // push-pin, drawn from the fill face
inline constexpr char32_t kStatusGlyph = 0xE4E2;  // warning-circle
inline constexpr char32_t kCheckGlyph = 0xE182;

// The texts of the nearest localisation scope; English outside every scope.
[[nodiscard]] const l10n::AppLocalizations& textsOf(const QWidget* widget);
// The failure's own text, for copyable details.
[[nodiscard]] QString errorText(const std::exception_ptr& error);
[[nodiscard]] inline QString qs(const std::string& text) { return QString::fromStdString(text); }
// A failure notice on the nearest notice host: the failure's localised sentence, its own text as
// the details. Without a host it throws std::logic_error when `required`, else shows nothing.
void showFailureNotice(const QWidget* widget, const std::exception_ptr& error, bool required = true);

// A horizontal line one pixel high in the theme's divider colour.
class Divider final : public QWidget {
 public:
  explicit Divider(QWidget* parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override { return {0, 1}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmor::features::timeline::detail
