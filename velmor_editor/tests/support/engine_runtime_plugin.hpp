#pragma once
// A "velmor_runtime" handler on the platform end of a real messenger that hands each "request" to
// the built engine library on a worker thread and answers its reply text, as the preview bridge
// does; the engine-wide operations (caption files among them) need no session. Other channel
// methods are not implemented. Header-only: only the programs that load the engine include it.

#include <memory>
#include <string>

#include <loopback_runtime_session.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::editor::testing {

class EngineRuntimePlugin {
 public:
  EngineRuntimePlugin(ui_engine::BinaryMessenger& platform, async::Executor& executor,
                      execution::test::EngineFunctions engine)
      : platform_(platform), channel_(platform, "velmor_runtime"), worker_(executor, "engine-requests") {
    auto functions = std::make_shared<const execution::test::EngineFunctions>(std::move(engine));
    channel_.SetMethodCallHandler(
        [this, functions](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> result) {
          const auto* map = call.arguments.as<ui_engine::ChannelMap>();
          const ui_engine::ChannelValue* text = map != nullptr ? map->find("request") : nullptr;
          if (call.method != "request" || text == nullptr || text->as<std::string>() == nullptr) {
            result->NotImplemented();
            return;
          }
          ++requests;
          std::string request = *text->as<std::string>();
          auto reply = worker_.call([functions, request = std::move(request)] {
            return execution::test::engineRequest(*functions, 0, request);
          });
          answer(std::move(reply), std::move(result)).detach();
        });
  }
  ~EngineRuntimePlugin() {
    worker_.stop();
    if (platform_.IsAvailable()) channel_.SetMethodCallHandler({});
  }

  int requests = 0;

 private:
  static async::Task<void> answer(async::WorkerCall<std::string> reply,
                                  std::unique_ptr<ui_engine::MethodResult> result) {
    std::string text = co_await reply;
    result->Success(ui_engine::ChannelValue(std::move(text)));
  }

  ui_engine::BinaryMessenger& platform_;
  ui_engine::MethodChannel channel_;
  async::Worker worker_;
};

}  // namespace velmor::editor::testing
