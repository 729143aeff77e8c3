#pragma once
// The update plug-in in its surroundings for tests: the plug-in host (a window and the real
// messenger), a temporary install that the controller takes for the running program's, a private
// configuration folder for the preferences, a loopback release feed and a settable clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui_engine/standard_codec.hpp>
#include <velmor_velopack_testing/feed_server.hpp>

namespace pramol::testing_support {

namespace fs = std::filesystem;
namespace ui = velmor::ui_engine;

struct PublishedRelease {
  std::string version = "0.1.4";
  std::string content = std::string(200000, 'p');
  std::string sha256;  // empty: the content's
  std::string notes = "**Faster**";
};

class PramolFixture : public ::testing::Test {
 protected:
  PramolFixture();
  ~PramolFixture() override;

  // versions/<version>/velmor with its marker, "current" pointing at it, taken as the program.
  // With `helper`, a copy of that apply helper lies beside the program.
  void install(const std::string& id = "Velmor", const fs::path& helper = {});
  void registerPlugin();
  // The feed lists the release and serves its package.
  void publish(const PublishedRelease& release = {});
  [[nodiscard]] std::string packageDigest(const std::string& content) const;

  // "ready" arguments: a web feed on the loopback server, allowLocalHttp, "Velmor" expected.
  // `change` edits the Windows map and its source before they are put together.
  [[nodiscard]] ui::ChannelMap readyArguments(
      const std::function<void(ui::ChannelMap& windows, ui::ChannelMap& source)>& change = {}) const;

  ui::Envelope call(const std::string& method, const ui::ChannelValue& arguments = {});
  [[nodiscard]] ui::ChannelMap status();
  // The first "statusChanged" not yet taken that `matches` (within 10 s).
  std::optional<ui::ChannelMap> waitForStatus(const std::function<bool(const ui::ChannelMap&)>& matches);
  // Waits until no operation runs; gives the status then.
  ui::ChannelMap settle();

  [[nodiscard]] fs::path packages() const { return root / "packages"; }
  [[nodiscard]] std::optional<std::uint32_t> preference(std::u16string_view name) const;
  void setPreference(std::u16string_view name, std::optional<std::uint32_t> value) const;

  velmor::plugin_testing::PluginHost host;
  fs::path folder;
  fs::path root;
  velmor::velopack::testing::FeedServer server;
  std::uint32_t now = 1'700'000'000;
};

[[nodiscard]] std::string textAt(const ui::ChannelMap& map, std::string_view key);
[[nodiscard]] bool flagAt(const ui::ChannelMap& map, std::string_view key);
[[nodiscard]] std::int64_t integerAt(const ui::ChannelMap& map, std::string_view key);
// "code: message" of an error envelope, "ok" for a success.
[[nodiscard]] std::string outcome(const ui::Envelope& envelope);

}  // namespace pramol::testing_support
