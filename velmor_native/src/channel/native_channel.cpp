/*
 * Carries method calls in both directions over one process-wide messenger: invokeNative sends a
 * call out and awaits its result, while setAsyncMethodHandler decodes incoming messages and has
 * each one answered when the handler's task ends. Both look the messenger up at the moment they
 * are called, so setDefaultMessenger has to run first for either to reach it. Two helpers queue a
 * job for after the current task and write a debug line.
 */
#include <velmor_native/native_channel.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QMetaObject>

#include <velmor_async/executor.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::native {
namespace {

using ui_engine::BinaryReply;
using ui_engine::ChannelError;
using ui_engine::ChannelValue;
using ui_engine::StandardMethodCodec;

ui_engine::BinaryMessenger*& installed() noexcept {
  static ui_engine::BinaryMessenger* messenger = nullptr;
  return messenger;
}

// Answers one call when its handler's task ends.
async::Task<void> answer(AsyncMethodHandler handler, ui_engine::MethodCall call, BinaryReply reply) {
  try {
    const ChannelValue value = co_await handler(std::move(call));
    reply(StandardMethodCodec::encodeSuccessEnvelope(value));
  } catch (const ui_engine::ChannelException& e) {
    reply(StandardMethodCodec::encodeErrorEnvelope(e.error()));
  } catch (const ui_engine::MissingHandlerException&) {
    // Empty bytes instead of an envelope mark a call that nobody handles, which keeps it distinct
    // from a handler that failed.
    reply({});
  } catch (const ui_engine::AppMethodChannel::NotImplemented&) {
    reply({});
  } catch (const std::exception& e) {
    reply(StandardMethodCodec::encodeErrorEnvelope(ChannelError{"error", e.what(), ChannelValue(), std::nullopt}));
    // The caller has its "error" reply by now; the rethrow makes the detached task fail as well.
    throw;
  }
}

}  // namespace

ui_engine::BinaryMessenger* defaultMessenger() noexcept { return installed(); }
void setDefaultMessenger(ui_engine::BinaryMessenger* messenger) noexcept { installed() = messenger; }

async::Task<ChannelValue> invokeNative(std::string channel, std::string method, ChannelValue arguments) {
  ui_engine::BinaryMessenger* messenger = defaultMessenger();
  if (messenger == nullptr) throw ui_engine::MissingHandlerException(channel, method);
  const ui_engine::AppMethodChannel app(*messenger, channel);
  co_return co_await app.invokeMethod(method, arguments);
}

void setAsyncMethodHandler(const std::string& channel, AsyncMethodHandler handler) {
  ui_engine::BinaryMessenger* messenger = defaultMessenger();
  if (messenger == nullptr) return;
  // An empty function means removal; wrapped in the lambda below it would stay installed and fail
  // when called.
  if (!handler) {
    messenger->SetMessageHandler(channel, {});
    return;
  }
  messenger->SetMessageHandler(
      channel, [handler = std::move(handler)](std::span<const std::uint8_t> message, BinaryReply reply) {
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call) {
          reply(StandardMethodCodec::encodeErrorEnvelope(
              ChannelError{"invalidMessage", call.error().message, ChannelValue(), std::nullopt}));
          return;
        }
        // Detached because this callback returns before the handler's task has to finish. The
        // coroutine takes its arguments by value, so it keeps its own copy of the handler even if
        // the channel's handler is replaced meanwhile.
        answer(handler, std::move(*call), reply).detach();
      });
}

void postAfterCurrentTask(std::function<void()> job) {
  if (async::Executor* executor = async::Executor::current()) {
    executor->post([job = std::move(job)] { job(); });
    return;
  }
  // Queued even on the same thread, so the job cannot run inside this call.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
}

void nativeDebugLog(std::string_view line) { qDebug().noquote() << QString::fromUtf8(line.data(), line.size()); }

}  // namespace velmor::native
