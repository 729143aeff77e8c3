/*
 * Wraps QProcess signals in tasks. Each wait builds a new SignalRace, because a race settles only
 * once, and then looks at the process again instead of relying on the signal alone. If the process
 * was destroyed, the task throws without touching it.
 */
#include <velmor_async_qt/process.hpp>

#include "signal_race.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

enum ProcessOutcome { processProgress, processEnded, processFailed };
constexpr int processDestroyed = detail::SignalRace::destroyed;

// `process` is dereferenced only when the outcome is not processDestroyed, as the pointer dangles
// in that case.
[[noreturn]] void throwOutcome(QProcess* process, int outcome) {
  if (outcome == processDestroyed) {
    throw IoException(IoErrorKind::destroyed, 0, "Process was destroyed while it was awaited");
  }
  throw IoException(IoErrorKind::process, static_cast<int>(process->error()), process->errorString().toStdString());
}

void watchEnd(detail::SignalRace& race, QProcess& process) {
  race.on(&process, &QProcess::finished, processEnded);
  race.on(&process, &QProcess::errorOccurred, processFailed);
}

}  // namespace

async::Task<> start(QProcess& process, const QString& program, const QStringList& arguments) {
  // The signals are connected before start() so that a failure emitted during that call is not
  // missed.
  detail::SignalRace race(process);
  race.on(&process, &QProcess::started, processProgress);
  race.on(&process, &QProcess::errorOccurred, processFailed);
  process.start(program, arguments);
  const int outcome = co_await race.winner();
  if (outcome != processProgress) throwOutcome(&process, outcome);
}

async::Task<> write(QProcess& process, QByteArray data) {
  if (process.state() != QProcess::Running || process.write(data) != data.size()) {
    throwOutcome(&process, processFailed);
  }
  // write() only fills Qt's buffer, and one bytesWritten may cover just a part of it. With 10
  // bytes queued and 4 written, 6 remain and the loop waits again.
  while (process.bytesToWrite() > 0) {
    detail::SignalRace race(process);
    race.on(&process, &QIODevice::bytesWritten, processProgress);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    if (outcome != processProgress) throwOutcome(&process, outcome == processEnded ? processFailed : outcome);
  }
}

async::Task<QByteArray> readStandardOutput(QProcess& process) {
  while (true) {
    // Output is read before the state is checked, so what an ended process left behind is returned
    // before the empty result that marks the end.
    if (QByteArray data = process.readAllStandardOutput(); !data.isEmpty()) co_return data;
    if (process.state() == QProcess::NotRunning) co_return QByteArray();
    detail::SignalRace race(process);
    race.on(&process, &QProcess::readyReadStandardOutput, processProgress);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    // An end or an error is not thrown here: the next pass collects remaining output or returns
    // empty.
    if (outcome == processDestroyed) throwOutcome(&process, outcome);
  }
}

async::Task<ProcessExit> finished(QProcess& process) {
  // errorOccurred can win while the process has not ended yet, so the state decides, not the
  // signal.
  while (process.state() != QProcess::NotRunning) {
    detail::SignalRace race(process);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    if (outcome == processDestroyed) throwOutcome(&process, outcome);
  }
  co_return ProcessExit{process.exitCode(), process.exitStatus()};
}

}  // namespace velmor::async_qt
