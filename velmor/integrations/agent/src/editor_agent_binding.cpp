/*
 * Binds an agent to one project's timelines: it leases them, publishes their dispatchers under
 * string keys and builds the tool list that works through them. The closures in the returned
 * binding share one BindingState, which lives as long as any of them. Hooks passed to
 * editorAgentTools validate the leases and lease further timelines the model turns to. Release
 * happens once, and after it has begun no new lease is kept.
 */
#include <velmor/integrations/agent/editor_agent_binding.hpp>

#include <map>

#include <velmor_agent/errors.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::integrations::agent {

namespace {

namespace va = velmor::agent;
using editor::Json;
using Dispatcher = std::shared_ptr<tools::EditorToolDispatcher>;

// A lease and the dispatcher references taken through it, which it alone gives back.
struct LeaseRecord {
  std::string timelineId;
  std::shared_ptr<EditorAgentTimelineLease> lease;
  // Needed for the release, which must hand back these same references; releaseRecord empties it.
  std::vector<Dispatcher> taken;
};

// Shared by the hooks and the closures of the binding. Records are added to leases and not
// removed, so code that waits while walking the list must allow for growth.
struct BindingState {
  std::shared_ptr<EditorAgentWorkspace> workspace;
  std::string projectId;
  std::shared_ptr<EditorAgentWorkspaces> workspaces = std::make_shared<EditorAgentWorkspaces>();
  std::vector<std::shared_ptr<LeaseRecord>> leases;
  // Leases being taken, so that two calls for one timeline lease it once.
  std::map<std::string, async::SharedFuture<>> ensuring;
  // Set by the first release and never reset, so it also marks the binding as closed to new
  // leases.
  std::optional<async::SharedFuture<>> releasing;

  [[nodiscard]] bool leased(const std::string& timelineId) const {
    return std::ranges::any_of(leases, [&](const auto& r) { return r->timelineId == timelineId; });
  }
};

// Each sequence of the lease's session becomes "sequence:<id>"; a refusal keeps what was taken
// on the record, so the release gives it back.
void takeSequences(BindingState& state, LeaseRecord& record) {
  for (const timeline::SequenceId& sequence : record.lease->sequences()) {
    Dispatcher dispatcher = record.lease->editorToolsFor(sequence);
    // Recorded before it is published, so a failure in set still leaves the reference where the
    // release finds it.
    record.taken.push_back(dispatcher);
    state.workspaces->set("sequence:" + sequence.value(), std::move(dispatcher));
  }
}

// Gives back every reference the record took, then its lease; the first failure after both.
async::Task<void> releaseRecord(std::shared_ptr<LeaseRecord> record, std::exception_ptr& failure) {
  // A failure is noted and the loop goes on, so one bad dispatcher does not keep the rest from
  // being given back. The reference parameter must outlive this task; releaseAll keeps it in its
  // own frame while it waits.
  for (const Dispatcher& dispatcher : record->taken) {
    try {
      auto giving = record->lease->releaseEditorTools(dispatcher);
      co_await giving;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  record->taken.clear();
}

// Works in two passes: all dispatchers of all records go back first, and only then are the leases
// released. Every step is tried whatever failed before. A dispatcher failure takes precedence over
// a lease failure, and only one is thrown.
async::Task<void> releaseAll(std::shared_ptr<BindingState> state) {
  std::exception_ptr failure;
  // The list can be walked directly across waits because leaseAndTake adds no record once
  // releasing is set.
  for (const auto& record : state->leases) {
    auto giving = releaseRecord(record, failure);
    co_await giving;
  }
  std::exception_ptr leaseFailure;
  for (const auto& record : state->leases) {
    try {
      auto releasing = record->lease->release();
      co_await releasing;
    } catch (...) {
      if (!leaseFailure) leaseFailure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (leaseFailure) std::rethrow_exception(leaseFailure);
}

async::Task<void> release(std::shared_ptr<BindingState> state) {
  // Later and concurrent callers wait on the same run, so nothing is given back twice and each
  // sees the same outcome.
  if (!state->releasing) state->releasing = async::SharedFuture<>::from(releaseAll(state));
  const async::SharedFuture<> releasing = *state->releasing;
  co_await releasing;
}

async::Task<void> leaseAndTake(std::shared_ptr<BindingState> state, std::string timelineId) {
  auto leasing = state->workspace->leaseTimeline(state->projectId, timelineId);
  std::shared_ptr<EditorAgentTimelineLease> lease = co_await leasing;
  // Must be tested after the wait, since a release may have begun during it and would not know of
  // this lease. No wait lies between this test and the push_back below, so the two cannot be
  // separated by a release on the same thread.
  if (state->releasing) {
    // Released meanwhile: nothing may hold this lease.
    auto giving = lease->release();
    co_await giving;
    va::throwState("The editor binding is released");
  }
  auto record = std::make_shared<LeaseRecord>(LeaseRecord{timelineId, std::move(lease), {}});
  // Added before the sequences are taken, so that a failure there still leaves the lease to be
  // released.
  state->leases.push_back(record);
  takeSequences(*state, *record);
}

// Returns at once for a leased timeline, joins an attempt already under way, or starts one.
// Callers who join share its result, including its failure.
async::Task<void> ensureTimeline(std::shared_ptr<BindingState> state, std::string timelineId) {
  if (state->leased(timelineId)) co_return;
  if (state->releasing) va::throwState("The editor binding is released");
  auto pending = state->ensuring.find(timelineId);
  if (pending == state->ensuring.end()) {
    pending = state->ensuring.emplace(timelineId, async::SharedFuture<>::from(leaseAndTake(state, timelineId))).first;
  }
  const async::SharedFuture<> ensuring = pending->second;
  std::exception_ptr failure;
  try {
    co_await ensuring;
  } catch (...) {
    failure = std::current_exception();
  }
  // Dropping the finished attempt lets a later call try again if leasing failed.
  if (const auto done = state->ensuring.find(timelineId); done != state->ensuring.end() && ensuring.isCompleted()) {
    state->ensuring.erase(done);
  }
  if (failure) std::rethrow_exception(failure);
}

// Every lease still valid; the first failure cancels the run's token.
async::Task<void> beforeCall(std::shared_ptr<BindingState> state, ToolContext context) {
  // A copy, because leaseAndTake may add to the list while a validation is awaited and so
  // invalidate the iteration.
  const std::vector<std::shared_ptr<LeaseRecord>> leases = state->leases;
  for (const auto& record : leases) {
    std::exception_ptr failure;
    try {
      auto validating = record->lease->validate();
      co_await validating;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      context.cancellation.cancel();
      std::rethrow_exception(failure);
    }
  }
}

// A timeline the model created, opened or selected in this project is leased as well.
async::Task<void> afterSuccess(std::shared_ptr<BindingState> state, ToolCall call, editor::CommandResult result) {
  const std::string& name = call.name();
  if (name != "timeline_create" && name != "timeline_open" && name != "sequence_select") co_return;
  const Json& arguments = *call.arguments();
  if (!arguments.is_object() || arguments.value("projectId", Json()) != state->projectId) co_return;
  // A created timeline's id is known only from the result; for the other two calls the model named
  // it in the arguments.
  const Json timelineId =
      name == "timeline_create" ? result.data().value("timelineId", Json()) : arguments.value("timelineId", Json());
  if (!timelineId.is_string()) co_return;
  auto ensuring = ensureTimeline(state, timelineId.get<std::string>());
  co_await ensuring;
}

}  // namespace

async::Task<EditorAgentBinding> createEditorAgentBinding(std::shared_ptr<EditorAgentWorkspace> workspace,
                                                         std::string projectId, std::string timelineId) {
  auto opening = workspace->openTimeline(projectId, timelineId);
  co_await opening;
  auto state = std::make_shared<BindingState>();
  state->workspace = std::move(workspace);
  state->projectId = projectId;
  auto leasing = state->workspace->leaseTimeline(projectId, timelineId);
  std::shared_ptr<EditorAgentTimelineLease> lease = co_await leasing;
  auto record = std::make_shared<LeaseRecord>(LeaseRecord{timelineId, std::move(lease), {}});
  // Recorded before the steps that may fail, because the cleanup below releases only what is in
  // leases.
  state->leases.push_back(record);
  std::exception_ptr failure;
  std::optional<EditorAgentBinding> binding;
  try {
    // This dispatcher is not put in any record's taken list, so the release does not give it back.
    if (Dispatcher application = state->workspace->applicationDispatcher()) {
      state->workspaces->set("application", std::move(application));
    }
    takeSequences(*state, *record);
    std::vector<AgentTool> tools = editorAgentTools(
        state->workspaces,
        [state](ToolCall call, ToolContext, editor::CommandResult result) {
          return afterSuccess(state, std::move(call), std::move(result));
        },
        [state](ToolContext context) { return beforeCall(state, std::move(context)); });
    // Built from the editor tools alone, before its own two are appended, so its queries go
    // through the same hooked tools the agent uses.
    auto acceptance = std::make_shared<const EditorAcceptance>(tools);
    for (const AgentTool& tool : acceptance->tools()) tools.push_back(tool);
    binding = EditorAgentBinding{std::move(tools), [state] { return release(state); },
                                 [acceptance](va::SessionSnapshot snapshot, va::CancellationToken token) {
                                   return acceptance->check(std::move(snapshot), std::move(token));
                                 },
                                 [state](std::string id) { return ensureTimeline(state, std::move(id)); }};
  } catch (...) {
    failure = std::current_exception();
  }
  // The cleanup has to wait for the release, and co_await is not allowed inside a catch block, so
  // the failure is carried out of it first.
  if (failure) {
    try {
      auto releasing = release(state);
      co_await releasing;
    } catch (...) {
      // The caller gets the failure that stopped the binding.
    }
    std::rethrow_exception(failure);
  }
  co_return std::move(*binding);
}

}  // namespace velmor::integrations::agent
