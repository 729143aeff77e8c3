#pragma once
// ApplicationCommandHost: the host behind the workspace "application". It lists, creates and
// opens projects, lists, creates and opens the active project's timelines, selects the sequence
// the interface shows and queries and drives the source preview. It keeps no state between calls:
// every call reads the workspace afresh, and every operation that opened or created something
// awaits the registry's refresh before it answers, so the next workspace list names what opened.
//
// Refusals are CommandRejected, raised before the workspace is asked for a change; every other
// failure ("Project open did not complete", the refresh's, the preview's) reaches the dispatcher
// as an unknown outcome. Not durable: nothing is recovered. UI thread only.

#include <functional>
#include <memory>
#include <vector>

#include <velmor/integrations/mcp/application_workspace.hpp>
#include <velmor_editor/commands/application_commands.hpp>
#include <velmor_editor/session/command_host.hpp>

namespace velmor::integrations::mcp {

class ApplicationCommandHost final : public editor::EditorCommandHost {
 public:
  using Refresh = std::function<async::Task<void>()>;

  ApplicationCommandHost(std::shared_ptr<ApplicationCommandDependencies> dependencies, Refresh refresh)
      : dependencies_(std::move(dependencies)), refresh_(std::move(refresh)) {}

  // The thirteen operations: queryProjects, createProject, openProject, listTimelines,
  // createTimeline, openTimeline, selectSequence, then the six source preview operations.
  [[nodiscard]] std::vector<editor::EditorOperation> supportedOperations() const override;
  async::Task<editor::CommandResult> execute(std::shared_ptr<const editor::EditorCommand> command,
                                             editor::CommandContext context) override;

 private:
  async::Task<editor::Json> createProject(const editor::CreateProject& command);
  async::Task<editor::Json> openProject(const editor::OpenProject& command);
  async::Task<editor::Json> createTimeline(const ApplicationProjectState& state, const editor::CreateTimeline& command);
  async::Task<editor::Json> openTimeline(const ApplicationProjectState& state, const editor::OpenTimeline& command);
  async::Task<editor::Json> selectSequence(const ApplicationProjectState& state, const editor::SelectSequence& command,
                                           const editor::CommandContext& context);
  async::Task<editor::Json> sourcePreview(const ApplicationProjectState& state,
                                          const editor::SourcePreviewCommand& command);
  // {"project", "activeTimelineId"} of a fresh state, after the refresh.
  async::Task<editor::Json> openedProject();

  std::shared_ptr<ApplicationCommandDependencies> dependencies_;
  Refresh refresh_;
};

}  // namespace velmor::integrations::mcp
