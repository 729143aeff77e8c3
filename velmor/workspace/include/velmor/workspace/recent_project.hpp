#pragma once
// An entry of the recent-projects list, and whether its folder was reachable when it was last
// located. The availability is never stored: entries read back start as `available`.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace velmor::workspace {

enum class ProjectAvailability : std::uint8_t {
  available,      // an existing folder
  missing,        // nothing at the path
  volumeOffline,  // nothing at the path, and the volume the path names is not mounted
  invalid,        // something other than a folder at the path
  unavailable,    // not reachable (a check that did not answer); views treat it like missing
};

[[nodiscard]] std::string_view projectAvailabilityName(ProjectAvailability availability) noexcept;
std::ostream& operator<<(std::ostream& out, ProjectAvailability availability);

struct RecentProject {
  std::string id;  // the project's id as stored in the project itself
  std::string name;
  std::string path;  // the project folder
  ProjectAvailability availability = ProjectAvailability::available;

  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

std::ostream& operator<<(std::ostream& out, const RecentProject& project);

// The outcome of locating one entry: a copy of it with the availability found.
class ProjectLocation {
 public:
  [[nodiscard]] static ProjectLocation available(RecentProject project) {
    project.availability = ProjectAvailability::available;
    return ProjectLocation(std::move(project));
  }
  [[nodiscard]] static ProjectLocation unavailable(RecentProject project, ProjectAvailability availability) {
    project.availability = availability;
    return ProjectLocation(std::move(project));
  }

  [[nodiscard]] const RecentProject& project() const noexcept { return project_; }
  friend bool operator==(const ProjectLocation&, const ProjectLocation&) = default;

 private:
  explicit ProjectLocation(RecentProject project) : project_(std::move(project)) {}
  RecentProject project_;
};

}  // namespace velmor::workspace
