#pragma once
// The kit's ARGB colours as Qt's: the widgets paint with these.

#include <QtGui/QColor>

#include <velmor_ui/colors.hpp>

namespace velmor::ui::detail {

[[nodiscard]] inline QColor qc(Argb c) { return QColor::fromRgba(c); }

}  // namespace velmor::ui::detail
