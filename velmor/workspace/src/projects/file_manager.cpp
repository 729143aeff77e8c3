// The desktop's file manager: the freedesktop ShowItems call on the session bus selects the file in
// its folder; without a file manager on the bus, `xdg-open` opens the folder. Both get URIs as
// arguments of their own, never a shell line.
#include <memory>

#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

#include <velmor/errors/app_failure.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::workspace {

namespace {

// Whether the file manager on the session bus answered the call without an error.
async::SharedFuture<bool> showItems(const QString& fileUri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return async::SharedFuture<bool>::ready(false);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{fileUri} << QString();
  auto done = std::make_shared<async::Completer<bool>>();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10'000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done](QDBusPendingCallWatcher* finished) {
    done->complete(!finished->isError());
    finished->deleteLater();
  });
  return done->future();
}

// The exit code of `xdg-open` with the folder's URI; -1 when it could not run.
async::SharedFuture<int> openFolder(const QString& folderUri) {
  auto done = std::make_shared<async::Completer<int>>();
  auto* process = new QProcess();
  process->setProgram(QStringLiteral("xdg-open"));
  process->setArguments({folderUri});
  QObject::connect(process, &QProcess::finished, [done, process](int code, QProcess::ExitStatus status) {
    if (!done->isCompleted()) done->complete(status == QProcess::NormalExit ? code : -1);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, [done, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    if (!done->isCompleted()) done->complete(-1);
    process->deleteLater();
  });
  process->start();
  return done->future();
}

class DesktopFileManager final : public FileManager {
 public:
  async::Task<void> reveal(std::filesystem::path file) override {
    const QString path = QString::fromStdString(file.string());
    auto asking = showItems(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
    if (co_await asking) co_return;
    const QString folder = QString::fromStdString(file.parent_path().string());
    auto opening = openFolder(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded));
    const int code = co_await opening;
    if (code != 0) {
      throw errors::AppException(
          errors::AppFailure(errors::AppErrorCode::revealMediaFailed, "xdg-open exited with " + std::to_string(code)));
    }
  }
};

}  // namespace

std::shared_ptr<FileManager> desktopFileManager() { return std::make_shared<DesktopFileManager>(); }

const providers::Provider<std::shared_ptr<FileManager>> fileManagerProvider{
    "fileManagerProvider", [](providers::Ref&) { return desktopFileManager(); }};

}  // namespace velmor::workspace
