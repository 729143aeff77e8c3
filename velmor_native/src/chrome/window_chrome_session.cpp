/*
 * Keeps the native window chrome in step with one active session out of those attached. The latest
 * to attach becomes active, installs the handler on the window channel and sends its header
 * settings through enable; native window states come back through handleMethodCall, which updates
 * the fields and notifies listeners. Disposing the active session hands control to the most
 * recently attached one left, or turns the chrome off if there is none. An inactive session stores
 * its settings and sends them once activated.
 */
#include <velmor_native/window_chrome_session.hpp>

#include <algorithm>
#include <cmath>

#include <velmor_native/native_channel.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// Holds the sessions in the order they attached. The pointers own nothing: dispose, which the
// destructor also runs, takes a session out before it goes away.
struct Registry {
  std::vector<WindowChromeSession*> sessions;
  WindowChromeSession* active = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A call on one of the chrome's channels: a missing plug-in gives null silently, a platform error
// is logged and gives null; other failures reach the caller.
async::Task<ChannelValue> invokeChrome(std::string channel, std::string method, ChannelValue arguments,
                                       std::string_view logPrefix) {
  // logPrefix is a view that has to outlive the suspension; both callers pass string literals.
  try {
    co_return co_await invokeNative(std::move(channel), std::move(method), std::move(arguments));
  } catch (const ui_engine::MissingHandlerException&) {
    co_return ChannelValue();
  } catch (const ui_engine::ChannelException& e) {
    nativeDebugLog(std::string(logPrefix) + e.message().value_or(e.code()));
    co_return ChannelValue();
  }
}

async::Task<ChannelValue> invokeWindow(std::string method, ChannelValue arguments = {}) {
  return invokeChrome(WindowChromeSession::windowChannel, std::move(method), std::move(arguments),
                      "Could not update window chrome: ");
}

// Argument maps are built outside the coroutines: g++ 12 cannot keep an initialiser list's array
// in a coroutine frame.
ChannelValue chromeArguments(double headerHeight, bool headerInteractive) {
  return ChannelMap{{"enabled", true},
                    {"headerHeight", headerHeight},
                    {"interceptClose", false},
                    {"headerInteractive", headerInteractive}};
}

ChannelValue controlArguments(const std::string& id, const std::optional<QRectF>& rect, HeaderControlRole role) {
  // Stays null without a rect, so the "rect" key is sent either way.
  ChannelValue bounds;
  if (rect) {
    bounds = ChannelMap{{"x", rect->left()}, {"y", rect->top()}, {"width", rect->width()}, {"height", rect->height()}};
  }
  return ChannelMap{{"id", id}, {"role", headerControlRoleName(role)}, {"rect", bounds}};
}

// A null map, a missing key and a value of another type all read as false.
bool exactlyTrue(const ChannelMap* map, std::string_view key) {
  const ChannelValue* value = map == nullptr ? nullptr : map->find(key);
  return value != nullptr && value->is<bool>() && *value->as<bool>();
}

}  // namespace

std::string_view windowCaptionCommandName(WindowCaptionCommand command) noexcept {
  switch (command) {
    case WindowCaptionCommand::minimize:
      return "minimize";
    case WindowCaptionCommand::toggleMaximize:
      return "toggleMaximize";
    case WindowCaptionCommand::close:
      return "close";
  }
  return "close";
}

std::string_view headerControlRoleName(HeaderControlRole role) noexcept {
  return role == HeaderControlRole::maximize ? "maximize" : "control";
}

std::shared_ptr<WindowChromeSession> WindowChromeSession::create(double headerHeight) {
  return std::shared_ptr<WindowChromeSession>(new WindowChromeSession(headerHeight));
}

WindowChromeSession::WindowChromeSession(double headerHeight) : headerHeight_(headerHeight) {}

WindowChromeSession::~WindowChromeSession() {
  if (!disposed_) dispose();
}

WindowChromeSession* WindowChromeSession::active() noexcept { return registry().active; }
std::vector<WindowChromeSession*> WindowChromeSession::sessions() { return registry().sessions; }
bool WindowChromeSession::isActive() const noexcept { return registry().active == this; }

void WindowChromeSession::attach() {
  if (disposed_ || attached_) return;
  attached_ = true;
  registry().sessions.push_back(this);
  activate();
}

void WindowChromeSession::activate() {
  registry().active = this;
  // Weak, so that the installed handler does not keep the session alive; once it is gone, calls
  // are answered with false.
  std::weak_ptr<WindowChromeSession> weak = weak_from_this();
  setAsyncMethodHandler(windowChannel, [weak](ui_engine::MethodCall call) -> async::Task<ChannelValue> {
    const auto self = weak.lock();
    if (!self) co_return ChannelValue(false);
    co_return self->handleMethodCall(call);
  });
  enable().detach();
}

async::Task<void> WindowChromeSession::enable() {
  const auto self = shared_from_this();
  // Marks this request as the newest. If attach sends number 1 and configure number 2 before the
  // first reply, reply 1 finds generation_ at 2 and is dropped, so an outdated answer cannot
  // overwrite integrated_.
  const int generation = ++generation_;
  const ChannelValue reply =
      co_await invokeWindow("configureChrome", chromeArguments(headerHeight_, headerInteractive_));
  if (disposed_ || !isActive() || generation != generation_) co_return;
  // invokeChrome turns a missing plug-in or a platform error into null, which counts as not
  // integrated.
  const bool integrated = reply.is<bool>() && *reply.as<bool>();
  if (integrated == integrated_) co_return;
  integrated_ = integrated;
  changes_.notifyListeners();
}

void WindowChromeSession::configure(double headerHeight) {
  // A NaN on either side counts as a change.
  const bool changed = !(headerHeight == headerHeight_);
  headerHeight_ = headerHeight;
  if (changed && isActive()) enable().detach();
}

void WindowChromeSession::setInteractive(bool value) {
  if (value == headerInteractive_) return;
  headerInteractive_ = value;
  if (isActive()) invokeWindow("setHeaderInteractive", value).detach();
}

async::Task<void> WindowChromeSession::perform(WindowCaptionCommand command) {
  if (disposed_ || !isActive()) co_return;
  const auto self = shared_from_this();
  co_await invokeWindow(std::string(windowCaptionCommandName(command)));
}

async::Task<void> WindowChromeSession::reportControl(std::string id, std::optional<QRectF> rect,
                                                     HeaderControlRole role) {
  // Unlike perform, this sends whether or not the session is active.
  co_await invokeChrome(controlsChannel, "setHeaderControlRegion", controlArguments(id, rect, role),
                        "Could not update titlebar controls: ");
}

ChannelValue WindowChromeSession::handleMethodCall(const ui_engine::MethodCall& call) {
  if (disposed_ || !isActive()) return ChannelValue(false);
  if (call.method == "windowState") {
    const auto* map = call.arguments.as<ChannelMap>();
    const bool maximized = exactlyTrue(map, "maximized");
    const bool hovered = exactlyTrue(map, "maximizeHovered");
    // A repeated state is acknowledged with true but notifies nobody.
    if (maximized != maximized_ || hovered != maximizeHovered_) {
      maximized_ = maximized;
      maximizeHovered_ = hovered;
      changes_.notifyListeners();
    }
    return ChannelValue(true);
  }
  // The window is never held open: "interceptClose" is always false.
  if (call.method == "requestClose") return ChannelValue(false);
  throw ui_engine::MissingHandlerException(windowChannel, "Unsupported window chrome method");
}

void WindowChromeSession::dispose() {
  if (disposed_) return;
  // Set before the rest so that an enable still waiting for its reply stops at its check when it
  // resumes.
  disposed_ = true;
  Registry& r = registry();
  std::erase(r.sessions, this);
  if (r.active != this) return;
  r.active = nullptr;
  setAsyncMethodHandler(windowChannel, {});
  // With A and then B attached, disposing B reactivates A, which installs its own handler and
  // sends its own header height; disposing A first would merely have removed it from the list.
  if (!r.sessions.empty()) {
    r.sessions.back()->activate();
    return;
  }
  // Deferred so that a session attached later in the same task keeps the chrome on without an off
  // and on again. The lambda captures nothing, since this session may be gone by then.
  postAfterCurrentTask([] {
    if (registry().active == nullptr) invokeWindow("configureChrome", ChannelMap{{"enabled", false}}).detach();
  });
}

}  // namespace velmor::native
