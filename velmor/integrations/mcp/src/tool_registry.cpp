/*
 * Publishes the editor's command dispatchers as MCP workspaces and keeps them in step with the
 * project on screen. The provider build creates a registry holding the fixed application
 * dispatcher, then runs a refresh at once and again for each project state that is not busy. A
 * refresh reads the state, obtains a session for its timeline and attaches it, which replaces the
 * dispatchers of the former session with one per sequence. The server holds the registry and reads
 * its list through a callback, so later attachments show up without a new server.
 */
#include <velmor/integrations/mcp/tool_registry.hpp>

#include <optional>
#include <utility>

#include <velmor/integrations/mcp/editor_tools.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

namespace {

std::vector<velmor::mcp::McpWorkspace> workspacesOf(const EditorToolRegistry& registry) {
  std::vector<velmor::mcp::McpWorkspace> workspaces;
  workspaces.reserve(registry.dispatchers().size());
  for (const auto& [key, dispatcher] : registry.dispatchers()) {
    if (key.empty()) throw timeline::ArgumentFailure("Workspace ID and title are required");
    workspaces.push_back({key, key, dispatcher});
  }
  return workspaces;
}

// What the provider's build keeps for its refresh runs; "current" while the build's token holds.
struct ToolAccessBinding {
  // Dropping this binding ends the refreshes, because the callbacks hold it weakly and
  // refreshTools returns when the lock fails. The dispose handler registered by the provider build
  // holds it strongly.
  std::shared_ptr<ApplicationWorkspace> workspace;
  std::shared_ptr<EditorToolAccess> access;
  providers::AliveToken token;
  std::optional<std::pair<std::string, std::string>> timelineKey;
  WorkspaceSubscription timelineKept;
  WorkspaceSubscription states;
};

bool stillShows(const std::optional<ApplicationProjectState>& state, const std::string& projectId,
                const std::string& timelineId) {
  return state && state->activeProject && state->activeProject->id == projectId && state->timeline &&
         state->timeline->id() == timelineId;
}

// Each co_await gives the provider time to be disposed or the user time to switch timelines, so
// the token is tested again after every wait before anything is attached. The locked pointer keeps
// the binding's fields valid across those waits.
async::Task<void> refreshTools(std::weak_ptr<ToolAccessBinding> weak) {
  const std::shared_ptr<ToolAccessBinding> binding = weak.lock();
  if (!binding || !binding->token.alive()) co_return;
  async::Task<ApplicationProjectState> reading = binding->workspace->projectState();
  const ApplicationProjectState state = co_await std::move(reading);
  if (!binding->token.alive()) co_return;
  // With no project or no timeline on screen, attaching null removes the sequence dispatchers and
  // leaves only the application one. Resetting the key makes a later return to the same timeline
  // subscribe again.
  if (!state.activeProject || !state.timeline) {
    binding->timelineKept.close();
    binding->timelineKey.reset();
    binding->access->attach(nullptr, {});
    co_return;
  }
  const std::string projectId = state.activeProject->id;
  const std::string timelineId = state.timeline->id();
  // Subscribes only when the pair changes: repeated refreshes of ("p", "t") keep one subscription,
  // while a move to ("p", "u") closes the old one first.
  if (binding->timelineKey != std::pair(projectId, timelineId)) {
    binding->timelineKept.close();
    binding->timelineKept = binding->workspace->keepTimeline(projectId, timelineId);
    binding->timelineKey = std::pair(projectId, timelineId);
  }
  async::Task<std::shared_ptr<EditorToolSession>> opening = binding->workspace->timeline(projectId, timelineId);
  std::shared_ptr<EditorToolSession> session = co_await std::move(opening);
  if (binding->token.alive() && (session->editor().disposed() || session->editor().closing())) {
    // Closed behind the provider's back: a fresh one.
    binding->workspace->invalidateTimeline(projectId, timelineId);
    async::Task<std::shared_ptr<EditorToolSession>> reopening = binding->workspace->timeline(projectId, timelineId);
    session = co_await std::move(reopening);
  }
  if (!binding->token.alive()) co_return;
  // The user may have moved on while the session was opening. If t was requested but u is showing
  // by now, the session for t is not attached.
  if (stillShows(binding->workspace->currentProjectState(), projectId, timelineId)) {
    binding->access->attach(std::move(session), projectId);
  }
}

// The provider's own runs: a failure leaves the registry as it was until a later run succeeds.
async::Task<void> refreshIgnoringFailure(std::weak_ptr<ToolAccessBinding> weak) {
  try {
    async::Task<void> refreshing = refreshTools(std::move(weak));
    co_await std::move(refreshing);
  } catch (...) {}
}

std::shared_ptr<EditorToolAccess> applicationToolAccess(providers::Ref& ref) {
  std::shared_ptr<ApplicationWorkspace> workspace = ref.watch(applicationWorkspaceProvider);
  auto binding = std::make_shared<ToolAccessBinding>();
  binding->workspace = workspace;
  binding->token = ref.token();
  // The host's refresh callback and the state listener both end up owned by the binding, so
  // capturing it strongly in either would form a cycle that keeps it alive.
  const std::weak_ptr<ToolAccessBinding> weak = binding;
  auto dependencies = std::make_shared<WorkspaceCommandDependencies>(workspace, ref.container());
  auto host = std::make_shared<ApplicationCommandHost>(std::move(dependencies), [weak] { return refreshTools(weak); });
  binding->access = std::make_shared<EditorToolAccess>(EditorToolRegistry::application(std::move(host)));
  binding->states = workspace->listenProjectStates([weak](const ApplicationProjectState& state) {
    if (!state.projectBusy) refreshIgnoringFailure(weak).detach();
  });
  // Subscriptions close before the access is disposed, so no further state change starts a refresh
  // on it.
  ref.onDispose([binding] {
    binding->states.close();
    binding->timelineKept.close();
    binding->access->dispose().detach();
  });
  // The listener only reacts to states it is given, so this first run covers a project that is
  // already open.
  refreshIgnoringFailure(weak).detach();
  return binding->access;
}

}  // namespace

std::shared_ptr<EditorToolRegistry> EditorToolRegistry::application(std::shared_ptr<ApplicationCommandHost> host) {
  auto registry = std::make_shared<EditorToolRegistry>();
  registry->dispatchers_.emplace_back(std::string(kApplicationWorkspaceId),
                                      std::make_shared<tools::EditorToolDispatcher>(std::move(host)));
  return registry;
}

void EditorToolRegistry::attach(std::shared_ptr<EditorToolSession> session, const std::string& projectId) {
  // Attaching the same session again changes nothing, so repeated refreshes keep the published
  // keys and their dispatchers.
  if (session == session_) return;
  const std::shared_ptr<EditorToolSession> previous = std::exchange(session_, session);
  // Iterates over a copy because the loop erases from dispatchers_. The application entry is
  // skipped and so survives every switch of session.
  for (const Entry& entry : std::vector<Entry>(dispatchers_)) {
    if (entry.first == kApplicationWorkspaceId) continue;
    std::erase(dispatchers_, entry);
    if (previous) releaseEditorTools(*previous, entry.second).detach();
  }
  if (!session) return;
  // The generation is part of each key, so attaching a new session for the same timeline yields
  // new keys: ["p","t","main",4] is followed by ["p","t","main",5]. Detaching with null returns
  // earlier and uses up no number.
  ++generation_;
  const std::string& timelineId = session->document().id();
  for (const timeline::TimelineDto& sequence : session->document().sequences()) {
    std::string key =
        project::writeJson(project::Json::array({projectId, timelineId, sequence.id().value(), generation_}));
    dispatchers_.emplace_back(std::move(key), editorToolsFor(session, sequence.id()));
  }
}

async::Task<void> EditorToolRegistry::dispose() {
  // The copy keeps the iteration valid while the loop is suspended at a co_await. Sequence
  // dispatchers are shared with other holders, so they are released rather than disposed directly;
  // the application dispatcher belongs to this registry and is disposed outright.
  for (const auto& [key, dispatcher] : std::vector<Entry>(dispatchers_)) {
    if (!session_ || key == kApplicationWorkspaceId) {
      async::Task<void> disposing = dispatcher->dispose();
      co_await std::move(disposing);
    } else {
      async::Task<void> releasing = releaseEditorTools(*session_, dispatcher);
      co_await std::move(releasing);
    }
  }
}

std::vector<velmor::mcp::McpWorkspace> EditorToolAccess::workspaces() const { return workspacesOf(*registry_); }

std::shared_ptr<velmor::mcp::VelmorMcpServer> EditorToolAccess::server() {
  if (!server_) {
    // The server may outlive this access (a bridge holds it): it holds the registry, not the access.
    server_ = std::make_shared<velmor::mcp::VelmorMcpServer>([registry = registry_] { return workspacesOf(*registry); },
                                                             workspacesOf(*registry_));
  }
  return server_;
}

const providers::Provider<std::shared_ptr<EditorToolAccess>> applicationToolAccessProvider{
    "applicationToolAccessProvider", applicationToolAccess};

}  // namespace velmor::integrations::mcp
