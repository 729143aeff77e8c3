#include "folder_dialogs.hpp"

#include <QtWidgets/QFileDialog>

#include <kestrune/kestrune.hpp>
#include <kestrune/kestrune_plugin.hpp>
#include <kestrune/picked_entry.hpp>
#include <velmor_shell/file_dialog.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::features::settings::testing {
namespace {

class RemotePlatform final : public kestrune::KestrunePlatform {
 public:
  async::Task<std::optional<std::vector<kestrune::PickedEntry>>> pick(kestrune::KestrunePickOptions) override {
    const ui_engine::ChannelMap remote{
        {"path", "https://example.com/folder"}, {"name", "folder"}, {"kind", "directory"}};
    co_return kestrune::decodePickedEntries(ui_engine::ChannelList{remote});
  }
  std::unique_ptr<kestrune::FileReadSession> openRead(std::string path) override {
    return std::make_unique<kestrune::FileReadSession>(std::move(path));
  }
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
  kestrune::setKestruneMessenger(nullptr);
}

void FolderDialogs::choose(const std::filesystem::path& folder) {
  shell::testing::setFileDialogScript([folder, shown = shown_](QFileDialog& dialog) {
    ++*shown;
    if (folder.empty()) return dialog.reject();
    dialog.setDirectory(QString::fromStdString(folder.string()));
    QMetaObject::invokeMethod(&dialog, "accept");
  });
}

void FolderDialogs::giveRemoteLocation() {
  kestrune::KestrunePlatform::setInstance(std::make_shared<RemotePlatform>());
}

}  // namespace velmor::features::settings::testing
