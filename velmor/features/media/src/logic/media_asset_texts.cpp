/*
 * Turns asset metadata, durations and waveforms into the texts and geometry that the media browser
 * shows. The functions keep no state, and doubtful input such as a missing size, an unknown
 * duration or a non-finite number leads to a plain fallback. Doubles are checked against the
 * integer range before most casts, because converting one that does not fit is undefined.
 */
#include <velmor/features/media/media_asset_texts.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <velmor/features/media/media_browser_controller.hpp>

namespace velmor::features::media {

namespace {

constexpr double kTicksPerSecond = 1'411'200'000.0;

QString twoDigits(std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// Fractions are cut off, so 1920.7 gives 1920, while 0.5 becomes zero and is refused. NaN fails
// the comparison with zero and is refused too.
std::optional<std::int64_t> positiveWhole(const project::Json& metadata, const char* key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  // Above 2^62 a truncated double no longer names one whole number of pixels anyway.
  if (!(value > 0) || value >= 4.6e18) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::trunc(value));
  if (whole <= 0) return std::nullopt;
  return whole;
}

}  // namespace

// Hours appear only when there are some, and minutes are wrapped at 60 only then. 3725.9 seconds
// gives "1:02:05" and 75 gives "01:15"; negative and non-finite values give "00:00".
QString mediaDurationText(double seconds) {
  const double whole = std::isfinite(seconds) ? std::max(0.0, std::floor(seconds)) : 0.0;
  const auto s = whole >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(whole);
  const std::int64_t hours = s / 3600;
  const std::int64_t minutes = hours > 0 ? (s / 60) % 60 : s / 60;
  QString text;
  if (hours > 0) text = QString::number(hours) + QLatin1Char(':');
  return text + twoDigits(minutes) + QLatin1Char(':') + twoDigits(s % 60);
}

std::optional<MediaDimensions> mediaDimensions(const project::AssetDocument& asset) {
  const project::Json& metadata = asset.metadata().value();
  const auto width = positiveWhole(metadata, "width");
  const auto height = positiveWhole(metadata, "height");
  // One side alone is of no use, so both must be valid.
  if (!width || !height) return std::nullopt;
  return MediaDimensions{*width, *height};
}

QString mediaDimensionsText(const MediaDimensions& dimensions) {
  return QString::number(dimensions.width) + QStringLiteral(" × ") + QString::number(dimensions.height);
}

QString mediaTypeLabel(const l10n::AppLocalizations& texts, const project::AssetDocument& asset) {
  const std::optional<std::string> kind = assetKind(asset);
  if (kind == "video") return texts.video();
  if (kind == "image") return texts.picture();
  if (kind == "audio") return texts.audio();
  return texts.materials();
}

QString mediaMetadataText(const l10n::AppLocalizations& texts, const project::AssetDocument& asset,
                          const std::optional<MediaAvailability>& availability) {
  if (isUnavailable(availability)) {
    return *availability == MediaAvailability::missing ? texts.mediaMissing() : texts.mediaUnavailable();
  }
  const QString type = mediaTypeLabel(texts, asset);
  const std::optional<MediaDimensions> dimensions = mediaDimensions(asset);
  return dimensions ? type + QStringLiteral(" · ") + mediaDimensionsText(*dimensions) : type;
}

int stripFrameCount(double width) noexcept {
  if (!(width > 0)) return 1;
  // The clamp works on the double before the cast, so even a huge width ends at 16 frames.
  return static_cast<int>(std::clamp(std::ceil(width / kStripFrameWidth), 1.0, 16.0));
}

// Times are in milliseconds and mark the start of equal parts, so the end of the video is not
// among them. Ten seconds in four frames gives 0, 2500, 5000 and 7500. Anything but a video of
// known, positive length gets zeros.
std::vector<std::int64_t> stripFrameTimes(int frames, const std::optional<double>& duration, bool video) {
  const int n = std::max(1, frames);
  std::vector<std::int64_t> times(static_cast<std::size_t>(n), 0);
  if (!video || !duration || !std::isfinite(*duration) || *duration <= 0) return times;
  for (int i = 0; i < n; ++i) {
    const double at = std::floor(*duration * 1000.0 * i / n);
    times[static_cast<std::size_t>(i)] = at >= 9.2e18 ? 0 : static_cast<std::int64_t>(at);
  }
  return times;
}

// Width and height are logical, but the bars are in device pixels. A width of 100 at ratio 2 gives
// 50 bars, each 2 pixels wide; the first starts at x = 0.5 * 2 * 2 - 1 = 1 and the second at 5.
std::vector<QRect> audioCoverBars(const timeline_ui::TimelineWaveform& waveform, double width, double height,
                                  double devicePixelRatio) {
  std::vector<QRect> bars;
  if (!(width > 0) || !(height > 0)) return bars;
  const double r = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const int count = std::max(1, static_cast<int>(std::floor(width / 2)));
  const double start = waveform.sourceStartSeconds * kTicksPerSecond;
  const double span = waveform.sampleRate > 0 ? waveform.frameCount / waveform.sampleRate * kTicksPerSecond : 0;
  const int barWidth = std::max(1, static_cast<int>(std::round(r)));
  const int rows = std::max(1, static_cast<int>(std::floor(height * r)));
  bars.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto from = static_cast<std::int64_t>(std::round(start + span * i / count));
    const auto to = static_cast<std::int64_t>(std::round(start + span * (i + 1) / count));
    const auto [high, low] = waveform.envelope(from, to);
    const double level = std::max(std::abs(high), std::abs(low));
    // Silence still draws a bar one logical pixel high, unless the whole cover is lower than that.
    const double bar = std::min(height, std::max(1.0, level * height));
    const int x = static_cast<int>(std::round((i + 0.5) * width / count * r - barWidth / 2.0));
    const int y = std::clamp(static_cast<int>(std::round((height - bar) * r)), 0, rows - 1);
    // A QRect built from two points includes both corners, hence the two subtractions of one.
    bars.emplace_back(QPoint(x, y), QPoint(x + barWidth - 1, rows - 1));
  }
  return bars;
}

}  // namespace velmor::features::media
