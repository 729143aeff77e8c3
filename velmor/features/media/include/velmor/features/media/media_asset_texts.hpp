#pragma once
// What an asset's tiles show, apart from their widgets: the duration text, the type label and the
// dimensions, the metadata line, the columns a desktop list row gets at its width, the frames and
// times of a strip, and the bars of an audio cover as device-pixel rectangles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>

#include <velmor/l10n/app_localizations.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline_ui/timeline_content.hpp>

namespace velmor::features::media {

using workspace::MediaAvailability;

// Whole seconds s = max(0, floor(seconds)): "mm:ss" below an hour, "h:mm:ss" from one on (hours
// unpadded). 0.4 reads "00:00", 3725 "1:02:05". Not finite reads "00:00".
[[nodiscard]] QString mediaDurationText(double seconds);

// An availability that is known and not `available`; one still being checked counts as available.
[[nodiscard]] constexpr bool isUnavailable(const std::optional<MediaAvailability>& availability) noexcept {
  return availability.has_value() && *availability != MediaAvailability::available;
}

struct MediaDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const MediaDimensions&, const MediaDimensions&) = default;
};
// The metadata "width" and "height", truncated, when both are numbers greater than 0 (and fit).
[[nodiscard]] std::optional<MediaDimensions> mediaDimensions(const project::AssetDocument& asset);
// "1920 × 1080".
[[nodiscard]] QString mediaDimensionsText(const MediaDimensions& dimensions);

// "Video", "Image", "Audio", else "Media", by the asset's kind.
[[nodiscard]] QString mediaTypeLabel(const l10n::AppLocalizations& texts, const project::AssetDocument& asset);
// "Missing media" or "Media unavailable" for an unavailable asset; else the type label with
// " · " and the dimensions when there are some.
[[nodiscard]] QString mediaMetadataText(const l10n::AppLocalizations& texts, const project::AssetDocument& asset,
                                        const std::optional<MediaAvailability>& availability);

// The columns of a desktop list row W wide.
struct MediaListColumns {
  bool inlineDuration = false;    // under 240: the duration in the metadata row
  bool durationColumn = false;    // from 240: a 64-wide duration column
  bool nameAlone = false;         // from 480: the name without the metadata row
  bool dimensionsColumn = false;  // from 480: a 136-wide dimensions column
  bool typeColumn = false;        // from 620: a 56-wide type column
  friend bool operator==(const MediaListColumns&, const MediaListColumns&) = default;
};
[[nodiscard]] constexpr MediaListColumns mediaListColumns(double width) noexcept {
  if (width < 240) return {.inlineDuration = true};
  if (width < 480) return {.durationColumn = true};
  return {.durationColumn = true, .nameAlone = true, .dimensionsColumn = true, .typeColumn = width >= 620};
}

// The width of a 16:9 frame 46 high.
inline constexpr double kStripFrameWidth = 46.0 * 16.0 / 9.0;
inline constexpr double kStripHeight = 46;
// ceil(width / 81.78), 1 to 16.
[[nodiscard]] int stripFrameCount(double width) noexcept;
// Frame i at floor(duration × 1000 × i / n) ms for a video with a known duration, else every frame at 0.
[[nodiscard]] std::vector<std::int64_t> stripFrameTimes(int frames, const std::optional<double>& duration, bool video);

// The bars of an audio cover w × h at pixel ratio r, in device pixels: one per 2 logical pixels,
// max(1, round(r)) wide, standing on device row floor(h × r), each as high as the span's peak level
// (at least 1 pixel). None for an empty box.
[[nodiscard]] std::vector<QRect> audioCoverBars(const timeline_ui::TimelineWaveform& waveform, double width,
                                                double height, double devicePixelRatio);

}  // namespace velmor::features::media
