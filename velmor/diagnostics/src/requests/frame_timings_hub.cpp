/*
 * Passes each frame timing of the attached host to the current listeners, in the order they were
 * added.
 */
#include <velmor/diagnostics/frame_timings_hub.hpp>

#include <algorithm>

namespace velmor::diagnostics {

FrameTimingsHub& FrameTimingsHub::process() {
  static FrameTimingsHub hub;
  return hub;
}

FrameTimingsHub::ListenerId FrameTimingsHub::addListener(Listener listener) {
  const ListenerId id = nextId_++;
  listeners_.push_back({id, std::move(listener)});
  return id;
}

void FrameTimingsHub::removeListener(ListenerId id) noexcept {
  std::erase_if(listeners_, [id](const Entry& entry) { return entry.id == id; });
}

void FrameTimingsHub::deliver(const ui_engine::FrameTiming& timing) {
  // The copy keeps a callable alive while it runs, even if it removes itself, and keeps the loop
  // valid when `listeners_` changes.
  const std::vector<Entry> current = listeners_;
  for (const Entry& entry : current) {
    // A listener removed earlier in this same frame is skipped, as what it captured may already be
    // destroyed.
    const bool stillListening =
        std::any_of(listeners_.begin(), listeners_.end(), [&](const Entry& e) { return e.id == entry.id; });
    if (stillListening) entry.listener(timing);
  }
}

void FrameTimingsHub::attach(ui_engine::AppHost& host) {
  host.setFrameTimingsCallback([this](const ui_engine::FrameTiming& timing) { deliver(timing); });
}

}  // namespace velmor::diagnostics
