// The translation sub-worker: "velmor-m2m100-worker <from> <to>" answers "ready <pair>" when an
// installed apertium pair translates between the two languages ("unavailable" otherwise), then
// reads one JSON string a line and answers each with its translation as a JSON string.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include <velmor_base/json.hpp>
#include <velmor_processing_worker/child_process.hpp>

namespace {

namespace pw = velmor::processing_worker;

constexpr const char* apertium = "/usr/bin/apertium";
constexpr const char* modes = "/usr/share/apertium/modes";

// The apertium mode of a language pair: packages name it by three-letter or two-letter codes.
std::string pairOf(const std::string& from, const std::string& to) {
  static const std::map<std::string, std::string> threeLetter{
      {"en", "eng"}, {"es", "spa"}, {"fr", "fra"}, {"ca", "cat"}, {"pt", "por"}, {"it", "ita"}, {"de", "deu"}};
  std::vector<std::string> names{from + "-" + to};
  const auto a = threeLetter.find(from);
  const auto b = threeLetter.find(to);
  if (a != threeLetter.end() && b != threeLetter.end()) names.insert(names.begin(), a->second + "-" + b->second);
  for (const std::string& name : names) {
    // Only known letters reach the path.
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos) return {};
    if (std::filesystem::is_regular_file(std::filesystem::path(modes) / (name + ".mode"))) return name;
  }
  return {};
}

std::string translate(const std::string& pair, const std::string& text) {
  pw::Pipe input;
  pw::ChildProcess engine({apertium, "-u", pair}, {.standardInput = input.read, .pipeOutput = true, .outputFd = -1});
  input.closeRead();
  const std::string bytes = text + "\n";
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(input.write, bytes.data() + written, bytes.size() - written);
    if (put <= 0) throw std::runtime_error("apertium refused its input");
    written += static_cast<std::size_t>(put);
  }
  input.closeWrite();
  std::string out;
  std::string line;
  for (;;) {
    const pw::ChildProcess::Read read = engine.readLine(line, std::chrono::seconds(60));
    if (read == pw::ChildProcess::Read::end) break;
    if (read == pw::ChildProcess::Read::timeout) throw std::runtime_error("apertium did not answer");
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  if (engine.wait() != 0) throw std::runtime_error("apertium failed");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmor-m2m100-worker <from> <to>\n");
    return 2;
  }
  // apertium is a script of Debian's tools: it finds them on the system's own path.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const std::string pair = pairOf(argv[1], argv[2]);
  if (pair.empty()) {
    std::printf("unavailable\n");
    return 0;
  }
  std::printf("ready %s\n", pair.c_str());
  std::fflush(stdout);
  try {
    std::string line;
    while (std::getline(std::cin, line)) {
      const nlohmann::json text = nlohmann::json::parse(line, nullptr, false);
      if (!text.is_string()) return 2;
      std::printf("%s\n", nlohmann::json(translate(pair, text.get<std::string>())).dump().c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmor-m2m100-worker: %s\n", e.what());
    return 2;
  }
  return 0;
}
