/*
 * Builds an immutable list of timed subtitle cues from values or JSON and writes it back as JSON.
 * Both JSON readers share one template that checks the shape, then hand the parsed cues to the
 * constructor, which checks their content. Direct construction reports bad input as
 * WireArgumentError, while the readers report it as ProcessingException with the code
 * invalidResult.
 */
#include <velmor_native_bridge/model/processing/subtitle_document.hpp>

#include <type_traits>
#include <utility>

#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/validation/json_integer.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge {
namespace {

constexpr const char* invalidDocument = "Invalid portable subtitle document";

// A cue must last at least one millisecond: 1000 to 1001 passes, 1000 to 1000 is refused. Overlap
// and order between cues aren't checked.
bool cueAccepted(const SubtitleCue& cue) noexcept {
  return cue.startMs >= 0 && cue.endMs > cue.startMs && cue.endMs <= maximumProcessingDurationMs &&
         isValidUtf8(cue.text) && isCueText(cue.text);
}

// Leaves out untouched when the value isn't accepted as an integer, so callers must test the
// result before using it.
template <class Json>
bool integerMember(const Json& value, std::int64_t& out) {
  const std::optional<std::int64_t> integer = jsonInteger(value);
  if (integer) out = *integer;
  return integer.has_value();
}

}  // namespace

SubtitleDocument::SubtitleDocument(std::vector<SubtitleCue> cues, std::optional<std::string> language)
    : language_(std::move(language)) {
  if (language_ && !isLanguageCode(*language_)) throw WireArgumentError(invalidDocument);
  if (cues.size() > maximumSubtitleCues) throw WireArgumentError(invalidDocument);
  std::uint64_t textBytes = 0;
  for (const SubtitleCue& cue : cues) {
    // The running total covers the text of the cues together and is tested before the current
    // cue's UTF-8 scan, so an oversized document stops early.
    textBytes += cue.text.size();
    if (textBytes > maximumProcessingFileBytes || !cueAccepted(cue)) throw WireArgumentError(invalidDocument);
  }
  // Copies of the document share this const vector, so copying one doesn't copy the cue texts.
  cues_ = std::make_shared<const std::vector<SubtitleCue>>(std::move(cues));
}

namespace {

// The rules of fromJson over a const object (texts copied) or one the reader owns (texts moved
// out, so a 16 MiB document is not held twice).
template <class JsonRef>
SubtitleDocument documentFrom(JsonRef& object) {
  const auto refuse = [] { return ProcessingException("invalidResult", invalidDocument); };
  if (!object.is_object()) throw refuse();
  const auto version = object.find("schemaVersion");
  std::int64_t schema = 0;
  if (version == object.end() || !integerMember(*version, schema) || schema != 1) throw refuse();
  // Unknown top-level keys are refused rather than ignored, so a new member can't be added to the
  // format without changing this reader.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "schemaVersion" && it.key() != "language" && it.key() != "cues") throw refuse();
  }
  std::optional<std::string> language;
  // A null language counts as absent, but any other value that isn't a string is refused.
  if (const auto found = object.find("language"); found != object.end() && !found->is_null()) {
    if (!found->is_string()) throw refuse();
    language = found->template get<std::string>();
  }
  const auto cues = object.find("cues");
  if (cues == object.end() || !cues->is_array()) throw refuse();
  if (cues->size() > maximumSubtitleCues) throw refuse();
  std::vector<SubtitleCue> parsed;
  parsed.reserve(cues->size());
  for (auto& cue : *cues) {
    // Three members, together with the three lookups below, means exactly startMs, endMs and text,
    // with no extras.
    if (!cue.is_object() || cue.size() != 3) throw refuse();
    const auto start = cue.find("startMs");
    const auto end = cue.find("endMs");
    const auto text = cue.find("text");
    SubtitleCue out;
    if (start == cue.end() || end == cue.end() || text == cue.end() || !integerMember(*start, out.startMs) ||
        !integerMember(*end, out.endMs) || !text->is_string()) {
      throw refuse();
    }
    if constexpr (std::is_const_v<JsonRef>) {
      out.text = text->template get<std::string>();
    } else {
      // Empties the caller's string as it goes. If a later cue is refused, the owned object has
      // already lost earlier texts and shouldn't be read again.
      out.text = std::move(text->template get_ref<std::string&>());
    }
    parsed.push_back(std::move(out));
  }
  try {
    return SubtitleDocument(std::move(parsed), std::move(language));
  } catch (const WireArgumentError&) {
    // Gives content errors found by the constructor the same exception as the shape errors above.
    throw refuse();
  }
}

}  // namespace

template <class Json>
SubtitleDocument SubtitleDocument::fromJson(const Json& object) {
  return documentFrom(object);
}

SubtitleDocument SubtitleDocument::fromOwnedJson(nlohmann::json& object) { return documentFrom(object); }

template SubtitleDocument SubtitleDocument::fromJson<nlohmann::json>(const nlohmann::json&);
template SubtitleDocument SubtitleDocument::fromJson<nlohmann::ordered_json>(const nlohmann::ordered_json&);

WireMap SubtitleDocument::toJson() const {
  WireMap object = WireMap::object();
  object["schemaVersion"] = 1;
  if (language_) object["language"] = *language_;
  WireMap list = WireMap::array();
  for (const SubtitleCue& cue : *cues_) list.push_back(cue.toJson());
  object["cues"] = std::move(list);
  return object;
}

}  // namespace velmor::native_bridge
