// A stand-in application module: reports its entry, and on request post-frame callbacks, frame
// timings and a slow exit, on the channel "test/app".

#include <algorithm>
#include <string>

#include <velmor_ui_engine/app_host.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace {

using namespace velmor::ui_engine;

void report(AppHost* host, const std::string& method, ChannelValue arguments = {}) {
  host->messenger().Send("test/app", StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velmor_app_main(AppHost* host, int argc,
                                                                      const char* const* argv) {
  ChannelList arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(ChannelValue(argv[i]));
  const bool terminated = argv[argc] == nullptr;
  auto has = [&](const char* flag) {
    return std::any_of(argv, argv + argc, [&](const char* a) { return std::string(a) == flag; });
  };
  report(host, "entry", ChannelMap{{"arguments", arguments}, {"terminated", terminated}});
  if (has("post-frame")) {
    host->addPostFrameCallback([host] { report(host, "frame"); });
    host->setFrameTimingsCallback([host](const FrameTiming& t) {
      report(host, "timing", ChannelList{t.vsyncStartMicros, t.buildMicros, t.rasterMicros, t.totalMicros});
    });
    host->scheduleFrame();
  }
  // A slow exit never answers: the engine gives up after 5 s.
  const bool slow = has("slow-exit");
  host->setExitHandler([host, slow](std::function<void()> ready) {
    report(host, "exit");
    if (!slow) ready();
  });
  return has("fail") ? 3 : 0;
}
