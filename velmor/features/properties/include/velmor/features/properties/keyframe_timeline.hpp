#pragma once
// The keyframe strip at the top of the inspector's animation category: one track per animatable
// channel of the clip (the eight transform channels, then each stroke and each effect layer), each
// spanning the clip's duration with a diamond per key and the playhead as a thin line. A press on
// a marker or anywhere on a track asks the owner to seek there, snapped to a frame start; the
// strip edits nothing.
//
// Geometry, in ticks: F the frame duration, L = F × ((duration − 1) ÷ F) the offset of the last
// frame; a key at tick t sits at x = 10 + clamp((t − start) ÷ L, 0, 1) × (W − 20) of its track
// area (10 when L is 0). Markers are 24 × 24, keyed "picture-key-marker-<track>-<tick>"; track
// areas "picture-key-track-<track>".
//
// The tracks, their labels and their markers are painted once into a pixmap at the screen's pixel
// ratio and blitted after that; a change of keys, labels, range, size, pixel ratio, colours or of
// the key at the playhead paints it again. The playhead, the time and the marker under the
// playhead are drawn over it on every paint.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include <velmor/features/properties/picture_edits.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui/theme.hpp>

class QPainter;

namespace velmor::features::properties::detail {

class KeyframeTimeline final : public QWidget {
 public:
  static constexpr int kHeaderHeight = 20;
  static constexpr int kHeaderGap = 8;
  static constexpr int kTrackHeight = 32;
  static constexpr int kLabelWidth = 36;
  static constexpr int kInset = 10;
  static constexpr int kMarker = 24;

  struct Config {
    PictureClipAnimation animation;
    bool enabled = true;
    // An absolute tick.
    std::function<async::Task<void>(std::int64_t tick)> seek;
  };
  struct Track {
    std::string id;
    QString label;
    std::vector<std::int64_t> keys;  // absolute, ascending, each once
    bool operator==(const Track&) const = default;
  };
  // Where a marker is drawn, in the strip's coordinates.
  struct Marker {
    std::string key;
    QString tooltip;
    QRect rect;
    std::int64_t tick = 0;
    bool current = false;  // at the playhead
  };

  explicit KeyframeTimeline(Config config, QWidget* parent = nullptr);
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }

  [[nodiscard]] const std::vector<Track>& tracks() const noexcept { return tracks_; }
  // The track area of a track, in the strip's coordinates.
  [[nodiscard]] QRect trackArea(std::size_t index) const;
  [[nodiscard]] std::vector<Marker> markers() const;
  // The x of a tick inside a track area of that width.
  [[nodiscard]] double xOf(std::int64_t tick, int areaWidth) const noexcept;
  // The tick a press at `x` inside a track area of that width seeks to.
  [[nodiscard]] std::int64_t tickAt(double x, int areaWidth) const noexcept;
  // L: the offset of the clip's last frame.
  [[nodiscard]] std::int64_t lastFrameOffset() const noexcept;
  // "1.25 s": the playhead's offset into the clip, held to [0, L].
  [[nodiscard]] QString headerTime() const;

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int) const override;
  [[nodiscard]] QSize sizeHint() const override;
  // How many times the tracks were painted into their pixmap.
  [[nodiscard]] int basePaints() const noexcept { return basePaints_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // What the pixmap of the tracks was painted from.
  struct BaseKey {
    QSize size;
    qreal ratio = 0;
    std::uint64_t generation = 0;
    std::optional<std::int64_t> current;  // the playhead, when a key sits there
    ui::Argb muted = 0, outline = 0, title = 0;
    ui::TextStyle titleStyle, smallStyle;
    bool operator==(const BaseKey&) const = default;
  };
  [[nodiscard]] std::vector<Track> buildTracks() const;
  [[nodiscard]] std::optional<Marker> markerAt(QPoint point) const;
  [[nodiscard]] std::optional<std::int64_t> currentKey() const;
  void paintBase(const BaseKey& key);
  void paintMarkers(QPainter& p, std::optional<int> onlyAt) const;
  void paintCurrent(QPainter& p) const;

  Config config_;
  std::vector<Track> tracks_;
  std::vector<std::pair<QString, QString>> elided_;  // each label and its shown form
  // Bumped when the tracks, their labels or the range they map change.
  std::uint64_t generation_ = 0;
  QPixmap base_;
  std::optional<BaseKey> baseKey_;
  QPixmap mutedDiamond_, currentDiamond_;
  std::tuple<ui::Argb, ui::Argb, qreal> diamondKey_{};
  int basePaints_ = 0;
};

}  // namespace velmor::features::properties::detail
