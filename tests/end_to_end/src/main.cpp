// velmor-backend-check: drives the back end headless from an edit command to a composed frame, a
// saved project and an exported movie, and checks each step against the ffmpeg command.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "checks.hpp"

namespace {

// Nothing is parsed from this text: a new command or option has to be added here and in main, and
// the defaults it names have to follow the fields of CheckOptions.
constexpr const char* kHelp = R"(usage: velmor-backend-check <command> [options]

Drives Velmor's back end without a window, through the same interfaces the application uses:
it creates a project folder, imports media made by the ffmpeg command (1080p H.264 + AAC, 4K HEVC
10-bit, a PNG still, a WAV), builds a sequence with the editor's commands, lets the editor's
execution binding send every plan or patch to the engine library (loaded with dlopen), waits for
the new frame generation, leases the frame and reads its pixels back. Each step is checked; the
first check that fails is printed and the exit status is 1.

commands:
  road        insert, connect, delete, trim, blade, move, a dissolve, a speed change, a title, a
              caption and keyed opacity, each frame checked (PSNR against ffmpeg, the dissolve's
              midpoint, the text boxes); save and reopen in a new process (same timeline, same
              plan bytes); the export checked with ffprobe, its frames against the preview's and
              its sound's pitch
  faults      a truncated file, a file deleted while open, the engine session destroyed during
              playback, a full disk on export: each a clear error, nothing committed lost
  colour      tagged, untagged, full-range, 10-bit and turned files: the session's frame of each
              against ffmpeg's decode with the stream's matrix and range, the probe's upright size,
              and the exported movie against the preview
  durability  a child runs random commands and is killed with SIGKILL at a random commit or inside
              a random save, always before its last command; every reopen must hold a timeline
              committed within one save debounce of the kill
  reopen      (child of road) opens --project and prints its sequence and plan as JSON
  churn       (child of durability) runs random commands on --project, logging each commit

options:
  --work DIR        folder for the project and the movie (made when missing; default: a new
                    folder under the system's temporary folder)
  --project DIR     the project folder (reopen, churn)
  --engine PATH     the engine library (default: the one built beside this program)
  --kills N         durability: kills (default 30)
  --commands N      durability, churn: commands per child (default 300)
  --seed N          durability, churn: random seed
  --log FILE        churn: where each commit and each finished save is logged
  --stop-at POINT   churn: "commit N" or "save N", where the child logs "stop" and waits to be
                    killed
  --help            this text
)";

}  // namespace

// Exit status 2 means the command line could not be used and 1 that an exception ended the check;
// otherwise the status is whatever the chosen run function returns.
int main(int argc, char** argv) {
  using namespace velmor::end_to_end;
  // With no arguments the same help is printed, but the status is 2, so a script that lost its
  // command does not pass as a success.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cout << kHelp;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  // Options are first gathered as text under their name without the dashes; when one is given
  // twice, the later value replaces the earlier.
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--help") {
      std::cout << kHelp;
      return 0;
    }
    // Apart from --help, an option needs a value after it: "--kills 5" is accepted, while a bare
    // word, or "--kills" as the last argument, ends the run with status 2.
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "velmor-backend-check: unexpected argument " << key << " (see --help)\n";
      return 2;
    }
    // The increment steps over the value, so the loop sees only keys. A value with a space, such
    // as "commit 3" for --stop-at, has to be quoted in the shell to arrive as one argument.
    options[key.substr(2)] = argv[++i];
  }
  CheckOptions check;
  // An option that was not given leaves its field at the default set in CheckOptions.
  if (options.contains("engine")) check.engineLibrary = options["engine"];
  if (options.contains("work")) check.work = options["work"];
  if (options.contains("project")) check.project = options["project"];
  if (options.contains("log")) check.log = options["log"];
  if (options.contains("stop-at")) check.stopAt = options["stop-at"];
  try {
    // The standard conversions throw for text that does not start with a number and for a number
    // out of range; both end in the message below, before any check has started.
    if (options.contains("kills")) check.kills = std::stoi(options["kills"]);
    if (options.contains("commands")) check.commands = std::stoi(options["commands"]);
    if (options.contains("seed")) check.seed = std::stoul(options["seed"]);
  } catch (const std::exception&) {
    std::cerr << "velmor-backend-check: --kills, --commands and --seed take numbers\n";
    return 2;
  }
  try {
    if (command == "road") return runRoad(check);
    if (command == "faults") return runFaults(check);
    if (command == "colour") return runColour(check);
    if (command == "durability") return runDurability(check);
    if (command == "reopen") return runReopen(check);
    if (command == "churn") return runChurn(check);
  } catch (const CheckFailure& e) {
    // A failed check explains itself, so its text is printed alone; the handler after this one
    // marks any other exception as unexpected, which tells a broken expectation from a broken run.
    std::cerr << "FAIL " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "FAIL unexpected failure: " << e.what() << "\n";
    return 1;
  }
  // Reached only when no command matched, as each branch above returns or throws.
  std::cerr << "velmor-backend-check: unknown command " << command << " (see --help)\n";
  return 2;
}
