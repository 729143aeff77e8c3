#pragma once
// The offscreen QGuiApplication that tests measuring text share, with fontconfig pinned to the
// DejaVu fonts (and "Segoe UI", the engine's family, standing for DejaVu Sans), as the engine's
// own text tests pin them.

#include <QtGui/QGuiApplication>

namespace velmor::preview::testing {

// Points fontconfig at the pinned fonts; before any application exists.
void pinPreviewFonts();
// The running application, or a new QGuiApplication with the fonts pinned.
QGuiApplication& previewApplication();

}  // namespace velmor::preview::testing
