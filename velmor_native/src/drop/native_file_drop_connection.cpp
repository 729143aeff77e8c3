/*
 * Carries file drop traffic between one region and the native side. bind makes the connection
 * answer its channel; incoming "event" calls are parsed by eventFrom and handed to the callback,
 * while setRegion and release go the other way. Events and regions pass only while the connection
 * owns the channel, and dispose gives that up for good.
 */
#include <velmor_native/native_file_drop.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {
namespace {

using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

NativeFileDropPhase phaseNamed(const ChannelValue* value) {
  const auto* name = value == nullptr ? nullptr : value->as<std::string>();
  if (name != nullptr) {
    if (*name == "enter") return NativeFileDropPhase::enter;
    if (*name == "move") return NativeFileDropPhase::move;
    if (*name == "exit") return NativeFileDropPhase::exit;
    if (*name == "drop") return NativeFileDropPhase::drop;
  }
  throw NativeArgumentError("phase", "Unknown file drop phase");
}

// Coordinates may arrive as integers too; a missing one counts as 0.
double numberOr0(const ChannelValue* value) {
  if (value == nullptr) return 0;
  if (const auto* d = value->as<double>()) return *d;
  return static_cast<double>(value->integerOr(0));
}

// phase and session are required and throw when unusable; x and y fall back to 0, and a missing or
// null file list stays empty. One bad file entry rejects the whole event.
NativeFileDropEvent eventFrom(const ChannelValue& arguments) {
  const auto* map = arguments.as<ChannelMap>();
  if (map == nullptr) throw NativeArgumentError("event", "Expected a file drop event map");
  NativeFileDropEvent event;
  event.phase = phaseNamed(map->find("phase"));
  const ChannelValue* session = map->find("session");
  if (session == nullptr || !session->isInteger()) throw NativeArgumentError("session", "Expected a session");
  event.session = session->integerOr(0);
  event.position = QPointF(numberOr0(map->find("x")), numberOr0(map->find("y")));
  if (const ChannelValue* files = map->find("files"); files != nullptr && !files->isNull()) {
    const auto* list = files->as<ChannelList>();
    if (list == nullptr) throw NativeArgumentError("files", "Expected a list of files");
    for (const ChannelValue& file : *list) {
      const auto* entry = file.as<ChannelMap>();
      const ChannelValue* path = entry == nullptr ? nullptr : entry->find("path");
      if (path == nullptr || !path->is<std::string>()) throw NativeArgumentError("files", "Expected a file path");
      event.files.push_back(*path->as<std::string>());
    }
  }
  return event;
}

// Built outside the coroutines: g++ 12 cannot keep an initialiser list's array in a frame.
ChannelValue ensureArguments(const std::string& id, bool hidesSourceImage) {
  return ChannelMap{{"id", id}, {"hidesSourceImage", hidesSourceImage}};
}

// An empty answer as a task, since both branches of the handler in bind must have the same type.
async::Task<ChannelValue> nothing() { co_return ChannelValue(); }

// Clears the region natively unless another connection took the channel over meanwhile.
async::Task<void> clearRegionIfUnowned(std::string channel) {
  if (NativeChannelBinding(channel).hasOwner()) co_return;
  try {
    // Sent without arguments, as setRegion does when it has no rect.
    co_await invokeNative(std::move(channel), "setRegion");
  } catch (const ui_engine::MissingHandlerException&) {}
}

}  // namespace

std::shared_ptr<NativeFileDropConnection> NativeFileDropConnection::create(std::string id, bool hidesSourceImage,
                                                                           EventCallback onEvent) {
  return std::shared_ptr<NativeFileDropConnection>(
      new NativeFileDropConnection(std::move(id), hidesSourceImage, std::move(onEvent)));
}

NativeFileDropConnection::NativeFileDropConnection(std::string id, bool hidesSourceImage, EventCallback onEvent)
    : id_(std::move(id)), hidesSourceImage_(hidesSourceImage), onEvent_(std::move(onEvent)), binding_(channel()) {}

void NativeFileDropConnection::bind() {
  if (disposed_) throw std::logic_error("Cannot bind a disposed drop connection");
  // weak_from_this works only once a shared_ptr owns the object, which is why binding is a step
  // after create and not part of the constructor. The weak pointer keeps the handler from holding
  // the connection alive.
  std::weak_ptr<NativeFileDropConnection> weak = weak_from_this();
  binding_.bind([weak](ui_engine::MethodCall call) {
    const auto self = weak.lock();
    return self ? self->handle(std::move(call)) : nothing();
  });
}

bool NativeFileDropConnection::isOwner() const { return !disposed_ && binding_.isOwner(); }

async::Task<ChannelValue> NativeFileDropConnection::handle(ui_engine::MethodCall call) {
  if (!isOwner() || call.method != "event") co_return ChannelValue();
  // Keeps the connection alive while the callback runs, as its last outside owner may let go of it
  // meanwhile.
  const auto self = shared_from_this();
  NativeFileDropEvent event = eventFrom(call.arguments);
  if (onEvent_) co_await onEvent_(std::move(event));
  co_return ChannelValue();
}

async::Task<void> NativeFileDropConnection::setRegion(std::optional<QRectF> rect,
                                                      NativeDropConfiguration configuration) {
  if (!isOwner()) co_return;
  const auto self = shared_from_this();
  // The newest call wins: if call 2 starts while call 1 waits for ensureRegion, call 1 then finds
  // generation_ at 2 and stops, so its older rect is not sent after the newer one.
  const int generation = ++generation_;
  try {
    co_await invokeNative(mainChannel, "ensureRegion", ensureArguments(id_, hidesSourceImage_));
    if (generation != generation_ || !isOwner()) co_return;
    ChannelValue arguments;
    if (rect) arguments = configuration.regionArguments(*rect);
    co_await invokeNative(channel(), "setRegion", std::move(arguments));
  } catch (const ui_engine::MissingHandlerException&) {}
}

// Checks no ownership, so a session can still be released after dispose, as NativeFileDropRegion's
// destructor does.
async::Task<ChannelValue> NativeFileDropConnection::release(std::int64_t session) {
  return invokeNative(channel(), "release", ChannelMap{{"session", ui_engine::channelInteger(session)}});
}

void NativeFileDropConnection::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  if (!binding_.unbind()) return;
  // Put off so that a new connection on the same channel can bind first, in which case its region
  // is left alone. The channel name is copied because this object may be gone by then.
  postAfterCurrentTask([channel = channel()] { clearRegionIfUnowned(channel).detach(); });
}

}  // namespace velmor::native
