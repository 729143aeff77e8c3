// Durability: a child process edits at random on virtual time and logs every commit and every
// finished save; the parent kills it with SIGKILL at random instants and reopens the project.
// The reopened timeline must be one the child committed, no older than its last finished save:
// what is lost was committed within one save debounce of the kill.
#include "checks.hpp"

#include <velmor_editor/commands/result.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using editor::CommandTime;
using timeline::RationalTime;

namespace {

std::string stateHash(const Road& road) {
  return fmt::format("{:016x}", std::hash<std::string>{}(encodeSequence(road.kernel().exportDto()).dump()));
}

// The primary storyline's clips: id, start and duration in frames.
struct Clip {
  std::string id;
  std::int64_t start;
  std::int64_t frames;
};
std::vector<Clip> primaryClips(const Road& road) {
  const timeline::TimelineDto dto = road.kernel().exportDto();
  std::map<std::string, std::int64_t> durations;
  for (const auto& e : dto.elements()) {
    const RationalTime d = e.duration();
    durations[e.id().value()] = d.numerator() * kRate / d.denominator();
  }
  std::vector<Clip> clips;
  std::int64_t at = 0;
  for (const auto& storyline : dto.storylines()) {
    if (storyline.id() != dto.primaryStorylineId()) continue;
    for (const auto& id : storyline.elementIds()) {
      clips.push_back({id.value(), at, durations[id.value()]});
      at += durations[id.value()];
    }
  }
  return clips;
}

// One line, written at once so that a kill leaves whole lines.
void logLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "cannot write the churn log");
}

}  // namespace

int runChurn(const CheckOptions& options) {
  Road road(options.project, {});
  const int fd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  check(fd >= 0, "cannot open the churn log " + options.log.string());
  logLine(fd, "start " + stateHash(road));
  std::mt19937_64 random(options.seed);
  const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
  constexpr std::array<int, 5> kSteps{20, 80, 150, 450, 900};
  int committed = 0;
  for (int i = 0; i < options.commands; ++i) {
    const auto clips = primaryClips(road);
    const Clip& clip = clips[static_cast<std::size_t>(pick(static_cast<std::int64_t>(clips.size())))];
    const std::string before = road.session->version();
    try {
      switch (pick(5)) {
        case 0:
          road.edit(editor::TrimClip(clip.id, CommandTime(10 + pick(51), kRate)));
          break;
        case 1:
          if (clips.size() < 10 && clip.frames > 20) {
            road.edit(editor::SplitClip(clip.id, CommandTime(clip.start + 5 + pick(clip.frames - 10), kRate)));
          }
          break;
        case 2:
          road.edit(editor::MoveClip(clip.id, pick(static_cast<std::int64_t>(clips.size()))));
          break;
        case 3:
          if (clips.size() > 3) road.edit(editor::DeleteClip(clip.id));
          break;
        default:
          road.opacityKeys(clip.id,
                           {{RationalTime(0, 1), 1.0}, {RationalTime(1, 2), 0.1 * static_cast<double>(pick(10))}});
      }
    } catch (const editor::CommandRejected&) {
      // Refused edits change nothing and are not logged.
    } catch (const timeline::TimelineFailure&) {}
    if (road.session->version() != before) logLine(fd, fmt::format("commit {} {}", ++committed, stateHash(road)));
    const int step = kSteps[static_cast<std::size_t>(pick(kSteps.size()))];
    road.executor.advance(std::chrono::milliseconds(step));
    if (step >= 400) {
      check(road.executor.runUntil([&] { return !road.session->saving() && !road.session->dirty(); },
                                   std::chrono::seconds(30)),
            "a save did not finish");
      logLine(fd, fmt::format("saved {}", committed));
    } else {
      road.executor.runUntilIdle();
    }
  }
  ::close(fd);
  road.close();
  return 0;
}

int runDurability(const CheckOptions& options) {
  const fs::path work = workFolder(options, "durability");
  const fs::path project = work / "p.velmor";
  {
    Road road(project, {.create = true, .engineLibrary = {}});
    const std::string clip = road.importMedia(roadMedia().h264, "clip.mp4");
    for (int i = 0; i < 6; ++i) road.insert(clip, "video", RationalTime(2, 1), true);
    road.settleSave();
    road.close();
  }
  std::mt19937_64 random(options.seed);
  int reachedEnd = 0;
  std::error_code ignored;
  for (int kill = 0; kill < options.kills; ++kill) {
    const fs::path log = work / fmt::format("churn-{}.log", kill);
    const pid_t child =
        spawnChild({selfPath(), "churn", "--project", project.string(), "--log", log.string(), "--seed",
                    std::to_string(options.seed * 1000 + kill), "--commands", std::to_string(options.commands)});
    // The kill instant: anywhere from the child's first command to well into its commands (the
    // child logs "start" once the project is open).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!fs::exists(log, ignored) || fs::file_size(log, ignored) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    ::kill(child, SIGKILL);
    const int status = waitChild(child);
    if (status != 128 + SIGKILL) {
      check(status == 0, fmt::format("churn child {} failed ({})", kill, status));
      ++reachedEnd;
    }

    // States by commit number (0: as opened), and the last commit a finished save held.
    std::vector<std::string> states;
    std::int64_t saved = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "start" || word == "commit") {
        std::int64_t n = 0;
        if (word == "commit") words >> n;
        std::string hash;
        words >> hash;
        states.resize(static_cast<std::size_t>(n) + 1);
        states[static_cast<std::size_t>(n)] = hash;
      } else if (word == "saved") {
        words >> saved;
      }
    }
    Road road(project, {});
    const std::string reopened = stateHash(road);
    road.close();
    if (states.empty()) continue;  // killed before it opened the project: nothing was committed
    std::int64_t found = -1;
    for (std::int64_t n = static_cast<std::int64_t>(states.size()) - 1; n >= 0 && found < 0; --n) {
      if (states[static_cast<std::size_t>(n)] == reopened) found = n;
    }
    check(found >= 0, fmt::format("kill {}: the reopened timeline is none the child committed", kill));
    check(found >= saved,
          fmt::format("kill {}: the reopened timeline is commit {}, older than saved commit {}", kill, found, saved));
  }
  passed(
      fmt::format("{} kills ({} children finished first): every reopen holds a committed timeline no older than "
                  "its last finished save",
                  options.kills, reachedEnd));
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}

}  // namespace velmor::end_to_end
