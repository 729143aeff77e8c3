#pragma once
// A picked or dropped media file: a local file by its path, or a content item by its URI (which
// the file picker creates for content locations; on this platform pickers and drops give local
// files only).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace velmor::integrations::platform {

struct LocalMediaFile {
  std::string path;

  // "ExternalMediaFile(path: <path>)".
  [[nodiscard]] std::string toString() const;
  friend bool operator==(const LocalMediaFile&, const LocalMediaFile&) = default;
};

struct ContentMediaFile {
  std::string uri;
  std::string name;
  std::optional<std::int64_t> byteLength;

  // "ExternalMediaFile.content(uri: <uri>, name: <name>, byteLength: <length or null>)".
  [[nodiscard]] std::string toString() const;
  friend bool operator==(const ContentMediaFile&, const ContentMediaFile&) = default;
};

using ExternalMediaFile = std::variant<LocalMediaFile, ContentMediaFile>;

// The last element of a local file's path; a content file's name.
[[nodiscard]] std::string displayName(const ExternalMediaFile& file);
[[nodiscard]] std::string toString(const ExternalMediaFile& file);
std::ostream& operator<<(std::ostream& out, const LocalMediaFile& file);
std::ostream& operator<<(std::ostream& out, const ContentMediaFile& file);

}  // namespace velmor::integrations::platform

template <>
struct std::hash<velmor::integrations::platform::LocalMediaFile> {
  std::size_t operator()(const velmor::integrations::platform::LocalMediaFile& file) const noexcept;
};
template <>
struct std::hash<velmor::integrations::platform::ContentMediaFile> {
  std::size_t operator()(const velmor::integrations::platform::ContentMediaFile& file) const noexcept;
};
