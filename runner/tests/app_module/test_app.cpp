// A stand-in application module for the runner's tests. It prints what it sees on standard
// output, one fact a line:
//   argument <index> <text>     each entry argument ("<empty>" for an empty one)
//   geometry <x> <y> <w> <h> min <w> <h>   the top-level window in physical pixels, after the first frame
//   exit-requested              when the window closes
//   app-info <version> <build>  the window plug-in's application information, asked at entry
// With the argument "close" it closes its window after the first frame.

#include <cmath>
#include <cstdio>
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

}  // namespace

extern "C" __attribute__((visibility("default"))) int velmor_app_main(AppHost* host, int argc,
                                                                      const char* const* argv) {
  bool close = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    std::printf("argument %d %s\n", i, argument.empty() ? "<empty>" : argument.c_str());
    close = close || argument == "close";
  }
  std::fflush(stdout);
  askApplicationInfo(host);
  host->setExitHandler([](std::function<void()> ready) {
    std::printf("exit-requested\n");
    std::fflush(stdout);
    ready();
  });
  host->addPostFrameCallback([host, close] {
    QWidget* view = host->viewWidget();
    if (view == nullptr) return;
    printGeometry(*view->window());
    if (close) view->window()->close();
  });
  host->scheduleFrame();
  return 0;
}
