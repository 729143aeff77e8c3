/*
 * Feeds fixed environment values to the folder lookups and checks the path, fallback or exception
 * that comes back. A map stands in for the process environment, so results don't depend on the
 * machine. The documents test also writes a user-dirs.dirs file under a temporary home and reads
 * the folder back through HOME.
 */
#include <velmor/persistence/known_folders.hpp>

#include <fstream>
#include <map>

#include <fixture/settings_test_support.hpp>

namespace velmor::persistence {
namespace {

// The lambda owns the map, so the lookup stays valid after this call; a missing name gives
// nullopt, like an unset variable.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(KnownFoldersTest, EachFolderFromItsVariableOrItsFallback) {
  EXPECT_EQ(applicationSupportFolder(environment({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}})), "/data");
  // A relative XDG_DATA_HOME is passed over, so HOME decides: /home/u becomes
  // /home/u/.local/share. With neither variable the call throws.
  EXPECT_EQ(applicationSupportFolder(environment({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})),
            "/home/u/.local/share");
  EXPECT_THROW(static_cast<void>(applicationSupportFolder(environment({}))), std::runtime_error);
  EXPECT_EQ(temporaryFolder(environment({{"TMPDIR", "/scratch"}})), "/scratch");
  EXPECT_EQ(temporaryFolder(environment({})), "/tmp");
  EXPECT_TRUE(isTestMode(environment({{"VELMOR_TEST_MODE", "1"}})));
  EXPECT_FALSE(isTestMode(environment({{"VELMOR_TEST_MODE", "true"}})));
}

TEST(KnownFoldersTest, DocumentsComeFromTheUserDirsEntry) {
  testing::SettingsTemporaryFolder home;
  const std::string homeText = home.path().string();
  EXPECT_EQ(documentsFolder(environment({{"HOME", homeText}})), home.path() / "Documents");

  std::filesystem::create_directories(home.path() / ".config");
  const struct {
    const char* line;
    std::filesystem::path expected;
  } cases[] = {
      {R"(XDG_DOCUMENTS_DIR="$HOME/Dokumente")", home.path() / "Dokumente"},
      {R"(XDG_DOCUMENTS_DIR="/srv/docs")", "/srv/docs"},
      {R"(XDG_DOCUMENTS_DIR="$HOME")", home.path() / "Documents"},
      {R"(# XDG_DOCUMENTS_DIR="/nowhere")", home.path() / "Documents"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // lookup reads it.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                              << c.line << "\n";
    EXPECT_EQ(documentsFolder(environment({{"HOME", homeText}})), c.expected) << c.line;
  }
}

}  // namespace
}  // namespace velmor::persistence
