#pragma once
// PreviewControllerRegistry: the pool of program previews, one per (project, timeline) key.
//
// At most four controllers stay cached beyond those that are retained or still initialising: the
// least recently used key with neither is invalidated when a fifth arrives, so retained and
// pending keys may keep the cache above four. Releasing the last retain pauses a playing preview
// and keeps it cached. Opening a project pauses the previews of the warm projects and closes
// those of every other project. An initialisation checks after its wait that its key still holds
// its own controller; a stale one closes its controller and fails with "Preview registry is
// closed", touching nothing else. Invalidating a key also forgets its initialisation, so the next
// `prepare` (after a retry) starts afresh. UI thread only.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

class EditorTimelineSession;

struct PreviewKey {
  std::string projectId;
  std::string timelineId;
  friend auto operator<=>(const PreviewKey&, const PreviewKey&) = default;
};

// Its listeners hear of every change of the cached controllers, right after the step that made it.
class PreviewControllerRegistry final : public providers::ChangeNotifier {
 public:
  static constexpr std::size_t kCapacity = 4;
  using Controller = std::shared_ptr<preview::PreviewController>;
  // Nothing (an empty timeline), the cached controller, or its initialisation.
  using Prepared = std::variant<std::monostate, Controller, async::SharedFuture<Controller>>;

  PreviewControllerRegistry(native_bridge::VelmorRuntime runtime, async::Executor& executor);
  PreviewControllerRegistry(const PreviewControllerRegistry&) = delete;
  PreviewControllerRegistry& operator=(const PreviewControllerRegistry&) = delete;
  ~PreviewControllerRegistry();

  // StateFailure "Preview registry is closed" after disposal; the session's CommandRejected
  // "missingSequence" for an active sequence the document lacks.
  Prepared prepare(const PreviewKey& key, std::shared_ptr<EditorTimelineSession> session);
  // A release callback that acts once, and not at all after disposal.
  [[nodiscard]] std::function<void()> retain(const PreviewKey& key);
  // Ends when the removed controller has closed.
  async::SharedFuture<> invalidate(const PreviewKey& key);
  [[nodiscard]] Controller cached(const PreviewKey& key) const;
  async::Task<void> retainProject(std::string projectId, std::set<std::string> keep);
  void dispose();

  // Keys in recency order, least recently used first.
  [[nodiscard]] std::vector<PreviewKey> keys() const;
  [[nodiscard]] bool closed() const noexcept { return *closed_; }

 private:
  // The session is declared first so that it outlives the controller, which reads it until it is
  // destroyed.
  struct Held {
    std::shared_ptr<EditorTimelineSession> session;
    Controller controller;
  };
  async::Task<Controller> initialise(PreviewKey key, Controller controller);
  void trim();
  void touch(const PreviewKey& key);
  [[nodiscard]] std::vector<std::pair<PreviewKey, Held>>::iterator find(const PreviewKey& key);
  [[nodiscard]] std::vector<std::pair<PreviewKey, Held>>::const_iterator find(const PreviewKey& key) const;
  static async::SharedFuture<> closeHeld(Held held);
  void changed();

  native_bridge::VelmorRuntime runtime_;
  async::Executor& executor_;
  // Least recently used first.
  std::vector<std::pair<PreviewKey, Held>> controllers_;
  struct Pending {
    Controller controller;
    async::SharedFuture<Controller> future;
  };
  std::map<PreviewKey, Pending> pending_;
  std::map<PreviewKey, int> retains_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// The native runtime client both previews use, on `runtimeMessengerProvider`'s messenger; its
// events go to the application's diagnostics. Kept alive.
extern const providers::Provider<std::shared_ptr<native_bridge::VelmorRuntime>> runtimeConnectionProvider;
// Kept alive; disposed with the container.
extern const providers::Provider<std::shared_ptr<PreviewControllerRegistry>> previewControllerRegistryProvider;

}  // namespace velmor::workspace
