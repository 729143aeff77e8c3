/*
 * Builds a project on disk by driving the end-to-end tests' road. It imports a video and a still,
 * places both on the timeline, and lets the save settle before closing the road.
 */
#include "sample_project.hpp"

#include "../../end_to_end/src/road.hpp"

namespace velmor::screenshots {

void makeSampleProject(const std::filesystem::path& folder) {
  using timeline::RationalTime;
  const end_to_end::RoadMedia& media = end_to_end::roadMedia();
  end_to_end::Road road(
      folder,
      end_to_end::RoadOptions{.create = true, .engineLibrary = VELMOR_FFI_LIBRARY_PATH, .document = std::nullopt});
  const std::string clip = road.importMedia(media.h264, "clip.mp4");
  const std::string still = road.importMedia(media.still, "bars.png");
  road.insertClip("clip-a", clip, 0, RationalTime(2, 1));
  road.insertClip("clip-b", still, 1, RationalTime(1, 1));
  road.settleSave();
  road.close();
}

}  // namespace velmor::screenshots
