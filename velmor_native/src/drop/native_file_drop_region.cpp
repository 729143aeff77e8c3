/*
 * Makes the area around a child widget take native file drops. Bounds flow out from the reporter
 * through report and sendRegion to the connection; drop events flow in to handleDropEvent, which
 * turns them into onEnter, onExit and onDrop. session_ holds the accepted drag until it ends, and
 * its end goes together with a release to the native side. Callbacks given to the connection and
 * the frame clock test the shared alive_ flag first.
 */
#include <stdexcept>

#include <velmor_native/native_file_drop.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {
namespace {

using integrations::platform::LocalMediaFile;

// A release that nobody waits for; without the plug-in there is nothing to release.
async::Task<void> releaseQuietly(std::shared_ptr<NativeFileDropConnection> connection, std::int64_t session) {
  // The connection is held by value, so it lasts until the reply even if the region is gone or has
  // moved to another id.
  try {
    co_await connection->release(session);
  } catch (const ui_engine::MissingHandlerException&) {}
}

}  // namespace

NativeFileDropRegion::NativeFileDropRegion(std::string id, NativeDropConfiguration configuration, Callbacks callbacks,
                                           QWidget* child, QWidget* parent)
    : QWidget(parent),
      id_(std::move(id)),
      configuration_(std::move(configuration)),
      callbacks_(std::move(callbacks)),
      reporter_(new NativeBoundsReporter([this](const std::optional<QRectF>& rect) { report(rect); }, child, this)) {
  connectRegion();
  scheduleCheck();
}

// Clears alive_ first so that callbacks already handed out do nothing. An open session is released
// without onExit.
NativeFileDropRegion::~NativeFileDropRegion() {
  *alive_ = false;
  connection_->dispose();
  if (session_) releaseQuietly(connection_, *std::exchange(session_, std::nullopt)).detach();
}

void NativeFileDropRegion::connectRegion() {
  connection_ = NativeFileDropConnection::create(id_, false, [this, alive = alive_](NativeFileDropEvent event) {
    return *alive ? handleDropEvent(std::move(event))
                  : [](NativeFileDropEvent) -> async::Task<void> { co_return; }(std::move(event));
  });
  connection_->bind();
}

void NativeFileDropRegion::setId(std::string id) {
  if (id == id_) return;
  if (session_) {
    releaseQuietly(connection_, *std::exchange(session_, std::nullopt)).detach();
    if (callbacks_.onExit) callbacks_.onExit();
  }
  connection_->dispose();
  // Forgotten so that report's comparison does not hold back the first region for the new id.
  lastRect_.reset();
  lastConfiguration_.reset();
  id_ = std::move(id);
  connectRegion();
  scheduleCheck();
}

void NativeFileDropRegion::setConfiguration(NativeDropConfiguration configuration) {
  configuration_ = std::move(configuration);
  scheduleCheck();
}

void NativeFileDropRegion::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void NativeFileDropRegion::setDropEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  scheduleCheck();
}

bool NativeFileDropRegion::active() const { return enabled_ && NativeBoundsReporter::windowRect(this).has_value(); }

// A change of what the region shows: the bounds are reported afresh and the state is checked
// after the next frame.
void NativeFileDropRegion::scheduleCheck() {
  reporter_->setCallback([this](const std::optional<QRectF>& rect) { report(rect); });
  if (checkScheduled_) return;
  ui::FrameClock* clock = nullptr;
  try {
    clock = &ui::FrameClock::of(this);
  } catch (const std::logic_error&) {
    // checkScheduled_ is still false here, so a later change tries again once a frame clock can be
    // found.
    return;
  }
  checkScheduled_ = true;
  clock->afterNextFrame([this, alive = alive_] {
    if (*alive) afterFrame();
  });
}

void NativeFileDropRegion::afterFrame() {
  checkScheduled_ = false;
  if (!connection_->isOwner()) return;
  if (!active() && session_) {
    endSession();
    lastRect_.reset();
    sendRegion(std::nullopt);
  } else if (lastRect_) {
    report(lastRect_);
  }
}

void NativeFileDropRegion::endSession() {
  // Needs an open session. It is cleared before onExit runs, so a callback that re-enters the
  // region finds none to end twice.
  const std::int64_t session = *std::exchange(session_, std::nullopt);
  if (callbacks_.onExit) callbacks_.onExit();
  releaseQuietly(connection_, session).detach();
}

void NativeFileDropRegion::report(const std::optional<QRectF>& reported) {
  if (!connection_->isOwner()) return;
  // The copy matters: afterFrame passes lastRect_ itself by reference, and it is overwritten
  // below. While inactive, reported bounds turn into no region.
  const std::optional<QRectF> rect = active() ? reported : std::nullopt;
  if (rect == lastRect_ && lastConfiguration_ == configuration_) return;
  lastRect_ = rect;
  lastConfiguration_ = configuration_;
  if (!rect && session_) endSession();
  sendRegion(rect);
}

void NativeFileDropRegion::sendRegion(std::optional<QRectF> rect) {
  connection_->setRegion(rect, configuration_).detach();
}

async::Task<void> NativeFileDropRegion::handleDropEvent(NativeFileDropEvent event) {
  if (!connection_->isOwner()) co_return;
  // Held locally because setId can replace connection_ during an await; the release still goes out
  // over the connection the event came from.
  const auto connection = connection_;
  switch (event.phase) {
    case NativeFileDropPhase::move:
      co_return;
    case NativeFileDropPhase::exit:
      if (session_ != event.session) co_return;
      session_.reset();
      if (callbacks_.onExit) callbacks_.onExit();
      co_await connection->release(event.session);
      co_return;
    case NativeFileDropPhase::enter:
      // A refused drag is released and not stored, so a following exit or drop does not match
      // session_ and is ignored.
      if (!active() || !configuration_.accepts(event.files)) {
        co_await connection->release(event.session);
        co_return;
      }
      // If drag 3 is open and 4 enters, 3 gets its onExit before 4 gets its onEnter.
      if (session_ && *session_ != event.session) endSession();
      session_ = event.session;
      if (callbacks_.onEnter) callbacks_.onEnter(event.files);
      co_return;
    case NativeFileDropPhase::drop:
      break;
  }
  if (session_ != event.session) co_return;
  // Cleared before the callback is awaited, so that neither the destructor nor setId releases the
  // same session a second time.
  session_.reset();
  // co_await is not allowed inside a catch block, so the exception is kept until the release is
  // done. After the callback only locals are used, as the region may be destroyed by then.
  std::exception_ptr failure;
  try {
    // Checked again because the region or its configuration may have changed since the enter.
    if (active() && configuration_.accepts(event.files)) {
      if (callbacks_.onDrop) co_await callbacks_.onDrop(event.files);
    } else if (callbacks_.onExit) {
      callbacks_.onExit();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Released whatever the drop callback did; its failure follows.
  co_await connection->release(event.session);
  if (failure) std::rethrow_exception(failure);
}

void NativeFileDropRegion::resizeEvent(QResizeEvent*) { reporter_->setGeometry(rect()); }

NativeProjectDropRegion::NativeProjectDropRegion(std::string id, NativeFileDropPolicy policy, MediaCallbacks callbacks,
                                                 QWidget* child, QWidget* parent)
    : NativeFileDropRegion(std::move(id), configurationOf(policy), wrap(std::move(callbacks)), child, parent),
      policy_(policy) {}

NativeFileDropRegion::Callbacks NativeProjectDropRegion::wrap(MediaCallbacks callbacks) {
  auto filesOf = [](const Paths& paths) {
    Files files;
    for (const std::string& path : paths) files.push_back(LocalMediaFile{path});
    return files;
  };
  Callbacks wrapped;
  wrapped.onExit = std::move(callbacks.onExit);
  // An absent callback stays absent, because the base class tests for that before calling.
  if (callbacks.onEnter) {
    wrapped.onEnter = [onEnter = std::move(callbacks.onEnter), filesOf](const Paths& paths) {
      onEnter(filesOf(paths));
    };
  }
  if (callbacks.onDrop) {
    wrapped.onDrop = [onDrop = std::move(callbacks.onDrop), filesOf](Paths paths) { return onDrop(filesOf(paths)); };
  }
  return wrapped;
}

}  // namespace velmor::native
