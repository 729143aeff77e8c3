/*
 * Stands in for the application around an agent binding: a workspace that leases timelines of real
 * editing sessions, an application host that records its calls, and a run history that plays the
 * model's side. A lease hands out dispatchers through the workspace, which shares one per session
 * and sequence and counts its holders; the last one to let go disposes it. Tasks finish only while
 * the sessions' executors are pumped, so calls go through a pumping helper. Tests read the
 * counters and maps directly to see what was taken and returned.
 */
#include "support/editor_binding_support.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <velmor/errors/app_failure.hpp>
#include <velmor_editor/commands/application_commands.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/operations.hpp>
#include <velmor_project/json.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/tool_names.hpp>

namespace velmor::integrations::agent::testing {

namespace {

using editor::CommandResult;
using editor::CommandStatus;
using editor::EditorOperation;

// Reads the file anew on every call, so a manifest changed on disk is noticed at the next
// validation.
std::string manifestProjectIdOf(const std::filesystem::path& projectFolder) {
  std::ifstream in(projectFolder / "manifest.json");
  std::stringstream text;
  text << in.rdbuf();
  return project::readJson(text.str()).at("projectId").get<std::string>();
}

// Refers to the workspace without owning it, so the workspace must outlive every lease it grants.
class FixtureLease final : public EditorAgentTimelineLease {
 public:
  FixtureLease(FixtureWorkspace& workspace, FixtureWorkspace::Timeline timeline)
      : workspace_(workspace), timeline_(std::move(timeline)) {}

  std::vector<timeline::SequenceId> sequences() const override {
    std::vector<timeline::SequenceId> ids;
    for (const timeline::TimelineDto& sequence : timeline_.session->document().sequences())
      ids.push_back(sequence.id());
    return ids;
  }
  std::shared_ptr<tools::EditorToolDispatcher> editorToolsFor(const timeline::SequenceId& sequence) override {
    // Comes before the hold, so that a session refusing the sequence leaves no reference behind.
    timeline_.session->commands().ensureOpen(sequence);
    return workspace_.hold(*timeline_.session, sequence.value());
  }
  // Gives back one reference. At a count of 2 it drops to 1 and the dispatcher lives on; at 1 the
  // dispatcher leaves both maps and is disposed. The entries go before the wait, so a hold made
  // during disposal creates a new dispatcher instead of receiving the dying one.
  async::Task<void> releaseEditorTools(std::shared_ptr<tools::EditorToolDispatcher> dispatcher) override {
    auto& tools = workspace_.tools[timeline_.session];
    int& count = tools.references[dispatcher.get()];
    if (count > 1) {
      --count;
      co_return;
    }
    tools.references.erase(dispatcher.get());
    std::erase_if(tools.bySequence, [&](const auto& entry) { return entry.second == dispatcher; });
    auto disposing = dispatcher->dispose();
    co_await disposing;
  }
  async::Task<void> validate() override {
    using errors::AppErrorCode;
    // Checked before the manifest, so a closed session is reported as closed whatever the folder
    // now contains.
    if (timeline_.session->disposed() || timeline_.session->closing()) {
      throw errors::AppException(errors::AppFailure(AppErrorCode::timelineSessionClosed));
    }
    // Compares with the id recorded when the timeline was added, not with the workspace's own key
    // such as "p1".
    if (manifestProjectIdOf(timeline_.projectFolder) != timeline_.manifestProjectId) {
      throw errors::AppException(errors::AppFailure(AppErrorCode::projectMismatch));
    }
    co_return;
  }
  async::Task<void> release() override {
    // Counts leases released, not calls to release, so a repeated call leaves the counter alone.
    if (!released_) ++workspace_.leasesReleased;
    released_ = true;
    co_return;
  }

 private:
  FixtureWorkspace& workspace_;
  FixtureWorkspace::Timeline timeline_;
  bool released_ = false;
};

}  // namespace

std::vector<EditorOperation> RecordingApplicationHost::supportedOperations() const {
  std::vector<EditorOperation> operations;
  // Walks the enumeration by index, which relies on its values running from 0 without gaps.
  for (std::size_t i = 0; i < editor::enumSize<EditorOperation>(); ++i) {
    const auto operation = static_cast<EditorOperation>(i);
    if (tools::isApplicationOperation(operation)) operations.push_back(operation);
  }
  return operations;
}

async::Task<CommandResult> RecordingApplicationHost::execute(std::shared_ptr<const editor::EditorCommand> command,
                                                             editor::CommandContext context) {
  // Recorded before the command is looked at, so an operation that then throws is listed too.
  operationIds.push_back(context.operationId);
  switch (command->operation()) {
    case EditorOperation::createProject:
      // Not an answer but an exception, which leaves the caller unable to tell whether the project
      // was created.
      throw std::runtime_error("the project folder went away");
    case EditorOperation::createTimeline:
      // No timeline "t-new" is ever added by this host, so a binding that tries to follow the
      // result finds nothing to lease.
      co_return CommandResult(CommandStatus::succeeded, "Timeline created",
                              {.data = project::Json{{"timelineId", "t-new"}}});
    default:
      co_return CommandResult(CommandStatus::succeeded, "Done");
  }
}

FixtureWorkspace::FixtureWorkspace() : application(std::make_shared<tools::EditorToolDispatcher>(applicationHost)) {}

// Keeps a plain pointer to the session, so the fixture must stay alive as long as the workspace
// uses it.
void FixtureWorkspace::add(const std::string& projectId, const std::string& timelineId,
                           editor::testing::SessionFixture& fixture) {
  const std::filesystem::path folder = fixture.folder / "p.velmor";
  timelines[{projectId, timelineId}] = Timeline{fixture.session.get(), folder, manifestProjectIdOf(folder)};
}

async::Task<void> FixtureWorkspace::openTimeline(std::string projectId, std::string timelineId) {
  if (!timelines.contains({projectId, timelineId})) {
    throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openTimelineFailed));
  }
  co_return;
}

async::Task<std::shared_ptr<EditorAgentTimelineLease>> FixtureWorkspace::leaseTimeline(std::string projectId,
                                                                                       std::string timelineId) {
  const auto found = timelines.find({projectId, timelineId});
  if (found == timelines.end())
    throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openTimelineFailed));
  // Counted only once the timeline is found; a refused request leaves the counter unchanged.
  ++leasesTaken;
  co_return std::make_shared<FixtureLease>(*this, found->second);
}

// The first holder creates the dispatcher and later ones share it, each adding a reference that
// must be given back. Keying by session first keeps the "s1" of one timeline apart from the "s1"
// of another.
std::shared_ptr<tools::EditorToolDispatcher> FixtureWorkspace::hold(editor::EditorSession& session,
                                                                    const std::string& sequence) {
  SessionTools& held = tools[&session];
  auto& dispatcher = held.bySequence[sequence];
  if (!dispatcher) {
    dispatcher = std::make_shared<tools::EditorToolDispatcher>(std::make_shared<editor::EditorSessionCommandHost>(
        session, timeline::SequenceId(sequence), tools::decodeEditorCommand));
  }
  ++held.references[dispatcher.get()];
  return dispatcher;
}

// Zero means that nobody holds it, because the last release erases the entry.
int FixtureWorkspace::references(const std::shared_ptr<tools::EditorToolDispatcher>& dispatcher) const {
  for (const auto& [session, held] : tools) {
    if (const auto found = held.references.find(dispatcher.get()); found != held.references.end()) return found->second;
  }
  return 0;
}

// Uses find instead of the index operator, so asking neither creates an entry nor counts as
// holding.
std::shared_ptr<tools::EditorToolDispatcher> FixtureWorkspace::dispatcherOf(editor::EditorSession& session,
                                                                            const std::string& sequence) const {
  const auto held = tools.find(&session);
  if (held == tools.end()) return nullptr;
  const auto found = held->second.bySequence.find(sequence);
  return found == held->second.bySequence.end() ? nullptr : found->second;
}

// Runs the executors in turn until the condition holds or the limit passes. The condition is
// tested before the clock, so work that finishes in the last round still counts as done.
bool pumpExecutors(const std::vector<async::ManualExecutor*>& executors, const std::function<bool()>& done,
                   std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::size_t ran = 0;
    for (async::ManualExecutor* executor : executors) ran += executor->runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    // Sleeps only when no executor had work, leaving time for other threads to post some;
    // otherwise it goes round again at once.
    if (ran == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

RunHistory::RunHistory(std::vector<async::ManualExecutor*> e, std::string prompt) : executors(std::move(e)) {
  messages.emplace_back(velmor::agent::MessageRole::user, std::move(prompt));
}

// Validates first, as a run would: a refused call never executes, but enters the history as an
// error result that the model can read.
velmor::agent::ToolResult RunHistory::call(const std::vector<AgentTool>& tools, const std::string& name,
                                           editor::Json arguments) {
  const AgentTool& tool = toolNamed(tools, name);
  if (auto refusal = tool.validate(arguments)) {
    velmor::agent::ToolResult refused(*refusal, true);
    record(name, std::move(arguments), refused);
    return refused;
  }
  // The counter moves only when the call is recorded, hence the + 1 here. The first call is
  // "call-1" with operation id "op-call-1", and record then arrives at the same number.
  const std::string id = "call-" + std::to_string(nextCall_ + 1);
  const velmor::agent::ToolResult result = finishOn(
      executors,
      tool.execute(velmor::agent::ToolCall(id, name, arguments), velmor::agent::ToolContext{"op-" + id, token}));
  record(name, std::move(arguments), result);
  return result;
}

// Adds two messages, the assistant's call and the tool's answer, tied together by the same call
// id.
void RunHistory::record(const std::string& name, editor::Json arguments, const velmor::agent::ToolResult& result) {
  const std::string id = "call-" + std::to_string(++nextCall_);
  messages.emplace_back(
      velmor::agent::MessageFields{.role = velmor::agent::MessageRole::assistant,
                                   .calls = {velmor::agent::ToolCall(id, name, std::move(arguments))}});
  messages.emplace_back(velmor::agent::MessageFields{.role = velmor::agent::MessageRole::tool,
                                                     .text = velmor::agent::compactJson(result.toJson()),
                                                     .callId = id,
                                                     .isError = result.isError()});
}

void RunHistory::beginRun(std::string prompt) {
  // Taken before the prompt is added, so it is the index of that prompt: after a prompt, a call
  // and its answer, the new run starts at 3.
  runStart = static_cast<std::int64_t>(messages.size());
  messages.emplace_back(velmor::agent::MessageRole::user, std::move(prompt));
}

velmor::agent::SessionSnapshot RunHistory::snapshot() const {
  return velmor::agent::SessionSnapshot(velmor::agent::SnapshotFields{.id = "s1",
                                                                      .runId = "run-1",
                                                                      .runStart = runStart,
                                                                      .status = velmor::agent::RunStatus::running,
                                                                      .turns = 3,
                                                                      .history = messages});
}

// The check sees the history as it stands now and shares the token that the calls were given.
velmor::agent::ToolResult RunHistory::check(const velmor::agent::AgentRun::CompletionCheck& check) {
  return finishOn(executors, check(snapshot(), token));
}

// Returns a reference into the given vector, valid only while that vector is unchanged. An absent
// tool throws, so a misspelt name fails the test at once.
const AgentTool& toolNamed(const std::vector<AgentTool>& tools, const std::string& name) {
  for (const AgentTool& tool : tools) {
    if (tool.name() == name) return tool;
  }
  throw std::runtime_error("no tool " + name);
}

}  // namespace velmor::integrations::agent::testing
