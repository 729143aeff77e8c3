// The main() of every test program: GoogleTest's, unless the program was started as its cases'
// fork server, where each case then runs in a child that returns here.

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "velmor_test_server/fork_server.hpp"
#include "velmor_test_server/wire.hpp"

int main(int argc, char** argv) {
  if (std::getenv(velmor::test_server::kServeVariable) != nullptr) {
    // Static: the arguments stay reachable to the end, as a plain run's do.
    static std::optional<velmor::test_server::CaseRun> run;
    run = velmor::test_server::serveCases();
    if (!run) std::_Exit(0);
    argc = static_cast<int>(run->arguments.size());
    argv = run->argv.data();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
