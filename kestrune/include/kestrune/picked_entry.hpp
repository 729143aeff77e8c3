#pragma once
// What a pick gives: its options as the channel method "pick" takes them, and the entries decoded
// from the reply.
//
// Decoding failures are `KestruneArgumentError`s with the argument's name, a fixed message and the
// offending value; a "modifiedAt" integer beyond the representable times is a std::out_of_range.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrune/location_rules.hpp>

#include <velmor_ui_engine/channel_value.hpp>

namespace kestrune {

class KestruneArgumentError : public std::invalid_argument {
 public:
  KestruneArgumentError(std::string name, const std::string& message, velmor::ui_engine::ChannelValue invalidValue);
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const velmor::ui_engine::ChannelValue& invalidValue() const noexcept { return invalidValue_; }

 private:
  std::string name_;
  velmor::ui_engine::ChannelValue invalidValue_;
};

enum class KestruneSelectionMode { filesOnly, directoriesOnly };

struct KestrunePickOptions {
  KestruneSelectionMode selectionMode = KestruneSelectionMode::filesOnly;
  bool allowMultiple = false;
  std::vector<std::string> allowedExtensions;  // as the caller gave them
  bool recursive = false;
  bool enumerateDirectories = false;
  std::optional<std::string> title;
  std::optional<std::string> confirmButtonText;
  std::optional<std::string> initialDirectory;
  bool persistAccess = false;

  // The arguments of "pick"; the extensions trimmed, without leading dots, lower-cased, without
  // empty ones and duplicates, in the order of first occurrence.
  [[nodiscard]] velmor::ui_engine::ChannelMap toMap() const;
};

[[nodiscard]] std::vector<std::string> normalizedPickExtensions(const std::vector<std::string>& given);

enum class PickedEntryKind { file, directory };

// Times in UTC, to the microsecond.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

struct PickedEntryMetadata {
  std::optional<std::int64_t> size;
  std::optional<UtcTime> modifiedAt;
  std::optional<std::string> mimeType;

  [[nodiscard]] static PickedEntryMetadata fromMap(const velmor::ui_engine::ChannelMap& map);
  friend bool operator==(const PickedEntryMetadata&, const PickedEntryMetadata&) = default;
};

struct PickedEntry {
  std::string path;
  std::string name;
  PickedEntryKind kind = PickedEntryKind::file;
  std::optional<std::string> relativePath;
  PickedEntryMetadata metadata;

  [[nodiscard]] static PickedEntry fromMap(const velmor::ui_engine::ChannelValue& map);
  [[nodiscard]] std::optional<std::string> fileSystemPath() const { return fileSystemPathFor(path); }
  [[nodiscard]] KestruneLocationKind locationKind() const { return locationKindFor(path); }
  friend bool operator==(const PickedEntry&, const PickedEntry&) = default;
};

// A reply of "pick": null (cancelled) gives none; otherwise the entries without repeated paths,
// ordered by relative path ("\" read as "/") or name, then name, then path.
[[nodiscard]] std::optional<std::vector<PickedEntry>> decodePickedEntries(const velmor::ui_engine::ChannelValue& reply);

}  // namespace kestrune
