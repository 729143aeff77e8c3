#pragma once
// The tour's PNG writer: lossless as any PNG, but quick. Qt's writer tries every row filter on every
// row at zlib's default level, a quarter of a tour's time for three hundred pictures of flat
// colours; one filter ("up") at level 1 decodes to the same pixels in a fifth of the time.

#include <QtCore/QString>
#include <QtGui/QImage>

namespace velmor::screenshots {

// Writes `image` as 8-bit RGBA (straight alpha, as Qt's writer does); false when the file cannot be
// written.
bool writePng(const QImage& image, const QString& path);

}  // namespace velmor::screenshots
