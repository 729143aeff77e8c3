/*
 * Turns picker options into the map sent over the channel, and turns the reply back into typed,
 * de-duplicated, sorted entries. A reply flows from the list decoder to the entry decoder and on
 * to the metadata decoder, each checking the type of a value before reading it. The first bad
 * value throws and the whole reply is lost; there are no partial results. Most failures are a
 * KestruneArgumentError that names the argument and carries the offending value, while an integer
 * time beyond the bound throws std::out_of_range.
 */
#include <kestrune/picked_entry.hpp>

#include <algorithm>
#include <set>

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace kestrune {
namespace {

using velmor::ui_engine::ChannelList;
using velmor::ui_engine::ChannelMap;
using velmor::ui_engine::ChannelValue;

// The bound of representable times: 100,000,000 days either side of 1970.
constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;

ChannelValue textOrNull(const std::optional<std::string>& text) { return text ? ChannelValue(*text) : ChannelValue(); }

// A missing key and an explicit null both mean "no time". Integers are milliseconds since 1970 and
// texts are ISO 8601; whatever else arrives, a double included, falls through to the final throw.
std::optional<UtcTime> decodeModifiedAt(const ChannelMap& map, const ChannelValue* value) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (value->isInteger()) {
    const std::int64_t millis = value->integerOr(0);
    // Both bounds are themselves accepted. This is not a KestruneArgumentError, so a handler for
    // that type alone lets it pass.
    if (millis > kMaxMillis || millis < -kMaxMillis) throw std::out_of_range("modifiedAt is out of range");
    return UtcTime(std::chrono::milliseconds(millis));
  }
  if (const auto* text = value->as<std::string>()) {
    // An offset in the text is folded into the instant: "2024-03-10T12:00:00+02:00" gives 10:00
    // UTC. Qt reads a text without an offset as local time.
    const QDateTime parsed = QDateTime::fromString(QString::fromStdString(*text), Qt::ISODateWithMs);
    if (parsed.isValid()) return UtcTime(std::chrono::milliseconds(parsed.toMSecsSinceEpoch()));
  }
  throw KestruneArgumentError("map", "Invalid metadata modifiedAt", ChannelValue(map));
}

// UTF-16 code units, as the entries' texts compare.
std::u16string utf16(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

// Separators are unified only in the key, so "sub\b.mp4" sorts as "sub/b.mp4" while the entry
// keeps its own text. Replacing bytes before the UTF-16 conversion works because a backslash byte
// cannot occur inside a multi-byte UTF-8 character.
std::u16string sortKeyOf(const PickedEntry& entry) {
  if (!entry.relativePath) return utf16(entry.name);
  std::string key = *entry.relativePath;
  std::replace(key.begin(), key.end(), '\\', '/');
  return utf16(key);
}

}  // namespace

KestruneArgumentError::KestruneArgumentError(std::string name, const std::string& message, ChannelValue invalidValue)
    : std::invalid_argument(message), name_(std::move(name)), invalidValue_(std::move(invalidValue)) {}

std::vector<std::string> normalizedPickExtensions(const std::vector<std::string>& given) {
  // Anchored at the start, so "..Mov" loses both dots but "tar.gz" keeps its inner one. Being
  // static, the pattern is built once.
  static const QRegularExpression leadingDots(QStringLiteral("^\\.+"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : given) {
    // Trimming must come before the dots are removed: in " .MP4" the dot is not at the start until
    // the space is gone.
    QString extension = QString::fromStdString(text).trimmed();
    extension.replace(leadingDots, QString());
    const std::string lowered = extension.toLower().toStdString();
    // The set only answers "seen before?"; the result keeps the order of first appearance. " .MP4"
    // followed by "mp4" gives a single "mp4".
    if (lowered.empty() || !seen.insert(lowered).second) continue;
    out.push_back(lowered);
  }
  return out;
}

// Every key is written even when its option is unset; unset texts go out as null.
ChannelMap KestrunePickOptions::toMap() const {
  ChannelList extensions;
  for (const std::string& extension : normalizedPickExtensions(allowedExtensions)) extensions.emplace_back(extension);
  return ChannelMap{
      {"selectionMode", selectionMode == KestruneSelectionMode::filesOnly ? "filesOnly" : "directoriesOnly"},
      {"allowMultiple", allowMultiple},
      {"recursive", recursive},
      {"enumerateDirectories", enumerateDirectories},
      {"persistAccess", persistAccess},
      {"allowedExtensions", std::move(extensions)},
      {"title", textOrNull(title)},
      {"confirmButtonText", textOrNull(confirmButtonText)},
      {"initialDirectory", textOrNull(initialDirectory)},
  };
}

PickedEntryMetadata PickedEntryMetadata::fromMap(const ChannelMap& map) {
  PickedEntryMetadata metadata;
  if (const ChannelValue* size = map.find("size"); size != nullptr && !size->isNull()) {
    // Zero is a valid size. A double such as 1.5 fails the integer test, and a missing or null
    // size leaves the field unset.
    if (!size->isInteger() || size->integerOr(-1) < 0)
      throw KestruneArgumentError("map", "Invalid metadata size", ChannelValue(map));
    metadata.size = size->integerOr(0);
  }
  if (const ChannelValue* mime = map.find("mimeType"); mime != nullptr && !mime->isNull()) {
    if (!mime->is<std::string>()) throw KestruneArgumentError("map", "Invalid metadata MIME type", ChannelValue(map));
    metadata.mimeType = *mime->as<std::string>();
  }
  metadata.modifiedAt = decodeModifiedAt(map, map.find("modifiedAt"));
  return metadata;
}

PickedEntry PickedEntry::fromMap(const ChannelValue& value) {
  const auto* map = value.as<ChannelMap>();
  // Builds the error without throwing it, so each check can throw the same error with the whole
  // payload attached.
  auto invalid = [&] { return KestruneArgumentError("map", "Invalid picked entry payload", value); };
  if (map == nullptr) throw invalid();
  const ChannelValue* path = map->find("path");
  const ChannelValue* name = map->find("name");
  const ChannelValue* kind = map->find("kind");
  const ChannelValue* relative = map->find("relativePath");
  const ChannelValue* metadata = map->find("metadata");
  const bool texts = path != nullptr && path->is<std::string>() && name != nullptr && name->is<std::string>() &&
                     kind != nullptr && kind->is<std::string>();
  const bool relativeOk = relative == nullptr || relative->isNull() || relative->is<std::string>();
  const bool metadataOk = metadata == nullptr || metadata->isNull() || metadata->is<ChannelMap>();
  // Every dereference of path, name and kind below relies on this check; keep it ahead of them.
  if (!texts || !relativeOk || !metadataOk) throw invalid();
  PickedEntry entry;
  entry.path = *path->as<std::string>();
  entry.name = *name->as<std::string>();
  const std::string& kindName = *kind->as<std::string>();
  // The match is exact and case-sensitive, so "File" is rejected like an unknown word.
  if (kindName == "file") {
    entry.kind = PickedEntryKind::file;
  } else if (kindName == "directory") {
    entry.kind = PickedEntryKind::directory;
  } else {
    throw KestruneArgumentError("name", "No enum value with that name", ChannelValue(kindName));
  }
  if (relative != nullptr && relative->is<std::string>()) entry.relativePath = *relative->as<std::string>();
  if (metadata != nullptr && metadata->is<ChannelMap>())
    entry.metadata = PickedEntryMetadata::fromMap(*metadata->as<ChannelMap>());
  return entry;
}

// Null and an empty list differ: null gives no value, an empty list gives an empty vector.
std::optional<std::vector<PickedEntry>> decodePickedEntries(const ChannelValue& reply) {
  if (reply.isNull()) return std::nullopt;
  const auto* list = reply.as<ChannelList>();
  if (list == nullptr) throw KestruneArgumentError("value", "Expected a list from the native layer", reply);
  std::vector<PickedEntry> entries;
  std::set<std::string> paths;
  for (const ChannelValue& item : *list) {
    if (!item.is<ChannelMap>()) throw KestruneArgumentError("value", "Expected a map from the native layer", item);
    PickedEntry entry = PickedEntry::fromMap(item);
    // The entry is decoded before its path is looked up, so a malformed duplicate still fails the
    // reply. Paths compare exactly: "/m/b.mp4" and "/m/B.mp4" are both kept.
    if (!paths.insert(entry.path).second) continue;
    entries.push_back(std::move(entry));
  }
  // Order is by key, then name, then path, so entries that share a key and a name still get a
  // fixed order that does not depend on the reply's.
  std::stable_sort(entries.begin(), entries.end(), [](const PickedEntry& a, const PickedEntry& b) {
    const auto ka = sortKeyOf(a);
    const auto kb = sortKeyOf(b);
    if (ka != kb) return ka < kb;
    const auto na = utf16(a.name);
    const auto nb = utf16(b.name);
    if (na != nb) return na < nb;
    return utf16(a.path) < utf16(b.path);
  });
  return entries;
}

}  // namespace kestrune
