#pragma once
// Fills of tall shapes (the frame of a card as high as the window, a resize indicator as long as
// its handle) that stay as cheap as one plain fill.
//
// Qt's raster engine hands a blend of 96 spans or more to its thread pool. A translucent or
// antialiased tall shape is a few spans on every row, so a plain fill of it becomes dozens of
// hand-offs of a few pixels each, which cost far more than the blending. These fill the same
// pixels in pieces of fewer spans; an opaque rectangle needs no pieces (it is a memory fill).

#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtGui/QColor>

class QPainter;

namespace velmor::shared::detail {

// `rect` in `color`, in row pieces unless the colour is opaque.
void fillTallRect(QPainter& painter, const QRect& rect, const QColor& color);

// An antialiased rounded rectangle without outline: its rounded ends drawn within the rows they
// cover, the straight part between them as pieces of whole rows.
void fillTallRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& color);

}  // namespace velmor::shared::detail
