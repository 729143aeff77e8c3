// Built on its own, outside the unity batches: its file-local names clash with its neighbours'.
#include <velmor_async_qt/process.hpp>

#include "signal_race.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

enum Outcome { progress, ended, failed };
constexpr int destroyed = detail::SignalRace::destroyed;

[[noreturn]] void throwOutcome(QProcess* process, int outcome) {
  if (outcome == destroyed) {
    throw IoException(IoErrorKind::destroyed, 0, "Process was destroyed while it was awaited");
  }
  throw IoException(IoErrorKind::process, static_cast<int>(process->error()), process->errorString().toStdString());
}

void watchEnd(detail::SignalRace& race, QProcess& process) {
  race.on(&process, &QProcess::finished, ended);
  race.on(&process, &QProcess::errorOccurred, failed);
}

}  // namespace

async::Task<> start(QProcess& process, const QString& program, const QStringList& arguments) {
  detail::SignalRace race(process);
  race.on(&process, &QProcess::started, progress);
  race.on(&process, &QProcess::errorOccurred, failed);
  process.start(program, arguments);
  const int outcome = co_await race.winner();
  if (outcome != progress) throwOutcome(&process, outcome);
}

async::Task<> write(QProcess& process, QByteArray data) {
  if (process.state() != QProcess::Running || process.write(data) != data.size()) {
    throwOutcome(&process, failed);
  }
  while (process.bytesToWrite() > 0) {
    detail::SignalRace race(process);
    race.on(&process, &QIODevice::bytesWritten, progress);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    if (outcome != progress) throwOutcome(&process, outcome == ended ? failed : outcome);
  }
}

async::Task<QByteArray> readStandardOutput(QProcess& process) {
  while (true) {
    if (QByteArray data = process.readAllStandardOutput(); !data.isEmpty()) co_return data;
    if (process.state() == QProcess::NotRunning) co_return QByteArray();
    detail::SignalRace race(process);
    race.on(&process, &QProcess::readyReadStandardOutput, progress);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    if (outcome == destroyed) throwOutcome(&process, outcome);
  }
}

async::Task<ProcessExit> finished(QProcess& process) {
  while (process.state() != QProcess::NotRunning) {
    detail::SignalRace race(process);
    watchEnd(race, process);
    const int outcome = co_await race.winner();
    if (outcome == destroyed) throwOutcome(&process, outcome);
  }
  co_return ProcessExit{process.exitCode(), process.exitStatus()};
}

}  // namespace velmor::async_qt
