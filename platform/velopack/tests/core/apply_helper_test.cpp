/*
 * Runs the update helper as a child process against a small install tree and checks what it leaves
 * on disk; the last test covers only the encoding and parsing of its arguments. The fixture lays
 * out version 1.0.0 behind a `current` link, prepare() adds a 1.1.0 package with the matching
 * arguments, and a sleeping child plays the application whose exit the helper awaits. Where the
 * helper accepts the update, the test stops that child and waits for the record file, because the
 * restarted program writes it after the install has ended.
 */
#include <chrono>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/package_writer.hpp"
#include <velmor_velopack/apply_request.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;
using testing::PackageEntry;

// A program that writes its version and arguments, one a line, to $VELOPACK_TEST_RECORD.
std::string recordingProgram(const std::string& version) {
  // The shell's printf repeats its format for each argument, so the version and every argument get
  // a line of their own. Quoting "$@" keeps "a b" whole and turns an empty argument into an empty
  // line.
  return "#!/bin/sh\nprintf '%s\\n' " + version + " \"$@\" > \"$VELOPACK_TEST_RECORD\"\n";
}

struct ApplyHelper : ::testing::Test {
  ApplyHelper() {
    testing::writeFile(root / "versions/1.0.0/app", recordingProgram("1.0.0"), 0755);
    testing::writeFile(root / "versions/1.0.0/sq.version", R"({"id": "Velmor", "version": "1.0.0"})");
    // The link target is relative to the root, and read_symlink() returns it as written, which is
    // why the tests compare with "versions/1.0.0" and not with a full path.
    fs::create_directory_symlink("versions/1.0.0", root / "current");
    fs::create_directories(root / "packages");
    ::setenv("VELOPACK_TEST_RECORD", record.c_str(), 1);
  }

  // The package of 1.1.0 in the packages folder, and the helper's arguments for it.
  std::vector<std::string> prepare(const std::vector<PackageEntry>& entries, int waitFor) {
    const fs::path package = root / "packages/Velmor-1.1.0-full.tar.zst";
    testing::writePackage(package, entries);
    ApplyRequest request;
    request.waitFor = waitFor;
    request.root = root;
    request.program = "app";
    // Size and digest are taken from the finished file, so this has to follow writePackage(); a
    // later change to the package makes the request stale.
    request.release = testing::releaseOfFile(package, "Velmor", "1.1.0");
    request.channel = "beta";
    request.restart = true;
    // A shell between helper and program would split the first argument, run the second and could
    // lose the third.
    request.restartArguments = {"a b", "$(touch injected)", ""};
    std::vector<std::string> argv{VELMOR_UPDATE_APPLY};
    for (auto& argument : applyArguments(request)) argv.push_back(argument);
    return argv;
  }
  // The restarted program is no child of this process, so it can't be waited for; the record is
  // polled for up to 1000 times 10 ms, about 10 seconds. The shell creates the file on
  // redirection, before printf fills it, hence the short pause afterwards.
  bool waitForRecord() const {
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the program finishes its line
    return fs::exists(record);
  }

  // The order matters: root and record are initialised from folder.path, so folder has to be
  // declared first.
  testing::TemporaryFolder folder;
  fs::path root = folder.path / "install";
  fs::path record = folder.path / "record";
};

TEST_F(ApplyHelper, InstallsOnceTheProgramHasExitedAndStartsTheNewVersionWithItsArguments) {
  testing::RunningProgram program({"sleep", "60"});
  const auto argv = prepare({{PackageEntry::Kind::file, "app", recordingProgram("1.1.0"), 0755},
                             {PackageEntry::Kind::file, "data/libapp.so", "module"}},
                            program.pid());
  // runProgram() reads until the last holder of the output closes it. Returning here, with the
  // program still asleep, therefore also shows that whatever goes on waiting has let go of the
  // helper's output.
  const auto accepted = testing::runProgram(argv);
  ASSERT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.0") << "nothing changes while the program runs";
  const auto second = testing::runProgram(argv);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.output, "Another update is being applied\n");

  // stop() reaps the child as well as killing it, so not even a zombie keeps the pid alive for the
  // waiting helper.
  program.stop();
  ASSERT_TRUE(waitForRecord());
  // The final "\n\n" is the end of the third argument's line followed by the line of the empty
  // argument.
  EXPECT_EQ(testing::readFile(record), "1.1.0\na b\n$(touch injected)\n\n") << "argument vector, no shell";
  EXPECT_FALSE(fs::exists(root / "current/injected"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.1.0");
  EXPECT_EQ(testing::readFile(root / "current/data/libapp.so"), "module");
  const auto marker = readMarker(root / "versions/1.1.0/sq.version");
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(marker->version.text(), "1.1.0");
  EXPECT_EQ(marker->channel, "beta");
  EXPECT_FALSE(fs::exists(root / "packages/Velmor-1.1.0-full.tar.zst")) << "the applied package is deleted";
  EXPECT_NE(testing::readFile(root / "packages/velmor-update-apply.log").find("installed 1.1.0"), std::string::npos);
}

TEST_F(ApplyHelper, APackageThatNoLongerMatchesIsRefusedBeforeExtraction) {
  testing::RunningProgram program({"sleep", "60"});
  auto argv = prepare({{PackageEntry::Kind::file, "app", recordingProgram("1.1.0"), 0755}}, program.pid());
  // The arguments still carry the size and digest of the bytes that prepare() wrote. The refusal
  // comes while the program is still running, so the check doesn't wait for its exit.
  testing::writeFile(root / "packages/Velmor-1.1.0-full.tar.zst", "altered after the download");
  const auto refused = testing::runProgram(argv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("does not match its release and was deleted"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(root / "packages/Velmor-1.1.0-full.tar.zst"));
  EXPECT_FALSE(fs::exists(root / "versions/1.1.0"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.0");
}

TEST_F(ApplyHelper, AFailedInstallKeepsTheOldVersionAndStartsItAgain) {
  testing::RunningProgram program({"sleep", "60"});
  // The digest matches, so the helper accepts this package with status 0; the lack of a file named
  // "app" shows only during the install, after the program has gone.
  const auto argv = prepare({{PackageEntry::Kind::file, "other", "x", 0755}}, program.pid());
  ASSERT_EQ(testing::runProgram(argv).status, 0);
  program.stop();
  ASSERT_TRUE(waitForRecord());
  // Six characters cover "1.0.0" and its line end; the arguments that follow are left unchecked.
  EXPECT_EQ(testing::readFile(record).substr(0, 6), "1.0.0\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.0");
  EXPECT_FALSE(fs::exists(root / "versions/1.1.0"));
  EXPECT_NE(testing::readFile(root / "packages/velmor-update-apply.log").find("The package has no program app"),
            std::string::npos);
}

TEST(ApplyArguments, RequestsRoundTripAndBadOnesAreRefused) {
  ApplyRequest request;
  request.waitFor = 42;
  request.root = "/opt/velmor";
  request.program = "velmor";
  request.release.packageId = "Velmor";
  request.release.version = *SemanticVersion::parse("0.1.4");
  request.release.size = 9;
  request.release.sha256 = std::string(64, 'b');
  // A restart argument that looks like an option or separator has to come back as plain data.
  request.restartArguments = {"--", "x"};
  const auto arguments = applyArguments(request);
  const auto parsed = parseApplyArguments(arguments);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->restartArguments, request.restartArguments);
  // Neither field is set above, so these two checks pin what a request gives when it leaves them
  // alone.
  EXPECT_TRUE(parsed->silent);
  EXPECT_FALSE(parsed->restart);
  const struct {
    std::string option, value, message;
  } cases[] = {
      {"--pid", "0", "--pid is not a process id"},
      {"--root", "relative", "--root is not an absolute path"},
      {"--program", "../x", "--program is not a file name"},
      {"--version", "1.0", "--version is not a semantic version"},
      {"--sha256", "zz", "--sha256 is not a digest"},
      {"--size", "-1", "--size is not a positive number"},
  };
  for (const auto& c : cases) {
    // An option and its value are neighbouring elements, so replacing the one after the match
    // spoils a single value of an otherwise good list. Each option in the table must occur in the
    // encoded list, as the search result is used directly.
    auto changed = arguments;
    *(std::find(changed.begin(), changed.end(), c.option) + 1) = c.value;
    const auto refused = parseApplyArguments(changed);
    ASSERT_FALSE(refused) << c.option;
    EXPECT_EQ(refused.error(), c.message);
  }
  // An option at the very end has no value to read and must give an error.
  EXPECT_FALSE(parseApplyArguments(std::vector<std::string>{"--pid"}));
}

}  // namespace
}  // namespace velmor::velopack
