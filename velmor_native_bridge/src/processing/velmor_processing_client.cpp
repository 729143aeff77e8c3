/*
 * Runs media tasks in a separate worker process, one at a time per client, and turns its line
 * events into a result or a ProcessingException. The public operations take the busy flag,
 * describe the task in a RunSpec and hand it to runNativeTask, which starts the process, lets
 * NativeRun::drive talk to it and then waits for its exit on success and failure alike. The
 * request is written once the worker reports ready; standard input then stays open, because
 * "cancel" is sent through it and closing it is the interrupt. Timers poll the host's signal,
 * limit the run and kill a worker that outstays its grace. The typed operations check their files
 * first and rebuild their result from the published artifact afterwards.
 */
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "native_task_protocol.hpp"
#include <velmor_async_qt/process.hpp>
#include <velmor_native_bridge/validation/json_integer.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using detail::invalidResponse;

constexpr std::size_t maximumTaskLineBytes = 1'048'576;  // with its LF
constexpr std::size_t stderrTailBytes = 16'384;

// The newest 16 KiB of the worker's standard error and how much was dropped before them.
class StderrTail {
 public:
  // Trims after the append, so more than the tail is held only briefly: 16,000 bytes held plus
  // 1,000 arriving make 17,000, the oldest 616 are erased and dropped_ grows by 616.
  void read(const QByteArray& chunk) {
    buffer_.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    if (buffer_.size() > stderrTailBytes) {
      const std::size_t excess = buffer_.size() - stderrTailBytes;
      buffer_.erase(0, excess);
      dropped_ += excess;
    }
  }
  // Malformed UTF-8 (a character cut at the front, say) becomes U+FFFD.
  [[nodiscard]] std::string text() const {
    return QString::fromUtf8(buffer_.data(), static_cast<qsizetype>(buffer_.size())).toStdString();
  }
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::string buffer_;
  std::uint64_t dropped_ = 0;
};

ProcessingException busyFailure() { return ProcessingException("busy", "Another processing task is running"); }

// Interrupt is tested before cancel because the comparisons are ordered: an interrupt would also
// satisfy the cancel test. An empty callback counts as no signal.
void throwIfStopped(const ProcessingTaskSignalCallback& taskSignal) {
  const ProcessingTaskSignal signal = taskSignal ? taskSignal() : ProcessingTaskSignal::none;
  if (signal >= ProcessingTaskSignal::interrupt) {
    throw ProcessingException("interrupted", "Processing host interrupted the task");
  }
  if (signal >= ProcessingTaskSignal::cancel) throw ProcessingException("cancelled", "Processing cancelled");
}

std::string resolved(const fs::path& root, const char* relative) { return (root / relative).string(); }

// The error_code overload makes a missing or unreadable path a plain false instead of a
// filesystem_error. Links are followed, so a link to a regular file passes.
bool isFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// A new output directory: nothing at it (links not followed), its parent a directory.
void validateDestination(const std::string& directory, const std::string& label) {
  const std::string path = comparablePath(directory);
  std::error_code error;
  // symlink_status sees a dangling link as something that exists. A lookup that fails for another
  // reason is not not_found either, so it is refused here too.
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    throw ProcessingException("destinationExists", label + " output directory already exists");
  }
  if (!fs::is_directory(fs::path(path).parent_path(), error)) {
    throw ProcessingException("invalidDestination", "Output parent directory does not exist");
  }
}

std::string joinedPath(const std::string& directory, const char* name) { return (fs::path(directory) / name).string(); }

// What a typed operation checks before it starts a worker; run on the results thread. Built
// outside the coroutines: g++ 12 mishandles braced lists inside coroutine bodies.
struct Preconditions {
  // The strings are owned copies, so the check on the other thread reads nothing of the client or
  // the request.
  std::vector<std::string> files;
  const char* missing;
  std::string destination;
  std::string label;

  // Files are tested in list order and the destination last, so a missing runtime or model is
  // reported ahead of an existing output directory.
  void operator()() const {
    for (const std::string& file : files) {
      if (!isFile(file)) throw ProcessingException("notConfigured", missing);
    }
    validateDestination(destination, label);
  }
};

Preconditions transcriptionInputs(const std::string& worker, const std::string& asr, const std::string& ffmpeg,
                                  const AudioTranscriptionFields& fields) {
  // The model is a directory here; the two files inside it are what gets checked.
  const std::string model = processingPathOf(fields.model);
  return {{worker, asr, ffmpeg, processingPathOf(fields.source), joinedPath(model, "ggml-model.bin"),
           joinedPath(model, "silero_vad.onnx")},
          "Processing runtime, source or model is missing",
          processingPathOf(fields.destination),
          "Transcription"};
}

Preconditions translationInputs(const std::string& worker, const std::string& translation,
                                const SubtitleTranslationFields& fields) {
  const std::string model = processingPathOf(fields.model);
  return {{worker, translation, processingPathOf(fields.source), joinedPath(model, "model.bin"),
           joinedPath(model, "config.json"), joinedPath(model, "shared_vocabulary.json"),
           joinedPath(model, "sentencepiece.bpe.model")},
          "Translation runtime, subtitle document or model is missing",
          processingPathOf(fields.destination),
          "Subtitle translation"};
}

// Unlike the other two operations, the model is itself a file, so its path goes into the list
// directly.
Preconditions vocalInputs(const std::string& worker, const std::string& ffmpeg, const std::string& audio,
                          const VocalSeparationFields& fields) {
  return {{worker, ffmpeg, audio, processingPathOf(fields.source), processingPathOf(fields.model)},
          "Processing runtime, source or model is missing",
          processingPathOf(fields.destination),
          "Vocal separation"};
}

}  // namespace

struct VelmorProcessingClient::RunSpec {
  std::optional<std::string> destination;  // a file URI
  detail::NativeTaskProtocol::Progress progress;
  WireMap request;
  ProcessingTaskSignalCallback taskSignal;
  // Zero until set, so whoever fills a RunSpec must assign it before runNativeTask.
  async::Executor::Duration timeLimit{};
  // Left empty, the protocol refuses "update" events; transcription needs one set.
  detail::NativeTaskProtocol::Update onUpdate;
  std::string outputKind = "artifact";
};

class VelmorProcessingClient::BusyScope {
 public:
  // Throwing from the constructor means the destructor does not run, so a refused second call
  // cannot clear the flag the running task still holds.
  explicit BusyScope(bool& busy) : busy_(busy) {
    if (busy_) throw busyFailure();
    busy_ = true;
  }
  // A copy would clear the flag when it died, while the first task was still running.
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { busy_ = false; }

 private:
  bool& busy_;
};

namespace {

// The state of one run: the worker process, the protocol, the signal and the three timers.
// Timer jobs hold it alive; the run cancels them before it ends.
struct NativeRun : std::enable_shared_from_this<NativeRun> {
  NativeRun(async::Executor& executor, const ProcessingClientTiming& timing, ProcessingTaskSignalCallback taskSignal,
            detail::NativeTaskProtocol protocol)
      : executor(executor), timing(timing), taskSignal(std::move(taskSignal)), protocol(std::move(protocol)) {}

  async::Executor& executor;
  ProcessingClientTiming timing;
  ProcessingTaskSignalCallback taskSignal;
  detail::NativeTaskProtocol protocol;
  QProcess process;
  StderrTail tail;
  bool cancelSent = false;
  bool timedOut = false;
  // Set for the host's interrupt alone; the time limit, a throwing signal callback and the final
  // cleanup also close the input but leave this false.
  bool interrupted = false;
  bool inputClosed = false;
  bool polling = false;
  // Once it holds anything but none, the callback is not asked again. A cancel seen before the
  // worker is ready is therefore kept until it can be sent.
  ProcessingTaskSignal cachedSignal = ProcessingTaskSignal::none;
  // What the host's signal callback threw; chosen() puts it ahead of the other causes.
  std::exception_ptr signalError;
  std::optional<async::TimerId> killTimer;
  std::optional<async::TimerId> pollTimer;
  std::optional<async::TimerId> limitTimer;

  // Needs the run to be owned by a shared_ptr already, as the timer jobs take shared_from_this().
  void startTimers(async::Executor::Duration limit) {
    polling = true;
    schedulePoll();
    limitTimer = executor.scheduleAfter(limit, [self = shared_from_this()] {
      // The id is forgotten first, so stopTimers does not cancel a timer that has already fired.
      self->limitTimer.reset();
      self->timedOut = true;
      self->interrupt(false);
    });
  }

  // A one-shot timer that sets itself again after the check, so a slow signal callback delays the
  // next poll instead of piling polls up.
  void schedulePoll() {
    pollTimer = executor.scheduleAfter(timing.signalPollInterval, [self = shared_from_this()] {
      self->pollTimer.reset();
      if (!self->polling) return;
      self->checkSignal();
      self->schedulePoll();
    });
  }

  // The kill timer is left alone on purpose: the cleanup in runNativeTask still depends on it to
  // end a worker that will not exit.
  void stopTimers() {
    polling = false;
    if (pollTimer) executor.cancelTimer(*std::exchange(pollTimer, std::nullopt));
    if (limitTimer) executor.cancelTimer(*std::exchange(limitTimer, std::nullopt));
  }

  // Called by the poll timer and again right after the task line is written. After a terminal
  // event the outcome is settled, so the signal is no longer read.
  void checkSignal() {
    if (protocol.finished()) return;
    if (cachedSignal == ProcessingTaskSignal::none) {
      try {
        cachedSignal = taskSignal ? taskSignal() : ProcessingTaskSignal::none;
      } catch (...) {
        signalError = std::current_exception();
        interrupt(false);
        return;
      }
    }
    if (cachedSignal >= ProcessingTaskSignal::interrupt) {
      interrupt(true);
    } else if (cachedSignal >= ProcessingTaskSignal::cancel) {
      cancel();
    }
  }

  void cancel() {
    // Before ready this does nothing, but cachedSignal keeps the cancel and a later checkSignal
    // sends it. After an interrupt the input is closed, so there is nothing left to write to.
    if (protocol.finished() || cancelSent || interrupted || !protocol.ready()) return;
    cancelSent = true;
    // A worker that has gone already makes the write fail; that is no failure of the run.
    if (!inputClosed && process.state() == QProcess::Running) process.write("cancel\n", 7);
    armKillTimer();
  }

  // Asks the worker to stop by closing its input and starts the grace period. `requested` is true
  // just for the host's own interrupt, which decides whether the failure reads "interrupted".
  // After a cancel it does nothing: the kill timer already runs, and the worker may finish its
  // cancellation.
  void interrupt(bool requested) {
    if (protocol.finished() || cancelSent) return;
    interrupted = interrupted || requested;
    closeInput();
    armKillTimer();
  }

  void closeInput() {
    if (inputClosed) return;
    inputClosed = true;
    // QProcess closes the channel after the data already written to it has gone out, so a task
    // line in progress is not cut off.
    process.closeWriteChannel();
  }

  void armKillTimer() {
    // The first call fixes the deadline and later calls do not extend it. The id is kept even
    // after the timer fires, so one run arms it at most once.
    if (killTimer) return;
    killTimer = executor.scheduleAfter(timing.killGrace, [self = shared_from_this()] {
      if (self->process.state() != QProcess::NotRunning) self->process.kill();
    });
  }

  void stopKillTimer() {
    // Run after the worker has exited; a job left pending would hold the run and its QProcess
    // until the grace was over.
    if (killTimer) executor.cancelTimer(*killTimer);
  }

  // A failure of the run as it is reported and thrown.
  [[nodiscard]] std::exception_ptr chosen(std::exception_ptr failure) const {
    // The cause goes ahead of its symptom. A worker stopped by the time limit may end in the
    // middle of a line, which drive reports as a truncated event; here that becomes "timeout".
    if (signalError) return signalError;
    if (timedOut) return std::make_exception_ptr(ProcessingException("timeout", "Processing timed out"));
    if (interrupted) {
      return std::make_exception_ptr(ProcessingException("interrupted", "Processing host interrupted the task"));
    }
    return failure;
  }

  // QProcess has no valid exit code after a crash or kill; -1 stands in, which also fails the test
  // for zero in drive.
  [[nodiscard]] int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

  // Steps from the task line to the outcome: the events of standard output, then the exit.
  async::Task<ProcessingResult> drive(const WireMap& request) {
    std::string line = request.dump();
    // The LF counts: JSON of 1,048,575 bytes makes exactly 1,048,576 and passes, one byte more is
    // refused. The worker is already running by then, and the cleanup in runNativeTask ends it.
    if (line.size() + 1 > maximumTaskLineBytes) {
      throw ProcessingException("invalidRequest", "Native request is too large");
    }
    line.push_back('\n');
    detail::NativeLineFramer framer;
    while (true) {
      // Complete lines are drained before more bytes are appended, as the framer demands. The view
      // dies with the next call to next(), so it is not used after the co_await below.
      while (const std::optional<std::string_view> event = framer.next()) {
        detail::NativeEventEffect effect = detail::NativeEventEffect::none;
        try {
          effect = protocol.handle(*event);
        } catch (...) {
          // handle can record a terminal event and still throw, so the grace period for the
          // worker's exit has to start on this path too.
          if (protocol.finished()) armKillTimer();
          throw;
        }
        if (protocol.finished()) armKillTimer();
        if (effect == detail::NativeEventEffect::ready) {
          // The task goes out in answer to the ready event, not at process start. The input is
          // left open afterwards so that a cancel can follow.
          co_await async_qt::write(process, QByteArray(line.data(), static_cast<qsizetype>(line.size())));
          // A cancel raised while the worker was starting is sent now instead of at the next poll.
          checkSignal();
        }
      }
      const QByteArray chunk = co_await async_qt::readStandardOutput(process);
      // An empty chunk is the end of standard output; bytes left without an LF then make finish()
      // throw.
      if (chunk.isEmpty()) break;
      framer.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
    framer.finish();
    // The exit code and exit status below are meaningful only after the process has ended.
    co_await async_qt::finished(process);
    // Checked ahead of the worker's own outcome, so a stopped run is not reported as a bad exit or
    // as a success.
    if (timedOut) throw ProcessingException("timeout", "Processing timed out");
    if (interrupted) throw ProcessingException("interrupted", "Processing host interrupted the task");
    if (signalError) std::rethrow_exception(signalError);
    // A failure the worker reported is held back until it has exited, and it is thrown whatever
    // the exit code.
    if (protocol.pendingFailure()) throw *protocol.pendingFailure();
    // Success takes all three: a terminal event, a result and exit code 0. A result followed by
    // exit code 1 is still a failure.
    if (!protocol.finished() || !protocol.result() || exitCode() != 0) {
      throw ProcessingException("workerExited", "Processing worker exited without a result");
    }
    co_return std::move(*protocol.result());
  }
};

// Stops asked for by the host are logged as info. Exceptions of other types, such as one from a
// callback, count as errors.
bool quietFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProcessingException& e) {
    return e.code() == "cancelled" || e.code() == "interrupted";
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<VelmorProcessingClient> VelmorProcessingClient::fromPackage(async::Executor& executor,
                                                                            const std::string& root,
                                                                            DiagnosticSink diagnostics,
                                                                            ProcessingClientTiming timing) {
  // The client must be owned by a shared_ptr, because its coroutines call shared_from_this() to
  // stay alive while suspended.
  return std::make_shared<VelmorProcessingClient>(Private{}, executor, root, std::move(diagnostics), timing);
}

VelmorProcessingClient::VelmorProcessingClient(Private, async::Executor& executor, const std::string& root,
                                               DiagnosticSink diagnostics, ProcessingClientTiming timing)
    : executor_(executor), diagnostics_(std::move(diagnostics)), timing_(timing) {
  std::error_code error;
  fs::path base = fs::absolute(root, error);
  // If the absolute path cannot be formed, the root is used as it was given.
  if (error) base = root;
  workerExecutable_ = resolved(base, "bin/velmor-processing-worker");
  ffmpeg_ = resolved(base, "bin/ffmpeg");
  onnxRuntime_ = resolved(base, "lib/libonnxruntime.so");
  asrWorker_ = resolved(base, "workers/asr/velmor-asr-worker");
  translationWorker_ = resolved(base, "workers/translation/velmor-m2m100-worker");
  audioWorker_ = resolved(base, "workers/audio/velmor-audio-worker");
  // The worker does not inherit the host's environment: PATH is the package's bin directory alone,
  // and of the host's variables just the four below are passed on, if set.
  baseEnvironment_.emplace_back("PATH", resolved(base, "bin"));
  for (const char* name : {"SystemRoot", "HOME", "TMPDIR", "TEMP"}) {
    if (const char* value = std::getenv(name)) baseEnvironment_.emplace_back(name, value);
  }
  baseEnvironment_.emplace_back("VELMOR_FFMPEG_H264_ENCODER", "libopenh264");
  baseEnvironment_.emplace_back("VELMOR_ORT_PROVIDER", "cpu");
  results_ = std::make_unique<async::Worker>(executor_, "velmor-processing-results");
}

VelmorProcessingClient::~VelmorProcessingClient() = default;

ProcessEnvironment VelmorProcessingClient::environment() const {
  ProcessEnvironment environment = baseEnvironment_;
  environment.emplace_back("VELMOR_ASR_WORKER", asrWorker_);
  environment.emplace_back("VELMOR_M2M100_WORKER", translationWorker_);
  environment.emplace_back("VELMOR_MELBAND_WORKER", audioWorker_);
  environment.emplace_back("VELMOR_FFMPEG_EXECUTABLE", ffmpeg_);
  environment.emplace_back("VELMOR_ONNX_RUNTIME_LIBRARY", onnxRuntime_);
  // 172,800 seconds is 48 hours.
  environment.emplace_back("VELMOR_ASR_MAXIMUM_DURATION_SECONDS", "172800");
  environment.emplace_back("VELMOR_VOCAL_MAXIMUM_DURATION_SECONDS", "172800");
  return environment;
}

async::Task<ProcessingResult> VelmorProcessingClient::runNativeTask(RunSpec spec) {
  // Keeps the client, and with it the executor reference, timing and diagnostics used below, alive
  // across each suspension even if the caller lets go of it.
  const std::shared_ptr<VelmorProcessingClient> self = shared_from_this();
  // A task already stopped ends here without starting a process.
  throwIfStopped(spec.taskSignal);

  std::optional<std::string> destinationPath;
  if (spec.destination) destinationPath = processingPathOf(*spec.destination);
  auto run =
      std::make_shared<NativeRun>(executor_, timing_, std::move(spec.taskSignal),
                                  detail::NativeTaskProtocol(std::move(destinationPath), spec.outputKind,
                                                             std::move(spec.progress), std::move(spec.onUpdate)));
  QProcess& process = run->process;
  QProcessEnvironment environment;
  for (const auto& [name, value] : this->environment()) {
    environment.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  process.setProcessEnvironment(environment);
  // A raw pointer on purpose: the run owns the process and the process owns this connection, so a
  // shared_ptr in the lambda would be a cycle that never frees the run.
  NativeRun* state = run.get();
  // Standard error is drained as it arrives, since QProcess would otherwise buffer a talkative
  // worker's output without limit.
  QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                   [state] { state->tail.read(state->process.readAllStandardError()); });
  try {
    co_await async_qt::start(process, QString::fromStdString(workerExecutable_), {});
  } catch (...) {
    // Reported apart from "execute" and without exit code or stderr, as there was no process to
    // yield them. No timer runs yet, so there is nothing to stop.
    reportDiagnostic(diagnostics_, DiagnosticEvent{"processing", "startWorker", std::current_exception(), std::nullopt,
                                                   DiagnosticSeverity::error, WireMap::object()});
    throw;
  }

  // Started after the process is up, so startup does not count towards the time limit.
  run->startTimers(spec.timeLimit);
  // The failure is carried out of the handler because co_await is not allowed in a catch block,
  // and the cleanup has to wait for the exit first.
  std::exception_ptr failure;
  std::optional<ProcessingResult> result;
  try {
    result = co_await run->drive(spec.request);
  } catch (...) {
    failure = run->chosen(std::current_exception());
  }

  // Polling and the time limit end first, so neither can act on a run whose outcome has been
  // chosen.
  run->stopTimers();
  if (!run->protocol.finished()) run->interrupt(false);
  // interrupt does nothing after a terminal event or a cancel, so the kill timer and the closed
  // input are ensured here for those cases. Both calls are harmless when repeated.
  run->armKillTimer();
  run->closeInput();
  // The worker is gone before the caller gets its answer and the busy flag is released, so two
  // workers of one client do not overlap.
  co_await async_qt::finished(process);
  run->stopKillTimer();
  // Collects what arrived after the last readyRead signal, before the tail goes into the
  // diagnostic.
  run->tail.read(process.readAllStandardError());

  if (failure) {
    WireMap context = WireMap::object();
    context["exitCode"] = run->exitCode();
    context["stderr"] = run->tail.text();
    context["stderrDroppedBytes"] = run->tail.dropped();
    reportDiagnostic(diagnostics_,
                     DiagnosticEvent{"processing", "execute", failure, std::nullopt,
                                     quietFailure(failure) ? DiagnosticSeverity::info : DiagnosticSeverity::error,
                                     std::move(context)});
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

async::Task<ProcessingResult> VelmorProcessingClient::execute(const NativeProcessingRequest& request,
                                                              ProcessingProgressCallback onProgress,
                                                              ProcessingTaskSignalCallback taskSignal) {
  const std::shared_ptr<VelmorProcessingClient> self = shared_from_this();
  const BusyScope busy(busy_);
  RunSpec spec;
  spec.request = request.toNativeJson();
  // A reference into spec.request: it must not be used once spec has been moved into
  // runNativeTask.
  const WireMap& operation = spec.request["operation"];
  if (const auto found = operation.find("destination"); found != operation.end() && found->is_string()) {
    // The request carries a plain path while RunSpec expects a file URI; runNativeTask turns it
    // back into a path.
    spec.destination = fileUriOf(found->get<std::string>());
  }
  // A destination decides first, whatever the type. Without one, a "probe" yields "metadata" and
  // other operations yield "analysis".
  if (spec.destination) {
    spec.outputKind = "artifact";
  } else if (const auto type = operation.find("type"); type != operation.end() && *type == "probe") {
    spec.outputKind = "metadata";
  } else {
    spec.outputKind = "analysis";
  }
  if (dynamic_cast<const AudioTranscriptionRequest*>(&request) != nullptr) {
    // The transcription worker sends cues as updates, and this entry point has no cue callback.
    // They are accepted and dropped; with no handler the protocol would refuse them and fail the
    // run.
    spec.onUpdate = [](const Json&) {};
  }
  spec.progress = [onProgress = std::move(onProgress)](const std::string& stage, std::int64_t completed,
                                                       std::int64_t total) {
    if (onProgress) onProgress(ProcessingProgress{stage, completed, total});
  };
  spec.taskSignal = std::move(taskSignal);
  spec.timeLimit = timing_.executeTimeLimit;
  co_return co_await runNativeTask(std::move(spec));
}

async::Task<AudioTranscriptionResult> VelmorProcessingClient::transcribe(AudioTranscriptionRequest request,
                                                                         TranscriptionCueCallback onCue,
                                                                         TranscriptionProgressCallback onProgress,
                                                                         ProcessingTaskSignalCallback taskSignal) {
  const std::shared_ptr<VelmorProcessingClient> self = shared_from_this();
  const BusyScope busy(busy_);
  throwIfStopped(taskSignal);
  // A reference into the by-value request, which lives in the coroutine frame and so outlasts the
  // suspensions below.
  const AudioTranscriptionFields& fields = request.fields();
  // The file checks run on the results thread, keeping slow disks off the executor's thread.
  co_await results_->call(transcriptionInputs(workerExecutable_, asrWorker_, ffmpeg_, fields));

  std::int64_t previousEnd = 0;
  RunSpec spec;
  spec.destination = fields.destination;
  // Capturing locals by reference works because this frame stays suspended until runNativeTask has
  // ended and its callbacks are over.
  spec.progress = [&onProgress](const std::string& stage, std::int64_t completed, std::int64_t total) {
    if (onProgress) onProgress(TranscriptionProgress{{stage, completed, total}});
  };
  spec.request = request.toNativeJson();
  spec.taskSignal = std::move(taskSignal);
  spec.timeLimit = timing_.taskTimeLimit;
  // Cues must be non-empty, in order, without overlap and inside the source. After a cue of 1000
  // to 2500 ms, a start of 2500 passes and 2499 is refused. As previousEnd begins at 0, a negative
  // start is refused too. The tests short-circuit, so no missing member is dereferenced.
  spec.onUpdate = [&previousEnd, &onCue, durationMs = fields.sourceDurationMs](const Json& update) {
    const auto type = update.find("type");
    const auto start = update.find("startMs");
    const auto end = update.find("endMs");
    const auto text = update.find("text");
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    if (type == update.end() || *type != "transcriptionCue" || start == update.end() ||
        !readJsonInteger(&*start, startMs) || end == update.end() || !readJsonInteger(&*end, endMs) ||
        text == update.end() || !text->is_string() || startMs < previousEnd || startMs >= endMs || endMs > durationMs ||
        !isCueText(text->get_ref<const std::string&>())) {
      throw invalidResponse("Invalid native transcription cue");
    }
    previousEnd = endMs;
    if (onCue) onCue(TranscriptionCue{startMs, endMs, text->get<std::string>()});
  };
  // The returned value is dropped: the typed result is rebuilt from what was published at the
  // destination.
  co_await runNativeTask(std::move(spec));

  std::optional<AudioTranscriptionResult> recovered = co_await recoverTranscriptionArtifact(
      *results_, fields.audioStream, fields.destination, fields.source, fields.sourceDurationMs, fields.sourceStartMs);
  if (!recovered) throw ProcessingException("invalidResult", "Transcription output is missing");
  co_return std::move(*recovered);
}

async::Task<SubtitleTranslationResult> VelmorProcessingClient::translateSubtitles(
    SubtitleTranslationRequest request, ProcessingProgressCallback onProgress,
    ProcessingTaskSignalCallback taskSignal) {
  const std::shared_ptr<VelmorProcessingClient> self = shared_from_this();
  const BusyScope busy(busy_);
  throwIfStopped(taskSignal);
  const SubtitleTranslationFields& fields = request.fields();
  // The document itself is not used. Reading it first makes an unreadable source fail before a
  // worker is started.
  co_await SubtitleDocument::read(*results_, fields.source);
  co_await results_->call(translationInputs(workerExecutable_, translationWorker_, fields));

  // onUpdate stays empty, so an "update" event from this worker fails the run.
  RunSpec spec;
  spec.destination = fields.destination;
  spec.progress = [&onProgress](const std::string& stage, std::int64_t completed, std::int64_t total) {
    if (onProgress) onProgress(ProcessingProgress{stage, completed, total});
  };
  spec.request = request.toNativeJson();
  spec.taskSignal = std::move(taskSignal);
  spec.timeLimit = timing_.taskTimeLimit;
  co_await runNativeTask(std::move(spec));

  std::optional<SubtitleTranslationResult> recovered = co_await recoverTranslationArtifact(
      *results_, fields.destination, fields.source, fields.sourceLanguage, fields.targetLanguage);
  // A worker that reported success without leaving an artifact still fails the operation.
  if (!recovered) throw ProcessingException("invalidResult", "Translation output is missing");
  co_return std::move(*recovered);
}

async::Task<VocalSeparationResult> VelmorProcessingClient::separateVocals(VocalSeparationRequest request,
                                                                          VocalSeparationProgressCallback onProgress,
                                                                          ProcessingTaskSignalCallback taskSignal) {
  const std::shared_ptr<VelmorProcessingClient> self = shared_from_this();
  const BusyScope busy(busy_);
  throwIfStopped(taskSignal);
  const VocalSeparationFields& fields = request.fields();
  // As in the other typed operations, this comes after the busy flag is taken, so no second task
  // can start while the files are being checked.
  co_await results_->call(vocalInputs(workerExecutable_, ffmpeg_, audioWorker_, fields));

  RunSpec spec;
  spec.destination = fields.destination;
  spec.progress = [&onProgress](const std::string& stage, std::int64_t completed, std::int64_t total) {
    if (onProgress) onProgress(VocalSeparationProgress{{stage, completed, total}});
  };
  spec.request = request.toNativeJson();
  spec.taskSignal = std::move(taskSignal);
  spec.timeLimit = timing_.taskTimeLimit;
  co_await runNativeTask(std::move(spec));

  std::optional<VocalSeparationResult> recovered =
      co_await recoverVocalArtifact(*results_, fields.destination, fields.sourceDurationMs);
  if (!recovered) throw ProcessingException("invalidResult", "Vocal output is missing");
  co_return std::move(*recovered);
}

}  // namespace velmor::native_bridge
