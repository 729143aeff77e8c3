/*
 * Creates the process's single QApplication on first use, from static arguments because Qt keeps
 * referring to them, and reads result files whole through a string stream.
 */
#include "bench_test_app.hpp"

#include <fstream>
#include <sstream>

namespace velmor::diagnostics::benches::testing {

QApplication& benchApplication() {
  static int argc = 1;
  static char name[] = "velmor_diagnostics_benches_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace velmor::diagnostics::benches::testing
