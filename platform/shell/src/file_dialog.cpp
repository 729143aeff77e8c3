/*
 * Shows a single application-wide QFileDialog and reports its outcome through a callback. A static
 * guarded pointer records the open dialog: showing sets it, the finished handler clears it, and
 * cancelling rejects whatever it points to. Options are applied before the dialog is shown, and a
 * script, if one is set, runs from the event loop afterwards.
 */
#include <velmor_shell/file_dialog.hpp>

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace velmor::shell {
namespace {

QPointer<QFileDialog>& openDialog() {
  static QPointer<QFileDialog> dialog;
  return dialog;
}

std::function<void(QFileDialog&)>& script() {
  static std::function<void(QFileDialog&)> run;
  return run;
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Qt's filter syntax: "Allowed files (*.mp4 *.mov)".
QStringList nameFilters(const std::vector<FileType>& types) {
  QStringList filters;
  // A type named "Video" with the pattern "*.mp4;*.mov" becomes "Video (*.mp4 *.mov)".
  for (const FileType& type : types) filters.push_back(qt(type.name) + " (" + qt(type.pattern).replace(';', ' ') + ")");
  return filters;
}

void configure(QFileDialog& dialog, const FileDialogOptions& options) {
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(options.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  if (options.save) {
    // AnyFile lets the user type the name of a file that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(qt(options.fileName));
    if (!options.defaultExtension.empty()) dialog.setDefaultSuffix(qt(options.defaultExtension));
  } else if (options.pickFolders) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setFileMode(options.allowMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (!options.title.empty()) dialog.setWindowTitle(qt(options.title));
  if (!options.confirmButtonText.empty()) dialog.setLabelText(QFileDialog::Accept, qt(options.confirmButtonText));
  if (!options.folder.empty() && QFileInfo(qt(options.folder)).isDir()) dialog.setDirectory(qt(options.folder));
  if (!options.fileTypes.empty()) dialog.setNameFilters(nameFilters(options.fileTypes));
}

}  // namespace

bool fileDialogOpen() { return !openDialog().isNull(); }

void cancelFileDialog() {
  // Rejecting emits finished synchronously, so the handler connected in showFileDialog has run by
  // the time this returns.
  if (QFileDialog* dialog = openDialog().data()) dialog->reject();
}

bool showFileDialog(const FileDialogOptions& options, std::function<void(FileDialogResult)> done) {
  if (fileDialogOpen()) return false;
  auto* dialog = new QFileDialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  configure(*dialog, options);
  openDialog() = dialog;
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int code) {
    FileDialogResult result;
    result.cancelled = code != QDialog::Accepted;
    if (!result.cancelled) {
      for (const QString& path : dialog->selectedFiles()) result.paths.push_back(path.toStdString());
    }
    // Cleared before the callback so that it can open another dialog. Deletion on close is
    // deferred, so the guarded pointer would otherwise still be set and that call would return
    // false.
    openDialog() = nullptr;
    done(std::move(result));
  });
  dialog->open();
  if (script()) {
    // With the dialog as context, the timer is dropped if the dialog is destroyed first. The
    // script is looked up again inside because it may have been replaced or emptied in the
    // meantime.
    QTimer::singleShot(0, dialog, [dialog] {
      if (script()) script()(*dialog);
    });
  }
  return true;
}

namespace testing {
void setFileDialogScript(std::function<void(QFileDialog&)> run) { script() = std::move(run); }
}  // namespace testing

}  // namespace velmor::shell
