/*
 * Sends the plug-in truncated calls built from its method names and expects each to be refused,
 * with no dialog open afterwards and a file on disk still holding its content.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <kestrune/kestrune_plugin.hpp>

#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_plugin_test/random_messages.hpp>
#include <velmor_shell/file_dialog.hpp>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(KestruneHostileMessages, TruncatedAndRandomMessagesAreRefusedAndChangeNothing) {
  velmor::plugin_testing::PluginHost host;
  registerKestrune(&host);
  // The process id keeps concurrent runs off each other's file.
  const fs::path file = fs::temp_directory_path() / ("kestrune-hostile-" + std::to_string(::getpid()));
  // The temporary stream closes at the semicolon, so the content is written before the first
  // message.
  std::ofstream(file) << "kept";
  const std::vector<std::string> methods = {"pick",       "save",        "write",       "startWrite",
                                            "writeChunk", "finishWrite", "cancelWrite", "getFileSize"};
  for (const auto& message : velmor::plugin_testing::truncatedCalls(methods, 7)) {
    ASSERT_TRUE(host.sendRefused("kestrune", message)) << "took a message of " << message.size() << " bytes";
  }
  EXPECT_FALSE(velmor::shell::fileDialogOpen());
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  fs::remove(file);
}

}  // namespace
}  // namespace kestrune
