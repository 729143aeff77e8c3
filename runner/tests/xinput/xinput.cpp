// Real pointer input on the X display of $DISPLAY through the XTEST extension:
//   velmor_runner_xinput move <x> <y> | press | release | sleep <ms> ...
// Exits 1 when the display or the extension is missing.

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

struct Display;
using OpenDisplay = Display* (*)(const char*);
using Flush = int (*)(Display*);
using Sync = int (*)(Display*, int);
using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
using FakeButton = int (*)(Display*, unsigned, int, unsigned long);

template <class F>
F symbol(void* library, const char* name) {
  return library == nullptr ? nullptr : reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  auto open = symbol<OpenDisplay>(x11, "XOpenDisplay");
  auto flush = symbol<Flush>(x11, "XFlush");
  auto sync = symbol<Sync>(x11, "XSync");
  auto motion = symbol<FakeMotion>(xtst, "XTestFakeMotionEvent");
  auto button = symbol<FakeButton>(xtst, "XTestFakeButtonEvent");
  Display* display = open == nullptr ? nullptr : open(nullptr);
  if (display == nullptr || flush == nullptr || sync == nullptr || motion == nullptr || button == nullptr) {
    std::fprintf(stderr, "velmor_runner_xinput: no X display with XTEST\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "move" && i + 2 < argc) {
      motion(display, -1, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), 0);
      i += 2;
    } else if (command == "press" || command == "release") {
      button(display, 1, command == "press", 0);
    } else if (command == "sleep" && i + 1 < argc) {
      flush(display);
      usleep(static_cast<useconds_t>(std::atoi(argv[++i]) * 1000));
    }
    flush(display);
  }
  // A round trip: the server has acted on every event before the connection closes.
  sync(display, 0);
  return 0;
}
