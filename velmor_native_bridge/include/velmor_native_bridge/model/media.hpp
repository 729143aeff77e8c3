#pragma once
// The smallest values of the render contract: exact time, a time range, the choice of a track and
// a reference to a medium. All immutable; constructors check their rules and throw
// WireArgumentError. toMap gives the wire form, keys in wire order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

// Seconds as numerator / denominator, denominator 1..4294967295. Not reduced: 1/2 and 2/4 are
// distinct values (operator== compares the fields); sameValue compares the rationals.
class MediaTime {
 public:
  static constexpr std::int64_t maxDenominator = 4294967295;
  // WireArgumentError naming "denominator" outside 1..4294967295.
  MediaTime(std::int64_t numerator, std::int64_t denominator);
  [[nodiscard]] static MediaTime zero() noexcept { return MediaTime(); }
  [[nodiscard]] constexpr std::int64_t numerator() const noexcept { return numerator_; }
  [[nodiscard]] constexpr std::int64_t denominator() const noexcept { return denominator_; }
  // Exact order and equality of the rationals, without overflow.
  [[nodiscard]] int compare(const MediaTime& other) const noexcept;
  [[nodiscard]] bool sameValue(const MediaTime& other) const noexcept { return compare(other) == 0; }
  [[nodiscard]] double seconds() const noexcept {
    return static_cast<double>(numerator_) / static_cast<double>(denominator_);
  }
  // {"numerator": decimal text, "denominator": number}.
  [[nodiscard]] WireMap toMap() const;
  // The map form read back: a non-text numerator or a non-integer denominator is a type error
  // (std::invalid_argument "MediaTime numerator must be text" / "... denominator must be an
  // integer"), an unparsable numerator a format error; the constructor's checks apply.
  [[nodiscard]] static MediaTime fromMap(const WireMap& map);
  friend constexpr bool operator==(const MediaTime&, const MediaTime&) noexcept = default;

 private:
  constexpr MediaTime() noexcept = default;
  std::int64_t numerator_ = 0;
  std::int64_t denominator_ = 1;
};

// Start numerator >= 0 and duration numerator > 0, else "Range requires nonnegative start and
// positive duration".
class MediaRange {
 public:
  MediaRange(MediaTime start, MediaTime duration);
  [[nodiscard]] const MediaTime& start() const noexcept { return start_; }
  [[nodiscard]] const MediaTime& duration() const noexcept { return duration_; }
  // Equal starts and durations as rationals.
  [[nodiscard]] bool sameValue(const MediaRange& other) const noexcept {
    return start_.sameValue(other.start_) && duration_.sameValue(other.duration_);
  }
  [[nodiscard]] WireMap toMap() const;
  friend bool operator==(const MediaRange&, const MediaRange&) noexcept = default;

 private:
  MediaTime start_;
  MediaTime duration_;
};

// Start and duration of a track within its medium.
struct MediaTrackTiming {
  MediaTime start;
  MediaTime duration;
};

enum class TrackSelectionKind : std::uint8_t { defaultTrack, id, ordinal };

class TrackSelection {
 public:
  [[nodiscard]] static TrackSelection defaultTrack() noexcept { return TrackSelection(); }
  // WireArgumentError naming "id" outside the signed 32-bit range.
  [[nodiscard]] static TrackSelection id(std::int64_t trackId);
  // WireArgumentError naming "index" outside 0..65535.
  [[nodiscard]] static TrackSelection index(std::int64_t ordinal);
  [[nodiscard]] TrackSelectionKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::int32_t value() const noexcept { return value_; }
  [[nodiscard]] bool isDefault() const noexcept { return kind_ == TrackSelectionKind::defaultTrack; }
  // {"kind": "default"}, {"kind": "id", "id": n} or {"kind": "index", "index": n}.
  [[nodiscard]] WireMap toMap() const;
  friend constexpr bool operator==(const TrackSelection&, const TrackSelection&) noexcept = default;

 private:
  constexpr TrackSelection() noexcept = default;
  constexpr TrackSelection(TrackSelectionKind kind, std::int32_t value) noexcept : kind_(kind), value_(value) {}
  TrackSelectionKind kind_ = TrackSelectionKind::defaultTrack;
  std::int32_t value_ = 0;
};

// The scheme of an absolute URI ("file" of "file:///a.mov"), or none.
[[nodiscard]] std::optional<std::string_view> uriScheme(std::string_view uri) noexcept;

// 1 to 100000 "file" URIs and a positive frame duration, else "Image sequence requires local
// images and positive frame duration". The list is shared between copies.
class ImageSequenceSource {
 public:
  static constexpr std::size_t maxFrames = 100000;
  ImageSequenceSource(MediaTime frameDuration, std::vector<std::string> uris);
  [[nodiscard]] const MediaTime& frameDuration() const noexcept { return frameDuration_; }
  [[nodiscard]] const std::vector<std::string>& uris() const noexcept { return *uris_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  MediaTime frameDuration_;
  std::shared_ptr<const std::vector<std::string>> uris_;
};

// A medium a plan may open. "Media needs an ID and absolute URI" unless the id is not empty, the
// URI has a scheme and, with a sequence, the image flag is set and the URI is the first frame's.
class MediaReference {
 public:
  MediaReference(std::string id, std::string uri, std::optional<ImageSequenceSource> imageSequence = std::nullopt,
                 bool isImage = false);
  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& uri() const noexcept { return uri_; }
  [[nodiscard]] bool isImage() const noexcept { return isImage_; }
  [[nodiscard]] const std::optional<ImageSequenceSource>& imageSequence() const noexcept { return imageSequence_; }
  // A still image: an image without a sequence.
  [[nodiscard]] bool isStill() const noexcept { return isImage_ && !imageSequence_; }
  // {"id", "uri", "isImage", "imageSequence" when present}.
  [[nodiscard]] WireMap toMap() const;
  // The compact JSON text of toMap, made once per reference.
  [[nodiscard]] const std::string& encoded() const;

 private:
  std::string id_;
  std::string uri_;
  std::optional<ImageSequenceSource> imageSequence_;
  bool isImage_;
  mutable std::shared_ptr<const std::string> encoded_;
};

}  // namespace velmor::native_bridge
