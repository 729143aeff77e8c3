/*
 * Builds a private desktop for one run and manages the processes in it. The constructor clears the
 * run folder and starts the keyring and the sound server; start() then launches the program and
 * connects the probe, and has to come before clicks, typing or kill(). The child processes take
 * their settings from environment(), which points them at the run's own folders. The program can
 * be started several times in one run, while log and screenshot numbers keep counting up.
 */
#include "session.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace velmor::app_check {

namespace {

constexpr auto kStartTimeout = std::chrono::minutes(4);  // scripts/run checks the build first

// A screen that is one colour, or nearly so, shows nothing.
bool blank(const QImage& image) {
  // Compares every seventh pixel of every seventh row with the top left one. On 1920 x 1080 that
  // is 275 x 155 = 42625 samples, and fewer than 100 differing ones make the screen blank.
  QRgb first = image.pixel(0, 0);
  int differing = 0;
  for (int y = 0; y < image.height(); y += 7) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); x += 7) differing += line[x] != first;
  }
  return differing < 100;
}

bool sameImage(const QImage& a, const QImage& b) { return a.size() == b.size() && a == b; }

}  // namespace

// Only the variable's presence counts, not its value.
bool insideOwnDisplay() { return std::getenv("VELMOR_APP_CHECK_INSIDE") != nullptr; }

// On success execvp replaces this process, so the lines after it run only when xvfb-run could not
// be started. The variable is set before that because the new process inherits it, and it is how
// the second run knows not to start itself again.
int reexecuteUnderOwnDisplay(int argc, char** argv) {
  std::vector<std::string> args{"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // execvp wants a null-terminated array of mutable pointers. They point into the strings of
  // `args`, which must not change from here on.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::setenv("VELMOR_APP_CHECK_INSIDE", "1", 1);
  ::execvp(raw[0], raw.data());
  std::perror("xvfb-run");
  return 1;
}

Desktop::Desktop(const Options& options) : options_(options) {
  run_ = fs::absolute(options.work) / "road";
  std::error_code ignored;
  // Leftovers of an earlier run would spoil the checks for new files. An error is ignored, as on a
  // first run there may be nothing to remove.
  fs::remove_all(run_, ignored);
  home_ = run_ / "home";
  for (const fs::path& folder : {home_ / "Documents", home_ / ".local" / "share", home_ / ".config", home_ / ".cache",
                                 run_ / "runtime", run_ / "media"}) {
    fs::create_directories(folder);
  }
  // The XDG rules demand a runtime folder that only its owner can enter.
  fs::permissions(run_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The process id keeps the sockets of runs going on at the same time apart.
  socket_ = QDir::temp().filePath(QStringLiteral("velmor-app-check-%1.sock").arg(::getpid()));
  display_ = std::make_unique<XDisplay>();
  probe_ = std::make_unique<Probe>(socket_);
  // Both servers build their environment and log paths from the folders set above, so they can
  // start only now.
  startKeyring();
  startSoundServer();
}

Desktop::~Desktop() {
  // The program goes first, while the keyring and the sound server it uses are still up.
  if (app_ && app_->state() != QProcess::NotRunning) kill();
  QFile::remove(socket_);  // a killed program leaves its probe's socket behind
  for (auto* child : {keyring_.get(), sound_.get()}) {
    if (child == nullptr) continue;
    child->terminate();
    child->waitForFinished(5000);
  }
}

QProcessEnvironment Desktop::environment() const {
  // Starts from the inherited environment, so the display and the session bus of the surrounding
  // xvfb-run and dbus-run-session reach the children.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString home = QString::fromStdString(home_.string());
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString((run_ / "runtime").string()));
  // Settings from the caller's shell that would otherwise carry over into the program under test.
  env.remove("VELMOR_TEST_MODE");
  env.remove("QT_SCALE_FACTOR");
  env.insert("QT_QPA_PLATFORM", "xcb");
  // Has to name the same socket that startSoundServer() tells the server to open.
  env.insert("PULSE_SERVER", "unix:" + QString::fromStdString((run_ / "sound" / "native").string()));
  return env;
}

void Desktop::startKeyring() {
  keyring_ = std::make_unique<QProcess>();
  keyring_->setProcessEnvironment(environment());
  keyring_->setStandardOutputFile(QString::fromStdString((run_ / "keyring.log").string()));
  keyring_->setStandardErrorFile(QString::fromStdString((run_ / "keyring.log").string()), QIODevice::Append);
  keyring_->start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
  if (!keyring_->waitForStarted(10000)) throw StepFailure("setup: gnome-keyring-daemon did not start");
  // The keyring makes its login collection only under a password that is not empty.
  // No event loop runs here: the password is flushed before the channel closes.
  keyring_->write("velmor-app-check");
  keyring_->waitForBytesWritten(5000);
  // The daemon takes its input up to the end as the password, so the channel has to close before
  // it unlocks.
  keyring_->closeWriteChannel();
  // A started daemon is not yet a reachable one, so the bus is asked whether anybody owns the
  // service's name. A dbus-send that hangs for 5 s counts as a "no" and is tried again.
  waitUntil(
      [&] {
        QProcess ask;
        ask.setProcessEnvironment(environment());
        ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        return ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true");
      },
      "setup: the Secret Service on the session bus", std::chrono::seconds(30));
}

// A desktop plays through a sound server: a private one whose only output is a silent sink.
void Desktop::startSoundServer() {
  const fs::path folder = run_ / "sound";
  fs::create_directories(folder);
  sound_ = std::make_unique<QProcess>();
  sound_->setProcessEnvironment(environment());
  sound_->setStandardOutputFile(QString::fromStdString((folder / "server.log").string()));
  sound_->setStandardErrorFile(QString::fromStdString((folder / "server.log").string()), QIODevice::Append);
  // "-n" skips the default script, so the two modules named here are the ones loaded at startup.
  // The idle time of -1 keeps the server alive while no client is connected.
  sound_->start(
      "pulseaudio",
      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "-L",
       "module-null-sink sink_name=velmor_null rate=48000 format=float32le channels=2", "-L",
       QString::fromStdString("module-native-protocol-unix auth-anonymous=1 socket=" + (folder / "native").string())});
  if (!sound_->waitForStarted(10000)) throw StepFailure("setup: pulseaudio did not start");
  // The socket file appears once the protocol module listens; until then a client could not
  // connect.
  waitUntil([&] { return fs::exists(folder / "native"); }, "setup: the sound server's socket",
            std::chrono::seconds(30));
}

void Desktop::start() {
  ++starts_;
  app_ = std::make_unique<QProcess>();
  QProcessEnvironment env = environment();
  env.insert("QT_QPA_GENERIC_PLUGINS", "velmorprobe");
  env.insert("QT_PLUGIN_PATH", VELMOR_APP_PROBE_PLUGIN_DIR);
  env.insert("VELMOR_APP_PROBE_SOCKET", socket_);
  app_->setProcessEnvironment(env);
  // One log per start, app-1.log, app-2.log and so on, so a restart does not overwrite what the
  // earlier run printed.
  const QString log = QString::fromStdString((run_ / ("app-" + std::to_string(starts_) + ".log")).string());
  app_->setStandardOutputFile(log);
  app_->setStandardErrorFile(log, QIODevice::Append);
  // The file's appearance is the sign that the program is up. One left by a killed program would
  // end the wait below too early.
  QFile::remove(socket_);
  app_->start(options_.program, {});
  if (!app_->waitForStarted(10000)) throw StepFailure(("start: " + options_.program + " did not start").toStdString());
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  waitUntil([&] { return QFile::exists(socket_) || !running(); }, "start: the program's window (probe socket)",
            kStartTimeout);
  if (!running()) throw StepFailure("start: the program ended before its window showed; see " + log.toStdString());
  // Passes on what is left of the four minutes, so both waits share one limit. Even with nothing
  // left, connect() makes one attempt.
  if (!probe_->connect(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    throw StepFailure("start: the probe socket did not answer");
  }
  probe_->waitFor("editing-page", "start: the editing page", std::chrono::seconds(60));
}

bool Desktop::running() const { return app_ && app_->state() != QProcess::NotRunning; }

// Gives -1 for a program never started, one still running at the timeout and one that crashed.
// After a timeout the probe stays connected, so the running program can still be queried; after an
// end the stale connection is dropped.
int Desktop::waitForExit(std::chrono::milliseconds timeout) {
  if (!app_) return -1;
  // An ended program is not waited for (waitForFinished answers false for it).
  if (app_->state() != QProcess::NotRunning && !app_->waitForFinished(static_cast<int>(timeout.count()))) return -1;
  probe_->disconnect();
  return app_->exitStatus() == QProcess::NormalExit ? app_->exitCode() : -1;
}

// Needs a program made by start(). SIGKILL leaves the program no chance to save or tidy up, which
// is why its socket file may remain.
void Desktop::kill() {
  probe_->disconnect();
  app_->kill();
  app_->waitForFinished(10000);
}

void Desktop::shot(const QString& name) {
  // Counted before anything can fail, so a rejected screenshot keeps its number and the next one
  // does not overwrite it.
  ++step_;
  display_->sync();
  const QImage image = display_->grab();
  // The number is padded to two digits: the first shot named "first-start" becomes
  // step-01-first-start.png.
  const QString file =
      QString::fromStdString(run_.string()) + QStringLiteral("/step-%1-%2.png").arg(step_, 2, 10, QChar('0')).arg(name);
  if (!image.save(file, "PNG")) throw StepFailure(("screenshot: cannot write " + file).toStdString());
  // Reads the file back, so the checks judge what is really on disk and not the image in memory.
  const QImage written(file);
  if (written.size() != QSize(1920, 1080)) {
    throw StepFailure(QStringLiteral("screenshot %1 is %2 × %3, not 1920 × 1080")
                          .arg(file)
                          .arg(written.width())
                          .arg(written.height())
                          .toStdString());
  }
  if (blank(written)) throw StepFailure(("screenshot " + file + " is blank").toStdString());
  // Brought to the same pixel format first, as the comparison is about content. The first shot has
  // no predecessor and skips this. A caller therefore needs some visible change between two shots.
  if (!last_.isNull() && sameImage(last_, written.convertToFormat(last_.format()))) {
    throw StepFailure(("screenshot " + file + " is the same as the one before").toStdString());
  }
  // Reached only when the checks passed, so a rejected shot does not become the measure for the
  // next one.
  last_ = written;
}

}  // namespace velmor::app_check

namespace velmor::app_check {

void Desktop::hold() {
  std::printf("holding: the probe answers on %s; touch %s/release to end\n", qPrintable(socket_), run_.c_str());
  std::fflush(stdout);
  try {
    // Running out of the 20 minutes throws like any other wait; the catch turns that into a normal
    // end of the hold.
    waitUntil([&] { return fs::exists(run_ / "release") || !running(); }, "the release file", std::chrono::minutes(20));
  } catch (const std::exception&) {}
}

}  // namespace velmor::app_check

namespace velmor::app_check {

Control Desktop::click(const QString& key, const QString& what) {
  // As a person would, wait for the control to take a press: a button greys out while its action
  // cannot run (Play while a seek is still under way), and a press on it then does nothing.
  const Control control =
      probe_->waitFor(key, what, std::chrono::seconds(30), [](const Control& c) { return c.enabled; });
  // Clicks where the control was when it was found. The same snapshot is returned, and typeInto()
  // uses its rectangle to recognise the focus.
  display_->click(control.centre());
  return control;
}

void Desktop::typeInto(const QString& key, const QString& text, const QString& what) {
  const Control field = click(key, what);
  waitUntil(
      [&] {
        const auto focused = probe_->focus();
        return focused && field.rect.contains(focused->rect.center());
      },
      what + " (its focus)", std::chrono::seconds(10));
  // Select-all comes after the focus is confirmed; sent earlier, it and the text could land in
  // another control.
  display_->key("a", true);
  display_->type(text);
}

}  // namespace velmor::app_check
