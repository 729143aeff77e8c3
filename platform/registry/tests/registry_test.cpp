/*
 * Tests the registry against real files in a temporary configuration folder that the fixture makes
 * for each test. XDG_CONFIG_HOME points there, so the user's own settings stay untouched. Some
 * tests write the key's file by hand to control what a read finds; the others go through setDword
 * and inspect the result on disk.
 */
#include <velmor_registry/registry.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmor::registry {
namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kUpdates = u"Software\\Velmor\\Velmor\\Updates";

struct RegistryHive : ::testing::Test {
  RegistryHive() {
    // The process id and test name keep tests that run at the same time in separate folders.
    folder = fs::temp_directory_path() / ("registry-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Kept for the destructor, because the last test points HOME elsewhere.
    if (const char* home = std::getenv("HOME")) savedHome = home;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~RegistryHive() override {
    ::setenv("HOME", savedHome.c_str(), 1);
    fs::remove_all(folder);
  }

  // Spelled out by hand rather than taken from keyFile, so the mapping itself is tested.
  fs::path updatesFile() const { return folder / "Velmor" / "Velmor" / "Updates.json"; }
  void writeUpdates(const std::string& text) const {
    fs::create_directories(updatesFile().parent_path());
    std::ofstream(updatesFile()) << text;
  }

  fs::path folder;
  std::string savedHome;
};

TEST_F(RegistryHive, ValuesRoundTripInTheKeysFileAndKeepEachOther) {
  EXPECT_EQ(getDword(kUpdates, u"AutomaticChecks"), std::nullopt) << "nothing written yet";
  ASSERT_TRUE(setDword(kUpdates, u"AutomaticChecks", 1));
  // The second write has to carry the first value over; 4294967295 is the largest one that fits.
  ASSERT_TRUE(setDword(kUpdates, u"LastCheck", 4294967295u));
  EXPECT_EQ(getDword(kUpdates, u"AutomaticChecks"), 1u);
  EXPECT_EQ(getDword(kUpdates, u"LastCheck"), 4294967295u);
  EXPECT_EQ(keyFile(kUpdates), updatesFile());
  // The folder is open to its owner alone, mode 0700, and the file is 0600.
  EXPECT_EQ(fs::status(updatesFile().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(updatesFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(updatesFile().parent_path())) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left beside the key";
}

TEST_F(RegistryHive, UnreadableValuesReadAsNothingAndAWriteReplacesAGarbledFile) {
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"not json", "garbled"},
      {"[1, 2]", "not an object"},
      {R"({"AutomaticChecks": -1})", "negative"},
      {R"({"AutomaticChecks": 4294967296})", "beyond 32 bits"},
      {R"({"AutomaticChecks": 1.5})", "not a whole number"},
      {R"({"AutomaticChecks": "1"})", "text"},
  };
  for (const auto& c : cases) {
    writeUpdates(c.file);
    EXPECT_EQ(getDword(kUpdates, u"AutomaticChecks"), std::nullopt) << c.why;
  }
  // Garbles the file again, so the write below starts from text that cannot be parsed.
  writeUpdates("not json");
  ASSERT_TRUE(setDword(kUpdates, u"LastCheck", 7));
  EXPECT_EQ(getDword(kUpdates, u"LastCheck"), 7u);
}

TEST_F(RegistryHive, KeysThatNameNoFileHaveNoValuesAndRefuseWrites) {
  // In order: a ".." part, an empty part, a slash inside a part, another root, a "." part and a
  // lone surrogate.
  const std::u16string_view keys[] = {u"Software\\..\\x\\Updates",
                                      u"Software\\a\\\\Updates",
                                      u"Software\\a/b\\Updates",
                                      u"Hardware\\a\\Updates",
                                      u"Software\\.",
                                      u"Software\\a\\\xD800"};
  for (const auto key : keys) {
    EXPECT_EQ(keyFile(key), std::nullopt);
    EXPECT_FALSE(setDword(key, u"LastCheck", 1));
    EXPECT_EQ(getDword(key, u"LastCheck"), std::nullopt);
  }
  // Letters beyond ASCII are allowed: U+00E9 becomes the two bytes C3 A9 in the folder name.
  EXPECT_EQ(keyFile(u"Software\\Caf\u00e9\\Updates"), folder / "Caf\xc3\xa9" / "Updates.json");
}

TEST_F(RegistryHive, AFailedWriteCountsAsNotDoneAndLeavesTheFileAsItWas) {
  ASSERT_TRUE(setDword(kUpdates, u"LastCheck", 5));
  // A file where a folder must be: the key's folder cannot be made.
  const fs::path blocked = folder / "blocked";
  // mkdir on this path reports EEXIST, but no folder is there, so makeFolders gives up. Unlike a
  // permission bit, this stops root as well.
  std::ofstream(blocked) << "x";
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  EXPECT_FALSE(setDword(kUpdates, u"LastCheck", 6));
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  EXPECT_EQ(getDword(kUpdates, u"LastCheck"), 5u);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", folder.c_str(), 1);
  // Without XDG_CONFIG_HOME the path falls back to .config under HOME.
  EXPECT_EQ(keyFile(kUpdates), folder / ".config" / "Velmor" / "Velmor" / "Updates.json");
}

}  // namespace
}  // namespace velmor::registry
