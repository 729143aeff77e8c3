/*
 * Lets the tests wait for asynchronous client work on one Qt application shared by the whole
 * process, and gives them helpers for shell commands, raw floats and scratch files. The
 * constructor makes the application first, then a client whose diagnostic events collect in the
 * harness. Waiting pumps the event loop until a predicate holds or the time limit passes, and a
 * test reads its task's result after that.
 */
#include "worker_harness.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace velmor::processing_worker::testing {
namespace {

namespace fs = std::filesystem;

// QCoreApplication keeps references to argc and argv, so these are static and live as long as it
// does. The first harness creates the application and later ones reuse it.
QCoreApplication& workerTestApplication() {
  static int argc = 1;
  static char name[] = "velmor_processing_worker_client_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

}  // namespace

bool runWorkerLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  QTimer wake;
  // WaitForMoreEvents can block with nothing pending, so this repeating timer wakes the loop about
  // every 20 ms to check the predicate and the deadline again.
  wake.start(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void runCommand(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string commandOutput(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string output;
  std::array<char, 4'096> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
  // pclose waits for the command and gives its exit status, so output from a failed command is
  // thrown away, not returned.
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return output;
}

std::vector<float> floatsOf(const fs::path& file, std::size_t offset) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An unreadable file yields no bytes and so no samples. A tail shorter than one float is
  // dropped: 101 bytes from offset 92 give 9 / 4 = 2 samples.
  if (bytes.size() < offset) return {};
  std::vector<float> samples((bytes.size() - offset) / sizeof(float));
  std::memcpy(samples.data(), bytes.data() + offset, samples.size() * sizeof(float));
  return samples;
}

WorkerHarness::WorkerHarness(fs::path root, native_bridge::ProcessingClientTiming timing) {
  workerTestApplication();
  client = native_bridge::VelmorProcessingClient::fromPackage(
      executor, root.string(), [this](const native_bridge::DiagnosticEvent& event) { events.push_back(event); },
      timing);
}

// The client's callback writes to this harness, so its reference is dropped while the events and
// the executor still exist.
WorkerHarness::~WorkerHarness() { client.reset(); }

std::vector<std::string> WorkerHarness::leftovers() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) names.push_back(name);
  }
  return names;
}

}  // namespace velmor::processing_worker::testing
