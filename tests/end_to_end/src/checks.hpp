#pragma once
// The driver's commands; each returns the exit status and throws CheckFailure at the first check
// that does not hold.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "road.hpp"

namespace velmor::end_to_end {

struct CheckOptions {
  std::string engineLibrary = VELMOR_FFI_LIBRARY_PATH;
  std::filesystem::path work;
  std::filesystem::path project;
  std::filesystem::path log;
  int kills = 30;
  int commands = 300;
  std::uint64_t seed = 1;
  // churn: where the child stops and waits to be killed, "commit N" (once commit N is logged) or
  // "save N" (while the N-th save it sees is under way); empty: it runs to its end.
  std::string stopAt;
};

int runRoad(const CheckOptions& options);
int runReopen(const CheckOptions& options);
int runFaults(const CheckOptions& options);
int runColour(const CheckOptions& options);
int runDurability(const CheckOptions& options);
int runChurn(const CheckOptions& options);

// The work folder: the one asked for (made when missing) or a new one under the temporary folder.
[[nodiscard]] std::filesystem::path workFolder(const CheckOptions& options, const std::string& name);
// This program, for its child processes.
[[nodiscard]] std::string selfPath();
// Starts this program's child with the arguments; its process id.
[[nodiscard]] int spawnChild(const std::vector<std::string>& argv);
// Waits for the child; its exit status, or 128 + the signal that ended it.
int waitChild(int pid);
// One passed check, printed as "ok <what>".
void passed(const std::string& what);
// A frame against its expected picture within `minimum` dB.
void expectPicture(const Frame& frame, const Frame& expected, double minimum, const std::string& what);

}  // namespace velmor::end_to_end
