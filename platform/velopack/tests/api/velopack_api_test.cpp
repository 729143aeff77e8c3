/*
 * Drives the C interface end to end against a throwaway install folder and, where a feed is
 * needed, a local server. The fixture builds the folder without its sq.version marker, so each
 * test decides when it becomes an install. The tests cover creating a manager, checking a Gitea
 * repository for updates and the clean-up at start.
 */
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <velmor_velopack/program.hpp>
#include <velmor_velopack/startup.hpp>
#include <velmor_velopack/velopack.h>
#include <velmor_velopack_testing/feed_server.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

// Asks for the length first, then fetches the text. The extra character makes room for the NUL,
// which the final resize drops again.
std::string lastErrorText() {
  const size_t length = vpkc_get_last_error(nullptr, 0);
  std::string text(length + 1, '\0');
  vpkc_get_last_error(text.data(), text.size());
  text.resize(length);
  return text;
}

struct VelopackInterface : ::testing::Test {
  VelopackInterface() {
    // The process id and test name keep parallel runs apart; leftovers of an earlier run with the
    // same name are removed first.
    root = fs::temp_directory_path() / ("velopack-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "versions/0.1.3");
    fs::create_directories(root / "packages");
    program = root / "versions/0.1.3/velmor";
    std::ofstream(program) << "";
  }
  ~VelopackInterface() override {
    // The override is static and outlives the fixture, so it is reset before the next test runs in
    // this process.
    testing::setProgramPath({});
    fs::remove_all(root);
  }
  fs::path root;
  fs::path program;
};

TEST_F(VelopackInterface, ManagersExistOnlyForAnInstalledProgram) {
  // Creating a source only checks the address and does not connect, so the dead port matters only
  // at the update check.
  vpkc_source_t* source = vpkc_new_source_http_url_with_options("http://127.0.0.1:1/feed", nullptr);
  ASSERT_NE(source, nullptr);
  const vpkc_locator_config_t locator{program.c_str()};
  vpkc_update_manager_t* manager = nullptr;
  EXPECT_FALSE(vpkc_new_update_manager_with_source(source, nullptr, &locator, &manager));
  EXPECT_NE(lastErrorText().find("Cannot read " + (root / "versions/0.1.3/sq.version").string()), std::string::npos);
  // The marker is all that was missing: the same call with the same locator now succeeds.
  std::ofstream(root / "versions/0.1.3/sq.version") << R"({"id": "Velmor", "version": "0.1.3"})";
  ASSERT_TRUE(vpkc_new_update_manager_with_source(source, nullptr, &locator, &manager)) << lastErrorText();
  vpkc_free_source(source);  // the manager keeps its own copy
  char id[4];
  EXPECT_EQ(vpkc_get_app_id(manager, id, sizeof id), 6u);
  EXPECT_STREQ(id, "Vel") << "cut to the buffer, NUL-terminated";
  vpkc_update_info_t* info = nullptr;
  EXPECT_EQ(vpkc_check_for_updates(manager, &info), -1) << "nothing listens on port 1";
  EXPECT_EQ(info, nullptr);
  // Neither the options nor the marker name a channel, yet the feed name is still complete.
  EXPECT_NE(lastErrorText().find("Cannot fetch http://127.0.0.1:1/feed/releases.linux.json"), std::string::npos);
  vpkc_free_update_manager(manager);

  EXPECT_EQ(vpkc_new_source_http_url_with_options("ftp://h/x", nullptr), nullptr);
  // The address has an owner but no repository name.
  EXPECT_EQ(vpkc_new_source_gitea("https://h/only-owner", nullptr, false), nullptr);
  EXPECT_EQ(lastErrorText(), "Invalid Gitea repository URL");
}

TEST_F(VelopackInterface, AGiteaRepositoryOffersItsNewestStableReleaseFromItsOwnAssets) {
  std::ofstream(root / "versions/0.1.3/sq.version") << R"({"id": "Velmor", "version": "0.1.3"})";
  testing::FeedServer server;
  const std::string download = server.url("/o/r/releases/download/");
  // Builds one entry of the release list with two assets: the feed and the package that the feed
  // refers to by file name.
  auto release = [&](const char* tag, bool prerelease) {
    return std::string(R"({"tag_name": ")") + tag + R"(", "draft": false, "prerelease": )" +
           (prerelease ? "true" : "false") + R"(, "assets": [
             {"name": "releases.linux.json", "browser_download_url": ")" +
           download + tag + R"(/feed"},
             {"name": "Velmor-)" +
           tag + R"(-full.tar.zst", "browser_download_url": ")" + download + tag + R"(/pkg"}]})";
  };
  // The server matches the whole request target, query included. The pre-release has the higher
  // version, so it would win if the filter were lost.
  server.serve("/api/v1/repos/o/r/releases?limit=50",
               "[" + release("0.2.0", true) + "," + release("0.1.4", false) + "]");
  // Only the length has to be right, because this test never downloads the package.
  const std::string digest(64, 'a');
  server.serve("/o/r/releases/download/0.1.4/feed",
               R"({"releases": [{"id": "Velmor", "version": "0.1.4", "file": "Velmor-0.1.4-full.tar.zst", "size": 3,
                                 "sha256": ")" +
                   digest + R"("}]})");
  vpkc_source_t* source = vpkc_new_source_gitea(server.url("/o/r").c_str(), nullptr, false);
  ASSERT_NE(source, nullptr) << lastErrorText();
  const vpkc_locator_config_t locator{program.c_str()};
  vpkc_update_manager_t* manager = nullptr;
  ASSERT_TRUE(vpkc_new_update_manager_with_source(source, nullptr, &locator, &manager)) << lastErrorText();
  vpkc_update_info_t* info = nullptr;
  ASSERT_EQ(vpkc_check_for_updates(manager, &info), 0) << lastErrorText();
  ASSERT_NE(info->target_release, nullptr);
  EXPECT_STREQ(info->target_release->version, "0.1.4") << "the pre-release is not asked for";
  // The feed entry carries no address; the expected one belongs to the release asset whose name
  // equals the entry's file.
  EXPECT_EQ(std::string(info->target_release->download_url), download + "0.1.4/pkg");
  EXPECT_FALSE(info->is_downgrade);
  vpkc_free_update_info(info);
  vpkc_free_update_manager(manager);
  vpkc_free_source(source);
}

TEST_F(VelopackInterface, StartUpDropsOnlyTheUnfinishedDownloadsOfTheRunningInstall) {
  std::ofstream(root / "versions/0.1.3/sq.version") << R"({"id": "Velmor", "version": "0.1.3"})";
  std::ofstream(root / "packages/Velmor-0.1.4-full.tar.zst.partial") << "half";
  std::ofstream(root / "packages/Velmor-0.1.4-full.tar.zst") << "whole";
  // vpkc_app_run takes no locator, so without this override it would look for an install around
  // the test binary.
  testing::setProgramPath(program);
  vpkc_app_set_auto_apply_on_startup(false);
  vpkc_app_run(nullptr);
  EXPECT_FALSE(fs::exists(root / "packages/Velmor-0.1.4-full.tar.zst.partial"));
  // The finished package must survive, since it may still be waiting to be applied.
  EXPECT_TRUE(fs::exists(root / "packages/Velmor-0.1.4-full.tar.zst"));
}

}  // namespace
}  // namespace velmor::velopack
