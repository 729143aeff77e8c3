/*
 * Carries requests about projects, timelines and sequences as plain values. Each class passes its
 * own EditorOperation to the ApplicationCommand base and keeps just the arguments that operation
 * needs. Constructors take strings by value and move them into private members, and there are no
 * setters, so whoever runs a command reads the arguments back through the const accessors. Nothing
 * is looked up or checked on construction: a command can hold an empty or unknown id.
 */
#pragma once
// Application commands about projects, timelines and sequences; the application's command host
// runs them, not the session. The source preview's command is in commands.hpp.

#include <optional>
#include <string>
#include <utility>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// Has no arguments; the operation tag is the whole request.
class QueryProjects final : public ApplicationCommand {
 public:
  QueryProjects() : ApplicationCommand(EditorOperation::queryProjects) {}
};

class CreateProject final : public ApplicationCommand {
 public:
  explicit CreateProject(std::string name)
      : ApplicationCommand(EditorOperation::createProject), name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

class OpenProject final : public ApplicationCommand {
 public:
  // A path is required and the project id is optional. Explicit because one argument is enough to
  // call it, which would otherwise let a bare string convert into a command.
  explicit OpenProject(std::string path, std::optional<std::string> projectId = std::nullopt)
      : ApplicationCommand(EditorOperation::openProject), path_(std::move(path)), projectId_(std::move(projectId)) {}
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // Empty when the caller gave no id, which is distinct from an id that is an empty string; test
  // the optional before reading it.
  [[nodiscard]] const std::optional<std::string>& projectId() const noexcept { return projectId_; }

 private:
  std::string path_;
  std::optional<std::string> projectId_;
};

class ListTimelines final : public ApplicationCommand {
 public:
  explicit ListTimelines(std::string projectId)
      : ApplicationCommand(EditorOperation::listTimelines), projectId_(std::move(projectId)) {}
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }

 private:
  std::string projectId_;
};

class CreateTimeline final : public ApplicationCommand {
 public:
  // Both parameters are strings, so swapped arguments still compile; the project id comes first,
  // then the new timeline's name.
  CreateTimeline(std::string projectId, std::string name)
      : ApplicationCommand(EditorOperation::createTimeline), projectId_(std::move(projectId)), name_(std::move(name)) {}
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string projectId_;
  std::string name_;
};

class OpenTimeline final : public ApplicationCommand {
 public:
  OpenTimeline(std::string projectId, std::string timelineId)
      : ApplicationCommand(EditorOperation::openTimeline),
        projectId_(std::move(projectId)),
        timelineId_(std::move(timelineId)) {}
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  // Like the other accessors, returns a reference into the command; copy the string if it must
  // outlive the command.
  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }

 private:
  std::string projectId_;
  std::string timelineId_;
};

class SelectSequence final : public ApplicationCommand {
 public:
  // Ids run from the outermost container inwards: project, timeline, sequence. All three are
  // required, so the command names its sequence without relying on a project or timeline already
  // being open.
  SelectSequence(std::string projectId, std::string timelineId, std::string sequenceId)
      : ApplicationCommand(EditorOperation::selectSequence),
        projectId_(std::move(projectId)),
        timelineId_(std::move(timelineId)),
        sequenceId_(std::move(sequenceId)) {}
  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }
  [[nodiscard]] const std::string& sequenceId() const noexcept { return sequenceId_; }

 private:
  std::string projectId_;
  std::string timelineId_;
  std::string sequenceId_;
};

}  // namespace velmor::editor
