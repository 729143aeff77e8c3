#pragma once
// The shared objects of a media-services context: the session's back-end assessment registry, its
// background media tasks, the proxy queue and the proxy task counter.
//
// Each is reference counted and guarded by a lock of its own (the counter is an atomic); no
// operation holds two of these locks at once. A lock whose holder failed in the middle of an update
// stays broken, and its users report the registry unavailable instead of reading it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>
#include <velmor_media/media_service_error.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_windows_media_foundation/proxy_transcode.hpp>

namespace velmor::media {

inline constexpr std::size_t kMediaServiceAssessmentCapacity = 64;
inline constexpr std::size_t kFinishedMediaTaskLimit = 256;

// The handle of one proxy job: cells shared by the registry entry, the worker and the transcoder.
using windows_media_foundation::TranscodeJob;

struct MediaTaskEntry {
  std::string id;
  double progress = 0.0;
  MediaTaskKind kind = MediaTaskKind::proxy;
  MediaTaskState state = MediaTaskState::queued;
  MediaServiceErrorKind failure = MediaServiceErrorKind::failed;  // read only when failed; never cancelled
  TranscodeJob job;
};

struct MediaTasks {
  std::unordered_map<std::string, MediaTaskEntry> tasks;
  std::deque<std::string> finished;  // oldest first, at most 256 after an update
};
using MediaTaskRegistry = playback_contract::PoisoningLock<MediaTasks>;

struct ProxyQueueState {
  std::deque<std::string> pending;  // task IDs waiting to run, oldest first
  std::uint64_t running = 0;        // jobs holding a run slot
};
struct ProxyQueue {
  playback_contract::PoisoningLock<ProxyQueueState> state;
  // Signalled on an append to or a removal from `pending`, a released slot and a cancellation.
  std::condition_variable changed;
};

// A registry over the native assessment, keeping at most 64 results and 64 pending assessments.
[[nodiscard]] AssessmentRegistryRef new_media_service_store();

}  // namespace velmor::media
