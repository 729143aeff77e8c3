#pragma once
// ViewportProjectionBuffer: everything visible in the viewport for one frame, column by column.
//
// Rows are primary clips, transition effect windows and connected layout bodies, each with its
// extent in ticks relative to the frame's resident origin, its world top and height in pixels, its
// signed lane (positive above the primary storyline, negative below) and its window number. The
// columns are parallel arrays of one capacity (four doubles a row for the rectangles) that start at
// 64 rows and double when a frame outgrows them; a frame that fits writes its rows without
// allocating. Rows at and beyond length keep stale values and are refused by every reader.
//
// One buffer per viewport engine, UI thread only. The rectangle view is replaced when the columns
// grow: take it after projecting and never keep it across frames.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_body.hpp>
#include <velmor_timeline/layout/layout_camera.hpp>
#include <velmor_timeline/layout/layout_version.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline::layout {

enum class TimelineViewportItemKind : std::uint8_t { primary, transition, connected };

// A primary clip's element, a transition window's transition, or a connected body's identity;
// monostate only in rows never written.
using ViewportItemIdentity = std::variant<std::monostate, ElementHandle, TransitionId, LayoutBodyId>;

class ViewportProjectionBuffer;

namespace detail {
// The viewport engine's writing steps for one frame, in this order: reset with the start of the
// visible tick range, the primary members, the transition windows, then each partition's bodies.
// A failing append keeps the rows it wrote but does not advance length.
void resetViewportProjection(ViewportProjectionBuffer& buffer, std::int64_t origin) noexcept;
void appendViewportPrimary(ViewportProjectionBuffer& buffer, const TimelineQuery& query,
                           std::span<const RopeRangeEntry> entries, const TimelineViewportGeometry& geometry);
void appendViewportTransitions(ViewportProjectionBuffer& buffer, std::span<const TimelineTransitionEffectRange> ranges,
                               const TimelineViewportGeometry& geometry);
// Bodies of one partition as LayoutVersion::queryViewportBodiesInto delivers them; each row's world
// top is its projected placement top.
void appendViewportConnections(ViewportProjectionBuffer& buffer, std::span<const LayoutBody* const> bodies,
                               const LayoutVersion& version);
// The same rows from LayoutVersion::queryViewportHitsInto, whose depths and lanes spare each row
// its placement lookup.
void appendViewportConnections(ViewportProjectionBuffer& buffer, std::span<const LayoutRectangleHit> hits,
                               const LayoutVersion& version);
}  // namespace detail

class ViewportProjectionBuffer {
 public:
  static constexpr std::int64_t kInitialCapacity = 64;

  ViewportProjectionBuffer();

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(identities_.size()); }
  [[nodiscard]] std::int64_t origin() const noexcept { return origin_; }

  // Each reader: IndexFailure named "index" outside [0, length).
  [[nodiscard]] TimelineViewportItemKind kindAt(std::int64_t index) const;
  [[nodiscard]] const ViewportItemIdentity& identityAt(std::int64_t index) const;
  // StateFailure "viewport item is not a connected Layout body" for another kind of row.
  [[nodiscard]] const LayoutBodyId& bodyAt(std::int64_t index) const;
  [[nodiscard]] std::int32_t signedLaneAt(std::int64_t index) const;
  [[nodiscard]] std::int32_t segmentAt(std::int64_t index) const;
  // Row r at 4r..4r+3: start relative to origin and duration in ticks, world top and height in pixels.
  [[nodiscard]] std::span<const double> rectView() const noexcept { return {rects_.data(), rects_.size()}; }

 private:
  friend void detail::resetViewportProjection(ViewportProjectionBuffer&, std::int64_t) noexcept;
  friend void detail::appendViewportPrimary(ViewportProjectionBuffer&, const TimelineQuery&,
                                            std::span<const RopeRangeEntry>, const TimelineViewportGeometry&);
  friend void detail::appendViewportTransitions(ViewportProjectionBuffer&,
                                                std::span<const TimelineTransitionEffectRange>,
                                                const TimelineViewportGeometry&);
  friend void detail::appendViewportConnections(ViewportProjectionBuffer&, std::span<const LayoutBody* const>,
                                                const LayoutVersion&);
  friend void detail::appendViewportConnections(ViewportProjectionBuffer&, std::span<const LayoutRectangleHit>,
                                                const LayoutVersion&);

  void checkIndex(std::int64_t index) const;
  void ensureCapacity(std::int64_t rows);
  // A connected row from its stored top, shifted by the domain's projection offset.
  void writeConnected(std::int64_t row, const LayoutBody& body, std::int64_t storedTop, std::int64_t offset,
                      std::int64_t lane, bool above);
  template <class Identity>
  void write(std::int64_t row, TimelineViewportItemKind kind, const Identity& identity, std::int64_t start,
             std::int64_t end, std::int64_t top, std::int64_t height, std::int32_t lane, std::int32_t segment);

  std::vector<ViewportItemIdentity> identities_;
  std::vector<double> rects_;
  std::vector<std::int32_t> lanes_;
  std::vector<std::uint8_t> kinds_;
  std::vector<std::int32_t> segments_;
  std::int64_t length_ = 0;
  std::int64_t origin_ = 0;
};

}  // namespace velmor::timeline::layout
