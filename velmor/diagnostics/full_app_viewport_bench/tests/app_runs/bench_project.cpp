// velmor-bench-project <media file> <seconds> <project folder>: the project that the application
// runs its built-in benches on, made through the project store and the settings database as the
// application would leave them: three timelines ("timeline-1" holds the whole clip at 30 fps, the
// other two its first two seconds), the project in the recent list and open in the editor, with
// "timeline-1" last open with its playhead at 25 s and the view from 20 s, so that a zoom around the
// playhead has room on both sides. The settings database is the one of $XDG_DATA_HOME.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor/workspace/recent_projects_repository.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace {

using namespace velmor;
using namespace velmor::timeline;
namespace fs = std::filesystem;

async::ManualExecutor& executor() {
  static async::ManualExecutor loop;
  return loop;
}

template <class T>
T run(async::Task<T> task) {
  if (!executor().runUntil([&] { return task.done(); }, std::chrono::seconds(60))) {
    throw std::runtime_error("a store operation did not end in time");
  }
  return task.result();
}

project::TimelineDocument timelineOf(const std::string& id, const std::string& name, std::int64_t seconds,
                                     std::int64_t mediaSeconds) {
  const SequenceId sequence("sequence-" + id);
  const StorylineId primary("primary-" + id);
  std::vector<ElementDto> elements;
  std::vector<ElementId> order;
  std::vector<project::PayloadDocument> payloads;
  if (seconds > 0) {
    elements.emplace_back(ElementId("clip"), ElementStructure::content,
                          TimeRange(RationalTime(0, 1), RationalTime(seconds, 1)), RationalTime(seconds, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef("p-clip"),
                                            .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(mediaSeconds, 1)),
                                            .name = std::string("testsrc2")});
    order.emplace_back("clip");
    payloads.emplace_back("p-clip", "video", project::Json{{"videoTrackIndex", 0}}, std::vector<std::string>{"clip"});
  }
  std::vector<TimelineDto> sequences;
  sequences.emplace_back(sequence, TimelineFormat(RationalTime(1, 30)), primary,
                         std::vector<StorylineDto>{StorylineDto(primary, std::move(order), TimeDomain::serial)},
                         std::move(elements));
  return project::TimelineDocument(id, name, std::move(sequences), sequence, {.payloads = std::move(payloads)});
}

std::string makeProject(const fs::path& media, std::int64_t seconds, const fs::path& folder) {
  std::unique_ptr<project::ProjectFile> file = run(
      project::ProjectFile::create(executor(), folder, timelineOf("timeline-1", "Timeline 1", 0, seconds), "Bench"));
  const std::string id = file->info().id;
  // The store refuses a timeline whose payloads name unknown assets: the asset goes in first.
  run(file->saveAsset(project::AssetDocument(
      "clip", media.filename().string(), project::AssetStorage::external, project::fileUri(fs::absolute(media)),
      static_cast<std::int64_t>(fs::file_size(media)), project::Json{{"kind", "video"}})));
  const std::int64_t revision = run(file->loadTimeline("timeline-1")).revision();
  const project::TimelineDocument first = timelineOf("timeline-1", "Timeline 1", seconds, seconds);
  (void)run(file->saveTimeline(project::TimelineDocument(first.id(), first.name(), first.sequences(),
                                                         first.defaultSequenceId(),
                                                         {.payloads = first.payloads(), .revision = revision})));
  for (const char* other : {"2", "3"}) {
    (void)run(
        file->saveTimeline(timelineOf(std::string("timeline-") + other, std::string("Timeline ") + other, 2, seconds)));
  }
  auto closing = file->close();
  if (!executor().runUntil([&] { return closing.isCompleted(); }, std::chrono::seconds(60))) {
    throw std::runtime_error("the project did not close");
  }
  return id;
}

void rememberOpen(const std::string& id, const fs::path& folder) {
  persistence::AppDatabase database(executor(), persistence::defaultAppDatabaseOpener());
  workspace::RecentProjectsRepository recent(database);
  run(recent.save({workspace::RecentProject{id, "Bench", fs::absolute(folder).string()}}));
  run(recent.rememberTimeline(id, "timeline-1"));
  persistence::DatabaseWorkspaceViewSettingsRepository views(database);
  persistence::WorkspaceViewSettingsData view;
  view.mode = persistence::WorkspaceMode::cut;
  view.activeProjectId = id;
  run(views.save(view));
  // The view's origin stays clear of the timeline's start when the gesture bench zooms out.
  constexpr std::int64_t kSecond = 1'411'200'000;
  persistence::DatabaseTimelineViewSettingsRepository timelineViews(database);
  run(timelineViews.save(
      id, "timeline-1", SequenceId("sequence-timeline-1"),
      persistence::TimelineSequenceViewState{
          25 * kSecond, layout::TimelineCamera(20 * kSecond, layout::TimelineCamera::kDefaultPixelsPerTick)}));
  run(database.close());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velmor-bench-project <media file> <seconds> <project folder>\n";
    return 2;
  }
  try {
    const fs::path folder = argv[3];
    const std::string id = makeProject(argv[1], std::stoll(argv[2]), folder);
    rememberOpen(id, folder);
    std::cout << id << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "velmor-bench-project: " << error.what() << "\n";
    return 1;
  }
}
