#pragma once
// The icon font's glyphs of the preview's tool bars.

namespace velmor::features::preview::detail {

inline constexpr char32_t kPlayGlyph = 0xE3D0;            // play
inline constexpr char32_t kPauseGlyph = 0xE39E;           // pause
inline constexpr char32_t kGoToStartGlyph = 0xE5A4;       // skip-back
inline constexpr char32_t kPreviousFrameGlyph = 0xE138;   // caret-left
inline constexpr char32_t kNextFrameGlyph = 0xE13A;       // caret-right
inline constexpr char32_t kFullscreenGlyph = 0xE1D0;      // corners-out
inline constexpr char32_t kExitFullscreenGlyph = 0xE1CE;  // corners-in
inline constexpr char32_t kRetryGlyph = 0xE036;           // arrow-clockwise
inline constexpr char32_t kUnavailableGlyph = 0xE4E2;     // warning-circle

}  // namespace velmor::features::preview::detail
