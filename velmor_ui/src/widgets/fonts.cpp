/*
 * Builds QFont objects from theme text styles and registers, once per process, a substitution that
 * maps the package-qualified Inter name to plain Inter.
 */
#include <velmor_ui/fonts.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QStringList>

namespace velmor::ui {

void registerKitFonts() {
  static const bool done = [] {
    QFont::insertSubstitution(QStringLiteral("packages/velmor_ui/Inter"), QStringLiteral("Inter"));
    return true;
  }();
  (void)done;
}

QFont fontOf(const TextStyle& style) {
  QStringList families;
  if (!style.family.empty()) families << QString::fromStdString(style.family);
  for (const auto& f : style.fallback) families << QString::fromStdString(f);
  QFont font;
  if (!families.isEmpty()) font.setFamilies(families);
  // Pixel sizes are whole numbers, so 13.5 becomes 14; a style without a size gets 13.
  font.setPixelSize(static_cast<int>(std::lround(style.size.value_or(13))));
  const double weight = style.wght.value_or(style.weight);
  // A set wght wins over weight, and 1200 is clamped to 1000, the top of QFont's range.
  font.setWeight(static_cast<QFont::Weight>(std::clamp(static_cast<int>(std::lround(weight)), 1, 1000)));
  // Letter spacing is a multiple of nothing here: the theme gives it in logical pixels.
  font.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing);
  return font;
}

}  // namespace velmor::ui
