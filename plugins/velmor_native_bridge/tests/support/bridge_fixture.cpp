/*
 * Supplies both ends the bridge is tested between: a fake engine behind plain function pointers
 * and a host with a window, a view and a messenger. A test's call is encoded, sent from the app
 * end, answered by the plug-in and decoded into a shared slot, and it makes progress only while
 * the test spins the Qt loop. The engine functions carry no context, so they find the fake through
 * one global pointer, and a FakeEngine must outlive whatever may still call them. Its session
 * table is guarded by one mutex, and a condition variable wakes frame waits when a frame is
 * published or a session closes.
 */
#include "bridge_fixture.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <QElapsedTimer>
#include <QMetaObject>

namespace velmor_native_bridge::testing {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;
using ui_engine::Envelope;
using ui_engine::StandardMethodCodec;

QApplication& application() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so these are static
  // and not locals.
  static int argc = 1;
  static char name[] = "velmor_native_bridge_plugin_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);  // never destroyed: Qt's statics go first
  return *app;
}

bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  // The condition is tested before any event is processed, so one that already holds returns at
  // once.
  while (!done()) {
    if (clock.elapsed() > 10'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void spinFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// ---- the engine --------------------------------------------------------------------------------

namespace {
// Set by the constructor and cleared by the destructor; current() dereferences it unchecked, so an
// engine must exist whenever one of the functions runs.
FakeEngine* currentEngine = nullptr;
}

FakeEngine::FakeEngine() : device_(*velmor::gpu::D3D11CreateDevice(nullptr)) { currentEngine = this; }
FakeEngine::~FakeEngine() { currentEngine = nullptr; }
FakeEngine& FakeEngine::current() { return *currentEngine; }

EngineApi FakeEngine::api(bool withFrameWait) const {
  EngineApi api{.sessionCreate = &sessionCreate,
                .sessionDestroy = &sessionDestroy,
                .sessionRequest = &sessionRequest,
                .stringFree = &stringFree,
                .frameAcquire = &frameAcquire,
                .frameRelease = &frameRelease,
                .findFrameWait = nullptr};
  // The finder itself is set in both cases. Without frame wait it returns null, which presents an
  // engine that lacks the function.
  if (withFrameWait) {
    api.findFrameWait = []() -> FrameWaitFunction { return &FakeEngine::frameWait; };
  } else {
    api.findFrameWait = []() -> FrameWaitFunction { return nullptr; };
  }
  return api;
}

void FakeEngine::publishFrame(std::uint64_t session, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& pixels) {
  // The texture must be shareable, because frameAcquire hands out its shared handle.
  auto texture = *device_->CreateTexture2D({.width = width,
                                            .height = height,
                                            .format = velmor::gpu::Format::B8G8R8A8_UNORM,
                                            .bind_flags = velmor::gpu::BIND_RENDER_TARGET,
                                            .misc_flags = velmor::gpu::RESOURCE_MISC_SHARED});
  // Copied row by row because the texture's row pitch may exceed the packed source row: at width 3
  // the source advances 12 bytes, the target a whole pitch. `pixels` must hold width * height * 4
  // bytes.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(texture->pixels().data() + std::size_t{y} * texture->row_pitch(),
                pixels.data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
  }
  {
    // The texture is complete before it is published under the lock, so an acquire cannot see half
    // a frame.
    std::lock_guard lock(mutex_);
    auto& s = sessions_[session];
    s.newest = texture;
    s.generation += 1;
  }
  changed_.notify_all();
}

void FakeEngine::publishSolid(std::uint64_t session, std::uint32_t width, std::uint32_t height,
                              std::array<std::uint8_t, 4> bgra) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  // Steps one pixel at a time: a 2 x 2 frame is 16 bytes, written at offsets 0, 4, 8 and 12.
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], bgra.data(), 4);
  publishFrame(session, width, height, pixels);
}

std::uint64_t FakeEngine::generation(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // Indexing adds an entry for an unknown session, which then reads as generation 0.
  return sessions_[session].generation;
}

std::uint64_t FakeEngine::sessionCreate() {
  auto& e = current();
  // Returns before a handle is taken, so a failed create leaves the numbering and the `created`
  // count as they were. Handles start at 1, which keeps 0 free for failure.
  if (e.failCreate) return 0;
  std::lock_guard lock(e.mutex_);
  const auto handle = e.next_++;
  e.sessions_[handle] = {};
  ++e.created;
  return handle;
}

void FakeEngine::sessionDestroy(std::uint64_t handle) {
  auto& e = current();
  {
    std::lock_guard lock(e.mutex_);
    auto found = e.sessions_.find(handle);
    // An unknown or already closed handle is ignored, so `destroyed` counts a session once however
    // often this is called.
    if (found == e.sessions_.end() || found->second.closed) return;
    // The entry is marked and not erased, because a frameWait in progress holds an iterator to it.
    found->second.closed = true;
    e.destroyedHandles.push_back(handle);
  }
  ++e.destroyed;
  // Wakes the waits so that those on this session see it closed and return -1 without sitting out
  // their time-out.
  e.changed_.notify_all();
}

char* FakeEngine::sessionRequest(std::uint64_t handle, const char* request) {
  auto& e = current();
  // Runs without the mutex, so a reply that blocks on a latch does not stop frames, waits or other
  // requests. With no script set, the answer is a fixed null value.
  std::optional<std::string> text =
      e.reply ? e.reply(handle, request) : std::optional<std::string>(R"({"value":null})");
  if (!text) return nullptr;
  // Allocated with malloc, to match the free() in stringFree.
  return ::strdup(text->c_str());
}

void FakeEngine::stringFree(char* reply) { std::free(reply); }

VelmorFrameLease* FakeEngine::frameAcquire(std::uint64_t handle) {
  auto& e = current();
  std::lock_guard lock(e.mutex_);
  auto found = e.sessions_.find(handle);
  // No session, a closed one and one without a frame yet all give a null lease, and `acquired` is
  // not raised.
  if (found == e.sessions_.end() || found->second.closed || found->second.newest == nullptr) return nullptr;
  const auto& texture = found->second.newest;
  const auto& desc = texture->GetDesc();
  ++e.acquired;
  // Flipping bit 40 gives a handle that differs from the texture's real one.
  const auto shared = *texture->GetSharedHandle() ^ (e.corruptHandles ? std::uint64_t{1} << 40 : 0);
  // Height goes in the upper 32 bits and width in the lower, so 320 x 240 is (240 << 32) | 320.
  // The heap-allocated shared_ptr keeps this texture alive until the lease is released, even if a
  // newer frame replaces it.
  return new VelmorFrameLease{shared, (std::uint64_t{desc.height} << 32) | desc.width,
                              new std::shared_ptr<velmor::gpu::Texture2D>(texture)};
}

void FakeEngine::frameRelease(VelmorFrameLease* lease) {
  if (lease == nullptr) return;
  // The cast must name the type frameAcquire allocated; deleting it drops the lease's hold on the
  // texture.
  delete static_cast<const std::shared_ptr<velmor::gpu::Texture2D>*>(lease->frame);
  delete lease;
  ++current().released;
}

// Gives 1 with the new generation, 0 on time-out with the current one, and -1 when the session is
// unknown or closed or there is nowhere to write.
std::int32_t FakeEngine::frameWait(std::uint64_t handle, std::uint64_t last, std::uint32_t timeoutMs,
                                   std::uint64_t* generation) {
  auto& e = current();
  ++e.waiting;
  // Lowers the count on every return path. It is declared before the lock, so the count falls
  // after the mutex is released.
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{e.waiting};
  std::unique_lock lock(e.mutex_);
  // Fixed once, so wake-ups for other sessions do not prolong the wait. A request for 5000 ms is
  // cut to 1000.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 1000));
  for (;;) {
    auto found = e.sessions_.find(handle);
    if (found == e.sessions_.end() || found->second.closed || generation == nullptr) {
      return -1;
    }
    // Compares for difference, so several frames since `last` are reported as one: with last 1 and
    // generation 4 the caller gets 4 at once.
    if (found->second.generation != last) {
      *generation = found->second.generation;
      return 1;
    }
    // The lock is dropped while waiting, but `found` stays valid: sessions are not erased, and
    // inserting into a map leaves its iterators intact.
    if (e.changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      *generation = found->second.generation;
      return 0;
    }
  }
}

// ---- the host ----------------------------------------------------------------------------------

class TestHost::TestView final : public ui_engine::View {
 public:
  explicit TestView(QWidget* widget) : widget_(widget) {}
  QWidget* nativeWindow() const noexcept override { return widget_; }
  win32::HWND windowHandle() const override { return win32::windowFor(widget_); }
  std::string adapterDescription() const override { return "software"; }

 private:
  QWidget* widget_;
};

TestHost::TestHost(bool withView, QSize size) {
  // Qt needs the application object before the first widget is made.
  application();
  root_ = std::make_unique<QWidget>();
  root_->resize(size);
  // Owned by root_ as its Qt parent, so the raw pointer is not deleted here.
  viewWidget_ = new QWidget(root_.get());
  viewWidget_->setGeometry(QRect(QPoint(0, 0), size));
  viewWidget_->setAutoFillBackground(true);
  QPalette palette = viewWidget_->palette();
  palette.setColor(QPalette::Window, QColor(0, 128, 255));  // the UI beneath the preview
  viewWidget_->setPalette(palette);
  root_->show();
  if (withView) view_ = std::make_unique<TestView>(viewWidget_);
  // Jobs are queued to the application's thread and run when its loop is spun, even if posted from
  // that thread. A test that blocks without spinning gets no replies.
  messenger_ = ui_engine::EngineMessenger::create([](std::function<void()> job) {
    QMetaObject::invokeMethod(&application(), std::move(job), Qt::QueuedConnection);
  });
  win32::SetWindowProcedure(win32::windowFor(root_.get()), [this](win32::HWND window, win32::UINT message,
                                                                  win32::WPARAM wParam, win32::LPARAM lParam) {
    // Delegates are asked in order of registration, and the first to answer ends the search.
    // Messages nobody answers are not counted in `handled`.
    for (auto& [id, delegate] : delegates_) {
      if (auto answer = delegate(window, message, wParam, lParam)) {
        ++handled[message];
        return *answer;
      }
    }
    return win32::DefWindowProcW(window, message, wParam, lParam);
  });
}

TestHost::~TestHost() {
  // The plug-ins go while the window procedure is still in place; it is then removed because it
  // captures `this`.
  teardown();
  win32::SetWindowProcedure(win32::windowFor(root_.get()), {});
}

void TestHost::teardown() {
  // Tests may tear down early, and the destructor calls this again.
  if (tornDown_) return;
  tornDown_ = true;
  while (!plugins_.empty()) plugins_.pop_back();
  messenger_->shutdown();
}

int TestHost::RegisterTopLevelWindowProcDelegate(ui_engine::TopLevelWindowProcDelegate delegate) {
  delegates_.emplace(nextDelegate_, std::move(delegate));
  return nextDelegate_++;
}

void TestHost::UnregisterTopLevelWindowProcDelegate(int id) { delegates_.erase(id); }

// Valid only between registration and teardown, and the cast is unchecked: the first plug-in must
// be the runtime one.
RuntimeBridge& TestHost::bridge() { return static_cast<VelmorRuntimePlugin&>(*plugins_.front()).bridge(); }

std::shared_ptr<std::optional<Envelope>> TestHost::send(const std::string& method, const ChannelValue& arguments) {
  // The callback shares the slot, so a reply may still arrive after the caller has let go of it.
  auto slot = std::make_shared<std::optional<Envelope>>();
  messenger_->appEnd().Send(
      "velmor_runtime", StandardMethodCodec::encodeMethodCall({method, arguments}),
      [slot](std::span<const std::uint8_t> reply) {
        // An empty reply carries no envelope and stands for a method nobody implements.
        if (reply.empty()) {
          *slot = Envelope(std::unexpected(ui_engine::ChannelError{"notImplemented", {}, {}, {}}));
          return;
        }
        auto decoded = StandardMethodCodec::decodeEnvelope(reply);
        *slot = decoded ? *decoded : Envelope(std::unexpected(ui_engine::ChannelError{"undecodable", {}, {}, {}}));
      });
  return slot;
}

Envelope TestHost::call(const std::string& method, const ChannelValue& arguments) {
  auto slot = send(method, arguments);
  // A call that gets no answer becomes a "timeout" error, so a test fails with a readable value
  // instead of hanging.
  if (!spinUntil([&] { return slot->has_value(); })) {
    return Envelope(std::unexpected(ui_engine::ChannelError{"timeout", {}, {}, {}}));
  }
  return **slot;
}

std::shared_ptr<TestHost::Events> TestHost::listen(const std::string& sessionId) {
  auto events = std::make_shared<Events>();
  const auto channel = "velmor_runtime/sessions/" + sessionId;
  // The handler is in place before "listen" is sent, so events emitted right away are kept.
  messenger_->appEnd().SetMessageHandler(channel,
                                         [events](std::span<const std::uint8_t> message, ui_engine::BinaryReply) {
                                           if (auto decoded = StandardMethodCodec::decodeEnvelope(message))
                                             events->received.push_back(*decoded);
                                         });
  bool answered = false;
  messenger_->appEnd().Send(channel, StandardMethodCodec::encodeMethodCall({"listen", ChannelValue()}),
                            [&answered](std::span<const std::uint8_t>) { answered = true; });
  spinUntil([&] { return answered; });
  return events;
}

// The message handler stays set, so an event sent after the cancel would still show up in the list
// from listen().
void TestHost::cancel(const std::string& sessionId) {
  bool answered = false;
  messenger_->appEnd().Send("velmor_runtime/sessions/" + sessionId,
                            StandardMethodCodec::encodeMethodCall({"cancel", ChannelValue()}),
                            [&answered](std::span<const std::uint8_t>) { answered = true; });
  spinUntil([&] { return answered; });
}

ChannelValue valueOf(const Envelope& reply) {
  if (reply) return *reply;
  return ChannelValue("error " + reply.error().code + ": " + reply.error().message.value_or(""));
}

ChannelValue createArguments() { return ChannelMap{{"contractVersion", std::int32_t{1}}}; }

std::string createSession(TestHost& host) {
  auto reply = host.call("createSession", createArguments());
  if (!reply) return {};
  const auto* map = reply->as<ChannelMap>();
  const auto* id = map == nullptr ? nullptr : map->find("sessionId");
  // A missing or non-text id gives an empty string, just as a failed call does, so callers test
  // for empty.
  return id != nullptr && id->as<std::string>() != nullptr ? *id->as<std::string>() : std::string();
}

}  // namespace velmor_native_bridge::testing
