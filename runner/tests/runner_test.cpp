/*
 * Checks the start options by direct calls and the whole program by running the harness as a child
 * process. The process tests read facts that the harness, its probe plug-ins and the application
 * module print one a line, then compare their content and order. Window tests get an X server of
 * their own through xvfb-run, while the start-up failure test runs offscreen.
 */
#include <velmor_runner/runner.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <velmor_win32/window_state.hpp>

namespace velmor::runner {
namespace {

namespace fs = std::filesystem;

QCoreApplication& application() {
  // Qt keeps references to argc and argv for the application's whole life, so they are static like
  // the pointer. The object is never deleted.
  static int argc = 1;
  static char name[] = "velmor_runner_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

TEST(RunnerStartOptions, OnlyExactlyOneKeepsThePreviewTextureOptionAtZero) {
  EXPECT_EQ(preview_texture_option(nullptr), 2);
  // The near misses matter: "10" and " 1" both contain a 1, but only a match of the whole string
  // counts.
  for (const char* value : {"", "0", "true", "10", " 1"}) EXPECT_EQ(preview_texture_option(value), 2) << value;
  EXPECT_EQ(preview_texture_option("1"), 0);
}

TEST(RunnerStartOptions, ArgumentsAfterTheProgramWithInvalidUtf8AsEmpty) {
  const char* only[] = {"velmor", nullptr};
  EXPECT_TRUE(command_line_arguments(1, only).empty());
  // C3 needs a continuation byte and 28 is not one; ED A0 80 would encode the surrogate U+D800.
  // Both turn into "", just like the argument that really is empty, while C3 A9 survives as é. The
  // count of 6 leaves out the closing null, so five entries come back.
  const char* mixed[] = {"velmor", "--open", "\xC3\x28", "caf\xC3\xA9", "", "\xED\xA0\x80", nullptr};
  EXPECT_EQ(command_line_arguments(6, mixed), (std::vector<std::string>{"--open", "", "café", "", ""}))
      << "a truncated sequence and an encoded surrogate are invalid";
}

TEST(RunnerStartOptions, MinimumTrackingSizeScalesWithDpi) {
  // 96 DPI is scale 1, so 120 is 1.25 and 400 × 120 / 96 = 500. At 144 the scale is 1.5, which
  // gives the 600 × 450 minimum that the window test below also expects.
  EXPECT_EQ(win32::MulDiv(400, 120, 96), 500);
  EXPECT_EQ(win32::MulDiv(300, 120, 96), 375);
  EXPECT_EQ(win32::MulDiv(400, 144, 96), 600);
  EXPECT_EQ(win32::MulDiv(300, 144, 96), 450);
}

struct ProgramRun {
  // Stays -1 when the program times out or crashes, so neither can pass for a real exit code.
  int exitCode = -1;
  QStringList out;
  QString err;
};

// Runs `program` under its own X server at a 1.5 scale (or offscreen), up to 60 s.
ProgramRun runProgram(const QString& program, const QStringList& arguments, bool xvfb,
                      const QProcessEnvironment& extra = QProcessEnvironment()) {
  application();
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_SCALE_FACTOR", "1.5");
  env.insert("QT_QPA_PLATFORM", xvfb ? "xcb" : "offscreen");
  // Inserted last, so a caller's value replaces the scale or platform set above.
  for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
  process.setProcessEnvironment(env);
  if (xvfb) {
    // The option -a picks a free display number. The screen has to hold the scaled window, which
    // reaches 15 + 1920 = 1935 across and 15 + 1080 = 1095 down.
    process.start("xvfb-run", QStringList{"-a", "-s", "-screen 0 2400x1600x24", program} + arguments);
  } else {
    process.start(program, arguments);
  }
  ProgramRun run;
  if (!process.waitForFinished(60000)) {
    // The second wait reaps the killed process before QProcess is destroyed. The returned run has
    // no output, only the -1.
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

TEST(Runner, OpensTheWindowScaledAndClosesAfterTearingDownEveryPlugInInReverse) {
  const ProgramRun run = runProgram(VELMOR_RUNNER_HARNESS, {"close", QString::fromUtf8("b\xC3\xA4r")}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
  const QStringList& out = run.out;
  EXPECT_TRUE(out.contains("argument 0 close"));
  EXPECT_TRUE(out.contains(QString::fromUtf8("argument 1 b\xC3\xA4r")));
  // The logical values from run_runner and on_window_created times 1.5: origin 10 gives 15, 1280 ×
  // 720 gives 1920 × 1080, and the minimum 400 × 300 gives 600 × 450.
  EXPECT_TRUE(out.contains("geometry 15 15 1920 1080 min 600 450")) << out.join('\n').toStdString();
  EXPECT_TRUE(out.contains("app-info 0.1.3+4 4")) << "the window plug-in serves the application";
  const auto exitAt = out.indexOf("exit-requested");
  ASSERT_GE(exitAt, 0);
  QStringList destroyed;
  for (const QString& line : out) {
    if (line.startsWith("destroyed ")) destroyed.push_back(line.mid(10));
  }
  QStringList registered;
  QStringList standard;
  // Probe names go in at the front, so probe-0 to probe-4 end up as probe-4 to probe-0, the order
  // expected of the teardown. The probe test must come first, because the general prefix matches
  // those lines too.
  for (const QString& line : out) {
    if (line.startsWith("registered probe"))
      registered.push_front(line.mid(11));
    else if (line.startsWith("registered "))
      standard.push_back(line.mid(11));
  }
  EXPECT_EQ(standard, (QStringList{"VelmorNativePluginCApi", "VelmorNativeBridgePluginCApi", "PramolPluginCApi",
                                   "KestrunePluginCApi"}))
      << "the window plug-in, then the preview bridge, then updates, then file access";
  EXPECT_EQ(destroyed, registered) << "every probe, in reverse registration order";
  const auto firstDestroyed =
      std::find_if(out.begin(), out.end(), [](const QString& l) { return l.startsWith("destroyed "); });
  EXPECT_GT(firstDestroyed - out.begin(), exitAt) << "the app was asked to exit first";
  // The harness prints this after run_runner returns, when the window and its plug-ins are already
  // gone.
  EXPECT_EQ(out.last(), "status 0");
}

// Real pointer input through XTEST on the program's own X server, at scale 1: the window sits at
// (10, 10) and its maximize button at x 1210..1250 on the screen.
TEST(Runner, TheMaximizeButtonTakesRealClicksOnlyWhenReleasedOverIt) {
  application();
  // In the script $1 is the harness and $2 the pointer tool. It waits up to 200 × 0.05 s = 10 s
  // for the title bar before any input. The first press lands on the button but is released at
  // (600, 300); the second is released where it was pressed. The exit status is echoed last.
  const char* script = R"(out=$(mktemp)
timeout 20 "$1" chrome > "$out" 2>&1 & pid=$!
for i in $(seq 200); do grep -q chrome-ready "$out" && break; sleep 0.05; done
"$2" move 1230 30 sleep 300 press sleep 150 move 600 300 sleep 150 release sleep 300
"$2" move 1231 31 sleep 300 press sleep 150 release
wait $pid; status=$?
cat "$out"; rm -f "$out"; echo "exit $status")";
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  // An inherited scale would move the button away from the fixed screen coordinates in the script.
  env.remove("QT_SCALE_FACTOR");
  process.setProcessEnvironment(env);
  // The "sh" after the script fills $0, which makes the two programs $1 and $2.
  process.start("xvfb-run", {"-a", "-s", "-screen 0 1600x1000x24", "sh", "-c", script, "sh", VELMOR_RUNNER_HARNESS,
                             VELMOR_RUNNER_XINPUT});
  ASSERT_TRUE(process.waitForFinished(60000));
  const QStringList out = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  QStringList states;
  for (const QString& line : out) {
    if (line.startsWith("state ")) states.push_back(line.mid(6));
  }
  // The first digit is maximized, the second hovered. Entering gives "0 1" and dragging off "0 0";
  // entering again gives "0 1", and the click ends in "1 0". The application module closes the
  // window once it is maximized, so no state follows.
  EXPECT_EQ(states, (QStringList{"0 0", "0 1", "0 0", "0 1", "0 0", "1 0"}))
      << "hover, leave while pressed and release elsewhere: no change; then a click maximizes\n"
      << out.join('\n').toStdString();
  EXPECT_EQ(out.last(), "exit 0");
}

TEST(Runner, WithoutTheApplicationModuleExitsOneWithAReason) {
  // The copy stands alone in an empty folder, so there is no data folder beside it.
  QTemporaryDir dir;
  const QString copy = dir.filePath("velmor");
  ASSERT_TRUE(QFile::copy(VELMOR_RUNNER_HARNESS, copy));
  QFile(copy).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  const ProgramRun run = runProgram(copy, {}, false);
  EXPECT_EQ(run.exitCode, 1);
  // Qt may warn about its own environment; the runner says one line.
  const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts).filter(QRegularExpression("^velmor:"));
  ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
  EXPECT_TRUE(lines[0].startsWith("velmor: UI engine data folder not found")) << lines[0].toStdString();
  // With an empty data folder the first check passes, and start-up fails one step later, at the
  // module.
  QDir(dir.path()).mkdir("data");
  const ProgramRun empty = runProgram(copy, {}, false);
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(empty.err.contains("velmor: Application module not found")) << empty.err.toStdString();
}

}  // namespace
}  // namespace velmor::runner
