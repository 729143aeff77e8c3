#pragma once
// RuntimeTimelineThumbnails: the picture tiles the timeline painter draws on video and image clips,
// made by the engine.
//
// The painter asks while it paints; the service answers at once from its memory cache (the exact
// tile, a larger or smaller one of the same frame, else the nearest cached frame of the source
// within one tile's span) and records what was asked. After the frame, as a microtask, it loads
// what is missing in batches of one source at one size class, at most two batches in flight, the
// first tile of a new source alone, and notifies when a tile the frame still wants arrives or a
// source's picture aspect becomes known or changes. Source ticks are sampled to power-of-two grids
// and sizes to ten classes, so scrolling and zooming reuse tiles.
//
// The cache keeps decoded images in use order, at most 256 entries and 64 MiB of pixels
// (width × height × 4); the tiles the current frame wants, was given or is loading go last. A failed
// load is cached as no image for the tiles still wanted, which are then not asked for again while
// the entry stays; a tile that does not decode is cached as no image alone. Nothing is reported.
//
// UI thread only. Disposal (also by the destructor) empties the cache and ends notifications;
// batches still in flight drop what they decode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <velmor_async/executor.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_timeline_ui/timeline_content.hpp>

namespace velmor::integrations::runtime {

// The medium whose pictures (or sound) a clip's payload shows, or null when it has none to show.
using TimelineMediaLookup =
    std::function<std::shared_ptr<const native_bridge::MediaReference>(const timeline::PayloadRef& payload)>;
// The clip's track of that kind, or none for the default track.
using TimelineTrackLookup =
    std::function<std::optional<native_bridge::TrackSelection>(const timeline::PayloadRef& payload)>;

class RuntimeTimelineThumbnails final : public timeline_ui::RuntimeTimelineThumbnails {
 public:
  static constexpr std::size_t maximumEntries = 256;
  static constexpr std::int64_t maximumBytes = std::int64_t{64} << 20;
  static constexpr int maximumBatchesInFlight = 2;
  static constexpr std::size_t maximumKeysPerBatch = 4;
  static constexpr std::size_t maximumWantedPerFrame = 256;
  // Longest edges in pixels.
  static constexpr std::array<int, 10> sizeClasses{64, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048};

  RuntimeTimelineThumbnails(async::Executor& executor, native_bridge::VelmorRuntime runtime,
                            TimelineMediaLookup mediaFor, TimelineTrackLookup trackSelectionFor);
  ~RuntimeTimelineThumbnails() override;
  RuntimeTimelineThumbnails(const RuntimeTimelineThumbnails&) = delete;
  RuntimeTimelineThumbnails& operator=(const RuntimeTimelineThumbnails&) = delete;

  void beginFrame() override;
  void endFrame() override;
  [[nodiscard]] std::optional<double> aspectRatioFor(const timeline::ElementRecord& record) override;
  // `tileWidth` × `tileHeight` logical pixels at `devicePixelRatio` (std::invalid_argument "Thumbnail
  // paint geometry must be finite and positive" otherwise); a null image when nothing is cached.
  [[nodiscard]] QImage imageFor(const timeline::ElementRecord& record, std::int64_t sourceTick, double tileWidth,
                                double tileHeight, std::int64_t sourceSpanTicks, double devicePixelRatio) override;
  void dispose();

  // The first size class not below ceil(longer side × ratio), or 2048.
  [[nodiscard]] static int maximumEdgeFor(double width, double height, double devicePixelRatio);
  // The largest power of two not above the span; std::invalid_argument naming sourceSpanTicks
  // below 1.
  [[nodiscard]] static std::int64_t samplingIntervalFor(std::int64_t sourceSpanTicks);
  // The tick rounded to the nearest multiple of the span's interval (a tie rounds up), kept
  // within start .. end - 1; std::invalid_argument "Invalid thumbnail sampling range" for a
  // negative tick or start, a span below 1, or an end not above the start.
  [[nodiscard]] static std::int64_t sampledTickFor(std::optional<std::int64_t> end, std::int64_t start,
                                                   std::int64_t sourceSpanTicks, std::int64_t sourceTick);

  // What the cache holds now, for tests and diagnostics.
  [[nodiscard]] std::size_t cachedEntries() const noexcept;
  [[nodiscard]] std::int64_t cachedBytes() const noexcept;
  [[nodiscard]] int activeBatches() const noexcept;
  [[nodiscard]] std::size_t wantedKeys() const noexcept;
  [[nodiscard]] bool disposed() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::integrations::runtime
