/*
 * Answers the plugin's method calls and owns the sessions, their event channels and three worker
 * threads. `HandleMethodCall` makes sure the host window and timer exist, checks the arguments and
 * lets `Dispatch` choose the handler. Preview updates and diagnostics are answered directly,
 * whereas engine requests and the slow part of closing are queued on a lane, and their answers
 * come back as completions run by `DrainCompletions`. `sessions_` is used without a lock on the
 * platform thread, while the queues are guarded by `mutex_`. `Teardown` depends on its order: stop
 * the message sources, end the threads, answer what is left, then free the renderers.
 */
#include "runtime_bridge.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace velmor_native_bridge {
namespace {

using ui_engine::ChannelBytes;
using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

constexpr std::int32_t kMaxBoundsSide = 32768;
// Caps the pixel data accepted for one overlay at 16384 * 16384 * 4 = 1,073,741,824 bytes.
constexpr std::int32_t kMaxOverlaySide = 16384;

// Decimal ASCII digits that fit in 64 unsigned bits; 0 (no session) for anything else.
std::uint64_t ParseSessionId(const ChannelMap& arguments) {
  const auto* value = arguments.find("sessionId");
  const auto* text = value == nullptr ? nullptr : value->as<std::string>();
  if (text == nullptr || text->empty()) return 0;
  std::uint64_t handle = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly the 64-bit maximum and is accepted, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (handle > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    handle = handle * 10 + digit;
  }
  return handle;
}

// An int32, or an int64 cut to its low 32 bits; 0 for anything else.
std::int32_t ReadIntArgument(const ChannelMap& map, std::string_view key) {
  const auto* value = map.find(key);
  if (value == nullptr) return 0;
  if (const auto* v = value->as<std::int32_t>()) return *v;
  if (const auto* v = value->as<std::int64_t>()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return 0;
}

// These methods have their arguments checked strictly; the others may carry further keys.
bool IsSessionMethod(const std::string& method) { return method == "createSession" || method == "close"; }

// Gives the error text, or nothing when the arguments are acceptable. Only the id's type and
// emptiness are checked: text such as "abc" passes here and becomes handle 0 in `ParseSessionId`.
std::optional<std::string> CheckSessionArguments(const std::string& method, const ChannelMap& arguments) {
  for (const auto& [key, value] : arguments.entries()) {
    const auto* name = key.as<std::string>();
    if (name == nullptr || (*name != "contractVersion" && *name != "sessionId")) return "Unknown runtime parameter";
  }
  const auto* version = arguments.find("contractVersion");
  if (version == nullptr || !version->isInteger() || version->integerOr(0) != 1) return "Expected contract version 1";
  const auto* id = arguments.find("sessionId");
  const auto* text = id == nullptr ? nullptr : id->as<std::string>();
  // `createSession` may leave the id out, `close` may not; an id that is present must be non-empty
  // text in both.
  if ((id != nullptr && (text == nullptr || text->empty())) || (method == "close" && id == nullptr)) {
    return "Expected sessionId";
  }
  return std::nullopt;
}

// One character per UTF-16 unit: below 128 as it is, others "?".
std::string AsciiDescription(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence: the euro sign starts with 0xE2, so three
    // bytes are skipped and one "?" is written.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out.append(length == 4 ? "??" : "?");  // a character beyond the BMP is two UTF-16 units
    i += length;
  }
  return out;
}

}  // namespace

Session::~Session() {
  // The flag must be set before the join or the loop would keep waiting for frames. Destroying a
  // `std::thread` that is still joinable would end the process.
  if (frameWake != nullptr) frameWake->stop = true;
  if (wakeThread.joinable()) wakeThread.join();
}

RuntimeBridge::RuntimeBridge(ui_engine::PluginRegistrar& registrar, EngineApi engine)
    : registrar_(registrar), messenger_(*registrar.messenger()), engine_(engine) {
  delegateId_ = registrar_.RegisterTopLevelWindowProcDelegate(
      [this](win32::HWND window, win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam) {
        return WindowProcDelegate(window, message, wParam, lParam);
      });
  // The workers sleep until a job is queued. Jobs come from method calls and the timer, both of
  // which need `FindPreviewHost` to have set the window that completions are posted to.
  normalWorker_ = std::thread([this] { WorkerLoop(Lane::normal); });
  backgroundWorker_ = std::thread([this] { WorkerLoop(Lane::background); });
  skimWorker_ = std::thread([this] { WorkerLoop(Lane::skim); });
}

RuntimeBridge::~RuntimeBridge() { Teardown(); }

// Called for each method call, because the view or its root window may not exist yet when the
// bridge is built. After the first success it returns at once.
bool RuntimeBridge::FindPreviewHost() {
  if (rootWindow_ != nullptr) return true;
  auto* view = registrar_.view();
  if (view == nullptr) return false;
  auto root = win32::GetAncestor(view->windowHandle(), win32::GA_ROOT);
  if (root == nullptr) return false;
  rootWindow_ = root;
  frameWait_ = engine_.findFrameWait == nullptr ? nullptr : engine_.findFrameWait();
  // The bridge's address is the timer id, so two bridges on one root window do not replace each
  // other's timer.
  timerId_ = win32::SetTimer(rootWindow_, reinterpret_cast<win32::UINT_PTR>(this), kPreviewTimerMs);
  if (timerId_ == 0) {
    // Taken back so that the next call tries again; the early return above would otherwise report
    // a host without a timer.
    rootWindow_ = nullptr;
    return false;
  }
  return true;
}

void RuntimeBridge::HandleMethodCall(const ui_engine::MethodCall& call,
                                     std::unique_ptr<ui_engine::MethodResult> result) {
  // The queued lambdas hold copies of the result, which a `unique_ptr` would not allow.
  Result shared(std::move(result));
  if (!FindPreviewHost()) return shared->Error("unavailable", "No Windows preview host");
  const auto* arguments = call.arguments.as<ChannelMap>();
  if (arguments == nullptr) return shared->Error("invalidArgument", "Expected arguments");
  if (IsSessionMethod(call.method)) {
    if (auto failure = CheckSessionArguments(call.method, *arguments)) {
      return shared->Error("invalidArgument", *failure);
    }
  }
  Dispatch(call, *arguments, std::move(shared));
}

void RuntimeBridge::Dispatch(const ui_engine::MethodCall& call, const ChannelMap& arguments, Result result) {
  // Handled before the id is parsed, since there is no session to look up yet.
  if (call.method == "createSession") return CreateSession(std::move(result));
  const auto handle = ParseSessionId(arguments);
  if (call.method == "previewDiagnostics") return result->Success(Diagnostics(handle));
  if (call.method == "previewBounds" || call.method == "previewOverlay") {
    return PreviewUpdate(call.method, handle, arguments, std::move(result));
  }
  if (call.method == "close") return Close(handle, std::move(result));
  if (call.method == "request") return Request(handle, arguments, std::move(result));
  result->NotImplemented();
}

void RuntimeBridge::CreateSession(Result result) {
  auto session = std::make_shared<Session>();
  session->handle = engine_.sessionCreate();
  if (session->handle == 0) return result->Error("resourceExhausted", "Cannot create native session");
  try {
    session->renderer = std::make_unique<NativePreviewRenderer>(registrar_.view()->windowHandle(), engine_);
  } catch (const std::exception& failure) {
    // `~Session` only ends the wake thread, so the engine's session has to be destroyed by hand on
    // this path.
    engine_.sessionDestroy(session->handle);
    return result->Error("previewFailed", failure.what());
  }
  // The channel, the map entry and the wake thread are set up before the reply gives out the id,
  // so the caller can listen and send requests as soon as it has it.
  InstallEventChannel(session);
  sessions_.emplace(session->handle, session);
  StartFrameWake(*session);
  result->Success(ChannelMap{{"sessionId", std::to_string(session->handle)}, {"nativePreview", true}});
}

void RuntimeBridge::InstallEventChannel(const std::shared_ptr<Session>& session) {
  session->eventChannel = std::make_unique<ui_engine::EventChannel>(
      *messenger_.get(), "velmor_runtime/sessions/" + std::to_string(session->handle));
  // The session owns the channel and the channel keeps these handlers; a strong pointer in them
  // would close a cycle and the session would not be freed.
  std::weak_ptr<Session> weak = session;
  session->eventChannel->SetStreamHandler(std::make_unique<ui_engine::StreamHandlerFunctions>(
      [weak](const ChannelValue&,
             std::unique_ptr<ui_engine::EventSink> sink) -> std::unique_ptr<ui_engine::StreamHandlerError> {
        auto live = weak.lock();
        if (live == nullptr) return nullptr;
        // Forgotten so that a new listener gets the next snapshot even if its text equals the last
        // one sent to the previous listener.
        live->lastSnapshotText.clear();
        live->eventSink = std::move(sink);
        live->eventSink->Success(ChannelMap{{"type", "attached"}});
        return nullptr;
      },
      [weak](const ChannelValue&) -> std::unique_ptr<ui_engine::StreamHandlerError> {
        if (auto live = weak.lock()) live->eventSink.reset();
        return nullptr;
      }));
}

// The part of closing that belongs to the platform thread. The wake thread is told to stop but not
// joined, as that could block for the length of a wait.
void RuntimeBridge::CloseSession(Session& session) {
  session.closed = true;
  if (session.frameWake != nullptr) session.frameWake->stop = true;
  session.eventSink.reset();
  session.renderer.reset();
  if (messenger_->IsAvailable()) session.eventChannel.reset();
}

void RuntimeBridge::Close(std::uint64_t handle, Result result) {
  const auto found = sessions_.find(handle);
  // Closing an unknown or already closed session counts as success, so a repeated close does no
  // harm.
  if (found == sessions_.end()) return result->Success();
  auto session = found->second;
  CloseSession(*session);
  // Erased before the job is queued, so requests that arrive from now on are answered with
  // "closed".
  sessions_.erase(found);
  // Runs on the normal lane, behind the normal jobs queued earlier, so those still find the
  // engine's session. The success answer is posted after the join, when the wake thread is gone.
  EnqueueJob(
      [this, session, result]() mutable {
        engine_.sessionDestroy(session->handle);
        if (session->frameWake != nullptr) session->frameWake->stop = true;
        if (session->wakeThread.joinable()) session->wakeThread.join();
        PostCompletion([result] { result->Success(); });
      },
      false, false);
}

void RuntimeBridge::Request(std::uint64_t handle, const ChannelMap& arguments, Result result) {
  const auto* value = arguments.find("request");
  const auto* request = value == nullptr ? nullptr : value->as<std::string>();
  if (request == nullptr) return result->Error("invalidArgument", "Missing request");
  const auto found = sessions_.find(handle);
  // Handle 0 is let through: it stands for a request without a session and goes to the background
  // lane below.
  if (handle != 0 && found == sessions_.end()) return result->Error("closed", "Session closed");
  const auto* method = arguments.find("method");
  const auto* background = arguments.find("background");
  // The skim lane needs a frame wait function and a session with a renderer; a "skim" request
  // without them is queued like any other.
  const bool skim = method != nullptr && method->as<std::string>() != nullptr && *method->as<std::string>() == "skim" &&
                    frameWait_ != nullptr && found != sessions_.end() && found->second->renderer != nullptr;
  const bool toBackground =
      handle == 0 || (background != nullptr && background->as<bool>() != nullptr && *background->as<bool>());
  EnqueueJob(
      [this, handle, text = *request, result] {
        auto reply = RunEngineRequest(handle, text);
        PostCompletion([result, reply = std::move(reply)] { result->Success(reply); });
      },
      !skim && toBackground, skim);
}

void RuntimeBridge::PreviewUpdate(const std::string& method, std::uint64_t handle, const ChannelMap& arguments,
                                  Result result) {
  const auto found = sessions_.find(handle);
  if (found == sessions_.end() || found->second->closed) return result->Error("closed", "Session closed");
  auto& session = *found->second;
  if (session.renderer == nullptr) return result->Success();
  try {
    if (method == "previewBounds") {
      ApplyBounds(session, arguments, result);
    } else {
      ApplyOverlay(session, arguments, result);
    }
    // `ApplyBounds` and `ApplyOverlay` answer invalid arguments themselves, and a second answer
    // must not follow.
    if (result->answered()) return;
    // The text of an earlier failed frame, stored by `PumpSession`, is reported even though this
    // update itself went through.
    if (!session.failureText.empty()) return result->Error("previewFailed", session.failureText);
    result->Success();
  } catch (const std::exception& failure) {
    if (!result->answered()) result->Error("previewFailed", failure.what());
  }
}

void RuntimeBridge::ApplyBounds(Session& session, const ChannelMap& arguments, Result& result) {
  const auto left = ReadIntArgument(arguments, "left");
  const auto top = ReadIntArgument(arguments, "top");
  const auto width = ReadIntArgument(arguments, "width");
  const auto height = ReadIntArgument(arguments, "height");
  if (width < 0 || height < 0 || width > kMaxBoundsSide || height > kMaxBoundsSide) {
    return result->Error("previewFailed", "Invalid preview bounds");
  }
  std::vector<PreviewRect> occlusions;
  if (const auto* list = arguments.find("occlusions"); list != nullptr && list->is<ChannelList>()) {
    for (const auto& element : *list->as<ChannelList>()) {
      const auto* map = element.as<ChannelMap>();
      // Elements that are not maps are skipped without failing the call.
      if (map == nullptr) continue;
      const auto l = ReadIntArgument(*map, "left");
      const auto t = ReadIntArgument(*map, "top");
      // Sizes become edges: left 10 and width 300 give a right edge of 310. A missing width reads
      // as 0 and makes an empty hole.
      occlusions.push_back({l, t, l + ReadIntArgument(*map, "width"), t + ReadIntArgument(*map, "height")});
    }
  }
  session.renderer->SetBounds({left, top, left + width, top + height}, occlusions);
}

void RuntimeBridge::ApplyOverlay(Session& session, const ChannelMap& arguments, Result& result) {
  const auto width = ReadIntArgument(arguments, "width");
  const auto height = ReadIntArgument(arguments, "height");
  const auto* rgba = arguments.find("rgba");
  const auto* bytes = rgba == nullptr ? nullptr : rgba->as<ChannelBytes>();
  bool invalid = width < 0 || height < 0 || width > kMaxOverlaySide || height > kMaxOverlaySide;
  // The byte count matters only when both sides are positive: a 2 by 3 overlay needs exactly 24
  // bytes. A zero side is valid without any bytes and clears the overlay.
  if (!invalid && width > 0 && height > 0) {
    invalid =
        bytes == nullptr || bytes->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
  if (invalid) return result->Error("previewFailed", "Invalid preview overlay");
  const std::uint8_t* pixels = bytes != nullptr && !bytes->empty() ? bytes->data() : nullptr;
  session.renderer->SetOverlay(pixels, width, height, ReadIntArgument(arguments, "left"),
                               ReadIntArgument(arguments, "top"));
}

// Gives whatever is known at the time: the clock, origin and process id even without a session,
// the counters once the handle is found, and the renderer's figures while there is one.
ChannelMap RuntimeBridge::Diagnostics(std::uint64_t handle) const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  ChannelMap map;
  // Nanoseconds to milliseconds with the fraction kept: 1,500,000 becomes 1.5.
  map.set("qpcMs", static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e6);
  auto* view = registrar_.view();
  win32::POINT origin{};
  if (view != nullptr) win32::ClientToScreen(view->windowHandle(), &origin);
  map.set("screenLeft", static_cast<std::int32_t>(origin.x));
  map.set("screenTop", static_cast<std::int32_t>(origin.y));
  map.set("pid", static_cast<std::int64_t>(::getpid()));
  if (view != nullptr) {
    if (auto adapter = view->adapterDescription(); !adapter.empty()) map.set("uiAdapter", AsciiDescription(adapter));
  }
  const auto found = sessions_.find(handle);
  if (found == sessions_.end()) return map;
  const auto& session = *found->second;
  // Counts the generations folded into an outstanding message too, so it can run ahead of
  // "presented". It stays 0 for a session served by polling.
  map.set("completed", static_cast<std::int64_t>(session.frameWake ? session.frameWake->signalled.load() : 0));
  map.set("presented", static_cast<std::int64_t>(session.presentedCount));
  map.set("runtimeCoalescedSkimming", true);
  if (session.renderer == nullptr) return map;
  for (const auto& [key, value] : session.renderer->CollectStatistics()) map.set(key, value);
  map.set("renderAdapter", AsciiDescription(session.renderer->DescribeAdapter()));
  const auto rect = session.renderer->WindowRect();
  map.set("nativeScreenBounds",
          ChannelList{static_cast<std::int32_t>(rect.left), static_cast<std::int32_t>(rect.top),
                      static_cast<std::int32_t>(rect.right), static_cast<std::int32_t>(rect.bottom)});
  return map;
}

void RuntimeBridge::Teardown() {
  if (rootWindow_ != nullptr && timerId_ != 0) win32::KillTimer(rootWindow_, timerId_);
  // Unregistered early, because the delegate holds `this` and must not be called while the
  // sessions are taken apart.
  registrar_.UnregisterTopLevelWindowProcDelegate(delegateId_);
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise a worker that has just tested the condition but is not yet
    // asleep could miss the notification and sleep on, and the join below would hang.
    stopping_ = true;
  }
  for (auto* lane : {&normalLane_, &backgroundLane_, &skimLane_}) lane->wake.notify_all();
  for (auto& [handle, session] : sessions_) {
    // Also makes `PumpSession` return at once when the last `DrainCompletions` goes through the
    // sessions, which are still in the map then.
    session->closed = true;
    session->eventSink.reset();
    if (session->frameWake != nullptr) session->frameWake->stop = true;
    engine_.sessionDestroy(handle);
    if (session->wakeThread.joinable()) session->wakeThread.join();
  }
  for (auto* worker : {&normalWorker_, &backgroundWorker_, &skimWorker_}) {
    // A worker leaves only when its queue is empty, so after the joins the queued jobs have run
    // and no further completion can be added by them.
    if (worker->joinable()) worker->join();
  }
  // Messages no longer reach the bridge, so the completions still queued are answered here. It
  // must follow the joins, or late replies would be lost.
  DrainCompletions();
  posting_ = false;
  for (auto& [handle, session] : sessions_) {
    session->renderer.reset();
    if (messenger_->IsAvailable()) session->eventChannel.reset();
  }
  sessions_.clear();
}

void RegisterRuntimePlugin(ui_engine::PluginRegistrar& registrar, EngineApi engine) {
  auto plugin = std::make_unique<VelmorRuntimePlugin>(registrar, engine);
  // Taken before the move below. The registrar receives the owning pointer while the object stays
  // where it is, so the handler's raw pointer remains valid as long as the registrar keeps the
  // plugin.
  auto* bridge = &plugin->bridge();
  ui_engine::MethodChannel channel(*registrar.messenger(), "velmor_runtime");
  channel.SetMethodCallHandler(
      [bridge](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result) {
        bridge->HandleMethodCall(call, std::move(result));
      });
  registrar.AddPlugin(std::move(plugin));
}

}  // namespace velmor_native_bridge
