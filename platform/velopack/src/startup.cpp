#include <velmor_velopack/startup.hpp>

extern "C" {
void vpkc_app_set_auto_apply_on_startup(bool) {}
void vpkc_app_run(void*) {}
}
