#pragma once
// `editorTimelineProvider`: how views and tools reach the editing session of one timeline. While
// an entry is watched it holds a view lease on the session (so the views outlive a close by the
// workspace until the last viewer leaves) and a view-state binding that restores and saves each
// sequence's playhead and camera. An entry disposed or rebuilt while its session was being opened
// or bound takes no lease and leaves no binding; it only hands back the session it got.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

class EditorTimelineSession;

struct TimelineKey {
  std::string projectId;
  std::string timelineId;
  friend bool operator==(const TimelineKey&, const TimelineKey&) = default;
};

std::ostream& operator<<(std::ostream& out, const TimelineKey& key);

}  // namespace velmor::workspace

template <>
struct std::hash<velmor::workspace::TimelineKey> {
  std::size_t operator()(const velmor::workspace::TimelineKey& key) const noexcept;
};

namespace velmor::workspace {

// "editorTimelineProvider", disposed when unwatched: openMatchingProject for a project that is not
// active, openTimelineFailed for a timeline that is not shown, timelineSessionClosed for a session
// the workspace is closing.
extern const providers::Family<TimelineKey, providers::FutureProvider<std::shared_ptr<EditorTimelineSession>>>
    editorTimelineProvider;

}  // namespace velmor::workspace
