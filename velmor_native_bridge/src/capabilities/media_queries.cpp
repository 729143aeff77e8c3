/*
 * Builds thumbnail and waveform requests and decodes the engine's replies against them. The
 * request constructors enforce the limits, so their toMap methods serialise without checking
 * again. The reply decoders first check types and ranges and then compare the result with what was
 * asked, so a well-formed answer to another question is refused as well. They throw on the first
 * problem and hand back no partial result.
 */
#include <velmor_native_bridge/capabilities/media_queries.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <velmor_base/checked.hpp>

namespace velmor::native_bridge {

namespace {

constexpr std::int64_t kMaxDimension = 2048;
constexpr std::size_t kMaxBatch = 128;
// Caps both the base bucket count a caller may ask for and the buckets per channel that a reply's
// level may imply.
constexpr std::int64_t kMaxBuckets = 32768;
constexpr std::int64_t kMaxLevels = 16;

bool dimension(std::int64_t value) { return value >= 1 && value <= kMaxDimension; }

// The result refers into the given map, so that map must outlive it. A key holding null counts as
// present; the type check is left to the caller.
const WireMap& required(const WireMap& map, const char* key) {
  if (!map.is_object()) throw std::invalid_argument("Expected a map");
  const auto it = map.find(key);
  if (it == map.end()) throw std::invalid_argument(std::string("Missing ") + key);
  return *it;
}

std::int64_t integer(const WireMap& value) {
  if (!value.is_number_integer()) throw std::invalid_argument("Expected an integer");
  // Values above the signed range are stored as unsigned and would wrap in the conversion below:
  // 9223372036854775808 would come out negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    throw std::invalid_argument("Integer out of range");
  }
  return value.get<std::int64_t>();
}

// Integers are accepted too, so a sample rate sent as 48000 needs no decimal point.
double number(const WireMap& value) {
  if (!value.is_number()) throw std::invalid_argument("Expected a number");
  return value.get<double>();
}

// a/b == c/d without overflow.
bool sameFraction(const MediaTime& a, const MediaTime& b) {
  // Cross-multiplying makes 1/2 and 2/4 equal, since 1*4 == 2*2, so a reply may state the asked
  // time with another denominator.
  return static_cast<checked::i128>(a.numerator()) * b.denominator() ==
         static_cast<checked::i128>(b.numerator()) * a.denominator();
}

// A double as a 32-bit float; beyond the float range it is infinite, as the conversion makes it.
float toFloat(double value) {
  // The range is tested first because casting an out-of-range double to float is undefined
  // behaviour. 1e39 becomes infinity here, which the waveform decoder then refuses; NaN and
  // infinities go straight to the cast.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Gives 0 to 63, or -1 for any other character. That includes '=', which decodeBase64 handles
// itself where padding is allowed.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string_view name(ThumbnailFormat format) noexcept { return format == ThumbnailFormat::jpeg ? "jpeg" : "png"; }

// Strict decoding: the length must be a multiple of four, and whitespace or missing padding is an
// error. Empty text yields an empty vector, which MediaThumbnail::fromMap refuses afterwards.
std::vector<std::uint8_t> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid thumbnail data");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group. Anywhere else '=' falls
      // through to base64Value, gets -1 and throws.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      // Once padding has begun no ordinary character may follow, so "TW=E" is rejected while
      // "TWE=" passes.
      v[k] = padding > 0 ? -1 : base64Value(c);
      if (v[k] < 0) throw std::invalid_argument("Invalid thumbnail data");
    }
    // Four 6-bit values form one 24-bit word, and each padding character drops one byte from its
    // low end. "TWE=" gives 19, 22, 4 and 0, from which the bytes 77 and 97 are kept.
    const std::uint32_t word = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    bytes.push_back(static_cast<std::uint8_t>(word >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(word));
  }
  return bytes;
}

ThumbnailRequest::ThumbnailRequest(MediaReference media, MediaTime time, std::int64_t maximumWidth,
                                   std::int64_t maximumHeight)
    : media_(std::move(media)), time_(time), maximumWidth_(maximumWidth), maximumHeight_(maximumHeight) {
  // Both dimensions must lie in 1 to 2048 inclusive, and time zero is allowed.
  if (time_.numerator() < 0 || !dimension(maximumWidth_) || !dimension(maximumHeight_)) {
    throw WireArgumentError("Invalid thumbnail time, dimensions, or quality");
  }
}

// A single thumbnail fixes the default track and zero tolerance; the batch request lets the caller
// choose both. The format must stay jpeg as long as MediaThumbnail::fromMap refuses anything else.
WireMap ThumbnailRequest::toMap() const {
  WireMap map = WireMap::object();
  map["media"] = media_.toMap();
  map["trackSelection"] = TrackSelection::defaultTrack().toMap();
  map["time"] = time_.toMap();
  map["tolerance"] = MediaTime::zero().toMap();
  map["maximumWidth"] = maximumWidth_;
  map["maximumHeight"] = maximumHeight_;
  map["format"] = "jpeg";
  map["quality"] = 0.82;
  return map;
}

ThumbnailBatchRequest::ThumbnailBatchRequest(MediaReference media, TrackSelection trackSelection,
                                             std::vector<MediaTime> times, MediaTime tolerance,
                                             std::int64_t maximumWidth, std::int64_t maximumHeight)
    : media_(std::move(media)),
      trackSelection_(trackSelection),
      times_(std::move(times)),
      tolerance_(tolerance),
      maximumWidth_(maximumWidth),
      maximumHeight_(maximumHeight) {
  // A batch holds 1 to 128 times. They need not be sorted or distinct, because replies are matched
  // by position.
  bool valid = !times_.empty() && times_.size() <= kMaxBatch && tolerance_.numerator() >= 0 &&
               dimension(maximumWidth_) && dimension(maximumHeight_);
  for (const auto& time : times_) valid = valid && time.numerator() >= 0;
  if (!valid) throw WireArgumentError("Invalid thumbnail batch times, dimensions, or quality");
}

// The times go out in the order given, which batchFromReply depends on when it pairs reply i with
// time i.
WireMap ThumbnailBatchRequest::toMap() const {
  WireMap times = WireMap::array();
  for (const auto& time : times_) times.push_back(time.toMap());
  WireMap map = WireMap::object();
  map["media"] = media_.toMap();
  map["trackSelection"] = trackSelection_.toMap();
  map["times"] = std::move(times);
  map["tolerance"] = tolerance_.toMap();
  map["maximumWidth"] = maximumWidth_;
  map["maximumHeight"] = maximumHeight_;
  map["format"] = "jpeg";
  map["quality"] = 0.72;
  return map;
}

// Decodes one thumbnail and checks it against the request. The requested time must equal askedTime
// as a fraction, while the actual time may differ and only has to be non-negative.
MediaThumbnail MediaThumbnail::fromMap(const WireMap& map, const MediaTime& askedTime, std::int64_t maximumWidth,
                                       std::int64_t maximumHeight) {
  MediaThumbnail thumbnail{.requestedTime = MediaTime::fromMap(required(map, "requestedTime")),
                           .actualTime = MediaTime::fromMap(required(map, "actualTime")),
                           .width = integer(required(map, "width")),
                           .height = integer(required(map, "height")),
                           .format = ThumbnailFormat::jpeg,
                           .data = nullptr};
  const WireMap& format = required(map, "format");
  if (format == "png") {
    thumbnail.format = ThumbnailFormat::png;
  } else if (format != "jpeg") {
    throw std::invalid_argument("Unknown thumbnail format");
  }
  const WireMap& data = required(map, "data");
  // The image arrives either as base64 text or as raw binary. Both end up in a shared immutable
  // buffer, so copying a thumbnail does not copy its bytes.
  if (data.is_string()) {
    thumbnail.data =
        std::make_shared<const std::vector<std::uint8_t>>(decodeBase64(data.get_ref<const std::string&>()));
  } else if (data.is_binary()) {
    thumbnail.data =
        std::make_shared<const std::vector<std::uint8_t>>(data.get_binary().begin(), data.get_binary().end());
  } else {
    throw std::invalid_argument("Invalid thumbnail data");
  }
  if (!dimension(thumbnail.width) || !dimension(thumbnail.height) || thumbnail.requestedTime.numerator() < 0 ||
      thumbnail.actualTime.numerator() < 0 || thumbnail.data->empty()) {
    throw std::invalid_argument("Invalid thumbnail result");
  }
  // An image smaller than the maximum is fine, a larger one is not. A png was recognised above but
  // is refused here, since the requests ask for jpeg.
  if (!sameFraction(thumbnail.requestedTime, askedTime) || thumbnail.width > maximumWidth ||
      thumbnail.height > maximumHeight || thumbnail.format != ThumbnailFormat::jpeg) {
    throw std::invalid_argument("Thumbnail does not match request");
  }
  return thumbnail;
}

WaveformRequest::WaveformRequest(MediaReference media, TrackSelection trackSelection, std::int64_t baseBucketCount,
                                 std::int64_t levelCount)
    : media_(std::move(media)),
      trackSelection_(trackSelection),
      baseBucketCount_(baseBucketCount),
      levelCount_(levelCount) {
  // Both limits are inclusive: 1 to 32768 base buckets and 1 to 16 levels.
  if (baseBucketCount_ < 1 || baseBucketCount_ > kMaxBuckets || levelCount_ < 1 || levelCount_ > kMaxLevels) {
    throw WireArgumentError("Invalid waveform limits or track ID");
  }
}

WireMap WaveformRequest::toMap() const {
  WireMap map = WireMap::object();
  map["media"] = media_.toMap();
  map["trackSelection"] = trackSelection_.toMap();
  map["baseBucketCount"] = baseBucketCount_;
  map["levelCount"] = levelCount_;
  return map;
}

// Levels must arrive with strictly growing samplesPerBucket, and each level must have exactly
// channelCount channels. A channel is a flat list of triples: minimum, maximum, level value.
MediaWaveform MediaWaveform::fromMap(const WireMap& map, const WaveformRequest& request) {
  MediaWaveform waveform;
  waveform.sampleRate = number(required(map, "sampleRate"));
  waveform.sourceStartSeconds = number(required(map, "sourceStartSeconds"));
  waveform.frameCount = integer(required(map, "frameCount"));
  waveform.trackId = integer(required(map, "trackId"));
  const std::int64_t channelCount = integer(required(map, "channelCount"));
  const WireMap& levels = required(map, "levels");
  if (!levels.is_array()) throw std::invalid_argument("Expected a list of levels");
  // The source start may be negative. A frameCount of zero is valid too: it implies zero buckets,
  // so each channel must then be an empty list.
  if (!std::isfinite(waveform.sourceStartSeconds) || !std::isfinite(waveform.sampleRate) || waveform.sampleRate <= 0 ||
      waveform.frameCount < 0 || channelCount < 1 || channelCount > 64 || levels.empty() ||
      static_cast<std::int64_t>(levels.size()) > kMaxLevels) {
    throw std::invalid_argument("Invalid waveform metadata");
  }
  // Starting at zero forces the first samplesPerBucket to be at least 1, which also keeps the
  // division below from dividing by zero.
  std::int64_t previous = 0;
  for (const auto& level : levels) {
    MediaWaveformLevel decoded;
    decoded.samplesPerBucket = integer(required(level, "samplesPerBucket"));
    const WireMap& channels = required(level, "channels");
    if (decoded.samplesPerBucket <= previous || !channels.is_array() ||
        static_cast<std::int64_t>(channels.size()) != channelCount) {
      throw std::invalid_argument("Invalid waveform level");
    }
    previous = decoded.samplesPerBucket;
    // Rounds up so a partly filled last bucket counts: 1000 frames at 256 per bucket give 3 + 1 =
    // 4 buckets, hence 12 numbers per channel. Adding the remainder test avoids the overflow that
    // adding samplesPerBucket - 1 before dividing could cause.
    const std::int64_t buckets =
        waveform.frameCount / decoded.samplesPerBucket + (waveform.frameCount % decoded.samplesPerBucket != 0);
    // Checked before the multiplication by 3 below, which therefore cannot overflow.
    if (buckets > kMaxBuckets) throw std::invalid_argument("Waveform exceeds bucket limit");
    for (const auto& channel : channels) {
      if (!channel.is_array() || static_cast<std::int64_t>(channel.size()) != 3 * buckets) {
        throw std::invalid_argument("Incomplete waveform channel");
      }
      std::vector<float> values;
      values.reserve(channel.size());
      for (const auto& value : channel) values.push_back(toFloat(number(value)));
      for (std::size_t b = 0; b < values.size(); b += 3) {
        const float minimum = values[b];
        const float maximum = values[b + 1];
        const float levelValue = values[b + 2];
        // Tested after narrowing to float, so a double too large for a float is caught here as
        // infinity. Minimum may equal maximum.
        if (!std::isfinite(minimum) || !std::isfinite(maximum) || !std::isfinite(levelValue) || minimum > maximum ||
            levelValue < 0) {
          throw std::invalid_argument("Invalid waveform amplitude");
        }
      }
      decoded.channels.push_back(std::move(values));
    }
    waveform.levels.push_back(std::move(decoded));
  }
  // Fewer levels than requested are accepted. The track is compared only when the request named an
  // id; for the other kinds of selection the engine's reported track is taken as it is.
  const bool matches = static_cast<std::int64_t>(waveform.levels.size()) <= request.levelCount() &&
                       (request.trackSelection().kind() != TrackSelectionKind::id ||
                        waveform.trackId == request.trackSelection().value());
  if (!matches) throw std::invalid_argument("Waveform does not match request");
  return waveform;
}

}  // namespace velmor::native_bridge
