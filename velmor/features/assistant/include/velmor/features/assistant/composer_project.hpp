#pragma once
// What the assistant reads of the projects state: the active project, its timelines and assets,
// whether a project operation runs, and the open timeline. The workspace's projects state fills it.

#include <optional>
#include <string>
#include <vector>

#include <velmor_project/model/documents.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>

namespace velmor::features::assistant {

struct AssistantProjectState {
  std::optional<std::string> activeProjectId;
  std::vector<project::TimelineSummary> timelines;
  std::vector<project::AssetDocument> assets;
  bool projectBusy = false;
  // The id of the project's open timeline; turns run against it.
  std::optional<std::string> openTimelineId{};

  // The first asset with that media id, or null.
  [[nodiscard]] const project::AssetDocument* asset(const std::string& mediaId) const noexcept;
};

}  // namespace velmor::features::assistant
