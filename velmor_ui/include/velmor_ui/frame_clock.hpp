#pragma once
// The application's one post-frame facility: one-shot callbacks that run after the next frame,
// per-frame ticks, and frame requests. It is driven by a frame source: the UI engine's app host in
// the application, a widget's own repaints where there is no host (the screenshot tour), or the
// manual test clock.
//
// A callback added while a frame's callbacks run waits for the following frame. Ticks run on every
// frame while any ticker is registered, and keep frames coming.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWidget;

namespace velmor::ui_engine {
class AppHost;
}

namespace velmor::ui {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Runs `callback` once, after the next frame.
  virtual void addPostFrameCallback(std::function<void()> callback) = 0;
  virtual void scheduleFrame() = 0;
};

// Frames of the UI engine's view window.
[[nodiscard]] std::unique_ptr<FrameSource> appHostFrameSource(ui_engine::AppHost& host);
// Frames of one top-level widget: its repaints, seen after the paint in a queued call.
[[nodiscard]] std::unique_ptr<FrameSource> widgetFrameSource(QWidget& window);

// The test clock: frames happen only when `pumpFrame` says so.
class ManualFrameSource final : public FrameSource {
 public:
  void addPostFrameCallback(std::function<void()> callback) override { pending_.push_back(std::move(callback)); }
  void scheduleFrame() override { ++frameRequests_; }
  // Ends one frame: runs the callbacks registered before it.
  void pumpFrame();
  [[nodiscard]] int frameRequests() const noexcept { return frameRequests_; }

 private:
  std::vector<std::function<void()>> pending_;
  int frameRequests_ = 0;
};

class FrameClock {
 public:
  using TickerId = std::uint64_t;
  using Ticker = std::function<void(std::chrono::steady_clock::time_point)>;

  explicit FrameClock(std::unique_ptr<FrameSource> source);
  explicit FrameClock(FrameSource& source);  // not owned
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;
  ~FrameClock();

  // Runs `callback` once, after the next frame, and asks for that frame.
  void addPostFrameCallback(std::function<void()> callback);
  // Runs `callback` once, after the next frame, without asking for one: for work that follows
  // whatever frames happen (a view that reports its place on screen).
  void afterNextFrame(std::function<void()> callback);
  // Runs `ticker` after every frame until removed.
  TickerId addTicker(Ticker ticker);
  void removeTicker(TickerId id) noexcept;
  void scheduleFrame();
  [[nodiscard]] std::uint64_t frameCount() const noexcept { return frames_; }

  // The clock serving a widget: the one installed on its window, else the process's default one.
  [[nodiscard]] static FrameClock& of(const QWidget* widget);
  // Installs the process's default clock (the application shell does, once).
  static void setDefault(FrameClock* clock) noexcept;
  // Makes `clock` the one of `window` and its subtree.
  static void installOn(QWidget& window, FrameClock& clock);

 private:
  void arm();
  void onFrame();

  std::unique_ptr<FrameSource> owned_;
  FrameSource* source_;
  std::vector<std::function<void()>> callbacks_;
  std::map<TickerId, Ticker> tickers_;
  TickerId nextTicker_ = 1;
  bool armed_ = false;
  std::uint64_t frames_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::ui
