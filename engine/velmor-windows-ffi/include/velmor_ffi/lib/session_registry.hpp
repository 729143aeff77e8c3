#pragma once
// Every engine session of the process under one lock.
//
// The registry holds one reference to each `SessionEntry`; a request in flight and a frame call
// take their own, so an entry outlives its removal until the last of them ends. Ids start at 1,
// are never reused and 0 is never one. The registry lock is held for lookups, insertion and
// removal, and while a session is built; never while a session lock is held or a frame awaited.
// Lock order: registry (released first), then a session lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_ffi/lib/canvas_session.hpp>
#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_ffi/lib/export_tasks.hpp>
#include <velmor_ffi/lib/poisoning_lock.hpp>
#include <velmor_ffi/lib/presenter_state.hpp>
#include <velmor_playback_contract/plan_installation.hpp>

namespace velmor::ffi {

// The state the session methods work on, reached only under the session lock.
struct NativeSession {
  // Empty until the first plan is installed; replaced only once the canvas has accepted a plan.
  playback_contract::InstalledPlan installed_plan;
  std::unique_ptr<CanvasSession> canvas;
  // Cancellation flags of the running exports.
  std::vector<std::weak_ptr<std::atomic<bool>>> active_exports;
  bool closed = false;
  // Engine tokens handed out for interactive transforms; never goes back.
  std::uint64_t interactive_token_counter = 0;
  // The session's media services, shared with its exports and renderers.
  std::shared_ptr<SharedMediaContext> media_context;
  std::shared_ptr<ExportPipeline> export_pipeline;
  ThreadLauncher launch_thread;
};

struct SessionEntry {
  explicit SessionEntry(NativeSession native);

  std::shared_ptr<const FrameSource> frame_source;  // may be null
  PoisoningLock<NativeSession> session;
  std::shared_ptr<const FrameSignal> frame_signal;  // null when the presenter lock was broken
  // The session's media services (the same as its `NativeSession`'s), for the media requests made
  // with the session, which take no session lock.
  std::shared_ptr<SharedMediaContext> media_context;
  // Caller token -> engine token of every begun, not yet ended interactive transform; taken
  // only under the session lock.
  PoisoningLock<std::map<std::string, std::string, std::less<>>> interactive_registry;
  PoisoningLock<ExportTaskRegistry> export_tasks;
  // Taken only after the session lock was released.
  PoisoningLock<PreparedRenderSlot> prepared_render;
};

// Sets every still-living cancellation flag and empties the list.
void cancel_active_exports(NativeSession& session);

// Builds the canvas of a new session over the session's back-end assessment registry (the one its
// media services hold); may fail by throwing.
using CanvasFactory = std::function<std::unique_ptr<CanvasSession>(const media::AssessmentRegistryRef&)>;

// What a new session works with besides its canvas.
struct SessionServices {
  std::shared_ptr<media::MediaServices> media;
  std::shared_ptr<ExportPipeline> exports;
  ThreadLauncher launch_thread;
};
using SessionServicesFactory = std::function<SessionServices()>;
// This engine's own: the media services and export pipeline it has so far, detached threads.
[[nodiscard]] SessionServices default_session_services();

enum class LookupFailure : std::uint8_t {
  registryBroken,  // "Native registry unavailable"
  unknownSession,  // "Session is closed"
};

class SessionRegistry {
 public:
  explicit SessionRegistry(CanvasFactory factory, SessionServicesFactory services = default_session_services);

  // The new session's id, or 0 when the registry is broken, the ids are exhausted or building
  // the session failed. A failed build costs its id but leaves the registry healthy.
  [[nodiscard]] std::uint64_t create() noexcept;
  // Removes the session and closes it; an unknown id does nothing.
  void destroy(std::uint64_t id) noexcept;
  // The entry under `id`, with a reference of the caller's own.
  [[nodiscard]] std::expected<std::shared_ptr<SessionEntry>, LookupFailure> find(std::uint64_t id) const;

  // For tests: the next id is `last + 1`.
  void set_last_id(std::uint64_t last);

 private:
  struct State {
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<SessionEntry>> sessions;
  };

  [[nodiscard]] std::shared_ptr<SessionEntry> build_entry() const;

  CanvasFactory factory_;
  SessionServicesFactory services_;
  PoisoningLock<State> state_;
};

// The process-wide registry over the idle stand-in canvas: created on first use, never destroyed.
[[nodiscard]] SessionRegistry& process_session_registry();

}  // namespace velmor::ffi
