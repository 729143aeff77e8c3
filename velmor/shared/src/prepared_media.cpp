/*
 * Works out what the editor needs to know about a media file: its duration in timeline ticks, its
 * kind, its audio tracks, a label for its colour space, and which file extensions can be chosen.
 * Durations and track checks throw AppException on unusable media, whereas an unknown extension
 * gives an empty result. The extension tables feed both the selectable lists and mediaKindForPath,
 * so an entry added there takes effect in both. The overlay at the end paints a text across its
 * whole area.
 */
#include "velmor/shared/prepared_media.hpp"

#include <algorithm>
#include <cctype>

#include <QtGui/QPainter>

#include <velmor/errors/app_failure.hpp>
#include <velmor_base/checked.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::shared {
namespace {

using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

constexpr std::array<std::string_view, 19> kVideo{"mp4",  "mov", "m4v", "mkv",  "webm", "avi", "wmv",
                                                  "asf",  "flv", "rm",  "rmvb", "ts",   "mts", "m2ts",
                                                  "mpeg", "mpg", "mxf", "3gp",  "iso"};
constexpr std::array<std::string_view, 16> kAudio{"mp3",  "wav", "aif", "aiff", "m4a", "aac", "flac", "ogg",
                                                  "opus", "caf", "wma", "amr",  "ac3", "ape", "wv",   "dts"};
constexpr std::array<std::string_view, 11> kImage{"jpg", "jpeg", "png", "webp", "heic", "heif",
                                                  "tif", "tiff", "bmp", "gif",  "avif"};

bool contains(const auto& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Converts seconds given as a fraction to ticks: 3/2 becomes 3 times the ticks per second, divided
// by 2. The multiplication and division are one checked step, so an overflow shows up as an empty
// result instead of a wrapped number.
timeline::RationalTime mediaTimelineDuration(std::int64_t numerator, std::int64_t denominator) {
  // A zero or negative denominator is refused before it can reach the division.
  if (denominator < 1) throw AppException(AppFailure(AppErrorCode::invalidMediaDuration));
  const auto ticks = checked::mul_div(numerator, kMediaTimelineTicksPerSecond, denominator);
  if (!ticks) {
    // The exact product's quotient left the 64-bit range: too long or (impossibly) too negative.
    throw AppException(
        AppFailure(numerator > 0 ? AppErrorCode::mediaDurationOutOfRange : AppErrorCode::invalidMediaDuration));
  }
  // A duration of zero ticks is as invalid as a negative one, so callers get a positive time or an
  // exception.
  if (*ticks <= 0) throw AppException(AppFailure(AppErrorCode::invalidMediaDuration));
  return timeline::RationalTime(*ticks, kMediaTimelineTicksPerSecond);
}

timeline::RationalTime mediaTimelineDuration(const native_bridge::MediaTime& time) {
  return mediaTimelineDuration(time.numerator(), time.denominator());
}

// Protected media is reported with the same error as media without tracks. A file with both kinds
// of track counts as video with hasAudio set; audio is chosen only when there is no video track.
PreparedMediaMetadata PreparedMediaMetadata::fromInfo(const native_bridge::MediaInfo& info, bool isProtected) {
  if (isProtected || info.isProtected || (info.videoTrackIds.empty() && info.audioTrackIds.empty())) {
    throw AppException(AppFailure(AppErrorCode::mediaNoTracks));
  }
  return PreparedMediaMetadata{
      .duration = mediaTimelineDuration(info.duration),
      .kind = info.videoTrackIds.empty() ? editor::EditorMediaKind::audio : editor::EditorMediaKind::video,
      .hasAudio = !info.audioTrackIds.empty(),
      .audioTrackTimings = info.audioTracks,
  };
}

// A still image has no length of its own, so it gets a fixed 5 seconds.
PreparedMediaMetadata PreparedMediaMetadata::image() {
  return PreparedMediaMetadata{.duration = timeline::RationalTime(5, 1),
                               .kind = editor::EditorMediaKind::image,
                               .hasAudio = false,
                               .audioTrackTimings = {}};
}

// Built once on first use. The views point at string literals, so they stay valid for the life of
// the program. Images are left out here and are added by the next function.
const std::vector<std::string_view>& selectableTimelineFileExtensions() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out(kVideo.begin(), kVideo.end());
    out.insert(out.end(), kAudio.begin(), kAudio.end());
    return out;
  }();
  return list;
}

const std::vector<std::string_view>& selectableMediaFileExtensions() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out = selectableTimelineFileExtensions();
    out.insert(out.end(), kImage.begin(), kImage.end());
    return out;
  }();
  return list;
}

// Goes by the name alone and does not open the file. "C:\clips\Take.1.MOV" is cut to "Take.1.MOV",
// then to "mov", which is video. Cutting at the last slash of either kind first keeps a dot in a
// folder name from counting, so "a.b/clip" has no kind; "clip." has an empty extension and matches
// no list.
std::optional<std::string_view> mediaKindForPath(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains(kVideo, extension)) return "video";
  if (contains(kAudio, extension)) return "audio";
  if (contains(kImage, extension)) return "image";
  return std::nullopt;
}

// The standard names are fixed, while the text for linear Rec.2020 comes from the caller and also
// serves any value outside the listed cases.
QString mediaColorLabel(native_bridge::RenderColorSpace space, const QString& linearRec2020) {
  using native_bridge::RenderColorSpace;
  switch (space) {
    case RenderColorSpace::rec709:
      return QStringLiteral("Rec.709");
    case RenderColorSpace::sRGB:
      return QStringLiteral("sRGB");
    case RenderColorSpace::displayP3:
      return QStringLiteral("Display P3");
    case RenderColorSpace::rec2020HLG:
      return QStringLiteral("Rec.2020 HLG");
    case RenderColorSpace::rec2020PQ:
      return QStringLiteral("Rec.2020 PQ");
    case RenderColorSpace::linearRec2020:
      break;
  }
  return linearRec2020;
}

DropToAddOverlay::DropToAddOverlay(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
  // Mouse events go through to the widgets below, so the overlay can cover them without blocking
  // them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAcceptDrops(false);
}

void DropToAddOverlay::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(ui::AppTheme::dropOverlayBackground(t)));
  p.setFont(ui::fontOf(t.textTheme.titleMedium));
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace velmor::shared
