/*
 * Builds the preview entry in steps: editorPreview looks at the session, then hands over to
 * awaitSession or preparePreview. The latter either waits for content or retains and prepares the
 * key in the registry. Restarts come from the watched session or from startWhenContentExists. What
 * must outlive a build, such as the listener's removal and the registry's release, is tied to the
 * entry through onDispose.
 */
#include <velmor/features/preview/editor_preview_provider.hpp>

#include <variant>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor_editor/session/session_startup.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::features::preview {

namespace {

using workspace::EditorTimelineSession;
using workspace::PreviewControllerRegistry;
using workspace::TimelineKey;

diagnostics::DiagnosticValue keyContext(const TimelineKey& key) {
  diagnostics::DiagnosticValue context = diagnostics::DiagnosticValue::object();
  context["projectId"] = key.projectId;
  context["timelineId"] = key.timelineId;
  return context;
}

void report(const char* operation, const TimelineKey& key, const std::exception_ptr& error) {
  diagnostics::AppDiagnostics::failure("preview", operation, error, std::nullopt, keyContext(key));
}

bool hasContent(const EditorTimelineSession& session) {
  const std::optional<timeline::SequenceId>& active = session.activeSequenceId();
  // No active sequence counts as empty, just like a duration of 0 ticks.
  return active && session.sequenceDurationTicks(*active) != 0;
}

// Restarts the entry once the active sequence of an empty timeline has content. The check runs
// after the session's notification has gone round, so the entry is never rebuilt inside it.
void startWhenContentExists(providers::Ref& ref, const TimelineKey& key,
                            const std::shared_ptr<EditorTimelineSession>& session) {
  // The listener can run long after this build, so it takes the container's address and a token,
  // not the ref.
  providers::ProviderContainer* container = &ref.container();
  const providers::AliveToken token = ref.token();
  const std::weak_ptr<EditorTimelineSession> weak = session;
  auto listener = std::make_shared<const std::function<void()>>([container, token, key, weak] {
    container->executor().post([container, token, key, weak] {
      const std::shared_ptr<EditorTimelineSession> held = weak.lock();
      // Ends a check that was queued before the entry was disposed or the session freed.
      if (!token.alive() || held == nullptr) return;
      try {
        // Still empty: the listener stays and the next notification checks again.
        if (!hasContent(*held)) return;
      } catch (...) {
        return;
      }
      // The registry is told before the entry is invalidated, so the rebuild comes after it. A
      // failure here is ignored, as the restart must happen anyway.
      try {
        (void)container->read(workspace::previewControllerRegistryProvider)
            ->invalidate({key.projectId, key.timelineId});
      } catch (...) {}
      container->invalidate(editorPreviewProvider(key));
    });
  });
  session->addListener(listener);
  ref.onDispose([weak, listener] {
    if (const auto held = weak.lock()) held->removeListener(listener);
  });
}

async::Task<EditorPreviewController> awaitPrepared(async::SharedFuture<EditorPreviewController> pending,
                                                   TimelineKey key) {
  // Covers a failure that arrives after prepare() has returned; preparePreview's own handler
  // catches only what is thrown during the call.
  try {
    co_return co_await pending;
  } catch (...) {
    report("nativeStartup", key, std::current_exception());
    throw;
  }
}

async::Task<EditorPreviewController> preparePreview(providers::Ref& ref, TimelineKey key,
                                                    std::shared_ptr<EditorTimelineSession> session) {
  bool content = false;
  try {
    content = hasContent(*session);
  } catch (...) {
    report("nativeStartup", key, std::current_exception());
    throw;
  }
  if (!content) {
    startWhenContentExists(ref, key, session);
    // Null is a normal result here, so the entry settles without an error while the listener
    // waits.
    co_return nullptr;
  }
  PreviewControllerRegistry::Prepared prepared;
  try {
    // Thrown inside the try, so a closed entry is reported and passed on like any other startup
    // failure.
    if (!ref.token().alive()) throw timeline::StateFailure("Editor closed");
    const std::shared_ptr<PreviewControllerRegistry> registry = ref.read(workspace::previewControllerRegistryProvider);
    // The release is registered before prepare() runs, so a throw there still gives the key back
    // on disposal.
    ref.onDispose(registry->retain({key.projectId, key.timelineId}));
    prepared = registry->prepare({key.projectId, key.timelineId}, session);
  } catch (...) {
    report("nativeStartup", key, std::current_exception());
    throw;
  }
  // A controller that is ready is returned without waiting, a future is awaited with its failure
  // reported, and any other outcome gives null.
  if (auto* ready = std::get_if<EditorPreviewController>(&prepared)) co_return *ready;
  if (auto* pending = std::get_if<async::SharedFuture<EditorPreviewController>>(&prepared)) {
    co_return co_await awaitPrepared(*pending, key);
  }
  co_return nullptr;
}

// While the session opens the entry stays loading: the watch rebuilds it once the session
// settles. The wait of this build then ends, after the rebuild, as its completer goes: a stale
// build is dropped by the provider.
async::Task<EditorPreviewController> awaitSession(providers::Ref& ref) {
  auto waiting = std::make_unique<async::Completer<>>();
  async::SharedFuture<> settled = waiting->future();
  async::Executor* executor = &ref.container().executor();
  ref.onDispose([executor, holder = std::shared_ptr<async::Completer<>>(std::move(waiting))]() mutable {
    executor->post([gone = std::move(holder)] {});
  });
  co_await settled;
  co_return nullptr;
}

async::Task<EditorPreviewController> editorPreview(providers::Ref& ref, TimelineKey key) {
  const providers::AsyncValue<std::shared_ptr<EditorTimelineSession>>& session =
      ref.watch(workspace::editorTimelineProvider(key));
  // Tested before isLoading, so a session that carries an error fails the entry even while it
  // loads again. This is a plain function, not a coroutine, so the throw reaches the caller
  // directly.
  if (session.error != nullptr) {
    report("editorStartup", key, session.error);
    throw editor::EditorSessionStartupException(session.error);
  }
  if (session.isLoading || !session.value || *session.value == nullptr) return awaitSession(ref);
  // The session pointer is passed by value: the coroutine keeps its own copy and does not depend
  // on the watched value staying in place.
  return preparePreview(ref, std::move(key), *session.value);
}

}  // namespace

const providers::Family<workspace::TimelineKey, providers::FutureProvider<EditorPreviewController>>
    editorPreviewProvider("editorPreviewProvider", [](const workspace::TimelineKey& key) {
      // The key is captured by value, since the build function runs again at each restart.
      return std::make_unique<providers::FutureProvider<EditorPreviewController>>(
          "editorPreviewProvider", [key](providers::Ref& ref) { return editorPreview(ref, key); }, true);
    });

}  // namespace velmor::features::preview
