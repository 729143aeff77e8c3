#ifndef VELMOR_VELOPACK_H
#define VELMOR_VELOPACK_H
/*
 * The updater's C interface: release sources, the update manager of the installed program, checks,
 * downloads and the hand-over of a downloaded release to the apply helper.
 *
 * Conventions (as in a C library's public API):
 * - Every handle and structure returned by a function here is owned by the caller and freed with
 *   the matching vpkc_free_* function; texts inside them belong to their structure.
 * - Every failure is a value (false, null or -1); the reason is then the calling thread's last
 *   error (vpkc_get_last_error). No function calls back into the caller except the progress
 *   callback of vpkc_download_updates, on the calling thread.
 * - A manager is used by one thread at a time. Sources and managers are independent: a manager
 *   keeps a copy of its source, so the source may be freed first.
 * - Network calls run on the calling thread and may take until their time-out: call them off any
 *   thread that must stay responsive.
 */

#include <stddef.h>
#include <stdint.h>

#include <stdbool.h>

#define VPKC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vpkc_source_t vpkc_source_t;
typedef struct vpkc_update_manager_t vpkc_update_manager_t;

/* One release package. */
typedef struct vpkc_asset_t {
  char* package_id;
  char* version;
  char* file_name;
  char* sha256;         /* lower-case hex */
  uint64_t size;        /* bytes */
  char* notes_markdown; /* may be null */
  char* notes_html;     /* may be null */
  char* download_url;   /* where it is fetched from; may be null for a downloaded one */
} vpkc_asset_t;

/* The result of a check. */
typedef struct vpkc_update_info_t {
  vpkc_asset_t* target_release; /* may be null */
  bool is_downgrade;
} vpkc_update_info_t;

typedef struct vpkc_http_source_options_t {
  const char* user_agent; /* null: "Velmor/1" */
  const char* ca_bundle;  /* a PEM file of trusted authorities; null: the system's */
  int64_t timeout_ms;     /* the feed request's time-out; 0 or less: 600,000 */
} vpkc_http_source_options_t;

typedef struct vpkc_update_options_t {
  bool allow_version_downgrade;
  const char* explicit_channel;     /* null: the installed channel */
  int32_t maximum_deltas_available; /* accepted; every release here is a full package */
} vpkc_update_options_t;

typedef struct vpkc_locator_config_t {
  const char* program_path; /* null: the running program */
} vpkc_locator_config_t;

typedef void (*vpkc_progress_callback_t)(void* user_data, size_t progress);

/* A web feed: "<url>/releases.<channel>.json" and the packages beside it. Null for an address that
 * is not http or https. */
VPKC_EXPORT vpkc_source_t* vpkc_new_source_http_url_with_options(const char* url,
                                                                 const vpkc_http_source_options_t* options);
/* A Gitea repository "<origin>/<owner>/<repository>"; the token, when given, is sent with every
 * request. Null for another address. */
VPKC_EXPORT vpkc_source_t* vpkc_new_source_gitea(const char* repository_url, const char* access_token,
                                                 bool include_prereleases);
VPKC_EXPORT void vpkc_free_source(vpkc_source_t* source);

/* The manager of the install of the program at the locator (the running one without it): false
 * when there is no source, no marker "sq.version" beside the program, or the program lies outside
 * "<install>/versions/<version>/". */
VPKC_EXPORT bool vpkc_new_update_manager_with_source(const vpkc_source_t* source, const vpkc_update_options_t* options,
                                                     const vpkc_locator_config_t* locator,
                                                     vpkc_update_manager_t** manager);
VPKC_EXPORT void vpkc_free_update_manager(vpkc_update_manager_t* manager);

/* Copies the installed package identity into the buffer (cut to fit, always NUL-terminated when
 * size > 0); gives its full length. */
VPKC_EXPORT size_t vpkc_get_app_id(const vpkc_update_manager_t* manager, char* buffer, size_t size);

/* -1 on failure; 0 when the feed holds a release to move to (*info then names it: newer, or with
 * allowed downgrades older); 1 when there is none (*info null). */
VPKC_EXPORT int16_t vpkc_check_for_updates(vpkc_update_manager_t* manager, vpkc_update_info_t** info);
VPKC_EXPORT void vpkc_free_update_info(vpkc_update_info_t* info);

/* Downloads the target release; true once its size and SHA-256 matched the feed's. */
VPKC_EXPORT bool vpkc_download_updates(vpkc_update_manager_t* manager, const vpkc_update_info_t* info,
                                       vpkc_progress_callback_t progress, void* user_data);

/* The downloaded release waiting to be applied (checked), or false and *asset null. */
VPKC_EXPORT bool vpkc_update_pending_restart(vpkc_update_manager_t* manager, vpkc_asset_t** asset);
VPKC_EXPORT void vpkc_free_asset(vpkc_asset_t* asset);

/* Hands the release to the apply helper beside the program, which checks the package again, waits
 * for this process to exit, installs it and, with restart, starts the program again with the
 * arguments. True once the helper has accepted the task. `silent` is accepted; the helper shows
 * nothing either way. */
VPKC_EXPORT bool vpkc_wait_exit_then_apply_updates(vpkc_update_manager_t* manager, const vpkc_asset_t* asset,
                                                   bool silent, bool restart, const char** restart_arguments,
                                                   size_t restart_argument_count);

/* The calling thread's last error: copies it into the buffer (cut to fit, NUL-terminated when
 * size > 0) and gives its full length; call with null and 0 for the length alone. */
VPKC_EXPORT size_t vpkc_get_last_error(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
