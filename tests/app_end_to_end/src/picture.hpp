#pragma once
// What a person sees in a screenshot, measured: how alike two pictures are, where a picture sits
// on its background, and where a painted strip begins and ends.

#include <optional>

#include <QImage>
#include <QRect>

namespace velmor::app_check {

// Peak signal-to-noise ratio over RGB of two pictures of one size, in dB (99 when equal).
double psnr(const QImage& a, const QImage& b);

// The bounding box of the pixels in `area` that differ from `background` by more than `tolerance`
// in any channel; empty when none do.
QRect contentBox(const QImage& image, const QRect& area, QRgb background, int tolerance = 24);

// The share of pixels in `area` that differ between two screenshots.
double changedShare(const QImage& a, const QImage& b, const QRect& area);

// The number of distinct colours (quantised to 4 bits a channel) in `area`: a painted thumbnail
// or waveform has many, a flat clip body few.
int colourCount(const QImage& image, const QRect& area);

}  // namespace velmor::app_check
