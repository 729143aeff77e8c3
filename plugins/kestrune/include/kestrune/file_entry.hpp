#pragma once
// What the plug-in reports of a file or folder, and the order of a picker's list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_ui_engine/channel_value.hpp>

namespace kestrune {

struct FileEntry {
  std::string path;
  std::string name;
  bool directory = false;
  std::string relativePath;  // files only
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modifiedAtMillis;  // since 1970, rounded toward zero

  // {"path", "name", "kind"}, and for a file "relativePath" and "metadata" with what could be read.
  [[nodiscard]] velmor::ui_engine::ChannelMap toMap() const;
};

// The last element of a path; empty when it ends in "/".
[[nodiscard]] std::string lastElement(const std::string& path);
// A file's entry, its size and modification time read following links; "relativePath" falls back
// to the name.
[[nodiscard]] FileEntry fileEntry(const std::string& path, const std::string& relativePath = {});
[[nodiscard]] FileEntry directoryEntry(const std::string& path);

// Ascending by the first non-empty of relative path, name and path (with "\" read as "/"), then
// name, then path, each as bytes.
void sortEntries(std::vector<FileEntry>& entries);

[[nodiscard]] velmor::ui_engine::ChannelList toList(const std::vector<FileEntry>& entries);

}  // namespace kestrune
