/*
 * Describes which dropped files a region takes, by extension and by number, and checks lists of
 * paths against that. The constructor brings the extensions into a lower-case, sorted,
 * duplicate-free form, on which accepts and hash rely. regionArguments hands the same limits to
 * the native side, and configurationOf maps a drop policy to one of two shared configurations.
 */
#include <algorithm>
#include <filesystem>

#include <QtCore/QString>

#include <velmor/shared/prepared_media.hpp>
#include <velmor_native/native_file_drop.hpp>

namespace velmor::native {
namespace {

using integrations::platform::ExternalMediaFile;
using integrations::platform::LocalMediaFile;
using ui_engine::ChannelList;
using ui_engine::ChannelValue;

std::string lowerCased(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// The file name's extension as std::filesystem gives it, lower-cased, without its dot.
std::string extensionOf(const std::string& path) {
  // "Clip.MP4" gives "mp4" and "a.tar.gz" gives "gz"; ".profile" and "notes." both end up empty,
  // which matches no allowed extension because the constructor refuses empty ones.
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  return lowerCased(extension);
}

std::size_t combine(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

NativeArgumentError::NativeArgumentError(std::string name, const std::string& message)
    : std::invalid_argument(message), name_(std::move(name)) {}

// No list means files of any extension, while an empty list accepts none. Extensions are given
// without the dot, since accepts compares them with dotless ones.
NativeDropConfiguration::NativeDropConfiguration(std::optional<std::vector<std::string>> allowedExtensions,
                                                 std::optional<std::int64_t> maximumFileCount)
    : maximumFileCount_(maximumFileCount) {
  if (maximumFileCount_ && *maximumFileCount_ <= 0) throw NativeArgumentError("maximumFileCount", "Must be positive");
  if (!allowedExtensions) return;
  std::vector<std::string> extensions;
  for (const std::string& given : *allowedExtensions) {
    std::string extension = lowerCased(given);
    if (extension.empty()) throw NativeArgumentError("allowedExtensions", "Extensions must not be empty");
    extensions.push_back(std::move(extension));
  }
  // accepts uses a binary search and so needs sorted data; {"MP4", "mov", "mp4"} becomes {"mov",
  // "mp4"}. The hash thus does not depend on the order or case given.
  std::sort(extensions.begin(), extensions.end());
  extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
  allowedExtensions_ = std::move(extensions);
}

ui_engine::ChannelMap NativeDropConfiguration::regionArguments(const QRectF& rect) const {
  // A limit that is not set goes out as null under its key, not as an empty list or a zero.
  ChannelValue extensions;
  if (allowedExtensions_) {
    ChannelList list;
    for (const std::string& extension : *allowedExtensions_) list.emplace_back(extension);
    extensions = std::move(list);
  }
  ChannelValue count;
  if (maximumFileCount_) count = ui_engine::channelInteger(*maximumFileCount_);
  return ui_engine::ChannelMap{{"x", rect.left()},
                               {"y", rect.top()},
                               {"width", rect.width()},
                               {"height", rect.height()},
                               {"allowedExtensions", extensions},
                               {"maximumFileCount", count}};
}

bool NativeDropConfiguration::accepts(const std::vector<std::string>& paths) const {
  if (paths.empty()) return false;
  if (maximumFileCount_ && static_cast<std::int64_t>(paths.size()) > *maximumFileCount_) return false;
  return std::all_of(paths.begin(), paths.end(), [this](const std::string& path) {
    // An empty path refuses the whole list even when extensions are unrestricted.
    if (path.empty()) return false;
    if (!allowedExtensions_) return true;
    return std::binary_search(allowedExtensions_->begin(), allowedExtensions_->end(), extensionOf(path));
  });
}

std::size_t NativeDropConfiguration::hash() const noexcept {
  std::size_t seed = maximumFileCount_ ? std::hash<std::int64_t>{}(*maximumFileCount_) : 0x27d4eb2fu;
  // Mixes in a fixed value so that a missing list hashes differently from an empty one, which
  // leaves the seed as it is.
  if (!allowedExtensions_) return combine(seed, 0x165667b1u);
  for (const std::string& extension : *allowedExtensions_) seed = combine(seed, std::hash<std::string>{}(extension));
  return seed;
}

const NativeDropConfiguration& configurationOf(NativeFileDropPolicy policy) {
  static const NativeDropConfiguration any;
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid. The timeline takes one file at a time.
  static const NativeDropConfiguration timeline = [] {
    std::vector<std::string> extensions;
    for (const std::string_view extension : shared::selectableTimelineFileExtensions())
      extensions.emplace_back(extension);
    return NativeDropConfiguration(std::move(extensions), 1);
  }();
  return policy == NativeFileDropPolicy::timeline ? timeline : any;
}

const std::optional<std::vector<std::string>>& allowedExtensionsOf(NativeFileDropPolicy policy) {
  return configurationOf(policy).allowedExtensions();
}

bool policyAccepts(NativeFileDropPolicy policy, const std::vector<ExternalMediaFile>& files) {
  std::vector<std::string> paths;
  // One file that is not local or has no path refuses them all; an empty list is refused by
  // accepts.
  for (const ExternalMediaFile& file : files) {
    const auto* local = std::get_if<LocalMediaFile>(&file);
    if (local == nullptr || local->path.empty()) return false;
    paths.push_back(local->path);
  }
  return configurationOf(policy).accepts(paths);
}

}  // namespace velmor::native
