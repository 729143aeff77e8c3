/*
 * Turns plans and patches into JSON requests and sends them to an engine through its C functions.
 * Callers queue steps and get futures; one coordinator coroutine on the executor takes the steps
 * in order, sends each through the worker lane and completes its future from the reply. The queue,
 * the cancellation token and the coordinating flag are used without a lock, so calls belong on the
 * executor's thread. An engine can come from a shared library or from a table of functions.
 */
#include "loopback_runtime_session.hpp"

#include <dlfcn.h>
#include <stdexcept>
#include <utility>

#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace velmor::execution::test {

using native_bridge::RuntimeException;
using native_bridge::WireMap;

namespace {

// dlsym returns an untyped address, so F is taken on trust: a signature that differs from the
// library's is not noticed here.
template <class F>
F* symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr) throw std::runtime_error(std::string("engine library has no ") + name);
  return reinterpret_cast<F*>(found);
}

// The request object of a session method: the contract version, the session id, the
// parameters, then the method.
std::string envelope(std::uint64_t session, const std::string& method, const char* member, WireMap parameter) {
  WireMap request = WireMap::object();
  request["contractVersion"] = 1;
  // The id travels as decimal text: a JSON reader that stores numbers as doubles would lose digits
  // above 2^53.
  request["sessionId"] = std::to_string(session);
  request[member] = std::move(parameter);
  request["method"] = method;
  return request.dump();
}

// The reply's value, or the RuntimeException of its error object.
WireMap replyValue(const std::string& text) {
  if (text.empty()) throw std::runtime_error("Missing runtime reply");
  WireMap reply = WireMap::parse(text);
  if (!reply.is_object()) throw std::runtime_error("Runtime reply is not an object");
  // An error object wins over a value. An "error" that is null or of another type is passed over
  // and the value is read.
  if (const auto error = reply.find("error"); error != reply.end() && error->is_object()) {
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) throw std::runtime_error("Runtime error without a code");
    const auto message = error->find("message");
    std::optional<std::string> text;
    if (message != error->end() && message->is_string()) text = message->get<std::string>();
    // The whole error object goes along with the code, so its further fields stay available; a
    // message that is not a string counts as none.
    throw RuntimeException::fromPlatform(code->get<std::string>(), text, *error);
  }
  const auto value = reply.find("value");
  // A reply without a value gives a null WireMap, which the caller has to judge.
  return value == reply.end() ? WireMap() : *value;
}

}  // namespace

EngineFunctions loadEngineLibrary(const std::string& path) {
  // RTLD_NOW resolves undefined functions at load time, so a missing dependency shows up here and
  // not in the middle of a test. RTLD_LOCAL keeps the engine's symbols from resolving references
  // in libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
  EngineFunctions f;
  f.sessionCreate = symbol<std::uint64_t()>(library, "velmor_session_create");
  f.sessionDestroy = symbol<void(std::uint64_t)>(library, "velmor_session_destroy");
  f.sessionRequest = symbol<char*(std::uint64_t, const char*)>(library, "velmor_session_request");
  f.stringFree = symbol<void(char*)>(library, "velmor_string_free");
  f.frameAcquire = symbol<VelmorFrameLease*(std::uint64_t)>(library, "velmor_frame_acquire");
  f.frameRelease = symbol<void(VelmorFrameLease*)>(library, "velmor_frame_release");
  f.frameWait =
      symbol<std::int32_t(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t*)>(library, "velmor_frame_wait");
  return f;
}

std::string engineRequest(const EngineFunctions& engine, std::uint64_t session, const std::string& request) {
  char* reply = engine.sessionRequest(session, request.c_str());
  // Copied before the engine gets its buffer back. A null reply becomes empty text, which
  // replyValue reports as a missing reply.
  std::string text = reply == nullptr ? std::string() : std::string(reply);
  engine.stringFree(reply);
  return text;
}

// Members are initialized in declaration order: engine_ has to precede session_, which is created
// through it.
LoopbackRuntimeSession::LoopbackRuntimeSession(async::Executor& executor, EngineFunctions engine)
    : executor_(executor),
      engine_(std::move(engine)),
      session_(std::make_shared<std::uint64_t>(engine_.sessionCreate())),
      worker_(executor, "velmor-test-runtime-lane") {
  if (*session_ == 0) throw std::runtime_error("the engine created no session");
}

LoopbackRuntimeSession::~LoopbackRuntimeSession() {
  *alive_ = false;
  // Lane jobs use the session id, so the worker stops before that session is destroyed.
  worker_.stop();
  engine_.sessionDestroy(*session_);
}

void LoopbackRuntimeSession::replaceEngineSession() {
  // The new session is created first; if that fails, the old one stays in use.
  const std::uint64_t next = engine_.sessionCreate();
  if (next == 0) throw std::runtime_error("the engine created no session");
  // Writes through the shared id, so jobs that hold the pointer see the new session as well.
  engine_.sessionDestroy(std::exchange(*session_, next));
}

std::shared_ptr<LoopbackRuntimeSession::Step> LoopbackRuntimeSession::queue(std::string method, std::string request,
                                                                            bool needsTextCheck) {
  auto step = std::make_shared<Step>();
  step->method = std::move(method);
  step->request = std::move(request);
  step->needsTextCheck = needsTextCheck;
  // Ties the step to the token current at this moment; a later cancel triggers exactly this token.
  step->cancellation = cancellation_;
  steps_.push_back(step);
  startCoordinator();
  return step;
}

// The empty method marks a prepare step, which sends nothing and completes when its turn comes,
// after the steps queued before it.
async::SharedFuture<> LoopbackRuntimeSession::prepareExecution() { return queue("", "", false)->prepared.future(); }

async::SharedFuture<std::int64_t> LoopbackRuntimeSession::load(const native_bridge::ExecutionPlan& plan) {
  bool text = false;
  for (const auto& layer : plan.visualLayers()) text = text || layer->text().has_value();
  // The envelope is built now, so its body keeps the current session id even if the engine session
  // is replaced before the step runs.
  return queue("load", envelope(*session_, "load", "plan", plan.toMap()), text)->revision.future();
}

async::SharedFuture<std::int64_t> LoopbackRuntimeSession::applyPatch(const native_bridge::ExecutionPatch& patch) {
  bool text = false;
  // Just the layers the patch brings in count; text layers already installed do not cause a check.
  for (const auto& layer : patch.fields().upsertedVisualLayers) text = text || layer->text().has_value();
  return queue("applyPatch", envelope(*session_, "applyPatch", "patch", patch.toMap()), text)->revision.future();
}

void LoopbackRuntimeSession::failCancelled(Step& step) {
  const auto error = std::make_exception_ptr(RuntimeException::cancelled());
  // A step carries two completers, and its caller waits on the one that matches its kind.
  if (step.method.empty()) {
    step.prepared.fail(error);
  } else {
    step.revision.fail(error);
  }
}

void LoopbackRuntimeSession::cancelPendingExecution() {
  // The token is swapped first, so a step queued in reaction to the cancellation gets a fresh
  // token and is not cancelled with the old ones.
  auto old = std::exchange(cancellation_, std::make_shared<Cancellation>());
  old->triggered = true;
  std::deque<std::shared_ptr<Step>> kept;
  std::deque<std::shared_ptr<Step>> cancelled;
  for (auto& step : steps_) (step->cancellation == old ? cancelled : kept).push_back(std::move(step));
  // The queue is put back before any step fails, because a failure may lead its waiter to queue
  // again. A step already taken off the queue is not touched: it ends with its own reply.
  steps_ = std::move(kept);
  for (const auto& step : cancelled) failCancelled(*step);
}

void LoopbackRuntimeSession::startCoordinator() {
  if (coordinating_) return;
  // Set before posting, so several steps queued before the executor runs still start one
  // coordinator.
  coordinating_ = true;
  // Posting keeps steps from starting inside the caller's own call. The weak pointer expires with
  // the session, so a post that runs after destruction does nothing.
  executor_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) coordinate().detach();
  });
}

async::Task<std::string> LoopbackRuntimeSession::send(std::string request) {
  ++requests_;
  // The job owns copies of the functions, the shared id and the text, so it does not reach back
  // into this object from the worker thread.
  auto job = [engine = engine_, session = session_, text = std::move(request)] {
    // The session id is read on the lane, as the plug-in reads it when the job runs.
    return engineRequest(engine, *session, text);
  };
  auto call = worker_.call(std::move(job));
  co_return co_await call;
}

async::Task<void> LoopbackRuntimeSession::checkGeneratedText() {
  const std::string reply = co_await send(R"({"contractVersion":1,"method":"capabilities"})");
  const WireMap value = replyValue(reply);
  const auto features = value.find("features");
  // A reply without a features object, or without this entry, counts as unavailable.
  const bool available = features != value.end() && features->is_object() &&
                         features->value("plan.generatedText", std::string()) == "available";
  if (!available) throw RuntimeException("unsupported", "Generated text is unavailable on this platform");
}

async::Task<void> LoopbackRuntimeSession::coordinate() {
  // Checked again after each step, so steps queued while a reply was awaited are handled by the
  // same run.
  while (!steps_.empty()) {
    auto step = steps_.front();
    steps_.pop_front();
    if (step->cancellation->triggered) {
      failCancelled(*step);
      continue;
    }
    if (step->method.empty()) {
      step->prepared.complete();
      continue;
    }
    // The outcome is kept and delivered after the try block, so a step is completed once, either
    // with a revision or with a failure.
    std::exception_ptr failure;
    std::int64_t revision = 0;
    try {
      if (step->needsTextCheck) co_await checkGeneratedText();
      const std::string reply = co_await send(step->request);
      // An exception thrown here fails the step although the engine has already replied, so a test
      // can play a lost acknowledgement.
      if (afterReply) afterReply(step->method);
      revision = native_bridge::acknowledgedRevision(replyValue(reply));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      step->revision.fail(failure);
    } else {
      step->revision.complete(revision);
    }
  }
  // There is no suspension between finding the queue empty and clearing the flag, so on the
  // executor's thread no step can slip in unseen.
  coordinating_ = false;
}

}  // namespace velmor::execution::test
