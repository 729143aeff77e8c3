#pragma once
// The updater's start-up calls, made first of all by the runner. Nothing is installed or applied
// at start-up: applying is the helper's work once the program has exited. `vpkc_app_run` only
// drops downloads that an earlier run left unfinished (".partial" files no download holds).

#define VPKC_STARTUP_EXPORT __attribute__((visibility("default")))

extern "C" {
VPKC_STARTUP_EXPORT void vpkc_app_set_auto_apply_on_startup(bool autoApply);
// `hooks` may be null: no start-up hooks, no user data.
VPKC_STARTUP_EXPORT void vpkc_app_run(void* hooks);
}
