/*
 * Keeps the live sessions in a map behind one lock and hands them out by number. Creating builds
 * the whole entry (services, canvas, frame source) before it enters the map, so a lookup never
 * meets a half-built session. Two locks are at work: the registry's guards the map and the id
 * counter, each entry's own guards its native session. Destroying takes them one after the other,
 * so waiting on a busy session does not hold up the rest.
 */
#include <velmor_ffi/lib/session_registry.hpp>

#include <limits>
#include <stdexcept>

#include <velmor_ffi/lib/worker_canvas_session.hpp>

namespace velmor::ffi {

SessionEntry::SessionEntry(NativeSession native) : session(std::move(native)) {}

// Must run with the session's lock held, as destroy does. Flags are weak, so an export that has
// already ended is skipped.
void cancel_active_exports(NativeSession& session) {
  auto flags = std::move(session.active_exports);
  // A moved-from container has no promised content, so the clear makes it surely empty.
  session.active_exports.clear();
  for (auto& weak : flags) {
    if (auto flag = weak.lock()) flag->store(true, std::memory_order_release);
  }
}

// process_session_registry swaps in its own export pipeline; with these services unchanged,
// exports stay unimplemented.
SessionServices default_session_services() {
  return SessionServices{.media = media::create_media_services(media::new_media_service_store()),
                         .exports = unimplemented_export_pipeline(),
                         .launch_thread = detached_thread_launcher()};
}

SessionRegistry::SessionRegistry(CanvasFactory factory, SessionServicesFactory services)
    : factory_(std::move(factory)), services_(std::move(services)) {}

std::shared_ptr<SessionEntry> SessionRegistry::build_entry() const {
  NativeSession native;
  auto services = services_();
  // One registry for the session: its media services' and its canvas's.
  native.canvas = factory_(services.media ? services.media->assessment_registry : nullptr);
  if (!native.canvas) throw std::runtime_error("canvas session not built");
  // Moved only after the factory call, which still reads the assessment registry out of
  // services.media.
  native.media_context = std::make_shared<SharedMediaContext>(SharedMediaContext{std::move(services.media)});
  native.export_pipeline = std::move(services.exports);
  native.launch_thread = std::move(services.launch_thread);
  auto presenter = native.canvas->presenter();
  // Copied before native is moved away, so the entry and its native session share one context, and
  // the entry's copy is reachable without the session lock.
  auto media_context = native.media_context;
  auto entry = std::make_shared<SessionEntry>(std::move(native));
  entry->media_context = std::move(media_context);
  if (presenter) {
    entry->frame_source = std::make_shared<const FrameSource>(presenter);
    entry->frame_signal = presenter_frame_signal(*presenter);
  }
  return entry;
}

std::uint64_t SessionRegistry::create() noexcept {
  try {
    auto state = state_.lock();
    if (!state) return 0;
    // Stopping at the maximum keeps the counter from wrapping to 0, which callers read as failure.
    if ((*state)->next_id == std::numeric_limits<std::uint64_t>::max()) return 0;
    // The number is spent even when the build fails: if 5 fails, the next session is 6.
    const auto id = ++(*state)->next_id;
    // A fault while building is caught before it unwinds through the registry lock: it costs this
    // session only, and the registry stays usable for every other.
    std::shared_ptr<SessionEntry> entry;
    try {
      entry = build_entry();
    } catch (...) {
      return 0;
    }
    (*state)->sessions.emplace(id, std::move(entry));
    return id;
  } catch (...) {
    return 0;
  }
}

void SessionRegistry::destroy(std::uint64_t id) noexcept {
  try {
    std::shared_ptr<SessionEntry> entry;
    {
      auto state = state_.lock();
      if (!state) return;
      auto found = (*state)->sessions.find(id);
      if (found == (*state)->sessions.end()) return;
      // Taken out of the map under the registry lock, but kept alive here so that closing happens
      // after that lock is released.
      entry = std::move(found->second);
      (*state)->sessions.erase(found);
    }
    // Waits for a request in progress on the session, then closes it.
    auto session = entry->session.lock();
    if (!session || (*session)->closed) return;
    (*session)->closed = true;
    cancel_active_exports(**session);
    (*session)->canvas->close();
  } catch (...) {}
}

// The caller gets shared ownership, so an entry found just before a destroy stays valid until the
// caller lets go.
std::expected<std::shared_ptr<SessionEntry>, LookupFailure> SessionRegistry::find(std::uint64_t id) const {
  auto state = state_.lock();
  if (!state) return std::unexpected(LookupFailure::registryBroken);
  auto found = (*state)->sessions.find(id);
  if (found == (*state)->sessions.end()) return std::unexpected(LookupFailure::unknownSession);
  return found->second;
}

// The next session gets last + 1, so 41 leads to 42. A broken registry ignores the call.
void SessionRegistry::set_last_id(std::uint64_t last) {
  if (auto state = state_.lock()) (*state)->next_id = last;
}

}  // namespace velmor::ffi
