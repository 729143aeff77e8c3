#pragma once
// The remembered state of the views: the workspace (one row), each project's editor layout (one
// row a project) and, per timeline, the camera and playhead of each sequence with the one shown
// last. Rows are never deleted here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <velmor/persistence/app_database.hpp>
#include <velmor/settings/enumerations.hpp>
#include <velmor_async/task.hpp>
#include <velmor_timeline/layout/layout_camera.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::persistence {

using settings::WorkspaceMode;
using timeline::SequenceId;
using timeline::layout::TimelineCamera;

struct WorkspaceViewSettingsData {
  bool hasSavedState = false;  // read from a stored row; not itself stored
  WorkspaceMode mode = WorkspaceMode::agent;
  std::optional<std::string> activeProjectId;
  bool sidebarCollapsed = false;
  std::optional<double> sidebarWidth;

  friend bool operator==(const WorkspaceViewSettingsData&, const WorkspaceViewSettingsData&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

struct ProjectViewSettingsData {
  bool propertiesOpen = false;
  std::optional<double> timelineHeight;
  std::optional<double> mediaWidth;

  friend bool operator==(const ProjectViewSettingsData&, const ProjectViewSettingsData&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

struct TimelineSequenceViewState {
  std::int64_t playheadTick = 0;
  TimelineCamera camera{0, TimelineCamera::kDefaultPixelsPerTick};

  friend bool operator==(const TimelineSequenceViewState&, const TimelineSequenceViewState&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

struct TimelineViewState {
  std::optional<SequenceId> activeSequenceId;
  std::map<SequenceId, TimelineSequenceViewState> sequences;

  friend bool operator==(const TimelineViewState&, const TimelineViewState&) = default;
  [[nodiscard]] std::string toString() const;
  [[nodiscard]] std::size_t hash() const noexcept;
};

class WorkspaceViewSettingsRepository {
 public:
  virtual ~WorkspaceViewSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<WorkspaceViewSettingsData> load() = 0;
  [[nodiscard]] virtual async::Task<void> save(WorkspaceViewSettingsData value) = 0;
};

class ProjectViewSettingsRepository {
 public:
  virtual ~ProjectViewSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<ProjectViewSettingsData> load(std::string projectId) = 0;
  [[nodiscard]] virtual async::Task<void> save(std::string projectId, ProjectViewSettingsData value) = 0;
};

class TimelineViewSettingsRepository {
 public:
  virtual ~TimelineViewSettingsRepository() = default;
  [[nodiscard]] virtual async::Task<TimelineViewState> load(std::string projectId, std::string timelineId) = 0;
  [[nodiscard]] virtual async::Task<void> save(std::string projectId, std::string timelineId, SequenceId sequenceId,
                                               TimelineSequenceViewState state) = 0;
};

class DatabaseWorkspaceViewSettingsRepository final : public WorkspaceViewSettingsRepository {
 public:
  explicit DatabaseWorkspaceViewSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  // The default without a row; std::invalid_argument for a stored mode that names no mode.
  async::Task<WorkspaceViewSettingsData> load() override;
  async::Task<void> save(WorkspaceViewSettingsData value) override;

 private:
  AppDatabase& database_;
};

class DatabaseProjectViewSettingsRepository final : public ProjectViewSettingsRepository {
 public:
  explicit DatabaseProjectViewSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  async::Task<ProjectViewSettingsData> load(std::string projectId) override;
  async::Task<void> save(std::string projectId, ProjectViewSettingsData value) override;

 private:
  AppDatabase& database_;
};

class DatabaseTimelineViewSettingsRepository final : public TimelineViewSettingsRepository {
 public:
  explicit DatabaseTimelineViewSettingsRepository(AppDatabase& database) noexcept : database_(database) {}
  // One bad row (a sequence id that is not trimmed, a camera TimelineCamera refuses) fails the
  // whole load with that type's error.
  async::Task<TimelineViewState> load(std::string projectId, std::string timelineId) override;
  // In one transaction: every sequence of the timeline loses its active mark, then this one's row
  // is written active.
  async::Task<void> save(std::string projectId, std::string timelineId, SequenceId sequenceId,
                         TimelineSequenceViewState state) override;

 private:
  AppDatabase& database_;
};

}  // namespace velmor::persistence
