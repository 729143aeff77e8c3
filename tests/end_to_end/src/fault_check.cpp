// Faults on the road: each must end in a clear error, leave the project openable and lose no
// committed edit.
#include <csignal>
#include <iostream>
#include <sys/resource.h>

#include <fmt/format.h>

#include "checks.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using editor::CommandTime;
using timeline::RationalTime;

namespace {

// The failure of `step`, or empty when it succeeded.
template <class Step>
std::string failureOf(Step&& step) {
  try {
    step();
  } catch (...) {
    return failureText(std::current_exception());
  }
  return {};
}

void expectClearError(const std::string& failure, const std::string& what) {
  check(!failure.empty(), what + " gave no error");
  check(failure.find("unknown") == std::string::npos && failure.size() > 8,
        what + " gave an unclear error: " + failure);
  passed(what + " ends in a clear error: " + failure);
}

// The project opens again in a fresh session and holds exactly the committed sequence.
void expectReopens(const fs::path& project, const Json& committed, const std::string& what) {
  Road again(project, {});
  check(again.kernel().matchesDto(decodeSequence(committed)), what + ": the reopened project lost a committed edit");
  again.close();
  passed(what + ": the project reopens with every committed edit");
}

}  // namespace

int runFaults(const CheckOptions& options) {
  const fs::path work = workFolder(options, "faults");
  const fs::path project = work / "p.velmor";
  const RoadMedia& media = roadMedia();
  Json committed;
  {
    Road road(project, {.create = true, .engineLibrary = options.engineLibrary});
    const std::string clip = road.importMedia(media.h264, "clip.mp4");
    const std::string cut = road.importMedia(media.truncated, "cut.mp4");
    const ElementId a = road.insert(clip, "video", RationalTime(2, 1), true);
    road.sync();
    (void)road.frameAt(10);

    // A truncated file: its header promises 3 s, its samples stop at 60 %. A frame in the missing
    // part says the file is damaged; the part before the cut still shows.
    road.insert(cut, "video", RationalTime(3, 1), false);
    road.sync();
    (void)road.frameAt(60 + 15);
    passed("a frame before the cut of a truncated file shows");
    const std::string failure = failureOf([&] { (void)road.frameAt(60 + 80); });
    expectClearError(failure, "a frame past the cut of a truncated file");
    check(failure.find("truncated") != std::string::npos, "the error does not say the file is truncated: " + failure);
    (void)road.frameAt(60 + 20);
    passed("moving back before the cut shows the truncated file again");
    const fs::path cutMovie = work / "cut.mp4";
    const Json exported =
        road.request("export", {{"plan", road.planMap()}, {"destination", "file://" + cutMovie.string()}});
    expectClearError(exported.contains("error") ? exported["error"].value("message", "") : std::string(),
                     "an export across the cut of a truncated file");
    check(exported["error"].value("message", "").find("truncated") != std::string::npos,
          "the export error does not say the file is truncated: " + exported.dump());
    check(!fs::exists(cutMovie), "the failed export left a movie behind");
    road.settleSave();
    committed = encodeSequence(road.kernel().exportDto());
  }
  expectReopens(project, committed, "truncated file");

  {
    // A file deleted while the project is open.
    Road road(project, {.engineLibrary = options.engineLibrary});
    road.sync();
    const auto clips = road.kernel().exportDto().elements();
    const std::string first = clips.front().id().value();
    for (const auto& entry : fs::recursive_directory_iterator(project / "media")) {
      if (entry.is_regular_file() && entry.path().filename() == "source.mp4" &&
          fs::file_size(entry.path()) == fs::file_size(media.h264)) {
        fs::remove(entry.path());
      }
    }
    road.binding->invalidateMedia();
    road.edit(editor::TrimClip(first, CommandTime(3, 2)));
    expectClearError(failureOf([&] {
                       road.sync();
                       (void)road.frameAt(20);
                     }),
                     "a frame of a deleted file");
    // Removing the clip whose file is gone brings the preview back.
    road.edit(editor::DeleteClip(first));
    road.sync();
    (void)road.frameAt(10);
    passed("removing the clip of the deleted file restores the preview");
    road.settleSave();
    committed = encodeSequence(road.kernel().exportDto());
  }
  expectReopens(project, committed, "deleted file");

  {
    // The engine session destroyed during playback: the next plan step is refused as stale, the one
    // after it loads the whole plan into the new session.
    Road road(project, {.engineLibrary = options.engineLibrary});
    road.sync();
    const Json played = road.request("play");
    check(!played.contains("error"), "play failed: " + played.dump());
    road.runtime->replaceEngineSession();
    const timeline::TimelineDto dto = road.kernel().exportDto();
    std::string last;
    for (const auto& storyline : dto.storylines()) {
      if (storyline.id() == dto.primaryStorylineId()) last = storyline.elementIds().back().value();
    }
    road.edit(editor::TrimClip(last, CommandTime(2, 1)));
    expectClearError(failureOf([&] { road.sync(); }), "an edit after the engine session was destroyed");
    road.edit(editor::TrimClip(last, CommandTime(1, 1)));
    check(road.sync() == 1, "the new engine session did not load the plan as revision 1");
    passed("the next edit loads the plan into the new engine session");

    // A full disk on export: writes beyond 64 KiB fail as they would on a full volume.
    road.settleSave();
    committed = encodeSequence(road.kernel().exportDto());
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = 64 * 1024;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    const Json exported =
        road.request("export", {{"plan", road.planMap()}, {"destination", "file://" + (work / "movie.mp4").string()}});
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    expectClearError(exported.contains("error")
                         ? exported["error"].value("code", "") + ": " + exported["error"].value("message", "")
                         : std::string(),
                     "an export onto a full disk");
    const std::string message = exported.contains("error") ? exported["error"].value("message", "") : "";
    check(message.find("not enough disk space to write " + work.string()) != std::string::npos,
          "the full-disk export does not say the disk is full: " + message);
    const auto code = message.rfind("(0x");
    check(code != std::string::npos && message.find("(0x") == code,
          "the full-disk export names its code other than once: " + message);
    check(!fs::exists(work / "movie.mp4"), "the failed export left a movie behind");
    for (const auto& entry : fs::directory_iterator(work))
      check(entry.path().filename().string().rfind(".velmor-export-", 0) != 0,
            "the failed export left its partial file behind: " + entry.path().string());
  }
  expectReopens(project, committed, "engine session destroyed and full disk");
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}

}  // namespace velmor::end_to_end
