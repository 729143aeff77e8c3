#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::test_server {

// The case a forked child runs: its argument list, kept alive for the program's whole life (the
// environment the child took stays reachable through environ).
struct CaseRun {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
};

// In a program started as a server (kServeVariable set), before anything of the tests runs:
// listens for launchers and forks a child for each case, until it has been idle a while or the run
// that started it has ended. Returns, in each child, the case to run, the child having taken the
// launcher's standard descriptors, environment, working directory and file mask; in the server,
// once it is done, nullopt, and the caller then leaves by _exit (no exit work of the program's
// runs in a process that ran no case). A server with more than one thread never forks: it tells
// each launcher to run the program itself.
std::optional<CaseRun> serveCases();

}  // namespace velmor::test_server
