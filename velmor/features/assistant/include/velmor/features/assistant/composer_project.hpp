#pragma once
// What the composer reads of the projects state: the active project, its timelines and assets and
// whether a project operation runs. The workspace's projects state fills it.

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

  // The first asset with that media id, or null.
  [[nodiscard]] const project::AssetDocument* asset(const std::string& mediaId) const noexcept;
};

}  // namespace velmor::features::assistant
