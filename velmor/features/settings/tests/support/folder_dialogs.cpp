/*
 * Connects the kestrune plug-in to an in-process host and decides how its folder picks are
 * answered. There are two routes: choose() scripts the Qt file dialog, while givePath() installs a
 * platform object that answers with no dialog. Script, platform and messenger are set through
 * global functions, so the destructor clears them for the next test.
 */
#include "folder_dialogs.hpp"

#include <QtWidgets/QFileDialog>
#include <kestrune/kestrune.hpp>
#include <kestrune/kestrune_plugin.hpp>
#include <kestrune/picked_entry.hpp>

#include <velmor_shell/file_dialog.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::features::settings::testing {
namespace {

// Answers every pick with one directory entry, as a dialog of another platform could.
class GivenPlatform final : public kestrune::KestrunePlatform {
 public:
  explicit GivenPlatform(std::string path) : path_(std::move(path)) {}
  async::Task<std::optional<std::vector<kestrune::PickedEntry>>> pick(kestrune::KestrunePickOptions) override {
    // Built in channel form and passed through the plug-in's own decoder, so a test path is
    // decoded like a platform's reply.
    const ui_engine::ChannelMap entry{{"path", path_}, {"name", "folder"}, {"kind", "directory"}};
    co_return kestrune::decodePickedEntries(ui_engine::ChannelList{entry});
  }
  std::unique_ptr<kestrune::FileReadSession> openRead(std::string path) override {
    return std::make_unique<kestrune::FileReadSession>(std::move(path));
  }

 private:
  std::string path_;
};

}  // namespace

FolderDialogs::FolderDialogs() {
  kestrune::registerKestrune(&host_);
  kestrune::setKestruneMessenger(&host_.appEnd());
  kestrune::KestrunePlatform::setInstance(nullptr);
}

FolderDialogs::~FolderDialogs() {
  shell::testing::setFileDialogScript({});
  kestrune::KestrunePlatform::setInstance(nullptr);
  // host_ is destroyed after this body, so the messenger pointer into it has to be cleared first.
  kestrune::setKestruneMessenger(nullptr);
}

void FolderDialogs::choose(const std::filesystem::path& folder) {
  // The script shares ownership of the counter instead of capturing this, so counting does not
  // depend on the object's lifetime.
  shell::testing::setFileDialogScript([folder, shown = shown_](QFileDialog& dialog) {
    ++*shown;
    if (folder.empty()) return dialog.reject();
    dialog.setDirectory(QString::fromStdString(folder.string()));
    // Called by name because QFileDialog::accept() is protected.
    QMetaObject::invokeMethod(&dialog, "accept");
  });
}

void FolderDialogs::giveRemoteLocation() { givePath("https://example.com/folder"); }

void FolderDialogs::givePath(const std::string& path) {
  kestrune::KestrunePlatform::setInstance(std::make_shared<GivenPlatform>(path));
}

}  // namespace velmor::features::settings::testing
