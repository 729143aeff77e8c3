/*
 * Turns the facade's calls into method calls on one channel, and the plug-in's status calls into
 * stream events. What a call in flight needs lives in the shared State: the coroutines hold it by
 * shared_ptr, the channel handler only by weak_ptr. Calls without a result go through invokeVoid
 * to invoke, which checks disposal and then the messenger before it sends. initialize keeps the
 * shared result of sendReady, so later callers join that one attempt unless it failed.
 */
#include <pramol/pramol.hpp>

#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::pramol {
namespace {

using ui_engine::AppMethodChannel;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// Gives a reference to the pointer itself so that the setter can assign through it; it is null
// until an application installs a messenger.
ui_engine::BinaryMessenger*& installedMessenger() {
  static ui_engine::BinaryMessenger* messenger = nullptr;
  return messenger;
}

}  // namespace

struct Pramol::State {
  ui_engine::BinaryMessenger* messenger = nullptr;
  ChannelMap readyMap;
  async::StreamController<UpdateStatus> events{async::StreamMode::broadcast};
  bool handlerInstalled = false;
  std::optional<async::SharedFuture<void>> initialization;
  bool disposed = false;

  void checkAlive() const {
    if (disposed) throw PramolStateError("Pramol is disposed");
  }
  // Dereferences the messenger, so the caller must have ruled out null, as sendReady does. The
  // weak pointer lets the state go while the handler is still installed.
  void installHandler(const std::weak_ptr<State>& self) {
    handlerInstalled = true;
    AppMethodChannel(*messenger, channelName).setMethodCallHandler([self](const ui_engine::MethodCall& call) {
      if (call.method != "statusChanged") throw AppMethodChannel::NotImplemented{};
      const auto state = self.lock();
      // A status call that finds the state gone or disposed is answered with null instead of an
      // error.
      if (!state || state->disposed) return ChannelValue();
      const ChannelMap* map = call.arguments.as<ChannelMap>();
      state->events.add(UpdateStatus::fromMap(map != nullptr ? *map : ChannelMap()));
      return ChannelValue();
    });
  }
  void removeHandler() {
    // Also covers a null messenger: sendReady throws before the flag is set, so the dereference
    // below is not reached.
    if (!handlerInstalled) return;
    handlerInstalled = false;
    AppMethodChannel(*messenger, channelName).setMethodCallHandler({});
  }
};

namespace {

// The state comes by value, so the coroutine's frame keeps it alive until the reply is in, even if
// the facade is destroyed meanwhile.
async::Task<ChannelValue> invoke(std::shared_ptr<Pramol::State> state, std::string method, ChannelValue arguments) {
  state->checkAlive();
  if (state->messenger == nullptr) throw ui_engine::MissingHandlerException(Pramol::channelName, method);
  const AppMethodChannel channel(*state->messenger, Pramol::channelName);
  auto reply = channel.invokeMethod(method, arguments);
  co_return co_await reply;
}

async::Task<void> invokeVoid(std::shared_ptr<Pramol::State> state, std::string method, ChannelValue arguments = {}) {
  auto reply = invoke(std::move(state), std::move(method), std::move(arguments));
  co_await reply;
}

async::Task<void> sendReady(std::shared_ptr<Pramol::State> state) {
  try {
    if (state->messenger == nullptr) throw ui_engine::MissingHandlerException(Pramol::channelName, "ready");
    // Installed before "ready" is sent, so that status changes made while the reply is awaited
    // already reach `events`.
    state->installHandler(state);
    auto ready = invoke(state, "ready", state->readyMap);
    co_await ready;
  } catch (...) {
    // Forgotten: the next `initialize` sends "ready" again.
    state->removeHandler();
    // Rethrown so that the shared future records the failure, which is what `initialize` looks
    // for.
    throw;
  }
}

}  // namespace

ui_engine::BinaryMessenger* pramolMessenger() noexcept { return installedMessenger(); }
void setPramolMessenger(ui_engine::BinaryMessenger* messenger) noexcept { installedMessenger() = messenger; }

Pramol::Pramol(std::optional<WindowsUpdateConfiguration> windows, ui_engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>()) {
  state_->messenger = messenger;
  state_->readyMap = ChannelMap{{"windows", windows ? ChannelValue(windows->toMap()) : ChannelValue()},
                                {"macos", MacOSUpdateConfiguration{}.toMap()}};
}

Pramol::~Pramol() { dispose(); }

async::SharedFuture<void> Pramol::initialize() {
  state_->checkAlive();
  // Only a failed attempt is dropped. A pending or successful one is handed out again, so "ready"
  // is not sent twice.
  if (state_->initialization && state_->initialization->hasFailed()) state_->initialization.reset();
  if (!state_->initialization) state_->initialization = async::SharedFuture<void>::from(sendReady(state_));
  return *state_->initialization;
}

async::Task<UpdateStatus> Pramol::status() {
  // A copy of the pointer, since the facade may be gone when the coroutine resumes.
  const auto state = state_;
  auto reply = invoke(state, "status", {});
  const ChannelValue answer = co_await reply;
  // A null answer counts as an empty map and gives the default status; any other answer that is
  // not a map throws.
  if (answer.isNull()) co_return UpdateStatus::fromMap(ChannelMap());
  const ChannelMap* map = answer.as<ChannelMap>();
  if (map == nullptr) throw UpdateStatusTypeError("Update status is not a map");
  co_return UpdateStatus::fromMap(*map);
}

async::Task<void> Pramol::check() { return invokeVoid(state_, "check"); }
async::Task<void> Pramol::download() { return invokeVoid(state_, "download"); }
async::Task<void> Pramol::validateInstall() { return invokeVoid(state_, "validateInstall"); }
async::Task<void> Pramol::setAutomaticChecks(bool enabled) {
  return invokeVoid(state_, "automaticChecks", ChannelValue(enabled));
}

async::Task<void> Pramol::install(std::vector<std::string> restartArguments) {
  const auto state = state_;
  state->checkAlive();
  ui_engine::ChannelList arguments;
  for (const auto& argument : restartArguments) {
    if (argument.find('\0') != std::string::npos) throw PramolArgumentError({}, "Invalid restart arguments");
    arguments.emplace_back(argument);
  }
  auto sent = invokeVoid(state, "install",
                         ChannelMap{{"silent", true}, {"restart", true}, {"restartArguments", std::move(arguments)}});
  co_await sent;
}

async::Stream<UpdateStatus> Pramol::events() const { return state_->events.stream(); }

void Pramol::dispose() {
  // The destructor calls this again after an explicit disposal, so a second call must do nothing.
  if (state_->disposed) return;
  // Set before the stream closes, so that a listener's done callback already finds the facade
  // disposed.
  state_->disposed = true;
  state_->removeHandler();
  state_->events.close();
}

bool Pramol::disposed() const noexcept { return state_->disposed; }

const ChannelMap& Pramol::readyMap() const noexcept { return state_->readyMap; }

}  // namespace velmor::pramol
