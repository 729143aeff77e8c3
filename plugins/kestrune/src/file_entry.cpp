/*
 * Builds the records for files and folders, puts them in order and converts them to channel
 * values. A file's record is filled from its path and one stat call; if that call fails, the
 * record is still returned, without size and time. Sorting works on the records, and conversion to
 * maps comes last.
 */
#include <kestrune/file_entry.hpp>

#include <algorithm>
#include <sys/stat.h>
#include <tuple>

namespace kestrune {

using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelMap;

ChannelMap FileEntry::toMap() const {
  ChannelMap map{{"path", path}, {"name", name}, {"kind", directory ? "directory" : "file"}};
  if (directory) return map;
  map.set("relativePath", relativePath);
  // The "metadata" key is left out altogether when nothing could be read, so a reader must expect
  // it to be missing.
  if (size || modifiedAtMillis) {
    ChannelMap metadata;
    if (size) metadata.set("size", *size);
    if (modifiedAtMillis) metadata.set("modifiedAt", *modifiedAtMillis);
    map.set("metadata", std::move(metadata));
  }
  return map;
}

std::string lastElement(const std::string& path) {
  const auto separator = path.rfind('/');
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

FileEntry fileEntry(const std::string& path, const std::string& relativePath) {
  FileEntry entry;
  entry.path = path;
  entry.name = lastElement(path);
  // Without a relative path the name stands in, so a file's "relativePath" is filled for a picked
  // file too.
  entry.relativePath = relativePath.empty() ? entry.name : relativePath;
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0) {
    entry.size = static_cast<std::int64_t>(status.st_size);
    // Seconds and nanoseconds are joined in whole milliseconds: 1 s and 999,999,999 ns give 1000 +
    // 999 = 1999.
    entry.modifiedAtMillis = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 +
                             static_cast<std::int64_t>(status.st_mtim.tv_nsec) / 1000000;
  }
  return entry;
}

FileEntry directoryEntry(const std::string& path) {
  FileEntry entry;
  entry.path = path;
  entry.name = lastElement(path);
  entry.directory = true;
  return entry;
}

// Computes each key once, sorts pairs of key and entry, then moves the entries back. Byte order
// puts "Z" before "a", and "a.txt" before "a/b" because "." is 0x2E and "/" is 0x2F.
void sortEntries(std::vector<FileEntry>& entries) {
  auto keyOf = [](const FileEntry& e) {
    std::string key = !e.relativePath.empty() ? e.relativePath : !e.name.empty() ? e.name : e.path;
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
  };
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here: the key is built before emplace_back moves the entry's strings
  // away.
  for (auto& entry : entries) keyed.emplace_back(keyOf(entry), std::move(entry));
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.name, a.second.path) < std::tie(b.first, b.second.name, b.second.path);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

ChannelList toList(const std::vector<FileEntry>& entries) {
  ChannelList list;
  list.reserve(entries.size());
  for (const FileEntry& entry : entries) list.push_back(entry.toMap());
  return list;
}

}  // namespace kestrune
