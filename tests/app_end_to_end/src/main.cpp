// velmor-app-check: the application end to end. It starts the program under its own X server
// and session bus, with a fresh home, and drives it as a person would: real pointer and key input,
// controls found on screen, a screenshot per step.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QStringList>

#include "checks.hpp"

namespace {

constexpr char kHelp[] = R"(velmor-app-check: the application end to end, under Xvfb, driven as a person would
usage: velmor-app-check road --work <folder> [--program <path>] [--through <step>] [--keep]
  road       first start, a project, an import, timeline and inspector edits, ... (see the steps printed)
  --work     the folder the run writes into (its run folder <work>/road holds every step-NN-<name>.png)
  --program  what starts the application (default: scripts/run of this source tree)
  --through  the last step to run (default: every step)
  --keep     leaves the program running after the last step or a failure, for a look
The driver runs itself under xvfb-run (1920x1080x24) and dbus-run-session.
)";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kHelp, stdout);
    return args.empty() ? 2 : 0;
  }
  velmor::app_check::Options options;
  options.program = QString::fromUtf8(VELMOR_SOURCE_DIR) + "/scripts/run";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--work" && i + 1 < args.size()) {
      options.work = args[++i];
    } else if (args[i] == "--program" && i + 1 < args.size()) {
      options.program = QString::fromStdString(args[++i]);
    } else if (args[i] == "--through" && i + 1 < args.size()) {
      options.through = std::atoi(args[++i].c_str());
    } else if (args[i] == "--keep") {
      options.keep = true;
    } else {
      std::fprintf(stderr, "velmor-app-check: unknown argument %s\n%s", args[i].c_str(), kHelp);
      return 2;
    }
  }
  if (args[0] != "road" || options.work.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (!velmor::app_check::insideOwnDisplay()) return velmor::app_check::reexecuteUnderOwnDisplay(argc, argv);
  QCoreApplication application(argc, argv);
  return velmor::app_check::runRoad(options);
}
