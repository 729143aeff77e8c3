/*
 * Serves the editor session of one timeline, taken from the projects' cache or opened, with its
 * saved view state attached. bindTimeline collects what it takes in a TimelineHold, whose disposal
 * is registered before the first wait. After each wait the token tells whether the entry still
 * lives; a binding that arrives too late is closed on the spot, because the disposal has already
 * run by then.
 */
#include <velmor/workspace/editor_timeline_provider.hpp>

#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/timeline_view_state.hpp>
#include <velmor/workspace/view_settings.hpp>

namespace velmor::workspace {

std::ostream& operator<<(std::ostream& out, const TimelineKey& key) {
  return out << key.projectId << ", " << key.timelineId;
}

namespace {

// What one entry holds while it lives; its disposal lets both go. The binding's closes are handed
// to the view-settings writes, and until its disposal the binding is one of their writers, so the
// exit writes what its debounce holds back and waits for every close.
struct TimelineHold {
  std::shared_ptr<ViewSettingsWrites> writes;
  std::unique_ptr<TimelineViewStateBinding> binding;
  std::optional<ViewSettingsWrites::WriterId> writer;
  std::function<void()> release;
  void dispose() {
    // From here on the writes no longer ask the hold for a close; the next line hands them the
    // last one. The exchanges let a second disposal pass without effect on writer and release.
    if (writer) writes->removeWriter(*std::exchange(writer, std::nullopt));
    if (binding) writes->add(binding->close());
    if (auto letGo = std::exchange(release, {})) letGo();
  }
};

async::Task<std::shared_ptr<EditorTimelineSession>> bindTimeline(providers::Ref& ref, TimelineKey key) {
  // Everything the build reads of the container, before its first wait.
  const providers::AliveToken token = ref.token();
  Projects& projects = ref.container().notifier(projectsProvider);
  const std::shared_ptr<TimelineViewSettingsRepository> repository =
      ref.read(persistence::timelineViewSettingsRepositoryProvider);
  auto hold = std::make_shared<TimelineHold>();
  hold->writes = ref.read(viewSettingsWritesProvider);
  // Registered while the hold is still empty: an exit during a wait below finds nothing to let go,
  // and the token test after that wait cleans up instead.
  ref.onDispose([hold] { hold->dispose(); });

  std::shared_ptr<EditorTimelineSession> session = projects.cachedTimelineSession(key.projectId, key.timelineId);
  if (!session) {
    auto opening = projects.openTimelineSession(key.projectId, key.timelineId);
    session = co_await std::move(opening);
    if (!token.alive()) co_return session;
  }
  auto attaching = TimelineViewStateBinding::attach(key.projectId, repository, session, key.timelineId);
  std::unique_ptr<TimelineViewStateBinding> binding = co_await std::move(attaching);
  if (!token.alive()) {
    hold->writes->add(binding->close());
    co_return session;
  }
  std::function<void()> release;
  try {
    release = session->retainViews();
  } catch (...) {
    // The hold does not own the binding yet, so its disposal would not close it.
    hold->writes->add(binding->close());
    throw;
  }
  hold->binding = std::move(binding);
  hold->release = std::move(release);
  // The hold owns the writes, so a strong capture would make the two keep each other alive.
  hold->writer = hold->writes->addWriter([weak = std::weak_ptr<TimelineHold>(hold)] {
    const std::shared_ptr<TimelineHold> held = weak.lock();
    return held && held->binding ? held->binding->close() : async::SharedFuture<>::ready();
  });
  co_return session;
}

}  // namespace

const providers::Family<TimelineKey, providers::FutureProvider<std::shared_ptr<EditorTimelineSession>>>
    editorTimelineProvider("editorTimelineProvider", [](const TimelineKey& key) {
      return std::make_unique<providers::FutureProvider<std::shared_ptr<EditorTimelineSession>>>(
          "editorTimelineProvider", [key](providers::Ref& ref) { return bindTimeline(ref, key); }, true);
    });

}  // namespace velmor::workspace

std::size_t std::hash<velmor::workspace::TimelineKey>::operator()(
    const velmor::workspace::TimelineKey& key) const noexcept {
  // The factor keeps the ids from being interchangeable: hashes 2 and 3 give 65, swapped they give
  // 95.
  return std::hash<std::string>()(key.projectId) * 31 + std::hash<std::string>()(key.timelineId);
}
