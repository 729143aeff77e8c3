// The whole road of an update with real processes: a program hosting the plug-in runs from a
// temporary install, checks and downloads over a loopback feed, installs, and is closed; the apply
// helper replaces it with the new version and starts that with the restart arguments.
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <velmor_base/json.hpp>
#include <velmor_velopack/package_digest.hpp>
#include <velmor_velopack_testing/feed_server.hpp>

namespace pramol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Talks to the child over its standard streams, one JSON object per line: requests go to its
// input, replies and events come back on its output. The waiting methods all read from that one
// output, so each of them starts where the last one stopped.
struct StubProgram {
  explicit StubProgram(const fs::path& program) {
    process.setProgram(QString::fromStdString(program.string()));
    process.start();
  }
  // A failed ASSERT returns from the test early, and this still ends the child then; waiting after
  // the kill collects it before QProcess is destroyed.
  ~StubProgram() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }
  // dump() without an indent escapes line breaks inside strings, so the appended newline is the
  // only one and ends exactly one request.
  void send(const std::string& method, const json& arguments = nullptr) {
    process.write((json{{"method", method}, {"arguments", arguments}}.dump() + "\n").c_str());
    process.waitForBytesWritten();
  }
  // The first line read from now on that `matches`, or null after 20 s.
  json waitFor(const std::function<bool(const json&)>& matches) {
    // Lines that do not match are consumed and gone, so waits must be made in the order in which
    // the program prints. An event printed ahead of an awaited reply cannot be found afterwards.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
      while (process.canReadLine()) {
        // Parsing without exceptions turns other output, such as a log line, into a discarded
        // value that is skipped.
        const json line = json::parse(process.readLine().toStdString(), nullptr, false);
        if (!line.is_discarded() && matches(line)) return line;
      }
      // The wait is cut into 100 ms slices; a slice without data ends the loop only once the child
      // has stopped, so an early exit is noticed well before 20 s.
      if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) break;
    }
    return nullptr;
  }
  // An event with the right phase but `canCheck` not true is passed over, so the wait ends only
  // when both hold in the same event.
  json waitForPhase(const std::string& phase) {
    return waitFor([&](const json& line) {
      return line.contains("event") && line["event"]["phase"] == phase && line["event"]["canCheck"] == true;
    });
  }
  json reply(const std::string& method) {
    return waitFor([&](const json& line) { return line.value("reply", "") == method; });
  }
  QProcess process;
};

// Returns an empty string on success and tar's error text otherwise, so that an assertion against
// "" prints the reason. "-C folder ." stores the entries relative to the folder, without its own
// path.
std::string runTar(const fs::path& archive, const fs::path& folder) {
  QProcess tar;
  tar.start("tar", {"--zstd", "-cf", QString::fromStdString(archive.string()), "-C",
                    QString::fromStdString(folder.string()), "."});
  tar.waitForFinished();
  return tar.exitCode() == 0 ? std::string() : tar.readAllStandardError().toStdString();
}

// A record that does not exist yet gives an empty list, which lets the test poll before anything
// has been written.
std::vector<json> recordLines(const fs::path& record) {
  std::vector<json> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

TEST(PramolInstall, TheHelperReplacesTheProgramAndStartsTheNewVersionWithItsArguments) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id left.
  const fs::path folder = fs::temp_directory_path() / ("pramol-install-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const fs::path root = folder / "install";
  const fs::path old = root / "versions/0.1.3";
  fs::create_directories(old);
  fs::copy_file(PRAMOL_STUB_HOST, old / "velmor");
  fs::copy_file(VELMOR_UPDATE_APPLY, old / "velmor-update-apply");
  std::ofstream(old / "sq.version") << R"({"id": "Velmor", "version": "0.1.3"})";
  // The link's target is relative to `root`; the check at the end expects the replaced link to be
  // relative too.
  fs::create_directory_symlink("versions/0.1.3", root / "current");

  const fs::path staging = folder / "staging";
  fs::create_directories(staging / "data");
  fs::copy_file(PRAMOL_STUB_HOST, staging / "velmor");
  fs::copy_file(VELMOR_UPDATE_APPLY, staging / "velmor-update-apply");
  // This file is only in the new version, so finding it under `current` proves that the package's
  // content arrived. The staging folder has no sq.version, so the marker read at the end cannot
  // come from the archive.
  std::ofstream(staging / "data/new.txt") << "0.1.4";
  const fs::path package = folder / "package.tar.zst";
  ASSERT_EQ(runTar(package, staging), "");
  // Taken from the finished archive, because the feed entry must state the size and hash of the
  // very bytes served below.
  const auto digest = velmor::velopack::digestFile(package);
  velmor::velopack::testing::FeedServer server;
  server.serve("/feed/releases.linux.json", json{{"releases", json::array({json{{"id", "Velmor"},
                                                                                {"version", "0.1.4"},
                                                                                {"file", "Velmor-0.1.4-full.tar.zst"},
                                                                                {"size", digest->size},
                                                                                {"sha256", digest->sha256}}})}}
                                                .dump());
  server.serveFile("/feed/Velmor-0.1.4-full.tar.zst", package);

  // The environment must be set before the program starts, as the child gets its copy then.
  const fs::path record = folder / "record.jsonl";
  ::setenv("PRAMOL_STUB_RECORD", record.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  StubProgram program(root / "current/velmor");
  ASSERT_TRUE(program.process.waitForStarted());
  program.send(
      "ready",
      {{"windows",
        {{"source",
          {{"type", "web"}, {"url", server.url("/feed")}, {"allowLocalHttp", true}, {"timeoutMilliseconds", 10000}}},
         {"expectedPackageId", "Velmor"},
         {"preferenceNamespace", "Velmor"},
         {"automaticCheckIntervalSeconds", 86400},
         {"maximumDeltas", 10},
         {"allowDowngrade", false}}}});
  // The default "none" tells a missing value from a null one: only an explicit null passes.
  ASSERT_EQ(program.reply("ready").value("value", json("none")), nullptr);
  ASSERT_FALSE(program.waitForPhase("idle").is_null());
  program.send("check");
  ASSERT_FALSE(program.waitForPhase("available").is_null());
  program.send("download");
  ASSERT_FALSE(program.waitForPhase("ready").is_null());
  // The argument with a space shows whether it arrives as one argument or is split in two.
  program.send("install", {{"silent", true}, {"restart", true}, {"restartArguments", {"--opened", "two words"}}});
  const json installed = program.reply("install");
  // Asserted first, because indexing a const JSON object with a missing key is undefined.
  ASSERT_TRUE(installed.contains("value")) << installed.dump();
  EXPECT_EQ(installed["value"], nullptr);
  // Nothing is sent after "install", so the exit has to follow from that call.
  ASSERT_TRUE(program.process.waitForFinished(20000)) << "the main window closes";
  EXPECT_EQ(program.process.exitCode(), 0);

  QElapsedTimer clock;
  clock.start();
  while (recordLines(record).size() < 2 && clock.elapsed() < 20000) ::usleep(20000);
  const auto lines = recordLines(record);
  ASSERT_EQ(lines.size(), 2u) << "started again";
  // The expected path is the version's own folder, not the `current` link.
  EXPECT_EQ(lines[1]["program"], (root / "versions/0.1.4/velmor").string());
  EXPECT_EQ(lines[1]["arguments"], json::array({"--opened", "two words"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.4");
  std::ifstream marker(root / "current/sq.version");
  const json written = json::parse(marker, nullptr, false);
  EXPECT_EQ(written.value("version", ""), "0.1.4");
  EXPECT_EQ(written.value("id", ""), "Velmor");
  EXPECT_TRUE(fs::exists(root / "current/data/new.txt"));
  EXPECT_FALSE(fs::exists(root / "packages/Velmor-0.1.4-full.tar.zst"));
  // Reached only when no ASSERT failed, so a run stopped by one leaves its folder behind.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pramol
