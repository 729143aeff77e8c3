// The processing worker: one task per process, spoken to over its standard input and output.

#include <csignal>

#include <velmor_processing_worker/task_runner.hpp>
#include <velmor_processing_worker/worker_channel.hpp>

int main() {
  // A client that has gone shows as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  velmor::processing_worker::WorkerChannel channel(0, 1);
  return velmor::processing_worker::runWorker(channel);
}
