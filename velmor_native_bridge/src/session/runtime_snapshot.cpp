/*
 * Turns wire maps into typed playback snapshots and gives the wire names of playback states.
 * RuntimeSnapshot::fromMap reads its fields one after another through small helpers and passes a
 * nested lifecycle object on to PlaybackLifecycle::fromMap. Through member(), a null value and a
 * missing key look the same: required fields then throw, optional ones stay unset. The first field
 * that fails ends the read with a WireArgumentError, so callers get no half-filled snapshot.
 */
#include <velmor_native_bridge/session/runtime_snapshot.hpp>

#include <array>
#include <charconv>

namespace velmor::native_bridge {

namespace {

// The order must follow the values of PlaybackState: name() uses the state as an index, and
// fromMap casts the matching index back, so "ready" at index 3 becomes the state with value 3.
constexpr std::array<std::string_view, 8> kStateNames{"idle",    "closed",  "preparing", "ready",
                                                      "waiting", "playing", "paused",    "failed"};

[[noreturn]] void invalid(std::string_view field) {
  throw WireArgumentError("Invalid runtime snapshot: " + std::string(field));
}

// A member given as null counts as absent: the engine sends "revision": null before any plan.
const WireMap* member(const WireMap& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// An integer or decimal text, read through its text form.
std::int64_t integerField(const WireMap& value, std::string_view field) {
  // dump() writes a JSON number as its literal, so 5 reads as "5", while 5.0 gives "5.0", stops at
  // the dot and is refused, as are booleans and objects.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  std::int64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || stop != end) invalid(field);
  return parsed;
}

std::optional<std::int64_t> optionalInteger(const WireMap& map, const char* key) {
  const WireMap* value = member(map, key);
  // Absent means no value, but a member that is there and malformed still throws.
  if (value == nullptr) return std::nullopt;
  return integerField(*value, key);
}

double numberField(const WireMap& value, std::string_view field) {
  // Text is refused here, even "1.0", unlike in integerField.
  if (!value.is_number()) invalid(field);
  return value.get<double>();
}

bool boolField(const WireMap& map, const char* key) {
  const WireMap* value = member(map, key);
  if (value == nullptr || !value->is_boolean()) invalid(key);
  return value->get<bool>();
}

}  // namespace

// The index is not checked, so state must be one of the eight listed values.
std::string_view name(PlaybackState state) noexcept { return kStateNames[static_cast<std::size_t>(state)]; }

PlaybackLifecycle PlaybackLifecycle::fromMap(const WireMap& map) {
  PlaybackLifecycle lifecycle;
  const WireMap* suspensions = member(map, "suspensions");
  // An empty array is accepted; a missing one is not.
  if (suspensions == nullptr || !suspensions->is_array()) invalid("lifecycle.suspensions");
  for (const auto& reason : *suspensions) {
    if (!reason.is_string()) invalid("lifecycle.suspensions");
    lifecycle.suspensions.insert(reason.get<std::string>());
  }
  lifecycle.requiresRecovery = boolField(map, "requiresRecovery");
  lifecycle.requiresNativeRebuild = boolField(map, "requiresNativeRebuild");
  const WireMap* version = member(map, "version");
  if (version == nullptr) invalid("lifecycle.version");
  lifecycle.version = integerField(*version, "lifecycle.version");
  return lifecycle;
}

RuntimeSnapshot RuntimeSnapshot::fromMap(const WireMap& map) {
  if (!map.is_object()) invalid("snapshot");
  RuntimeSnapshot snapshot;
  const WireMap* state = member(map, "state");
  if (state == nullptr || !state->is_string()) invalid("state");
  bool known = false;
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == state->get_ref<const std::string&>()) {
      snapshot.state = static_cast<PlaybackState>(i);
      known = true;
    }
  }
  if (!known) invalid("state");
  snapshot.revision = optionalInteger(map, "revision");
  const WireMap* position = member(map, "position");
  if (position == nullptr) invalid("position");
  // A standard exception from MediaTime becomes the same WireArgumentError as for the other
  // fields, naming position.
  try {
    snapshot.position = MediaTime::fromMap(*position);
  } catch (const std::exception&) {
    invalid("position");
  }
  const WireMap* rate = member(map, "rate");
  if (rate == nullptr) invalid("rate");
  snapshot.rate = numberField(*rate, "rate");
  snapshot.presentedVideoFrameCount = optionalInteger(map, "presentedVideoFrameCount");
  snapshot.droppedVideoFrameCount = optionalInteger(map, "droppedVideoFrameCount");
  if (const WireMap* gap = member(map, "maximumVideoFrameGapMs")) {
    snapshot.maximumVideoFrameGapMs = numberField(*gap, "maximumVideoFrameGapMs");
  }
  snapshot.maximumVideoFrameGapAfterFrame = optionalInteger(map, "maximumVideoFrameGapAfterFrame");
  if (const WireMap* message = member(map, "message")) {
    if (!message->is_string()) invalid("message");
    snapshot.message = message->get<std::string>();
  }
  snapshot.observation = optionalInteger(map, "observation");
  // A lifecycle that is not an object is passed over, but an object with a bad field fails the
  // whole snapshot.
  if (const WireMap* lifecycle = member(map, "lifecycle"); lifecycle != nullptr && lifecycle->is_object()) {
    snapshot.lifecycle = PlaybackLifecycle::fromMap(*lifecycle);
  }
  return snapshot;
}

}  // namespace velmor::native_bridge
