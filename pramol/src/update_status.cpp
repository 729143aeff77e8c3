/*
 * Reads the plug-in's status map into an UpdateStatus. The small readers look up one key each: an
 * absent or null value becomes a default, and a value of the wrong type throws with the key's
 * name. fromMap runs them in a fixed order, so with several wrong values the first one read is the
 * one reported.
 */
#include <pramol/update_status.hpp>

#include <optional>

namespace velmor::pramol {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// The value of `key`, or null when absent or null; a value of another kind than `T` throws.
template <class T>
const T* typed(const ChannelMap& map, std::string_view key, const char* kind) {
  const ChannelValue* value = map.find(key);
  if (value == nullptr || value->isNull()) return nullptr;
  // The pointer leads into the map and is valid only as long as the map is; flag and text copy the
  // value out at once.
  if (const T* found = value->as<T>()) return found;
  throw UpdateStatusTypeError("Update status \"" + std::string(key) + "\" is not " + kind);
}

std::optional<std::int64_t> integer(const ChannelMap& map, std::string_view key) {
  const ChannelValue* value = map.find(key);
  if (value == nullptr || value->isNull()) return std::nullopt;
  // Asks for any integer instead of one exact type, since a channel value can hold a 32-bit or a
  // 64-bit one. A double such as 1.5 throws.
  if (!value->isInteger()) throw UpdateStatusTypeError("Update status \"" + std::string(key) + "\" is not an integer");
  return value->integerOr(0);
}

bool flag(const ChannelMap& map, std::string_view key) {
  const bool* value = typed<bool>(map, key, "a bool");
  return value != nullptr && *value;
}

std::string text(const ChannelMap& map, std::string_view key) {
  const std::string* value = typed<std::string>(map, key, "text");
  return value == nullptr ? std::string() : *value;
}

}  // namespace

std::string_view phaseName(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::current:
      return "current";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready:
      return "ready";
    case UpdatePhase::installing:
      return "installing";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "idle";
}

// The values read and dropped below still matter: a "packageSize" sent as text fails the whole
// status.
UpdateStatus UpdateStatus::fromMap(const ChannelMap& map) {
  UpdateStatus status;
  status.configured = flag(map, "configured");
  status.canCheck = flag(map, "canCheck");
  status.automaticChecks = flag(map, "automaticChecks");
  (void)flag(map, "supportsDownload");
  (void)flag(map, "supportsInstall");
  (void)text(map, "releaseNotesMarkdown");
  (void)text(map, "releaseNotesHtml");
  (void)integer(map, "packageSize");
  status.version = text(map, "version");
  status.build = text(map, "build");
  status.availableVersion = text(map, "availableVersion");
  status.error = text(map, "error");
  const std::string phase = text(map, "phase");
  // Compares against phaseName, so the spellings live in one place. With no match, as for
  // "paused", the phase keeps its initial idle. A new phase must be added to this list too, or it
  // would be read as idle.
  for (const UpdatePhase candidate :
       {UpdatePhase::idle, UpdatePhase::checking, UpdatePhase::current, UpdatePhase::available,
        UpdatePhase::downloading, UpdatePhase::ready, UpdatePhase::installing}) {
    if (phaseName(candidate) == phase) status.phase = candidate;
  }
  status.progress = integer(map, "progress").value_or(0);
  return status;
}

}  // namespace velmor::pramol
