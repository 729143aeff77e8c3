// A stand-in application module: hands the engine's app host to the test program, which exports
// velmorDiagnosticsTestTakeHost.

#include <dlfcn.h>

#include <velmor_ui_engine/app_host.hpp>

extern "C" __attribute__((visibility("default"))) int velmor_app_main(velmor::ui_engine::AppHost* host, int,
                                                                      const char* const*) {
  using Take = void (*)(velmor::ui_engine::AppHost*);
  auto take = reinterpret_cast<Take>(dlsym(RTLD_DEFAULT, "velmorDiagnosticsTestTakeHost"));
  if (take == nullptr) return 1;
  take(host);
  return 0;
}
