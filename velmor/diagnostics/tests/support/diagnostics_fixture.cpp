/*
 * Helpers that write files and read them back for the diagnostics tests, in binary mode so that
 * byte counts stay exact.
 */
#include "diagnostics_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmor::diagnostics::testing {

// The error code overload keeps a failure from throwing out of the destructor.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::permissions(path(), std::filesystem::perms::owner_all, ignored);
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file gives an empty list, so callers check the size before indexing.
std::vector<DiagnosticValue> readLines(const std::filesystem::path& path) {
  std::vector<DiagnosticValue> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(DiagnosticValue::parse(line));
  return lines;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace velmor::diagnostics::testing
