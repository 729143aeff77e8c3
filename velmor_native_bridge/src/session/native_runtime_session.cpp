/*
 * Runs one playback session on the native engine: create asks the transport for a session id,
 * subscribes to its events and hands the object out once an attached event arrives. Requests take
 * two routes: load, patch, seek, play and the start and end of skimming queue in the
 * PlaybackCoordinator, while pause, skim, export, refresh, recover and close go straight to the
 * transport. Snapshots from events and from refresh meet in acceptSnapshot, which drops outdated
 * ones, wakes the coordinator and feeds the event stream. The coroutines hold the session by
 * shared_ptr, so it outlives their awaits. Once closing has begun, call refuses further work.
 */
#include <velmor_native_bridge/session/native_runtime_session.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <velmor_async/timeout.hpp>
#include <velmor_native_bridge/session/interactive_transform.hpp>

namespace velmor::native_bridge {

namespace {

// One-entry map; g++ 12 cannot take a braced map straight as a coroutine's call argument.
WireMap sessionEntry(const char* key, WireMap value) {
  WireMap map = WireMap::object();
  map[key] = std::move(value);
  return map;
}

using Value = PlaybackCoordinator::Value;

// Longest wait in create for the attached event; when it runs out, the new session is closed and
// the timeout is rethrown.
constexpr std::chrono::seconds kAttachLimit{10};

std::exception_ptr sessionClosedFailure() { return std::make_exception_ptr(RuntimeException::closed()); }

// A task with an empty value, for commands that need their turn in the queue but send nothing to
// the engine.
async::Task<Value> nothing() { co_return std::nullopt; }

async::Task<void> ignoreValue(async::SharedFuture<Value> future) { (void)co_await future; }

// Drops the value but keeps the outcome: ignoreValue awaits the future, so a failure still reaches
// whoever awaits the result.
async::SharedFuture<> voidOf(async::SharedFuture<Value> future) {
  return async::SharedFuture<>::from(ignoreValue(std::move(future)));
}

// An empty reply is passed on as a default-constructed WireMap, so acknowledgedRevision decides
// what a missing answer means.
async::Task<std::int64_t> revisionOf(async::SharedFuture<Value> future) {
  const Value reply = co_await future;
  co_return acknowledgedRevision(reply.value_or(WireMap()));
}

// Runs as the queued operation of planWork, so the text check happens when the command's turn
// comes, and again if the coordinator repeats the operation. The arguments are taken by value
// because the coroutine outlives the call; member stays a bare pointer, so callers must pass a
// string literal.
async::Task<Value> planStep(std::shared_ptr<NativeRuntimeSession> session, std::string operation, const char* member,
                            WireMap map, VisualLayerList layers) {
  co_await checkGeneratedText(session, std::move(layers));
  WireMap parameters = WireMap::object();
  parameters[member] = std::move(map);
  co_return co_await session->call(std::move(operation), std::move(parameters));
}

async::Task<std::string> exportOn(std::shared_ptr<NativeRuntimeSession> session, WireMap plan, VisualLayerList layers,
                                  std::string destination) {
  co_await checkGeneratedText(session, std::move(layers));
  WireMap parameters = WireMap::object();
  parameters["plan"] = std::move(plan);
  parameters["destination"] = std::move(destination);
  const Value reply = co_await session->call("export", std::move(parameters));
  // The short-circuit order matters: get_ref needs a string, so the type is tested before the
  // scheme is looked up.
  if (!reply || !reply->is_string() || !uriScheme(reply->get_ref<const std::string&>())) {
    throw RuntimeReplyError("Export reply must be a URI text");
  }
  co_return reply->get<std::string>();
}

async::Task<RuntimeSnapshot> refreshOn(std::shared_ptr<NativeRuntimeSession> session) {
  const Value reply = co_await session->call("snapshot");
  if (!reply || !reply->is_object()) throw RuntimeReplyError("Snapshot reply must be a map");
  RuntimeSnapshot snapshot = RuntimeSnapshot::fromMap(*reply);
  // After a close acceptSnapshot ignores its argument and there may be no stored snapshot to
  // dereference, so the reply itself is returned.
  if (session->isClosed()) co_return snapshot;
  session->acceptSnapshot(std::move(snapshot));
  // Returns the stored snapshot, not the reply, because an event may have overtaken it: with
  // observation 7 stored and 5 in the reply, the caller gets 7.
  co_return *session->latestSnapshot();
}

async::Task<void> recoverOn(std::shared_ptr<NativeRuntimeSession> session) { (void)co_await session->call("recover"); }

async::Task<WireMap> diagnosticsOn(std::shared_ptr<NativeRuntimeSession> session) {
  const Value reply = co_await session->call("previewDiagnostics");
  if (!reply || !reply->is_object()) throw RuntimeReplyError("Preview diagnostics reply must be a map");
  co_return *reply;
}

// The transform object is made only after the engine has accepted the begin call, so a failed call
// leaves the caller with the error and no handle.
async::Task<std::shared_ptr<RuntimeInteractiveTransform>> beginTransformOn(
    std::shared_ptr<NativeRuntimeSession> session, std::string token, std::int64_t revision) {
  WireMap parameters = WireMap::object();
  parameters["token"] = token;
  // The revision travels as decimal text, not as a number.
  parameters["revision"] = std::to_string(revision);
  (void)co_await session->call("beginInteractiveTransform", std::move(parameters));
  co_return std::make_shared<RuntimeInteractiveTransform>(std::move(session), std::move(token));
}

}  // namespace

// Fails unless the runtime can draw generated text, but asks for the capabilities only when at
// least one layer carries text; plans without text cost no extra round trip.
async::Task<void> checkGeneratedText(std::shared_ptr<const NativeRuntimeSession> session, VisualLayerList layers) {
  if (session->isClosed()) std::rethrow_exception(sessionClosedFailure());
  const bool text =
      std::any_of(layers.begin(), layers.end(), [](const VisualLayerRef& layer) { return layer->text().has_value(); });
  if (!text) co_return;
  const RuntimeCapabilities capabilities = co_await session->runtime().capabilities();
  // The session can close while the capabilities are awaited, so the state is tested again before
  // the answer is used.
  if (session->isClosed()) std::rethrow_exception(sessionClosedFailure());
  if (capabilities.query("plan.generatedText") != CapabilityAvailability::available) {
    throw RuntimeException::generatedTextUnavailable();
  }
}

// The steps depend on each other: the reply gives the id, the id is needed to subscribe, and the
// attached event proves the subscription works. If attaching fails or times out, the engine
// session already exists, so it is closed before the failure is rethrown.
async::Task<std::shared_ptr<NativeRuntimeSession>> NativeRuntimeSession::create(VelmorRuntime runtime,
                                                                                async::Executor& executor) {
  const Value reply = co_await runtime.transport().invoke("createSession");
  if (!reply || !reply->is_object()) throw RuntimeReplyError("Session reply must be a map");
  const auto id = reply->find("sessionId");
  if (id == reply->end() || !id->is_string()) throw RuntimeReplyError("Session reply has no text sessionId");
  const auto preview = reply->find("nativePreview");
  // The flag is optional: when missing or not a boolean it counts as false, and preview bounds
  // then never configure a resolution.
  const bool nativePreview = preview != reply->end() && preview->is_boolean() && preview->get<bool>();
  auto session =
      std::make_shared<NativeRuntimeSession>(std::move(runtime), executor, id->get<std::string>(), nativePreview);
  // Cannot move into the constructor: weak_from_this gives an empty pointer until a shared_ptr
  // owns the object, and the listeners would then drop every event.
  session->attach();
  std::exception_ptr failure;
  try {
    co_await async::withTimeout(executor, session->attachWait_->future(), kAttachLimit);
  } catch (...) {
    // Kept in a variable because co_await is not allowed inside a catch handler, and the clean-up
    // below has to await.
    failure = std::current_exception();
  }
  if (!failure) co_return session;
  try {
    co_await session->close();
  } catch (...) {}
  std::rethrow_exception(failure);
}

NativeRuntimeSession::NativeRuntimeSession(VelmorRuntime runtime, async::Executor& executor, std::string id,
                                           bool nativePreview)
    : runtime_(std::move(runtime)), executor_(executor), id_(std::move(id)), nativePreview_(nativePreview) {}

// Running chains hold the coordinator by shared_ptr, so releasing it here would not end them;
// close fails the queued commands and wakes a waiting one.
NativeRuntimeSession::~NativeRuntimeSession() {
  subscription_.cancel();
  if (coordinator_) coordinator_->close();
}

void NativeRuntimeSession::attach() {
  // Must exist before the subscription starts, or an attached event delivered right away would
  // find nothing to complete.
  attachWait_.emplace();
  // The session owns the subscription, so a shared_ptr in its callbacks would form a cycle and the
  // destructor would not run.
  const std::weak_ptr<NativeRuntimeSession> weak = weak_from_this();
  subscription_ = runtime_.transport().listenSessionEvents(id_, SessionEventListener{
                                                                    .onData =
                                                                        [weak](const WireMap& event) {
                                                                          if (const auto self = weak.lock())
                                                                            self->onEvent(event);
                                                                        },
                                                                    .onError =
                                                                        [weak](std::exception_ptr failure) {
                                                                          if (const auto self = weak.lock())
                                                                            self->onFailure(std::move(failure));
                                                                        },
                                                                    .onDone = {},
                                                                });
}

void NativeRuntimeSession::onEvent(const WireMap& event) {
  if (closed_) return;
  if (const auto type = event.find("type"); type != event.end() && type->is_string() && *type == "attached") {
    // A repeated attached event is ignored, since a completer can be completed only once.
    if (attachWait_ && !attachWait_->isCompleted()) attachWait_->complete();
    return;
  }
  std::optional<RuntimeSnapshot> snapshot;
  try {
    snapshot = RuntimeSnapshot::fromMap(event);
  } catch (...) {
    // An unreadable event takes the same path as a transport error, so during attaching it makes
    // create fail.
    onFailure(std::current_exception());
    return;
  }
  acceptSnapshot(std::move(*snapshot));
}

// The failure goes to the diagnostics sink and then to one receiver: create while it still waits
// for the attached event, the event stream afterwards.
void NativeRuntimeSession::onFailure(std::exception_ptr failure) {
  report("sessionEvent", failure, WireMap{{"nativeSessionId", id_}});
  if (attachWait_ && !attachWait_->isCompleted()) {
    attachWait_->fail(std::move(failure));
    return;
  }
  if (!events_.isClosed()) events_.addError(std::move(failure));
}

// Keeps snapshots in order by observation number. With 7 stored, 6 and 7 are dropped and 8 is
// taken. If either side has no number they cannot be compared, and the new one is taken.
void NativeRuntimeSession::acceptSnapshot(RuntimeSnapshot snapshot) {
  if (closed_) return;
  if (latest_ && latest_->observation && snapshot.observation && *snapshot.observation <= *latest_->observation) {
    return;
  }
  // Stored before notify, because a woken command decides from latestSnapshot whether it may go
  // on.
  latest_ = snapshot;
  if (coordinator_) coordinator_->notify();
  if (!events_.isClosed()) events_.add(std::move(snapshot));
}

void NativeRuntimeSession::report(const std::string& operation, std::exception_ptr failure, WireMap context) const {
  reportDiagnostic(runtime_.transport().diagnosticsSink(), DiagnosticEvent{.component = "runtime",
                                                                           .operation = operation,
                                                                           .error = std::move(failure),
                                                                           .stackTrace = std::nullopt,
                                                                           .severity = DiagnosticSeverity::error,
                                                                           .context = std::move(context)});
}

void NativeRuntimeSession::reportSuspended(const std::set<std::string>& suspensions) {
  WireMap reasons = WireMap::array();
  for (const auto& reason : suspensions) reasons.push_back(reason);
  reportDiagnostic(runtime_.transport().diagnosticsSink(),
                   DiagnosticEvent{.component = "runtime",
                                   .operation = "playbackSuspended",
                                   .error = nullptr,
                                   .stackTrace = std::nullopt,
                                   .severity = DiagnosticSeverity::warning,
                                   .context = WireMap{{"nativeSessionId", id_}, {"suspensions", std::move(reasons)}}});
}

// A plain function, not a coroutine, so closed_ is tested at the moment of the call; a closed
// session yields a failed task instead of throwing here. The session id is set first, so a
// parameter of the same name would replace it.
async::Task<std::optional<WireMap>> NativeRuntimeSession::call(std::string operation, WireMap parameters) const {
  if (closed_) return async::failedTask<std::optional<WireMap>>(sessionClosedFailure());
  WireMap arguments = WireMap::object();
  arguments["sessionId"] = id_;
  for (auto& [key, value] : parameters.items()) arguments[key] = std::move(value);
  return runtime_.transport().invoke(std::move(operation), std::move(arguments));
}

// Made on first use, since shared_from_this does not work in the constructor. The coordinator sees
// the session only through a weak_ptr, which avoids an ownership cycle.
PlaybackCoordinator& NativeRuntimeSession::coordinator() {
  if (!coordinator_) {
    coordinator_ = std::make_shared<PlaybackCoordinator>(std::weak_ptr<PlaybackHost>(shared_from_this()));
  }
  return *coordinator_;
}

async::SharedFuture<> NativeRuntimeSession::coordinated(std::string operation, WireMap parameters) {
  auto self = shared_from_this();
  // The lambda passes copies of its captures, because the coordinator may run the same operation a
  // second time after a recovery.
  return voidOf(coordinator().run([self, operation = std::move(operation), parameters = std::move(parameters)] {
    return self->call(operation, parameters);
  }));
}

// Shared path of load and applyPatch. The current cancellation_ is bound when the command is
// queued, so a later cancelPendingExecution reaches it, and the engine's reply is turned into a
// revision.
async::SharedFuture<std::int64_t> NativeRuntimeSession::planWork(std::string operation, const char* member, WireMap map,
                                                                 VisualLayerList layers) {
  auto self = shared_from_this();
  auto reply =
      coordinator().run([self, operation = std::move(operation), member, map = std::move(map),
                         layers = std::move(layers)] { return planStep(self, operation, member, map, layers); },
                        cancellation_);
  return async::SharedFuture<std::int64_t>::from(revisionOf(std::move(reply)));
}

// Sends no command of its own: the future completes once earlier commands are done and playback is
// neither suspended nor in need of recovery.
async::SharedFuture<> NativeRuntimeSession::prepareExecution() {
  return voidOf(coordinator().run([] { return nothing(); }, cancellation_));
}

async::SharedFuture<std::int64_t> NativeRuntimeSession::load(const ExecutionPlan& plan) {
  return planWork("load", "plan", plan.toMap(), plan.visualLayers());
}

async::SharedFuture<std::int64_t> NativeRuntimeSession::applyPatch(const ExecutionPatch& patch) {
  return planWork("applyPatch", "patch", patch.toMap(), patch.fields().upsertedVisualLayers);
}

void NativeRuntimeSession::cancelPendingExecution() {
  // The fresh object is installed before the old one is cancelled, so work queued from then on,
  // even by a cancel listener, is not caught by this cancel.
  auto old = std::exchange(cancellation_, std::make_shared<ExecutionCancellation>());
  old->cancel();
}

async::SharedFuture<> NativeRuntimeSession::seek(MediaTime time) {
  return coordinated("seek", WireMap{{"time", time.toMap()}, {"policy", "exact"}});
}

// A later play or pause makes this one obsolete. If play takes generation 1 and pause then raises
// it to 2, the queued play finds 2 instead of 1 at its turn and completes without calling the
// engine.
async::SharedFuture<> NativeRuntimeSession::play() {
  const std::int64_t generation = ++playGeneration_;
  auto self = shared_from_this();
  return voidOf(coordinator().run([self, generation] {
    if (self->playGeneration_ != generation) return nothing();
    return self->call("play");
  }));
}

// Skips the queue, so it gets through even while commands wait out a suspension. Raising the
// generation first withdraws plays that are still queued.
async::SharedFuture<> NativeRuntimeSession::pause() {
  ++playGeneration_;
  return voidOf(async::SharedFuture<Value>::from(call("pause")));
}

async::SharedFuture<> NativeRuntimeSession::beginSkimming(SkimmingMode mode) {
  return coordinated("beginSkimming", WireMap{{"mode", mode == SkimmingMode::audible ? "audible" : "silent"}});
}

// Merges fast requests: only the newest time is kept while a call is in flight. Skims to 1, 2 and
// 3 during the call for 1 send 1 and then 3, and all three callers share one future.
async::SharedFuture<> NativeRuntimeSession::skim(MediaTime time) {
  if (closed_ || skimming_.ending) {
    return async::SharedFuture<>::failed(std::make_exception_ptr(RuntimeException::skimmingUnavailable()));
  }
  skimming_.pending = time;
  if (skimming_.drain) return *skimming_.drain;
  async::Completer<> done;
  auto future = done.future();
  // Stored before the drain starts, since the drain clears this member at its end; the other order
  // could leave a finished future behind. For the same reason the local copy is returned.
  skimming_.drain = future;
  drainSkims(shared_from_this(), std::move(done)).detach();
  return future;
}

async::Task<void> NativeRuntimeSession::drainSkims(std::shared_ptr<NativeRuntimeSession> self,
                                                   async::Completer<> done) {
  std::exception_ptr failure;
  try {
    while (self->skimming_.pending && !self->closed_) {
      // The slot is emptied before the call, so a time that arrives during the await is kept for
      // the next round.
      const MediaTime time = *std::exchange(self->skimming_.pending, std::nullopt);
      (void)co_await self->call("skim", sessionEntry("time", time.toMap()));
    }
  } catch (...) {
    failure = std::current_exception();
    self->skimming_.pending.reset();
  }
  // Cleared before done is settled, so a caller that skims again on completion starts a new drain
  // instead of joining the finished one.
  self->skimming_.drain.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

async::SharedFuture<> NativeRuntimeSession::endSkimming(MediaTime time) {
  return async::SharedFuture<>::from(endSkimmingOn(shared_from_this(), time));
}

// Closes the skim entrance, drops the waiting time, lets the call in flight finish, and only then
// queues the end, so no skim can follow it to the engine.
async::Task<void> NativeRuntimeSession::endSkimmingOn(std::shared_ptr<NativeRuntimeSession> self, MediaTime time) {
  self->skimming_.ending = true;
  self->skimming_.pending.reset();
  std::exception_ptr failure;
  try {
    // Held as a copy because drainSkims resets the member while this await is pending.
    if (const auto drain = self->skimming_.drain) {
      // The skim callers get the drain's failure; the end is still sent.
      try {
        co_await *drain;
      } catch (...) {}
    }
    co_await self->coordinated("endSkimming", sessionEntry("time", time.toMap()));
  } catch (...) {
    failure = std::current_exception();
  }
  // Reset on failure too, or skim would refuse all later requests.
  self->skimming_.ending = false;
  if (failure) std::rethrow_exception(failure);
}

// The token joins session id and counter, so it differs for each transform of a session: id "a"
// and the third call give "a:3".
async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>> NativeRuntimeSession::beginInteractiveTransform(
    std::int64_t revision) {
  const std::int64_t counter = ++transformCounter_;
  return async::SharedFuture<std::shared_ptr<RuntimeInteractiveTransform>>::from(
      beginTransformOn(shared_from_this(), id_ + ":" + std::to_string(counter), revision));
}

// A destination without the file scheme gives a failed future before the engine is asked. Export
// does not queue behind playback commands.
async::SharedFuture<std::string> NativeRuntimeSession::exportMovie(const ExecutionPlan& plan, std::string destination) {
  const auto scheme = uriScheme(destination);
  if (!scheme || *scheme != "file") {
    return async::SharedFuture<std::string>::failed(
        std::make_exception_ptr(WireArgumentError("Export needs a file URI")));
  }
  return async::SharedFuture<std::string>::from(
      exportOn(shared_from_this(), plan.toMap(), plan.visualLayers(), std::move(destination)));
}

async::SharedFuture<RuntimeSnapshot> NativeRuntimeSession::refresh() {
  return async::SharedFuture<RuntimeSnapshot>::from(refreshSnapshot());
}

// The coordinator calls refreshSnapshot and recover in the middle of a command, so neither may go
// through the queue: the command would wait for its own end.
async::Task<RuntimeSnapshot> NativeRuntimeSession::refreshSnapshot() { return refreshOn(shared_from_this()); }

async::Task<void> NativeRuntimeSession::recover() { return recoverOn(shared_from_this()); }

async::SharedFuture<WireMap> NativeRuntimeSession::previewDiagnostics() {
  return async::SharedFuture<WireMap>::from(diagnosticsOn(shared_from_this()));
}

// Repeated calls get the same future, and the engine is told to close once. closing_ is set before
// the work starts, so a nested call finds it.
async::SharedFuture<> NativeRuntimeSession::close() {
  if (closing_) return *closing_;
  async::Completer<> done;
  closing_ = done.future();
  closeOn(shared_from_this(), std::move(done)).detach();
  return *closing_;
}

async::Task<void> NativeRuntimeSession::closeOn(std::shared_ptr<NativeRuntimeSession> self, async::Completer<> done) {
  // Set first: the commands woken by the coordinator's close must find the session closed, and
  // late snapshots must be ignored.
  self->closed_ = true;
  if (self->coordinator_) self->coordinator_->close();
  self->skimming_.pending.reset();
  self->subscription_.cancel();
  std::exception_ptr failure;
  try {
    (void)co_await self->runtime_.transport().invoke("close", sessionEntry("sessionId", self->id_));
  } catch (...) {
    failure = std::current_exception();
  }
  // The stream ends even when the engine's close failed; that failure goes to the callers of
  // close.
  self->events_.close();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

}  // namespace velmor::native_bridge
