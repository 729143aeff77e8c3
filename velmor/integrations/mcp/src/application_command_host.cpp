/*
 * Carries out project, timeline, sequence and source preview commands for a caller outside any
 * sequence workspace. `execute` takes one snapshot of the application state, refuses what is
 * unsupported or must wait, and hands the command with that snapshot to the helper for its type.
 * Helpers check the addressed ids against the snapshot, act through `dependencies_`, and answer
 * with JSON that becomes the data of a succeeded result. Operations that create or open something
 * await `refresh_` and read the state again, since the first snapshot is stale by then. Refusals
 * and failures leave as exceptions, never as a result.
 */
#include <velmor/integrations/mcp/application_command_host.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

namespace {

using editor::CommandRejected;
using editor::EditorOperation;
using editor::Json;

// Denominator of the times in `sourceData`; counts go out unreduced over it.
constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// Both the advertised list and the gate in `execute`. An operation added here also needs a branch
// there for its command type, or it passes the gate and still ends as "unsupported".
constexpr EditorOperation kOperations[] = {
    EditorOperation::queryProjects,  EditorOperation::createProject,  EditorOperation::openProject,
    EditorOperation::listTimelines,  EditorOperation::createTimeline, EditorOperation::openTimeline,
    EditorOperation::selectSequence, EditorOperation::querySource,    EditorOperation::openSource,
    EditorOperation::closeSource,    EditorOperation::playSource,     EditorOperation::pauseSource,
    EditorOperation::seekSource};

// Operations that `execute` lets through while a project operation is running. Everything else in
// `kOperations`, playback control included, is refused as "workspaceBusy" then.
bool isRead(EditorOperation operation) noexcept {
  return operation == EditorOperation::queryProjects || operation == EditorOperation::listTimelines ||
         operation == EditorOperation::querySource;
}

Json projectData(const workspace::RecentProject& project) {
  return {{"projectId", project.id}, {"name", project.name}, {"path", project.path}};
}

Json openTimelineId(const ApplicationProjectState& state) {
  return state.timeline ? Json(state.timeline->id()) : Json(nullptr);
}

// Lists the sequences of the open timeline only; without one the result is an empty array, not
// null. A sequence without a name keeps its entry, with a null name.
Json sequencesOf(const ApplicationProjectState& state) {
  Json sequences = Json::array();
  if (!state.timeline) return sequences;
  for (const timeline::TimelineDto& sequence : state.timeline->sequences()) {
    sequences.push_back(
        {{"sequenceId", sequence.id().value()}, {"name", sequence.name() ? Json(*sequence.name()) : Json(nullptr)}});
  }
  return sequences;
}

// Commands carry the project id they were meant for, so one prepared before the user switched
// projects is refused instead of acting on the wrong project.
void checkProject(const ApplicationProjectState& state, const std::string& projectId) {
  if (!state.activeProject || state.activeProject->id != projectId) {
    throw CommandRejected("missingProject", "Open the addressed project first");
  }
}

// Once this returns, `state.timeline` is set, which `selectSequence` relies on when it
// dereferences it.
void checkTimeline(const ApplicationProjectState& state, const std::string& timelineId) {
  if (!state.timeline || state.timeline->id() != timelineId) {
    throw CommandRejected("missingTimeline", "Open the addressed timeline first");
  }
}

// Empty text counts as blank too, because `all_of` holds for an empty range. The unsigned char
// parameter matters: `isspace` is undefined for negative values, which bytes of non-ASCII UTF-8
// become where char is signed.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A time as an exact fraction of a second: 705600000 ticks become numerator "705600000" over
// 1411200000, half a second. The numerator is text because a 64-bit count can exceed what JSON
// readers that use doubles hold exactly (2^53).
Json ticks(std::int64_t count) { return {{"numerator", std::to_string(count)}, {"denominator", kTicksPerSecond}}; }

// With no controller every flag is false and both times are 0, so the shape of the answer stays
// the same. Each test for null must come first in its expression, as it guards the calls after it.
// "failed" tells only that there is a failure, not which.
Json sourceData(const ApplicationPreviewTarget& target) {
  const preview::SourcePreviewController* controller = target.sourceController();
  const std::optional<std::string> mediaId = target.sourceMediaId();
  return {{"mediaId", mediaId ? Json(*mediaId) : Json(nullptr)},
          {"available", controller != nullptr},
          {"ready", controller != nullptr && !controller->busy() && !controller->failure()},
          {"playing", controller != nullptr && controller->playing()},
          {"failed", controller != nullptr && controller->failure() != nullptr},
          {"position", ticks(controller != nullptr ? controller->positionTick() : 0)},
          {"duration", ticks(controller != nullptr ? controller->durationTicks() : 0)}};
}

}  // namespace

std::vector<EditorOperation> ApplicationCommandHost::supportedOperations() const {
  return {std::begin(kOperations), std::end(kOperations)};
}

// The helpers take the snapshot and the command by reference across their suspensions. That holds
// because this coroutine's frame keeps `state` and the shared `command` until the awaited helper
// has finished.
async::Task<editor::CommandResult> ApplicationCommandHost::execute(std::shared_ptr<const editor::EditorCommand> command,
                                                                   editor::CommandContext context) {
  async::Task<ApplicationProjectState> reading = dependencies_->projectState();
  const ApplicationProjectState state = co_await std::move(reading);
  // Checked after the first suspension, when a cancellation may have arrived. An empty
  // `isCancelled` means the command cannot be cancelled. Of the helpers only `selectSequence` gets
  // the context and checks again.
  if (context.isCancelled && context.isCancelled()) throw CommandRejected("cancelled", "Cancelled before execution");
  const EditorOperation operation = command->operation();
  // Comes before the busy check, so an editing command is sent to a sequence workspace even while
  // the project is busy, rather than being told to wait.
  if (std::find(std::begin(kOperations), std::end(kOperations), operation) == std::end(kOperations)) {
    throw CommandRejected("unsupported", "Choose a sequence workspace for editing");
  }
  if (!isRead(operation) && state.projectBusy) {
    throw CommandRejected("workspaceBusy", "Another workspace operation is running");
  }
  Json data;
  if (dynamic_cast<const editor::QueryProjects*>(command.get()) != nullptr) {
    Json recent = Json::array();
    for (const workspace::RecentProject& project : state.recent) recent.push_back(projectData(project));
    data = {{"active", state.activeProject ? projectData(*state.activeProject) : Json(nullptr)},
            {"recent", std::move(recent)},
            {"busy", state.projectBusy}};
  } else if (const auto* create = dynamic_cast<const editor::CreateProject*>(command.get())) {
    data = co_await createProject(*create);
  } else if (const auto* open = dynamic_cast<const editor::OpenProject*>(command.get())) {
    data = co_await openProject(*open);
  } else if (const auto* list = dynamic_cast<const editor::ListTimelines*>(command.get())) {
    // Needs the project to be active but no open timeline: then "activeTimelineId" is null and
    // "sequences" empty, while "timelines" still lists the project's summaries.
    checkProject(state, list->projectId());
    Json timelines = Json::array();
    for (const project::TimelineSummary& summary : state.timelines) {
      timelines.push_back({{"timelineId", summary.id}, {"name", summary.name}});
    }
    data = {{"projectId", list->projectId()},
            {"activeTimelineId", openTimelineId(state)},
            {"timelines", std::move(timelines)},
            {"sequences", sequencesOf(state)}};
  } else if (const auto* newTimeline = dynamic_cast<const editor::CreateTimeline*>(command.get())) {
    data = co_await createTimeline(state, *newTimeline);
  } else if (const auto* openingTimeline = dynamic_cast<const editor::OpenTimeline*>(command.get())) {
    data = co_await openTimeline(state, *openingTimeline);
  } else if (const auto* select = dynamic_cast<const editor::SelectSequence*>(command.get())) {
    data = co_await selectSequence(state, *select, context);
  } else if (const auto* source = dynamic_cast<const editor::SourcePreviewCommand*>(command.get())) {
    data = co_await sourcePreview(state, *source);
  } else {
    throw CommandRejected("unsupported", "Unsupported application operation");
  }
  co_return editor::CommandResult(editor::CommandStatus::succeeded, "Workspace state", {.data = std::move(data)});
}

// Shared ending of `createProject` and `openProject`. The refresh must finish before the state is
// read, so that the answer describes the workspace after the change.
async::Task<Json> ApplicationCommandHost::openedProject() {
  async::Task<void> refreshing = refresh_();
  co_await std::move(refreshing);
  async::Task<ApplicationProjectState> reading = dependencies_->projectState();
  const ApplicationProjectState state = co_await std::move(reading);
  co_return Json{{"project", state.activeProject ? projectData(*state.activeProject) : Json(nullptr)},
                 {"activeTimelineId", openTimelineId(state)}};
}

async::Task<Json> ApplicationCommandHost::createProject(const editor::CreateProject& command) {
  if (blank(command.name())) throw CommandRejected("invalidArguments", "Use a nonempty project name");
  async::Task<bool> creating = dependencies_->createProject(command.name());
  // False carries no reason, so the state is read again for its error; the fixed text serves when
  // none is recorded there.
  if (!co_await std::move(creating)) {
    async::Task<ApplicationProjectState> reading = dependencies_->projectState();
    const ApplicationProjectState after = co_await std::move(reading);
    throw CommandRejected("projectCreationFailed",
                          after.error ? after.error->toString() : std::string("Project creation did not complete"));
  }
  co_return co_await openedProject();
}

async::Task<Json> ApplicationCommandHost::openProject(const editor::OpenProject& command) {
  if (!std::filesystem::path(command.path()).is_absolute()) {
    throw CommandRejected("invalidArguments", "Use an absolute project path");
  }
  std::error_code failure;
  // `canonical` resolves symbolic links and dot segments and needs the path to exist. With the
  // error code overload a failure sets `failure` instead of throwing, so it can be reported as
  // "missingProject".
  const std::string resolved = std::filesystem::canonical(command.path(), failure).string();
  if (failure) throw CommandRejected("missingProject", "Project path is not readable");
  async::Task<ApplicationProjectState> reading = dependencies_->projectState();
  const ApplicationProjectState state = co_await std::move(reading);
  // Pointers into `state`, which outlives them here. The active project goes first, so it wins
  // when a recent entry has the same path.
  std::vector<const workspace::RecentProject*> candidates;
  if (state.activeProject) candidates.push_back(&*state.activeProject);
  for (const workspace::RecentProject& project : state.recent) candidates.push_back(&project);
  const auto match = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const workspace::RecentProject* project) { return project->path == resolved; });
  // An id is checked only when the path belongs to a known project: for a path known as "a", a
  // command naming "b" is refused and one without an id passes. An unknown path goes on to
  // `openProject` with the id as given.
  if (match != candidates.end() && command.projectId() && *command.projectId() != (*match)->id) {
    throw CommandRejected("projectIdMismatch", "This path belongs to project " + (*match)->id +
                                                   ". Use project.query to read the current project.");
  }
  async::Task<bool> opening = dependencies_->openProject(command.path(), command.projectId());
  if (!co_await std::move(opening)) throw timeline::StateFailure("Project open did not complete");
  co_return co_await openedProject();
}

async::Task<Json> ApplicationCommandHost::createTimeline(const ApplicationProjectState& state,
                                                         const editor::CreateTimeline& command) {
  checkProject(state, command.projectId());
  if (blank(command.name())) throw CommandRejected("invalidArguments", "Timeline name is empty");
  // The creation returns only a bool, so the new timeline is found by comparing ids before and
  // after: known {a, b} and then {a, b, c} leaves c. Names would not do, as nothing here keeps
  // them unique.
  std::set<std::string> known;
  for (const project::TimelineSummary& summary : state.timelines) known.insert(summary.id);
  async::Task<bool> creating = dependencies_->createTimeline(command.name());
  if (!co_await std::move(creating)) throw timeline::StateFailure("Timeline creation did not complete");
  async::Task<void> refreshing = refresh_();
  co_await std::move(refreshing);
  async::Task<ApplicationProjectState> reading = dependencies_->projectState();
  const ApplicationProjectState after = co_await std::move(reading);
  std::vector<const project::TimelineSummary*> added;
  for (const project::TimelineSummary& summary : after.timelines) {
    if (!known.contains(summary.id)) added.push_back(&summary);
  }
  // None, or a second timeline that appeared meanwhile, makes the new one impossible to tell, so
  // the command fails rather than report a guess. The timeline may exist all the same.
  if (added.size() != 1) throw timeline::StateFailure("Expected exactly one new timeline");
  co_return Json{{"projectId", command.projectId()},
                 {"timelineId", added.front()->id},
                 {"name", added.front()->name},
                 {"activeTimelineId", openTimelineId(after)}};
}

async::Task<Json> ApplicationCommandHost::openTimeline(const ApplicationProjectState& state,
                                                       const editor::OpenTimeline& command) {
  checkProject(state, command.projectId());
  const bool known =
      std::any_of(state.timelines.begin(), state.timelines.end(),
                  [&](const project::TimelineSummary& summary) { return summary.id == command.timelineId(); });
  if (!known) throw CommandRejected("missingTimeline", "Timeline does not exist");
  // A timeline that is already open is not opened again, but the refresh and the second read still
  // happen, so the sequences returned are current.
  if (!state.timeline || state.timeline->id() != command.timelineId()) {
    async::Task<bool> opening = dependencies_->openTimeline(command.projectId(), command.timelineId());
    if (!co_await std::move(opening)) throw timeline::StateFailure("Timeline open did not complete");
  }
  async::Task<void> refreshing = refresh_();
  co_await std::move(refreshing);
  async::Task<ApplicationProjectState> reading = dependencies_->projectState();
  const ApplicationProjectState after = co_await std::move(reading);
  co_return Json{{"projectId", command.projectId()},
                 {"timelineId", command.timelineId()},
                 {"activeTimelineId", command.timelineId()},
                 {"sequences", sequencesOf(after)}};
}

async::Task<Json> ApplicationCommandHost::selectSequence(const ApplicationProjectState& state,
                                                         const editor::SelectSequence& command,
                                                         const editor::CommandContext& context) {
  checkProject(state, command.projectId());
  checkTimeline(state, command.timelineId());
  const auto& sequences = state.timeline->sequences();
  const bool known = std::any_of(sequences.begin(), sequences.end(), [&](const timeline::TimelineDto& sequence) {
    return sequence.id().value() == command.sequenceId();
  });
  if (!known) throw CommandRejected("missingSequence", "Sequence does not exist");
  async::Task<std::shared_ptr<EditorToolSession>> opening =
      dependencies_->timeline(command.projectId(), command.timelineId());
  const std::shared_ptr<EditorToolSession> session = co_await std::move(opening);
  // Last chance to cancel: from here the source is closed and the selection changed without
  // another check.
  if (context.isCancelled && context.isCancelled()) throw CommandRejected("cancelled", "Cancelled before selection");
  session->editor().commands().ensureOpen();
  async::Task<void> closing = dependencies_->preview(command.projectId(), command.timelineId())->closeSource();
  co_await std::move(closing);
  // Repeated because the session may have been closed while `closeSource` was awaited; the
  // selection must not reach a closed one.
  session->editor().commands().ensureOpen();
  session->selectSequence(timeline::SequenceId(command.sequenceId()));
  co_return Json{{"sequenceId", command.sequenceId()}};
}

async::Task<Json> ApplicationCommandHost::sourcePreview(const ApplicationProjectState& state,
                                                        const editor::SourcePreviewCommand& command) {
  checkProject(state, command.projectId());
  checkTimeline(state, command.timelineId());
  const std::shared_ptr<ApplicationPreviewTarget> target =
      dependencies_->preview(command.projectId(), command.timelineId());
  // Every action, the plain query included, ends in `sourceData`, so the caller gets the state of
  // the source after its command.
  switch (command.action()) {
    case editor::SourcePreviewAction::query:
      break;
    case editor::SourcePreviewAction::open: {
      // The media must be among the assets of the snapshot. A command without a media id matches
      // none and is refused as "missingMedia" too.
      const auto asset = std::find_if(state.assets.begin(), state.assets.end(), [&](const project::AssetDocument& a) {
        return command.mediaId() && a.id() == *command.mediaId();
      });
      if (asset == state.assets.end()) throw CommandRejected("missingMedia", "Media is not in the current project");
      async::Task<void> opening = target->openSource(*asset);
      co_await std::move(opening);
      break;
    }
    case editor::SourcePreviewAction::close: {
      async::Task<void> closing = target->closeSource();
      co_await std::move(closing);
      break;
    }
    // Play, pause and seek. The media id goes along with the action, and the position `at()` is
    // passed on without a check here.
    default: {
      if (!command.mediaId()) throw CommandRejected("invalidArguments", "Source media ID is required");
      async::Task<void> controlling = target->control(*command.mediaId(), command.action(), command.at());
      co_await std::move(controlling);
      break;
    }
  }
  co_return sourceData(*target);
}

}  // namespace velmor::integrations::mcp
