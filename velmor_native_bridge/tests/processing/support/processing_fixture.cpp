/*
 * Gives processing tests a disposable package folder with a scripted worker in it, and a Qt loop
 * to drive the client that is built on that folder. A test writes the worker's commands, makes the
 * client, runs its tasks through the loop, then reads back the worker's log or the collected
 * diagnostics. Script and log are files beside the worker in bin, so a new script must be written
 * before the run that is to use it.
 */
#include "processing_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace velmor::native_bridge::testing {
namespace {

namespace fs = std::filesystem;

// Static because QCoreApplication keeps references to argc and argv for its whole life, and a
// process may hold just one application.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_native_bridge_processing_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

}  // namespace

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  // Sleeps in the loop until something happens; the timer only bounds each wait.
  QTimer wake;
  // WaitForMoreEvents blocks until an event arrives; without this tick a quiet loop would never
  // get back to the time check.
  wake.start(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

ProcessingRoot::ProcessingRoot() {
  fs::create_directories(root_ / "bin");
  fs::copy_file(VELMOR_FAKE_WORKER, root_ / "bin/velmor-processing-worker");
}

void ProcessingRoot::script(const std::vector<std::string>& lines) const {
  std::ofstream out(root_ / "bin/fake-worker.script", std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
  // Drops the entries of earlier runs, so log() after a new script starts empty; removing an
  // absent file is no error.
  fs::remove(root_ / "bin/fake-worker.log");
}

std::vector<std::string> ProcessingRoot::log() const {
  std::ifstream in(root_ / "bin/fake-worker.log", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ProcessingRoot::stdinLines() const {
  std::vector<std::string> lines;
  for (const std::string& entry : log()) {
    // 7 is the length of "stdin: ", so "stdin: EOF" yields "EOF".
    if (entry.starts_with("stdin: ")) lines.push_back(entry.substr(7));
  }
  return lines;
}

void ProcessingRoot::touch(const fs::path& relative) const {
  fs::create_directories((root_ / relative).parent_path());
  std::ofstream(root_ / relative, std::ios::binary).put('x');
}

void ProcessingRoot::installHelpers() const {
  for (const char* helper : {"bin/ffmpeg", "workers/asr/velmor-asr-worker", "workers/translation/velmor-m2m100-worker",
                             "workers/audio/velmor-audio-worker"}) {
    touch(helper);
  }
}

std::string ProcessingRoot::uri(const fs::path& relative) const { return "file://" + (root_ / relative).string(); }

ProcessingHarness::ProcessingHarness() { application(); }

ProcessingHarness::~ProcessingHarness() {
  // Let a run that a failed check left behind end before its process object goes.
  if (client && client->busy()) runLoopUntil([&] { return !client->busy(); });
}

void ProcessingHarness::makeClient(ProcessingClientTiming timing) {
  // The callback holds this harness by address and appends to its events, so the harness must stay
  // in place while the client can report.
  client = VelmorProcessingClient::fromPackage(
      executor, root.path().string(), [this](const DiagnosticEvent& event) { events.push_back(event); }, timing);
}

std::vector<const DiagnosticEvent*> ProcessingHarness::eventsOf(const std::string& operation) const {
  std::vector<const DiagnosticEvent*> found;
  for (const DiagnosticEvent& event : events) {
    // These pointers aim into events; an event arriving later may reallocate the vector and leave
    // them dangling.
    if (event.operation == operation) found.push_back(&event);
  }
  return found;
}

}  // namespace velmor::native_bridge::testing
