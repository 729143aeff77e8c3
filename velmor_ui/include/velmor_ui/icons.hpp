#pragma once
// The kit's icon fonts: Phosphor's regular and fill faces, addressed by code point. The build puts
// the font files in data/fonts; registration adds them to the application's font database under
// the kit's family names "PhosphorRegular" and "PhosphorFill".

#include <filesystem>

#include <QtCore/QString>
#include <QtGui/QFont>

namespace velmor::ui {

enum class IconFace : unsigned char { regular, fill };

// Code points the kit draws.
struct IconGlyph {
  static constexpr char32_t caretDown = 0xE136;
  static constexpr char32_t check = 0xE182;
};

// Adds the faces found in `folder` (Phosphor.ttf, Phosphor-Fill.ttf) and aliases them; true when
// both faces are registered. Faces already registered are not added again.
bool registerIconFonts(const std::filesystem::path& folder);
// The same from data/fonts beside the executable, else from the build's data/fonts; searched once.
bool registerIconFonts();
[[nodiscard]] bool iconFontsRegistered() noexcept;

// The face at a pixel size; registers the fonts on first use.
[[nodiscard]] QFont iconFont(IconFace face, int pixelSize);
[[nodiscard]] inline QString glyphText(char32_t codePoint) { return QString::fromUcs4(&codePoint, 1); }

}  // namespace velmor::ui
