/*
 * Holds the exact time values, ranges, track choices and media references that layers are built
 * from, and converts them to wire maps. Times are kept as fractions of integers, so comparing them
 * involves no rounding. Each constructor or factory rejects bad values by throwing, and later code
 * depends on that: compare needs positive denominators, and MediaReference needs a non-empty image
 * sequence. uriScheme is the shared test for absolute URIs, used both for media and for the
 * file-only rule on image sequences.
 */
#include <velmor_native_bridge/model/media.hpp>

#include <charconv>
#include <limits>

#include <velmor_base/checked.hpp>

namespace velmor::native_bridge {

MediaTime::MediaTime(std::int64_t numerator, std::int64_t denominator)
    : numerator_(numerator), denominator_(denominator) {
  // A denominator of at least 1 puts the sign of the fraction in the numerator alone, which lets
  // other code test numerator() to learn whether a time is negative, zero or positive.
  if (denominator < 1 || denominator > maxDenominator) {
    throw WireArgumentError("denominator", "Must be 1...4294967295", std::to_string(denominator));
  }
}

// Cross-multiplies instead of dividing: 1/2 against 2/4 compares 1 * 4 with 2 * 2 and gives 0. A
// 64-bit numerator times a 32-bit denominator can overflow 64 bits, hence the 128-bit products.
// The final expression yields 0 or 1 from a bool.
int MediaTime::compare(const MediaTime& other) const noexcept {
  const checked::i128 left = static_cast<checked::i128>(numerator_) * other.denominator_;
  const checked::i128 right = static_cast<checked::i128>(other.numerator_) * denominator_;
  return left < right ? -1 : left > right;
}

WireMap MediaTime::toMap() const {
  WireMap map = wireObject(2);
  // The numerator travels as decimal text and the denominator as a number; fromMap insists on the
  // same two types.
  addMember(map, "numerator", std::to_string(numerator_));
  addMember(map, "denominator", static_cast<std::uint64_t>(denominator_));
  return map;
}

// Wrong types and malformed text throw std::invalid_argument, while a denominator outside its
// range throws WireArgumentError.
MediaTime MediaTime::fromMap(const WireMap& map) {
  if (!map.is_object()) throw std::invalid_argument("MediaTime must be a map");
  const auto n = map.find("numerator");
  if (n == map.end() || !n->is_string()) throw std::invalid_argument("MediaTime numerator must be text");
  const auto d = map.find("denominator");
  if (d == map.end() || !(d->is_number_integer())) {
    throw std::invalid_argument("MediaTime denominator must be an integer");
  }
  const auto& text = n->get_ref<const std::string&>();
  std::int64_t numerator = 0;
  const auto* end = text.data() + text.size();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over. It also
  // stops quietly at the first odd character, so "12x" is caught only by comparing ptr with end.
  const auto parsed = std::from_chars(text.data() + (!text.empty() && text[0] == '+' ? 1 : 0), end, numerator);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    throw std::invalid_argument("MediaTime numerator is not a decimal integer: " + text);
  }
  // Large unsigned values are checked before the cast, since one above the signed 64-bit range
  // would turn negative. Zero and negative values are left to the constructor.
  if (d->is_number_unsigned()) {
    const auto value = d->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(maxDenominator)) {
      throw WireArgumentError("denominator", "Must be 1...4294967295", std::to_string(value));
    }
    return MediaTime(numerator, static_cast<std::int64_t>(value));
  }
  return MediaTime(numerator, d->get<std::int64_t>());
}

MediaRange::MediaRange(MediaTime start, MediaTime duration) : start_(start), duration_(duration) {
  // Denominators are positive, so the numerators alone decide the signs. A start of zero is fine,
  // a duration of zero is not.
  if (start.numerator() < 0 || duration.numerator() <= 0) {
    throw WireArgumentError("Range requires nonnegative start and positive duration");
  }
}

WireMap MediaRange::toMap() const {
  WireMap map = wireObject(2);
  addMember(map, "start", start_.toMap());
  addMember(map, "duration", duration_.toMap());
  return map;
}

TrackSelection TrackSelection::id(std::int64_t trackId) {
  // The check must come before the cast to 32 bits, which could otherwise turn an oversized ID
  // into a different track's ID.
  if (trackId < std::numeric_limits<std::int32_t>::min() || trackId > std::numeric_limits<std::int32_t>::max()) {
    throw WireArgumentError("id", "Must be a signed 32-bit track ID", std::to_string(trackId));
  }
  return TrackSelection(TrackSelectionKind::id, static_cast<std::int32_t>(trackId));
}

TrackSelection TrackSelection::index(std::int64_t ordinal) {
  if (ordinal < 0 || ordinal > 65535) throw WireArgumentError("index", "Must be 0...65535", std::to_string(ordinal));
  return TrackSelection(TrackSelectionKind::ordinal, static_cast<std::int32_t>(ordinal));
}

WireMap TrackSelection::toMap() const {
  WireMap map = wireObject(kind_ == TrackSelectionKind::defaultTrack ? 1 : 2);
  switch (kind_) {
    case TrackSelectionKind::defaultTrack:
      addMember(map, "kind", "default");
      break;
    case TrackSelectionKind::id:
      addMember(map, "kind", "id");
      addMember(map, "id", value_);
      break;
    case TrackSelectionKind::ordinal:
      addMember(map, "kind", "index");
      addMember(map, "index", value_);
      break;
  }
  return map;
}

std::optional<std::string_view> uriScheme(std::string_view uri) noexcept {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(uri[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return uri.substr(0, colon);
}

namespace {
bool isFileUri(std::string_view uri) noexcept {
  const auto scheme = uriScheme(uri);
  if (!scheme || scheme->size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 lowers ASCII capitals, so "FILE" matches too.
    if ((((*scheme)[i]) | 0x20) != "file"[i]) return false;
  }
  return true;
}
}  // namespace

ImageSequenceSource::ImageSequenceSource(MediaTime frameDuration, std::vector<std::string> uris)
    : frameDuration_(frameDuration) {
  bool valid = frameDuration.numerator() > 0 && !uris.empty() && uris.size() <= maxFrames;
  // The loop stops at the first URI that is not a file URI, and is skipped if an earlier test
  // failed.
  for (std::size_t i = 0; valid && i < uris.size(); ++i) valid = isFileUri(uris[i]);
  if (!valid) throw WireArgumentError("Image sequence requires local images and positive frame duration");
  // Moved only after validation; the list is const from here on, so it can be shared without being
  // changed through this pointer.
  uris_ = std::make_shared<const std::vector<std::string>>(std::move(uris));
}

WireMap ImageSequenceSource::toMap() const {
  WireMap map = wireObject(2);
  addMember(map, "uris", *uris_);
  addMember(map, "frameDuration", frameDuration_.toMap());
  return map;
}

MediaReference::MediaReference(std::string id, std::string uri, std::optional<ImageSequenceSource> imageSequence,
                               bool isImage)
    : id_(std::move(id)), uri_(std::move(uri)), imageSequence_(std::move(imageSequence)), isImage_(isImage) {
  // A sequence is allowed only on an image, and its first frame must be the reference's own URI.
  // Calling front() relies on ImageSequenceSource having refused an empty list.
  const bool sequenceOk = !imageSequence_ || (isImage_ && imageSequence_->uris().front() == uri_);
  if (id_.empty() || !uriScheme(uri_) || !sequenceOk) throw WireArgumentError("Media needs an ID and absolute URI");
}

WireMap MediaReference::toMap() const {
  WireMap map = wireObject(4);
  addMember(map, "id", id_);
  addMember(map, "uri", uri_);
  addMember(map, "isImage", isImage_);
  if (imageSequence_) addMember(map, "imageSequence", imageSequence_->toMap());
  return map;
}

const std::string& MediaReference::encoded() const { return encodedOnce(encoded_, *this); }

}  // namespace velmor::native_bridge
