#pragma once
// Awaiting QProcess: start, write to its standard input, read its standard output, finish.
// The process object stays owned by the caller; awaiting it while it is destroyed throws
// IoException(destroyed).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <velmor_async/task.hpp>

namespace velmor::async_qt {

struct ProcessExit {
  int exitCode = 0;
  QProcess::ExitStatus status = QProcess::NormalExit;
};

// Starts `program` with `arguments` (no shell) and resumes once it runs; throws
// IoException(process) when it cannot start.
async::Task<> start(QProcess& process, const QString& program, const QStringList& arguments);

// Writes all of `data` to the standard input and resumes once it has been handed to the
// process; throws IoException(process) when the process is gone first.
async::Task<> write(QProcess& process, QByteArray data);

// The standard output that has arrived (waiting for some when none has); empty once the
// process has ended and everything was read.
async::Task<QByteArray> readStandardOutput(QProcess& process);

// Resumes once the process has ended (at once when it has) with its exit code and status.
async::Task<ProcessExit> finished(QProcess& process);

}  // namespace velmor::async_qt
