#pragma once
// The drawing side of the timeline: the clip area painter (lanes, connection lines, items with
// their names, thumbnails, waveforms and keyframe marks, outlines, ghosts, and the playhead when the
// view stands alone) and the playhead overlay of the viewport view. Painters are immutable values
// rebuilt with their view; the clip-name layouts they make live in a cache the view owns.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtGui/QPainterPath>
#include <QtGui/QStaticText>

#include <velmor_timeline/layout/layout_media_index.hpp>
#include <velmor_timeline_ui/timeline_content.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

class QPainter;

namespace velmor::timeline_ui {

using TimelineHeaderPainter =
    std::function<void(QPainter&, const TimelineClipLayout&, const timeline::ElementRecord&, double pixelsPerTick)>;
using TimelineClassify = std::function<layout::LayoutMediaLeafClass(const timeline::ElementRecord&)>;
using TimelineRecordText = std::function<std::optional<std::string>(const timeline::ElementRecord&)>;

// The font of a timeline text style at a text scale: DejaVu Sans, whose digits are all one width.
[[nodiscard]] QFont timelineFont(const TimelineTextStyle& style, double textScale);

// Laid-out clip names, least recently used first out beyond 256 entries. A name is elided ("…") to
// the width it is asked at and laid out again only when that width changes.
class TimelineTextLayoutCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  struct Key {
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QString locale;
    double textScale = 1;
    TimelineTextStyle style;
    QString text;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.direction, a.locale, a.textScale, a.style.color, a.style.size, a.style.height, a.text) <
             std::tie(b.direction, b.locale, b.textScale, b.style.color, b.style.size, b.style.height, b.text);
    }
  };

  // The laid-out text of key at width, now the most recently used.
  const QStaticText& layout(const Key& key, double width);
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // How many layouts were made (eliding and preparing a text) since the cache was made.
  [[nodiscard]] std::int64_t layoutsMade() const noexcept { return layoutsMade_; }
  [[nodiscard]] bool contains(const Key& key) const { return entries_.contains(key); }
  void clear() noexcept;

 private:
  struct Entry {
    QStaticText text;
    double width = -1;
    std::list<Key>::iterator order;
  };
  std::map<Key, Entry> entries_;
  std::list<Key> recency_;  // least recently used first
  std::int64_t layoutsMade_ = 0;
};

namespace detail {

enum class TimelinePrimitiveKind : std::uint8_t { visual, audio, gap, container, transition };

struct TimelinePainterInputs {
  TimelineViewController* controller = nullptr;
  const TimelineThemeData* theme = nullptr;
  RuntimeTimelineThumbnails* thumbnails = nullptr;
  RuntimeTimelineWaveforms* waveforms = nullptr;
  // Repaint source only.
  providers::ChangeNotifier* session = nullptr;
  TimelineClassify classify;
  TimelineRecordText mediaStatus;
  TimelineRecordText contentTitle;
  TimelineHeaderPainter headerPainter;
  bool paintPlayhead = true;
  Qt::LayoutDirection textDirection = Qt::LeftToRight;
  double textScale = 1;
  QString locale;
  double devicePixelRatio = 1;
  TimelineTextLayoutCache* textLayoutCache = nullptr;
};

class TimelinePainter {
 public:
  explicit TimelinePainter(TimelinePainterInputs inputs) : in_(std::move(inputs)) {}

  // Paints the whole canvas of size; both caches' frames are begun and ended on every paint. A
  // state failure ends the paint (the canvas restored) and goes to the uncaught-error hook.
  void paint(QPainter& canvas, QSizeF size) const;
  // Whether anything painted differs from old's inputs (the callbacks and the name cache aside).
  [[nodiscard]] bool shouldRepaint(const TimelinePainter& old) const;
  [[nodiscard]] const TimelinePainterInputs& inputs() const noexcept { return in_; }

 private:
  struct Pass;
  struct Item {
    TimelinePrimitiveKind kind;
    std::optional<ElementHandle> element;
    const timeline::ElementRecord* record = nullptr;
  };

  void paintFrame(QPainter& canvas, QSizeF size) const;
  void paintItems(QPainter& canvas, Pass& pass) const;
  [[nodiscard]] Item resolveItem(const Pass& pass, std::int64_t row) const;
  [[nodiscard]] bool isHiddenLanding(const TimelineIdentity& identity, bool& primaryLanding) const;
  void paintItem(QPainter& canvas, const Pass& pass, const Item& item, const TimelineRect& inset,
                 const TimelineRect& bounds) const;
  void paintContent(QPainter& canvas, const Pass& pass, const Item& item, const TimelineClipLayout& layout,
                    const QPainterPath& shape) const;
  void paintName(QPainter& canvas, const QPainterPath& shape, const TimelineRect& name, const Pass& pass,
                 const timeline::ElementRecord& record) const;
  void paintAccents(QPainter& canvas, TimelinePrimitiveKind kind, const TimelineRect& body, double radius) const;
  void paintConnectionLines(QPainter& canvas, const Pass& pass) const;
  void paintConnectionLine(QPainter& canvas, const Pass& pass, const layout::LayoutBodyId& target, double top,
                           double left) const;
  void paintGhosts(QPainter& canvas, const Pass& pass) const;
  void paintPlayheadLine(QPainter& canvas, const Pass& pass) const;
  void paintThumbnails(QPainter& canvas, const Pass& pass, const QPainterPath& shape, const Item& item,
                       const TimelineRect& preview) const;
  void paintWaveform(QPainter& canvas, const Pass& pass, const QPainterPath& shape, const Item& item,
                     const TimelineRect& waveform) const;
  void paintKeyframes(QPainter& canvas, const Pass& pass, const TimelineClipLayout& layout, const QPainterPath& shape,
                      const Item& item) const;

  TimelinePainterInputs in_;
};

// The rounded body shape of a rectangle and its corner radius.
[[nodiscard]] QPainterPath clipShape(const TimelineRect& rect, double radius);
// Fills the ring of width inside the rounded rectangle, or all of it when the ring would meet itself.
void paintInsideBorder(QPainter& canvas, const TimelineRect& rect, double radius, double width, Argb color);
// The bracket over a trimmed edge.
void paintTrimOutline(QPainter& canvas, const TimelineRect& rect, double cornerRadius, TimelineTrimEdge edge,
                      double outlineWidth, Argb color);

struct PlayheadPainterInputs {
  TimelineViewController* controller = nullptr;
  const TimelineThemeData* theme = nullptr;
  double viewportWidth = 0;
  double viewportHeight = 0;
  double horizontalOffset = 0;
  double rulerHeight = 0;
  friend bool operator==(const PlayheadPainterInputs&, const PlayheadPainterInputs&) = default;
};

// The playhead across the ruler and the clip area, with its handle in the ruler.
class PlayheadPainter {
 public:
  explicit PlayheadPainter(PlayheadPainterInputs inputs) : in_(inputs) {}
  void paint(QPainter& canvas) const;
  [[nodiscard]] bool shouldRepaint(const PlayheadPainter& old) const { return !(in_ == old.in_); }

 private:
  PlayheadPainterInputs in_;
};

}  // namespace detail
}  // namespace velmor::timeline_ui
