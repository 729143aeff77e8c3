#pragma once
// Text styles as Qt fonts. Family lists stay as the theme writes them; fontconfig resolves each
// name in order. The kit's own family names are aliased to the installed typefaces once.

#include <QtGui/QFont>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {

// Aliases the kit's family names ("packages/velmor_ui/Inter") to installed faces; idempotent.
void registerKitFonts();

// The style's family list, pixel size, weight and letter spacing. Qt has no axis API, so a "wght"
// value stands in as the weight it names.
[[nodiscard]] QFont fontOf(const TextStyle& style);

}  // namespace velmor::ui
