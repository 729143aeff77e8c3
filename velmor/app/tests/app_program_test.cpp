#include <fstream>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor_base/json.hpp>

namespace velmor::app {
namespace {

// The program `velmor` with this build's module, under its own X server: once the window plug-in
// has answered, a real click on the custom title bar's close button asks the application to exit;
// it answers after flushing its diagnostics and the program ends with 0.
TEST(AppProgramTest, TheWindowOpensWithTheCustomTitleBarAndItsCloseButtonEndsTheProgram) {
  testing::ensureApplication();
  QTemporaryDir data;
  const char* script = R"(timeout 40 "$1" & pid=$!
log="$3/Velmor/Diagnostics/events-0.jsonl"
for i in $(seq 400); do grep -q '"applicationInfo"' "$log" 2>/dev/null && break; sleep 0.05; done
sleep 1
"$2" move 1267 29 sleep 200 press sleep 100 release
wait $pid; echo "exit $?")";
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("QT_SCALE_FACTOR");
  env.insert("XDG_DATA_HOME", data.path());
  env.insert("VELMOR_TEST_MODE", "1");
  process.setProcessEnvironment(env);
  process.start("xvfb-run", {"-a", "-s", "-screen 0 1600x1000x24", "sh", "-c", script, "sh", VELMOR_APP_PROGRAM,
                             VELMOR_APP_XINPUT, data.path()});
  ASSERT_TRUE(process.waitForFinished(90000));
  const QString out = QString::fromUtf8(process.readAllStandardOutput());
  EXPECT_TRUE(out.trimmed().endsWith("exit 0")) << out.toStdString() << process.readAllStandardError().toStdString();

  std::vector<std::string> records;
  std::ifstream in(data.filePath("Velmor/Diagnostics/events-0.jsonl").toStdString());
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line);
    records.push_back(record.value("component", "") + "/" + record.value("operation", ""));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"app/start", "app/applicationInfo"}))
      << "the application's own records, flushed before the program ended";
}

}  // namespace
}  // namespace velmor::app
