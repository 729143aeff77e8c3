// Durability: a child process edits at random on virtual time and logs every commit and every
// finished save; the parent kills it with SIGKILL at a random commit or inside a random save and
// reopens the project. The reopened timeline must be one the child committed, no older than its
// last finished save: what is lost was committed within one save debounce of the kill. The child
// runs on virtual time and would finish in moments: it stops where it is told and waits.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "checks.hpp"
#include <velmor_editor/commands/result.hpp>

namespace velmor::end_to_end {

namespace fs = std::filesystem;
using editor::CommandTime;
using timeline::RationalTime;

namespace {

std::string stateHash(const Road& road) {
  return fmt::format("{:016x}", std::hash<std::string>{}(encodeSequence(road.kernel().exportDto()).dump()));
}

// The primary storyline's clips: id, start and duration in frames.
struct ClipSpan {
  std::string id;
  std::int64_t start;
  std::int64_t frames;
};
std::vector<ClipSpan> primaryClipSpans(const Road& road) {
  const timeline::TimelineDto dto = road.kernel().exportDto();
  std::map<std::string, std::int64_t> durations;
  for (const auto& e : dto.elements()) {
    const RationalTime d = e.duration();
    durations[e.id().value()] = d.numerator() * kRate / d.denominator();
  }
  std::vector<ClipSpan> clips;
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

// The child's stop point: "commit N" or "save N".
struct StopPoint {
  std::string kind;
  int number = 0;
};
StopPoint stopPoint(const std::string& text) {
  StopPoint point;
  std::istringstream words(text);
  words >> point.kind >> point.number;
  return point;
}

// Says so and waits for the parent's kill; saves and other threads run on meanwhile.
[[noreturn]] void stopHere(int fd) {
  logLine(fd, "stop");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The log holds the child's "stop" line.
bool logStopped(const fs::path& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "stop") return true;
  }
  return false;
}

// Waits for the child to stop where it was told; false when it ended first.
bool waitStopped(int child, const fs::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (logStopped(log)) return true;
    siginfo_t info{};
    // Looked at, not reaped: the caller waits for the child.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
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
  const StopPoint stop = stopPoint(options.stopAt);
  int committed = 0;
  int saves = 0;
  for (int i = 0; i < options.commands; ++i) {
    const auto clips = primaryClipSpans(road);
    const ClipSpan& clip = clips[static_cast<std::size_t>(pick(static_cast<std::int64_t>(clips.size())))];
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
    if (road.session->version() != before) {
      logLine(fd, fmt::format("commit {} {}", ++committed, stateHash(road)));
      if (stop.kind == "commit" && stop.number == committed) stopHere(fd);
    }
    const int step = kSteps[static_cast<std::size_t>(pick(kSteps.size()))];
    road.executor.advance(std::chrono::milliseconds(step));
    if (road.session->saving() && stop.kind == "save" && stop.number == ++saves) stopHere(fd);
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
  int insideSaves = 0;
  for (int kill = 0; kill < options.kills; ++kill) {
    const fs::path log = work / fmt::format("churn-{}.log", kill);
    // A commit within the first third of the commands, or one of the saves of their first tenth:
    // a run of them commits more often than that and saves at least as often, so every kill lands
    // mid-run.
    const bool inSave = random() % 2 == 0;
    const auto range = static_cast<std::uint64_t>(std::max(1, options.commands / (inSave ? 10 : 3)));
    const std::string stop = fmt::format("{} {}", inSave ? "save" : "commit", 1 + random() % range);
    const pid_t child = spawnChild({selfPath(), "churn", "--project", project.string(), "--log", log.string(), "--seed",
                                    std::to_string(options.seed * 1000 + kill), "--commands",
                                    std::to_string(options.commands), "--stop-at", stop});
    const bool stopped = waitStopped(child, log);
    ::kill(child, SIGKILL);
    const int status = waitChild(child);
    check(stopped, fmt::format("churn child {} ended ({}) before its stop point, {}", kill, status, stop));
    if (inSave) ++insideSaves;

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
      fmt::format("{} kills mid-run ({} inside a save): every reopen holds a committed timeline no older than its "
                  "last finished save",
                  options.kills, insideSaves));
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}

}  // namespace velmor::end_to_end
