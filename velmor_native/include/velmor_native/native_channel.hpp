#pragma once
// The app end of the window plug-in's channels as the views use them.
//
// Views reach the plug-in through the process's default messenger, which the application's entry
// installs once (tests install theirs). Without one every call fails as a missing plug-in, so the
// views behave as they do where the plug-in is absent.
//
// `setAsyncMethodHandler` installs a handler whose reply may wait: the reply is sent when its task
// ends. A `ChannelException` answers its error, `MissingHandlerException` and
// `AppMethodChannel::NotImplemented` answer "not implemented", any other failure the error "error".

#include <functional>
#include <string>
#include <string_view>

#include <velmor_async/task.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native {

// Null until installed. Not owned: the installer keeps it alive while installed.
[[nodiscard]] ui_engine::BinaryMessenger* defaultMessenger() noexcept;
void setDefaultMessenger(ui_engine::BinaryMessenger* messenger) noexcept;

// Calls `method` on `channel` over the default messenger; fails with MissingHandlerException
// when there is none.
[[nodiscard]] async::Task<ui_engine::ChannelValue> invokeNative(std::string channel, std::string method,
                                                                ui_engine::ChannelValue arguments = {});

using AsyncMethodHandler = std::function<async::Task<ui_engine::ChannelValue>(ui_engine::MethodCall call)>;
// Installs `handler` (empty: removes it) on the default messenger's `channel`.
void setAsyncMethodHandler(const std::string& channel, AsyncMethodHandler handler);

// Runs `job` right after the current task: on the thread's executor, else in the Qt loop.
void postAfterCurrentTask(std::function<void()> job);

// The debug log of the window plug-in's views (qDebug).
void nativeDebugLog(std::string_view line);

}  // namespace velmor::native
