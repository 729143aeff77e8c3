/*
 * Tidies up at program start: finds the install around the running program and drops its partial
 * downloads, or does nothing outside an install.
 */
#include <velmor_velopack/startup.hpp>

#include <velmor_velopack/install_layout.hpp>
#include <velmor_velopack/package_store.hpp>
#include <velmor_velopack/program.hpp>

extern "C" {
void vpkc_app_set_auto_apply_on_startup(bool) {}

void vpkc_app_run(void*) {
  const auto layout = velmor::velopack::locateInstall(velmor::velopack::programPath());
  if (!layout) return;
  velmor::velopack::PackageStore(layout->packages()).dropStalePartials();
}
}
