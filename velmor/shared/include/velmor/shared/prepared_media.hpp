#pragma once
// What the editor needs to place probed media on a timeline, and the file extensions the
// application accepts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor_editor/session/editor_services.hpp>
#include <velmor_native_bridge/model/media_info.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::shared {

// Ticks per second of the timeline clock for probed media.
inline constexpr std::int64_t kMediaTimelineTicksPerSecond = 1'411'200'000;

struct PreparedMediaMetadata {
  timeline::RationalTime duration;
  editor::EditorMediaKind kind = editor::EditorMediaKind::video;
  bool hasAudio = false;
  std::vector<native_bridge::MediaTrackTiming> audioTrackTimings;

  // AppException(mediaNoTracks) for protected media or media with neither video nor audio; the
  // duration's failures as `mediaTimelineDuration`.
  [[nodiscard]] static PreparedMediaMetadata fromInfo(const native_bridge::MediaInfo& info, bool isProtected = false);
  // A still: 5 s, no audio.
  [[nodiscard]] static PreparedMediaMetadata image();
};

// numerator / denominator seconds on the timeline clock, truncated to whole ticks.
// AppException(invalidMediaDuration) when not positive in ticks or the denominator is below 1;
// AppException(mediaDurationOutOfRange) above 2^63 - 1 ticks.
[[nodiscard]] timeline::RationalTime mediaTimelineDuration(std::int64_t numerator, std::int64_t denominator);
[[nodiscard]] timeline::RationalTime mediaTimelineDuration(const native_bridge::MediaTime& time);

// Lower case, without the dot.
[[nodiscard]] const std::vector<std::string_view>& selectableTimelineFileExtensions();  // video, then audio
[[nodiscard]] const std::vector<std::string_view>& selectableMediaFileExtensions();     // those, then images

// "video", "audio" or "image" by the extension of the last path component, in any case.
[[nodiscard]] std::optional<std::string_view> mediaKindForPath(std::string_view path);

// The label of a colour space; `linearRec2020` is the localised text of the last one.
[[nodiscard]] QString mediaColorLabel(native_bridge::RenderColorSpace space, const QString& linearRec2020);

// "Release to add" over a drop target; lets pointer and drag events through.
class DropToAddOverlay final : public QWidget {
 public:
  explicit DropToAddOverlay(QString text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace velmor::shared
