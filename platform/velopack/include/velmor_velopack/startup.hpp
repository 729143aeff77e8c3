#pragma once
// The updater's start-up calls, made first of all by the runner. Nothing is installed or applied
// at start-up here: both calls return at once.

extern "C" {
void vpkc_app_set_auto_apply_on_startup(bool autoApply);
// `hooks` may be null: no start-up hooks, no user data.
void vpkc_app_run(void* hooks);
}
