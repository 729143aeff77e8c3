#pragma once
// The UI engine's frame timings, handed to every listener: the app host takes one callback, and
// both the frame-timing sampler and each running agent request listen. UI thread only; a
// listener may add or remove listeners while it runs (the change counts from the next frame).

#include <cstdint>
#include <functional>
#include <vector>

#include <velmor_ui_engine/app_host.hpp>

namespace velmor::diagnostics {

class FrameTimingsHub {
 public:
  using Listener = std::function<void(const ui_engine::FrameTiming&)>;
  using ListenerId = std::uint64_t;

  // The application's hub, attached to its host at start-up.
  [[nodiscard]] static FrameTimingsHub& process();

  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id) noexcept;
  void deliver(const ui_engine::FrameTiming& timing);
  // Routes `host`'s frame timings here from now on.
  void attach(ui_engine::AppHost& host);

 private:
  struct Entry {
    ListenerId id;
    Listener listener;
  };
  std::vector<Entry> listeners_;
  ListenerId nextId_ = 1;
};

}  // namespace velmor::diagnostics
