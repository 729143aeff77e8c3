#pragma once
// The shell's file open and save dialogs, as Qt's own widget dialog (the same on every display).
//
// One dialog at a time: it has no owner window, shows without a nested loop and reports once,
// when it closes. Showing a second one while the first is open fails.

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFileDialog;

namespace velmor::shell {

struct FileType {
  std::string name;
  std::string pattern;  // "*.mp4;*.mov"
};

struct FileDialogOptions {
  bool save = false;
  bool pickFolders = false;
  bool allowMultiple = false;
  std::string title;
  std::string confirmButtonText;
  std::string fileName;          // the name box of a save dialog
  std::string defaultExtension;  // appended to a saved name typed without one
  // Opens there when it names an existing folder; otherwise where the dialog chooses.
  std::string folder;
  std::vector<FileType> fileTypes;  // the first is selected
};

struct FileDialogResult {
  bool cancelled = true;
  std::vector<std::string> paths;  // UTF-8, in the dialog's order
};

// False (and `done` is never called) when a dialog is already open.
bool showFileDialog(const FileDialogOptions& options, std::function<void(FileDialogResult)> done);
[[nodiscard]] bool fileDialogOpen();
// Cancels the open dialog, whose report runs before this returns.
void cancelFileDialog();

namespace testing {
// Runs `script` on every dialog once it is shown, in place of a person.
void setFileDialogScript(std::function<void(QFileDialog&)> script);
}  // namespace testing

}  // namespace velmor::shell
