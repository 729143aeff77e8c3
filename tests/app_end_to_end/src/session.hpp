#pragma once
// The user's desktop of one run: a fresh HOME with its XDG folders and the Secret Service on the
// session bus, a sound server with one silent output, the program started as a person starts it,
// and a screenshot per step.

#include <chrono>
#include <filesystem>
#include <memory>

#include <QImage>
#include <QProcess>
#include <QString>

#include "probe.hpp"
#include "x_display.hpp"

namespace velmor::app_check {

namespace fs = std::filesystem;

struct Options {
  fs::path work;    // the run folder's parent
  QString program;  // what starts the application (scripts/run unless given)
  bool keep = false;
  int through = 0;  // the last step to run (0: all)
};

// Whether this program runs under the X server and session bus of its own; when not, runs it again
// under them (xvfb-run 1920x1080x24, dbus-run-session) and returns only on a failure to.
bool insideOwnDisplay();
int reexecuteUnderOwnDisplay(int argc, char** argv);

// A failed step: the driver prints it with the step's name and screenshot, and exits 1.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Desktop {
 public:
  explicit Desktop(const Options& options);
  ~Desktop();

  const fs::path& run() const { return run_; }
  const fs::path& home() const { return home_; }
  fs::path documents() const { return home_ / "Documents"; }
  fs::path support() const { return home_ / ".local" / "share" / "Velmor"; }  // the application's own folder
  fs::path media() const { return run_ / "media"; }
  XDisplay& display() { return *display_; }
  Probe& probe() { return *probe_; }

  // Starts the program and waits until its editing page shows.
  void start();
  // Waits for the program's end; its exit code, or -1 when it did not end in time or crashed.
  int waitForExit(std::chrono::milliseconds timeout);
  void kill();  // SIGKILL, then waits
  bool running() const;

  // Writes step-NN-<name>.png from the screen and checks it against the one before.
  void shot(const QString& name);

  QProcessEnvironment environment() const;
  // A person's use of one control found by its key: a click on it, or a click, select-all and typing.
  Control click(const QString& key, const QString& what);
  void typeInto(const QString& key, const QString& text, const QString& what);
  // --keep: leaves the program running for a look until <run>/release appears (at most 20 min).
  void hold();

 private:
  void startKeyring();
  void startSoundServer();
  Options options_;
  fs::path run_;
  fs::path home_;
  QString socket_;
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<QProcess> keyring_;
  std::unique_ptr<QProcess> sound_;
  std::unique_ptr<QProcess> app_;
  int starts_ = 0;
  int step_ = 0;
  QImage last_;
};

}  // namespace velmor::app_check
