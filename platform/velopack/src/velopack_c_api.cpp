/*
 * Puts a C interface over the C++ updater. A source says where releases are listed; a manager
 * joins a copy of it with the located install and is what the check, download and apply calls work
 * on. Releases go out as C structs that the caller returns to the matching free function, and they
 * are validated again when passed back in. Failures come back as null, false or -1 with their text
 * in a per-thread string, and the calls that do network or package work catch standard exceptions
 * there so that these do not unwind into C callers.
 */
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "helper_launch.hpp"
#include <velmor_velopack/http_fetch.hpp>
#include <velmor_velopack/install_layout.hpp>
#include <velmor_velopack/package_store.hpp>
#include <velmor_velopack/program.hpp>
#include <velmor_velopack/release_feed.hpp>
#include <velmor_velopack/velopack.h>

namespace vp = velmor::velopack;

// The gitea flag picks the fields that count: releasesOf reads url for a plain web feed, and
// repository with includePrereleases for Gitea. The http options serve both kinds.
struct vpkc_source_t {
  bool gitea = false;
  std::string url;
  vp::GiteaRepository repository;
  bool includePrereleases = false;
  vp::HttpOptions http;
};

struct vpkc_update_manager_t {
  vpkc_source_t source;
  bool allowDowngrade = false;
  std::string channel;
  vp::InstallLayout layout;
  // Starts with an empty path only so that the struct can be default-constructed; the real
  // packages folder is assigned once the install is located.
  vp::PackageStore store{std::filesystem::path()};
};

namespace {

// One message per thread: it must be read on the thread whose call failed, before that thread
// makes another call that clears it.
thread_local std::string lastError;

void fail(std::string text) { lastError = std::move(text); }

// Uses malloc because vpkc_free_asset releases the strings with free. Returns null when memory
// runs out.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

std::string textOf(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Returns the full length whatever was copied, so a result of size or more means the text was cut.
// "Velmor" into 4 bytes stores "Vel" and a NUL and returns 6; a null buffer just measures.
size_t copyInto(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

vpkc_asset_t* assetOf(const vp::ReleaseEntry& release) {
  // Zeroed memory keeps every pointer null until it is filled, so vpkc_free_asset can take the
  // struct at any stage.
  auto* asset = static_cast<vpkc_asset_t*>(std::calloc(1, sizeof(vpkc_asset_t)));
  if (asset == nullptr) return nullptr;
  asset->package_id = copyText(release.packageId);
  asset->version = copyText(release.version.text());
  asset->file_name = copyText(release.fileName);
  asset->sha256 = copyText(release.sha256);
  asset->size = release.size;
  asset->notes_markdown = copyText(release.notesMarkdown);
  asset->notes_html = copyText(release.notesHtml);
  // Null stands for "no address"; releaseOf turns it back into an empty string, which the download
  // call refuses.
  asset->download_url = release.downloadUrl.empty() ? nullptr : copyText(release.downloadUrl);
  return asset;
}

// The way back from the C struct, which the caller may have filled in or changed. Null strings
// become empty ones, and a version that does not parse rejects the whole asset.
std::optional<vp::ReleaseEntry> releaseOf(const vpkc_asset_t* asset) {
  if (asset == nullptr) return std::nullopt;
  auto version = vp::SemanticVersion::parse(textOf(asset->version));
  if (!version) return std::nullopt;
  vp::ReleaseEntry release;
  release.packageId = textOf(asset->package_id);
  release.version = std::move(*version);
  release.fileName = textOf(asset->file_name);
  release.sha256 = textOf(asset->sha256);
  release.size = asset->size;
  release.notesMarkdown = textOf(asset->notes_markdown);
  release.notesHtml = textOf(asset->notes_html);
  release.downloadUrl = textOf(asset->download_url);
  // 64 is the length of a SHA-256 digest in hex. The address is not required here, since applying
  // a downloaded package does not need one.
  if (!vp::isIdentity(release.packageId) || release.size == 0 || release.sha256.size() != 64) return std::nullopt;
  return release;
}

// Takes two requests: the repository's release list first, then the feed file attached to the
// release selected from it. The feed is parsed together with that release.
std::expected<std::vector<vp::ReleaseEntry>, std::string> giteaReleases(const vpkc_source_t& source,
                                                                        const std::string& channel) {
  const auto list = vp::fetchText(source.repository.releasesUrl(), source.http);
  if (!list) return std::unexpected(list.error());
  const auto release = vp::selectGiteaRelease(*list, source.repository, channel, source.includePrereleases);
  if (!release) return std::unexpected(release.error());
  // No suitable release is a normal outcome and gives an empty list, not an error.
  if (!*release) return std::vector<vp::ReleaseEntry>();
  const auto feed = vp::fetchText((*release)->feedUrl, source.http);
  if (!feed) return std::unexpected(feed.error());
  return vp::parseGiteaFeed(*feed, **release);
}

std::expected<std::vector<vp::ReleaseEntry>, std::string> releasesOf(const vpkc_update_manager_t& manager) {
  if (manager.source.gitea) return giteaReleases(manager.source, manager.channel);
  const auto feed = vp::fetchText(vp::webFeedUrl(manager.source.url, manager.channel), manager.source.http);
  if (!feed) return std::unexpected(feed.error());
  return vp::parseReleaseFeed(*feed, manager.source.url);
}

bool isHttpAddress(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

extern "C" {

vpkc_source_t* vpkc_new_source_http_url_with_options(const char* url, const vpkc_http_source_options_t* options) {
  lastError.clear();
  if (url == nullptr || !isHttpAddress(url)) {
    fail("The release feed address is not an http or https address");
    return nullptr;
  }
  auto* source = new vpkc_source_t;
  source->url = url;
  if (options != nullptr) {
    if (options->user_agent != nullptr) source->http.userAgent = options->user_agent;
    if (options->ca_bundle != nullptr) source->http.caBundle = options->ca_bundle;
    // Zero or a negative value keeps the default timeout of HttpOptions.
    if (options->timeout_ms > 0) source->http.timeout = std::chrono::milliseconds(options->timeout_ms);
  }
  return source;
}

vpkc_source_t* vpkc_new_source_gitea(const char* repository_url, const char* access_token, bool include_prereleases) {
  lastError.clear();
  auto repository = vp::parseGiteaRepository(textOf(repository_url));
  if (!repository) {
    fail(repository.error());
    return nullptr;
  }
  auto* source = new vpkc_source_t;
  source->gitea = true;
  source->url = repository_url;
  source->repository = std::move(*repository);
  source->includePrereleases = include_prereleases;
  // An empty token counts as none, so no authorization value is set for it.
  if (access_token != nullptr && access_token[0] != '\0')
    source->http.authorization = "token " + std::string(access_token);
  return source;
}

void vpkc_free_source(vpkc_source_t* source) { delete source; }

// Succeeds only if the program lies in an install that locateInstall recognises. The source is
// copied, so the caller still owns it and may free it right away.
bool vpkc_new_update_manager_with_source(const vpkc_source_t* source, const vpkc_update_options_t* options,
                                         const vpkc_locator_config_t* locator, vpkc_update_manager_t** manager) {
  lastError.clear();
  // Cleared before any check, so the caller never sees a stale pointer after a failure.
  if (manager != nullptr) *manager = nullptr;
  if (source == nullptr || manager == nullptr) {
    fail("No update source");
    return false;
  }
  const std::filesystem::path program = locator != nullptr && locator->program_path != nullptr
                                            ? std::filesystem::path(locator->program_path)
                                            : vp::programPath();
  auto layout = vp::locateInstall(program);
  if (!layout) {
    fail(layout.error());
    return false;
  }
  auto* made = new vpkc_update_manager_t;
  made->source = *source;
  made->allowDowngrade = options != nullptr && options->allow_version_downgrade;
  // An explicit channel wins over the one recorded in the install's marker.
  made->channel =
      options != nullptr && options->explicit_channel != nullptr ? options->explicit_channel : layout->marker.channel;
  // Must come before the next statement, which moves layout away.
  made->store = vp::PackageStore(layout->packages());
  made->layout = std::move(*layout);
  *manager = made;
  return true;
}

void vpkc_free_update_manager(vpkc_update_manager_t* manager) { delete manager; }

size_t vpkc_get_app_id(const vpkc_update_manager_t* manager, char* buffer, size_t size) {
  return copyInto(manager == nullptr ? std::string() : manager->layout.marker.id, buffer, size);
}

// Returns 0 with info filled when there is an update, 1 when there is none and -1 on failure. With
// 0.1.3 installed, a newest release of 0.1.4 gives 0, while 0.1.2 gives 1 unless downgrades are
// allowed, and then 0 with is_downgrade set.
int16_t vpkc_check_for_updates(vpkc_update_manager_t* manager, vpkc_update_info_t** info) {
  lastError.clear();
  if (info != nullptr) *info = nullptr;
  if (manager == nullptr || info == nullptr) {
    fail("No update manager");
    return -1;
  }
  try {
    // Has to outlive newest, which points at an entry of this list until assetOf copies it.
    const auto releases = releasesOf(*manager);
    if (!releases) {
      fail(releases.error());
      return -1;
    }
    const vp::ReleaseEntry* newest = vp::newestRelease(*releases);
    const auto& installed = manager->layout.marker.version;
    if (newest == nullptr || newest->version == installed) return 1;
    const bool downgrade = newest->version < installed;
    if (downgrade && !manager->allowDowngrade) return 1;
    auto* found = static_cast<vpkc_update_info_t*>(std::calloc(1, sizeof(vpkc_update_info_t)));
    // Caught below like any other exception, so running out of memory also returns -1.
    if (found == nullptr) throw std::bad_alloc();
    found->target_release = assetOf(*newest);
    found->is_downgrade = downgrade;
    *info = found;
    return 0;
  } catch (const std::exception& error) {
    fail(std::string("Update check failed: ") + error.what());
    return -1;
  }
}

void vpkc_free_update_info(vpkc_update_info_t* info) {
  if (info == nullptr) return;
  vpkc_free_asset(info->target_release);
  std::free(info);
}

bool vpkc_download_updates(vpkc_update_manager_t* manager, const vpkc_update_info_t* info,
                           vpkc_progress_callback_t progress, void* user_data) {
  lastError.clear();
  const auto release = info == nullptr ? std::nullopt : releaseOf(info->target_release);
  if (manager == nullptr || !release || release->downloadUrl.empty()) {
    fail("No update is available to download");
    return false;
  }
  try {
    // Runs in the calling thread's time: the call returns only when the download has ended. The
    // callback is optional and gets the percentage.
    const auto done = manager->store.download(*release, manager->source.http, [&](int percent) {
      if (progress != nullptr) progress(user_data, static_cast<size_t>(percent));
    });
    if (!done) fail(done.error());
    return done.has_value();
  } catch (const std::exception& error) {
    fail(std::string("Download failed: ") + error.what());
    return false;
  }
}

// False with an empty last error means that nothing is pending or an argument was null; a failed
// read of the packages leaves a message. An asset handed out here belongs to the caller.
bool vpkc_update_pending_restart(vpkc_update_manager_t* manager, vpkc_asset_t** asset) {
  lastError.clear();
  if (asset != nullptr) *asset = nullptr;
  if (manager == nullptr || asset == nullptr) return false;
  try {
    const auto pending =
        manager->store.pending(manager->layout.marker.id, manager->layout.marker.version, manager->allowDowngrade);
    if (!pending) return false;
    *asset = assetOf(*pending);
    return *asset != nullptr;
  } catch (const std::exception& error) {
    fail(std::string("Cannot read the downloaded packages: ") + error.what());
    return false;
  }
}

void vpkc_free_asset(vpkc_asset_t* asset) {
  if (asset == nullptr) return;
  for (char* text : {asset->package_id, asset->version, asset->file_name, asset->sha256, asset->notes_markdown,
                     asset->notes_html, asset->download_url})
    std::free(text);
  std::free(asset);
}

// True means the helper accepted the task, not that the update is installed: the helper then waits
// for this process to end, so the caller should exit. The call can block for minutes while the
// helper checks the package.
bool vpkc_wait_exit_then_apply_updates(vpkc_update_manager_t* manager, const vpkc_asset_t* asset, bool silent,
                                       bool restart, const char** restart_arguments, size_t restart_argument_count) {
  lastError.clear();
  const auto release = releaseOf(asset);
  if (manager == nullptr || !release) {
    fail("Downloaded update is missing");
    return false;
  }
  vp::ApplyRequest request;
  request.waitFor = ::getpid();
  request.root = manager->layout.root;
  // Just the file name, without the folder of the installed version.
  request.program = manager->layout.program.filename().string();
  request.release = *release;
  request.channel = manager->channel;
  request.restart = restart;
  request.silent = silent;
  // A null array is treated as empty whatever the count says, and a null entry becomes an empty
  // argument.
  for (size_t i = 0; i < restart_argument_count && restart_arguments != nullptr; ++i)
    request.restartArguments.push_back(textOf(restart_arguments[i]));
  try {
    const auto accepted = vp::detail::launchApplyHelper(manager->layout.applyHelper(), request);
    if (!accepted) fail(accepted.error());
    return accepted.has_value();
  } catch (const std::exception& error) {
    fail(std::string("Cannot start the update helper: ") + error.what());
    return false;
  }
}

// Does not clear the message, so a caller can ask for the length first and then fetch the text.
size_t vpkc_get_last_error(char* buffer, size_t size) { return copyInto(lastError, buffer, size); }

}  // extern "C"
