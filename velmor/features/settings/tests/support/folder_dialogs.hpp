#pragma once
// The file-access plug-in in this process, its folder dialog answered by a script: a folder to
// go into and accept, or a cancel; or a platform whose dialog gives a location that is no local
// folder.

#include <filesystem>
#include <memory>

#include <velmor_plugin_test/plugin_host.hpp>

namespace velmor::features::settings::testing {

class FolderDialogs {
 public:
  FolderDialogs();
  ~FolderDialogs();
  FolderDialogs(const FolderDialogs&) = delete;
  FolderDialogs& operator=(const FolderDialogs&) = delete;

  // Every dialog from now on picks `folder` (an empty path cancels). Counts the dialogs shown.
  void choose(const std::filesystem::path& folder);
  // Every pick gives a remote location, which the picker refuses.
  void giveRemoteLocation();
  // Every pick gives `path` as the chosen folder without a dialog, whatever is there.
  void givePath(const std::string& path);
  [[nodiscard]] int shown() const noexcept { return *shown_; }

 private:
  plugin_testing::PluginHost host_;
  std::shared_ptr<int> shown_ = std::make_shared<int>(0);
};

}  // namespace velmor::features::settings::testing
