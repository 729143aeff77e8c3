/*
 * Keeps the preview controllers of timelines in a list from least to most recently used, each held
 * with the session it reads. prepare reuses a controller or stores a new one, initialise finishes
 * it across a wait, and trim closes the oldest entries that are neither pending nor retained.
 * Coroutines and callbacks that may outlive the registry carry the shared closed flag and look at
 * it before they touch members, because `this` may be gone by then. Nothing here locks, so calls
 * have to stay on one thread.
 */
#include <velmor/workspace/preview_controller_registry.hpp>

#include <algorithm>
#include <stdexcept>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::workspace {

namespace {

[[noreturn]] void registryClosed() { throw timeline::StateFailure("Preview registry is closed"); }

}  // namespace

PreviewControllerRegistry::PreviewControllerRegistry(native_bridge::VelmorRuntime runtime, async::Executor& executor)
    : runtime_(std::move(runtime)), executor_(executor) {}

// Posted rather than called, so listeners run after the change in progress is complete. A failed
// lock means the registry is gone, a set flag that it was disposed.
void PreviewControllerRegistry::changed() {
  executor_.post([this, closed = std::weak_ptr<bool>(closed_)] {
    const std::shared_ptr<bool> gone = closed.lock();
    if (gone && !*gone) notifyListeners();
  });
}

PreviewControllerRegistry::~PreviewControllerRegistry() { dispose(); }

// From the most recent: a hit is most often the key used last.
auto PreviewControllerRegistry::find(const PreviewKey& key) -> std::vector<std::pair<PreviewKey, Held>>::iterator {
  const auto found =
      std::find_if(controllers_.rbegin(), controllers_.rend(), [&](const auto& entry) { return entry.first == key; });
  // base() of a reverse iterator is one past its element: for B in A, B, C it is C, and the step
  // back gives B.
  return found == controllers_.rend() ? controllers_.end() : std::prev(found.base());
}

auto PreviewControllerRegistry::find(const PreviewKey& key) const
    -> std::vector<std::pair<PreviewKey, Held>>::const_iterator {
  return std::find_if(controllers_.begin(), controllers_.end(), [&](const auto& entry) { return entry.first == key; });
}

void PreviewControllerRegistry::touch(const PreviewKey& key) {
  auto found = find(key);
  if (found == controllers_.end() || std::next(found) == controllers_.end()) return;  // already the most recent
  auto entry = std::move(*found);
  controllers_.erase(found);
  controllers_.push_back(std::move(entry));
}

// The controller goes with its session, which it reads until its close has ended.
async::SharedFuture<> PreviewControllerRegistry::closeHeld(Held held) {
  async::SharedFuture<> closing = held.controller->close();
  // The lambda takes parameters, not captures: parameters live in the coroutine's frame, while
  // captures would end with the temporary lambda even if the coroutine is still waiting.
  return async::SharedFuture<>::from([](Held kept, async::SharedFuture<> done) -> async::Task<void> {
    try {
      co_await done;
    } catch (...) {
      // A failing close leaves nothing to undo.
    }
    (void)kept;
  }(std::move(held), std::move(closing)));
}

PreviewControllerRegistry::Prepared PreviewControllerRegistry::prepare(const PreviewKey& key,
                                                                       std::shared_ptr<EditorTimelineSession> session) {
  if (*closed_) registryClosed();
  const std::optional<SequenceId> active = session->activeSequenceId();
  if (!active || session->sequenceDurationTicks(*active) == 0) return std::monostate{};
  // Asked before the list, because an entry is stored there while still initialising and would
  // pass for a finished controller.
  if (!pending_.empty()) {
    if (auto pending = pending_.find(key); pending != pending_.end()) return pending->second.future;
  }
  if (auto found = find(key); found != controllers_.end()) {
    // Copied first, since touch moves the entry and leaves `found` invalid.
    Controller controller = found->second.controller;
    if (std::next(found) != controllers_.end()) touch(key);
    return controller;
  }
  EditorTimelineSession* raw = session.get();
  auto controller = std::make_shared<preview::PreviewController>(
      [raw] { return raw->activeSequenceId(); }, runtime_, *session,
      [raw](const SequenceId& sequence) -> TimelineViewController* { return &raw->view(sequence); });
  controllers_.emplace_back(key, Held{std::move(session), controller});
  changed();
  auto initialising = async::SharedFuture<Controller>::from(initialise(key, controller));
  // An initialisation that ended without waiting has already looked for its pending entry; one
  // added now would not be erased by it and would keep the key from being trimmed.
  if (!initialising.isCompleted()) pending_[key] = Pending{controller, initialising};
  return initialising;
}

async::Task<PreviewControllerRegistry::Controller> PreviewControllerRegistry::initialise(PreviewKey key,
                                                                                         Controller controller) {
  const std::shared_ptr<bool> closed = closed_;
  std::exception_ptr failure;
  try {
    auto initialising = controller->initialize();
    co_await initialising;
    // The local copy of the flag is read first, as find needs a live registry.
    if (*closed) registryClosed();
    auto found = find(key);
    if (found == controllers_.end() || found->second.controller != controller) registryClosed();
  } catch (...) {
    failure = std::current_exception();
  }
  if (*closed) {
    // Disposal emptied the maps; only the controller is left to close.
    (void)controller->close();
    std::rethrow_exception(failure ? failure
                                   : std::make_exception_ptr(timeline::StateFailure("Preview registry is closed")));
  }
  const auto pending = pending_.find(key);
  // After an invalidate and a new prepare the key can belong to a younger controller, so the
  // pointers are compared and its pending entry is left alone.
  const bool current = pending != pending_.end() && pending->second.controller == controller;
  if (current) pending_.erase(pending);
  if (failure) {
    if (auto found = find(key); found != controllers_.end() && found->second.controller == controller) {
      Held held = std::move(found->second);
      controllers_.erase(found);
      changed();
      (void)closeHeld(std::move(held));
    } else {
      (void)controller->close();
    }
    if (current) trim();
    std::rethrow_exception(failure);
  }
  // A pending entry is passed over by trimming, so the list can be over capacity until now.
  trim();
  co_return controller;
}

void PreviewControllerRegistry::trim() {
  while (!*closed_ && controllers_.size() > kCapacity) {
    // With A retained and B, C behind it, B is the victim. If every entry is pending or retained,
    // the list stays over capacity until a release or a finished initialisation trims again.
    auto victim = std::find_if(controllers_.begin(), controllers_.end(), [&](const auto& entry) {
      return !pending_.contains(entry.first) && !retains_.contains(entry.first);
    });
    if (victim == controllers_.end()) return;
    (void)invalidate(victim->first);
  }
}

// Two retains count 2; the first release leaves 1, the second erases the entry and pauses a
// controller that is playing. Calling the same release twice counts once.
std::function<void()> PreviewControllerRegistry::retain(const PreviewKey& key) {
  if (*closed_) registryClosed();
  ++retains_[key];
  auto released = std::make_shared<bool>(false);
  return [this, key, released, closed = std::weak_ptr<bool>(closed_)] {
    const std::shared_ptr<bool> registryClosed = closed.lock();
    if (!registryClosed || *registryClosed || std::exchange(*released, true)) return;
    auto count = retains_.find(key);
    if (count == retains_.end() || count->second <= 1) {
      if (count != retains_.end()) retains_.erase(count);
      if (auto found = find(key); found != controllers_.end() && found->second.controller->playing()) {
        (void)found->second.controller->pauseForCanvas();
      }
    } else {
      --count->second;
    }
    trim();
  };
}

async::SharedFuture<> PreviewControllerRegistry::invalidate(const PreviewKey& key) {
  pending_.erase(key);
  auto found = find(key);
  if (found == controllers_.end()) return async::SharedFuture<>::ready();
  Held held = std::move(found->second);
  // trim passes a key that lives inside this entry, so `key` must not be read after the erase.
  controllers_.erase(found);
  changed();
  return closeHeld(std::move(held));
}

// A lookup only: the order of use stays as it was, and the controller may still be initialising.
PreviewControllerRegistry::Controller PreviewControllerRegistry::cached(const PreviewKey& key) const {
  auto found = find(key);
  return found == controllers_.end() ? nullptr : found->second.controller;
}

std::vector<PreviewKey> PreviewControllerRegistry::keys() const {
  std::vector<PreviewKey> keys;
  for (const auto& entry : controllers_) keys.push_back(entry.first);
  return keys;
}

async::Task<void> PreviewControllerRegistry::retainProject(std::string projectId, std::set<std::string> keep) {
  const std::shared_ptr<bool> closed = closed_;
  // Collected first, because the list can change during each wait below.
  std::vector<Controller> warm;
  std::vector<PreviewKey> others;
  for (const auto& [key, held] : controllers_) {
    if (key.projectId == projectId) continue;
    if (keep.contains(key.projectId)) {
      warm.push_back(held.controller);
    } else {
      others.push_back(key);
    }
  }
  for (const Controller& controller : warm) {
    if (!controller->playing()) continue;
    try {
      auto pausing = controller->pauseForCanvas();
      co_await pausing;
    } catch (...) {
      // A failed pause is the controller's own failure.
    }
    if (*closed) co_return;
  }
  for (const PreviewKey& key : others) {
    try {
      // Retains do not protect a key here; invalidate does not look at them.
      auto closing = invalidate(key);
      co_await closing;
    } catch (...) {}
    if (*closed) co_return;
  }
}

void PreviewControllerRegistry::dispose() {
  if (*closed_) return;
  *closed_ = true;
  // Emptied into a local with the flag already set, so code that runs during the closes finds a
  // closed, empty registry.
  auto controllers = std::move(controllers_);
  controllers_.clear();
  pending_.clear();
  retains_.clear();
  for (auto& [key, held] : controllers) (void)closeHeld(std::move(held));
}

const providers::Provider<std::shared_ptr<native_bridge::VelmorRuntime>> runtimeConnectionProvider{
    "runtimeConnectionProvider", [](providers::Ref& ref) {
      ui_engine::BinaryMessenger* messenger = ref.watch(integrations::runtime::runtimeMessengerProvider);
      if (messenger == nullptr) throw std::logic_error("No messenger serves the runtime channel");
      return std::make_shared<native_bridge::VelmorRuntime>(
          *messenger, [](const native_bridge::DiagnosticEvent& event) { diagnostics::AppDiagnostics::report(event); });
    }};

const providers::Provider<std::shared_ptr<PreviewControllerRegistry>> previewControllerRegistryProvider{
    "previewControllerRegistryProvider", [](providers::Ref& ref) {
      const std::shared_ptr<native_bridge::VelmorRuntime> runtime = ref.read(runtimeConnectionProvider);
      auto registry = std::make_shared<PreviewControllerRegistry>(*runtime, ref.container().executor());
      // The callback owns a reference, so the registry lives until its provider is disposed and is
      // closed then even if others still hold it.
      ref.onDispose([registry] { registry->dispose(); });
      return registry;
    }};

}  // namespace velmor::workspace
