#pragma once
// The offscreen QGuiApplication that tests measuring text share, with fontconfig pinned to the
// DejaVu fonts (and "Segoe UI", the engine's family, standing for DejaVu Sans), as the engine's
// own text tests pin them.

#include <QtGui/QGuiApplication>

namespace velmor::preview::testing {

QGuiApplication& previewApplication();

}  // namespace velmor::preview::testing
