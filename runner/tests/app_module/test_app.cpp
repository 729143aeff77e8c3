// A stand-in application module for the runner's tests. It prints what it sees on standard
// output, one fact a line:
//   argument <index> <text>     each entry argument ("<empty>" for an empty one)
//   geometry <x> <y> <w> <h> min <w> <h>   the top-level window in physical pixels, after the first frame
//   exit-requested              when the window closes
//   app-info <version> <build>  the window plug-in's application information, asked at entry
//   chrome-ready                the custom title bar is on, with a maximize button at x 1200..1240
//   state <maximized> <hovered> each "windowState" of the window plug-in
// With the argument "close" it closes its window after the first frame; with "chrome" it turns the
// custom title bar on after the first frame and closes the window once it is maximized.

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <QWidget>

#include <velmor_ui_engine/app_host.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace {

using namespace velmor::ui_engine;

long physical(int logical, double ratio) { return std::lround(logical * ratio); }

void printGeometry(QWidget& window) {
  const double r = window.devicePixelRatioF();
  const QRect g = window.geometry();
  std::printf("geometry %ld %ld %ld %ld min %ld %ld\n", physical(g.x(), r), physical(g.y(), r), physical(g.width(), r),
              physical(g.height(), r), physical(window.minimumWidth(), r), physical(window.minimumHeight(), r));
  std::fflush(stdout);
}

void askApplicationInfo(AppHost* host) {
  host->messenger().Send("velmor_native/device_info",
                         StandardMethodCodec::encodeMethodCall({"getApplicationInfo", ChannelValue()}),
                         [](std::span<const std::uint8_t> reply) {
                           const auto envelope = StandardMethodCodec::decodeEnvelope(reply);
                           const ChannelMap* info = envelope && *envelope ? (*envelope)->as<ChannelMap>() : nullptr;
                           const auto text = [&](const char* key) {
                             const ChannelValue* v = info == nullptr ? nullptr : info->find(key);
                             return v != nullptr && v->as<std::string>() ? *v->as<std::string>() : std::string("?");
                           };
                           std::printf("app-info %s %s\n", text("appVersion").c_str(), text("appBuild").c_str());
                           std::fflush(stdout);
                         });
}

void call(AppHost* host, const char* channel, const char* method, ChannelValue arguments,
          std::function<void()> then = {}) {
  host->messenger().Send(channel, StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}),
                         [then](std::span<const std::uint8_t>) {
                           if (then) then();
                         });
}

void turnChromeOn(AppHost* host) {
  host->messenger().SetMessageHandler(
      "velmor_native/window", [host](std::span<const std::uint8_t> message, BinaryReply reply) {
        reply({});
        const auto decoded = StandardMethodCodec::decodeMethodCall(message);
        const ChannelMap* state = decoded ? decoded->arguments.as<ChannelMap>() : nullptr;
        if (!decoded || decoded->method != "windowState" || state == nullptr) return;
        const bool maximized = *state->find("maximized")->as<bool>();
        std::printf("state %d %d\n", maximized, *state->find("maximizeHovered")->as<bool>());
        std::fflush(stdout);
        if (maximized) host->viewWidget()->window()->close();
      });
  const ChannelMap rect{{"x", 1200.0}, {"y", 0.0}, {"width", 40.0}, {"height", 46.0}};
  call(host, "velmor_native/window_controls", "setHeaderControlRegion",
       ChannelMap{{"id", "maximize"}, {"rect", rect}, {"role", "maximize"}});
  call(host, "velmor_native/window", "configureChrome", ChannelMap{{"enabled", true}}, [] {
    std::printf("chrome-ready\n");
    std::fflush(stdout);
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velmor_app_main(AppHost* host, int argc,
                                                                      const char* const* argv) {
  bool close = false;
  bool chrome = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    std::printf("argument %d %s\n", i, argument.empty() ? "<empty>" : argument.c_str());
    close = close || argument == "close";
    chrome = chrome || argument == "chrome";
  }
  std::fflush(stdout);
  askApplicationInfo(host);
  host->setExitHandler([](std::function<void()> ready) {
    std::printf("exit-requested\n");
    std::fflush(stdout);
    ready();
  });
  host->addPostFrameCallback([host, close, chrome] {
    QWidget* view = host->viewWidget();
    if (view == nullptr) return;
    printGeometry(*view->window());
    if (close) view->window()->close();
    if (chrome) turnChromeOn(host);
  });
  host->scheduleFrame();
  return 0;
}
