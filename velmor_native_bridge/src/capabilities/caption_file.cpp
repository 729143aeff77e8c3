/*
 * Translates caption cues, documents and write requests between typed values and the wire maps
 * exchanged with the native engine. Both reply decoders go through cuesFrom and
 * CaptionFileCue::fromMap, so cues read from a file and cues returned after a write meet the same
 * rules. A standard exception raised while a reply is decoded leaves as one malformedData
 * RuntimeException, whereas a caller building a bad cue sees WireArgumentError directly.
 * captionWriteRequestMap is the outgoing half and relies on the cues having been validated at
 * construction.
 */
#include <velmor_native_bridge/capabilities/caption_file.hpp>

#include <utility>

#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::native_bridge {

namespace {

// Indexed by the numeric value of CaptionFileFormat in both directions, so the order must follow
// the enum. A new entry also needs the loop bound in captionFileFormatFromWireName raised.
constexpr std::string_view kWireNames[] = {"srt", "iTunesTimedText", "scenaristCEA608"};

RuntimeException malformed(const char* message) { return RuntimeException("malformedData", message, "media"); }

// An empty array is accepted and gives no cues, but a missing key or another type throws. One bad
// cue rejects the whole list.
std::vector<CaptionFileCue> cuesFrom(const WireMap& reply) {
  const auto cues = reply.find("cues");
  if (cues == reply.end() || !cues->is_array()) throw std::invalid_argument("cues");
  std::vector<CaptionFileCue> result;
  result.reserve(cues->size());
  for (const auto& cue : *cues) result.push_back(CaptionFileCue::fromMap(cue));
  return result;
}

}  // namespace

std::string_view captionFileFormatWireName(CaptionFileFormat format) noexcept {
  return kWireNames[static_cast<int>(format)];
}

// The match is exact and case-sensitive: "srt" gives the format with value 0, "SRT" gives nullopt.
std::optional<CaptionFileFormat> captionFileFormatFromWireName(std::string_view name) noexcept {
  for (int i = 0; i < 3; ++i) {
    if (kWireNames[i] == name) return static_cast<CaptionFileFormat>(i);
  }
  return std::nullopt;
}

CaptionFileCue::CaptionFileCue(MediaTime start, MediaTime duration, std::string text)
    : start_(start), duration_(duration), text_(std::move(text)) {
  // A cue may start at zero but must last longer than zero. The sign is read from the numerator
  // alone, which holds only while denominators are positive.
  if (start_.numerator() < 0 || duration_.numerator() <= 0 || text_.empty() || text_.find('\0') != std::string::npos) {
    throw WireArgumentError("Invalid caption cue");
  }
}

WireMap CaptionFileCue::toMap() const {
  return WireMap{{"start", start_.toMap()}, {"duration", duration_.toMap()}, {"text", text_}};
}

CaptionFileCue CaptionFileCue::fromMap(const WireMap& map) {
  if (!map.is_object()) throw WireArgumentError("Invalid caption cue");
  const auto start = map.find("start");
  const auto duration = map.find("duration");
  const auto text = map.find("text");
  if (start == map.end() || duration == map.end() || text == map.end() || !text->is_string()) {
    throw WireArgumentError("Invalid caption cue");
  }
  return CaptionFileCue(MediaTime::fromMap(*start), MediaTime::fromMap(*duration), text->get<std::string>());
}

CaptionFileDocument captionDocumentFromReply(const std::optional<WireMap>& reply) {
  try {
    if (!reply || !reply->is_object()) throw std::invalid_argument("reply");
    const auto format = reply->find("format");
    // The format must be a known name, but it is only checked here and not copied into the
    // document.
    if (format == reply->end() || !format->is_string() || !captionFileFormatFromWireName(format->get<std::string>())) {
      throw std::invalid_argument("format");
    }
    CaptionFileDocument document{.cues = cuesFrom(*reply), .languageTag = std::nullopt};
    if (const auto tag = reply->find("languageTag"); tag != reply->end()) {
      // The tag may be absent, but a present null fails this test and rejects the document.
      if (!tag->is_string()) throw std::invalid_argument("languageTag");
      document.languageTag = tag->get<std::string>();
    }
    // An absent trackId is fine; a present one must be an integer, and its value is then dropped.
    if (const auto track = reply->find("trackId"); track != reply->end() && !track->is_number_integer()) {
      throw std::invalid_argument("trackId");
    }
    return document;
  } catch (const std::exception&) {
    // The key names thrown above serve only to reach this handler; the caller gets the one general
    // message.
    throw malformed("Invalid native caption document");
  }
}

CaptionFileWriteResult captionWriteResultFromReply(const std::optional<WireMap>& reply) {
  try {
    if (!reply || !reply->is_object()) throw std::invalid_argument("reply");
    const auto destination = reply->find("destination");
    if (destination == reply->end() || !destination->is_string()) throw std::invalid_argument("destination");
    CaptionFileWriteResult result{
        .destination = destination->get<std::string>(), .cues = cuesFrom(*reply), .changes = {}};
    const auto changes = reply->find("changes");
    if (changes == reply->end() || !changes->is_array()) throw std::invalid_argument("changes");
    for (const auto& change : *changes) {
      const auto index = change.find("captionIndex");
      const auto properties = change.find("properties");
      // find on a value that is not an object yields end(), so the two lookups above can run
      // before this type check.
      if (!change.is_object() || index == change.end() || !index->is_number_integer() || properties == change.end() ||
          !properties->is_array()) {
        throw std::invalid_argument("change");
      }
      CaptionConversionChange entry{.captionIndex = index->get<std::int64_t>(), .properties = {}};
      for (const auto& name : *properties) {
        if (!name.is_string()) throw std::invalid_argument("property");
        entry.properties.push_back(name.get<std::string>());
      }
      result.changes.push_back(std::move(entry));
    }
    return result;
  } catch (const std::exception&) {
    throw malformed("Invalid native caption write result");
  }
}

WireMap captionWriteRequestMap(const CaptionFileWriteRequest& request) {
  WireMap cues = WireMap::array();
  for (const auto& cue : request.cues) cues.push_back(cue.toMap());
  WireMap map = WireMap::object();
  map["destination"] = request.destination;
  map["format"] = captionFileFormatWireName(request.format);
  map["cues"] = std::move(cues);
  // An absent language is left out: the engine takes a text or nothing, never null.
  if (request.languageTag) map["languageTag"] = *request.languageTag;
  // Left out when absent, like the language.
  if (request.frameDuration) map["frameDuration"] = request.frameDuration->toMap();
  map["dropFrame"] = request.dropFrame;
  map["allowChanges"] = request.allowChanges;
  map["mediaDuration"] = request.mediaDuration.toMap();
  // Fixed for every write; the request has no say in it here.
  map["rounding"] = "outward";
  return map;
}

}  // namespace velmor::native_bridge
