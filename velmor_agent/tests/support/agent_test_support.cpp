/*
 * Reads and writes whole files for the tests in binary mode, so line endings stay untouched;
 * writing replaces the earlier content.
 */
#include "agent_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmor::agent::testing {

// A file that cannot be opened reads as an empty string.
std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmor::agent::testing
