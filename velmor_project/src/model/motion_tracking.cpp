/*
 * Decodes motion tracks and their bindings from versioned JSON payloads and checks them. The
 * fromPayload functions test the payload's type, version and asset count, read the fields through
 * the small typed readers, and hand the values to constructors that enforce the ranges. Whatever
 * fails on that path is reported as a format error by reportedAs, while a constructor called
 * directly gives invalidArgument. validateMotionTrackPayloads then checks what a single payload
 * cannot show: that bindings refer to existing tracks and elements and do not compete for a
 * target.
 */
#include <velmor_project/model/motion_tracking.hpp>

#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include <velmor_project/project_exception.hpp>

namespace velmor::project {

namespace {

[[noreturn]] void invalid(const char* message) { throw DocumentException(DocumentErrorKind::invalidArgument, message); }

[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw DocumentException(DocumentErrorKind::type, fmt::format("motion field \"{}\" must be {}", key, expected));
}

// The reference returned points into the object, which must outlive it. A field holding null
// counts as present and is refused later by the caller's type check.
const Json& motionField(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    throw DocumentException(DocumentErrorKind::type, fmt::format("motion field \"{}\" is missing", key));
  }
  return *it;
}

std::int64_t readInteger(const Json& object, const char* key) {
  const Json& v = motionField(object, key);
  // Unsigned values must be tested first, because is_number_integer is also true for them and a
  // direct signed read would wrap. 9223372036854775807 passes and 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wrongType(key, "a signed 64-bit integer");
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // A number written as 5.0 is stored as a float and is refused here, even though it is whole.
  if (!v.is_number_integer()) wrongType(key, "an integer");
  return v.get<std::int64_t>();
}

// Integers are accepted too and converted, so 1 reads as 1.0. Range checks are left to the
// constructors.
double readMotionNumber(const Json& object, const char* key) {
  const Json& v = motionField(object, key);
  if (!v.is_number()) wrongType(key, "a number");
  return v.get<double>();
}

const std::string& readText(const Json& object, const char* key) {
  const Json& v = motionField(object, key);
  if (!v.is_string()) wrongType(key, "a string");
  return v.get_ref<const std::string&>();
}

bool readMotionBool(const Json& object, const char* key) {
  const Json& v = motionField(object, key);
  if (!v.is_boolean()) wrongType(key, "a boolean");
  return v.get<bool>();
}

// Compares the text with name() of each value in the table, so the accepted spellings are exactly
// those written out. An enum value left out of the table cannot be read, even if name() covers it.
template <class E, std::size_t N>
E readChoice(const Json& object, const char* key, const E (&values)[N]) {
  const std::string& text = readText(object, key);
  for (const E value : values) {
    if (name(value) == text) return value;
  }
  throw DocumentException(DocumentErrorKind::invalidArgument,
                          fmt::format("Invalid argument ({}): unknown name \"{}\"", key, text));
}

// Runs a decoding step, reporting any failure as a format error "<context>: <underlying>".
template <class F>
auto reportedAs(const char* context, F decode) -> decltype(decode()) {
  // Calls nest: keyframes are decoded inside a track's decoding, so a bad keyframe carries the
  // track's context in front of its own. Exceptions of other types pass through unchanged.
  try {
    return decode();
  } catch (const ProjectStoreFailure& e) {
    throw DocumentException(DocumentErrorKind::format, fmt::format("{}: {}", context, e.message()));
  }
}

constexpr MotionTrackingBackend kBackends[] = {MotionTrackingBackend::vision, MotionTrackingBackend::opencv};
constexpr MotionBindingTarget kTargets[] = {MotionBindingTarget::obscureRegion, MotionBindingTarget::visualTransform};
constexpr MotionLossBehavior kLossBehaviors[] = {MotionLossBehavior::hide};

constexpr const char* kKeyframeInvalid = "Invalid motion track keyframe";
constexpr const char* kTrackPayloadInvalid = "Invalid motion track payload";
constexpr const char* kBindingPayloadInvalid = "Invalid motion binding payload";

}  // namespace

// Whatever is not vision is named "opencv", so a further backend needs its own branch here as well
// as an entry in kBackends.
std::string_view name(MotionTrackingBackend value) noexcept {
  return value == MotionTrackingBackend::vision ? "vision" : "opencv";
}
std::string_view name(MotionBindingTarget value) noexcept {
  return value == MotionBindingTarget::obscureRegion ? "obscureRegion" : "visualTransform";
}
std::string_view name(MotionLossBehavior) noexcept { return "hide"; }

MotionTrackKeyframe::MotionTrackKeyframe(std::int64_t sourceTimeMs, double x, double y, double width, double height,
                                         double confidence)
    : sourceTimeMs_(sourceTimeMs), x_(x), y_(y), width_(width), height_(height), confidence_(confidence) {
  // The range tests below are false for NaN, so without this check a NaN coordinate would be
  // accepted.
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
                      std::isfinite(confidence);
  // The box must have a positive size and lie within the unit square, edges included: x 0.75 with
  // width 0.25 ends at 1 and passes, while width 0.5 ends at 1.25 and is refused.
  if (sourceTimeMs < 0 || !finite || x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > 1 || y + height > 1 ||
      confidence < 0 || confidence > 1) {
    invalid(kKeyframeInvalid);
  }
}

MotionTrackKeyframe MotionTrackKeyframe::fromJson(const Json& value) {
  return reportedAs(kKeyframeInvalid, [&] {
    if (!value.is_object()) {
      throw DocumentException(DocumentErrorKind::type, "motion track keyframe must be an object");
    }
    // Reading into locals one by one fixes which bad field is reported first; the evaluation order
    // of constructor arguments is unspecified.
    const std::int64_t sourceTimeMs = readInteger(value, "sourceTimeMs");
    const double x = readMotionNumber(value, "x");
    const double y = readMotionNumber(value, "y");
    const double width = readMotionNumber(value, "width");
    const double height = readMotionNumber(value, "height");
    return MotionTrackKeyframe(sourceTimeMs, x, y, width, height, readMotionNumber(value, "confidence"));
  });
}

// Writes the same six keys that fromJson requires, so the two must change together.
Json MotionTrackKeyframe::toJson() const {
  return Json{{"sourceTimeMs", sourceTimeMs_}, {"x", x_}, {"y", y_}, {"width", width_}, {"height", height_},
              {"confidence", confidence_}};
}

MotionTrackDocument::MotionTrackDocument(std::string id, std::string assetId, std::int64_t videoStream,
                                         MotionTrackingBackend backend, std::int64_t validUntilMs, bool lost,
                                         std::vector<MotionTrackKeyframe> keyframes)
    : id_(std::move(id)),
      assetId_(std::move(assetId)),
      videoStream_(videoStream),
      backend_(backend),
      validUntilMs_(validUntilMs),
      lost_(lost),
      keyframes_(std::move(keyframes)) {
  // Tests the members, since the parameters have been moved from by now.
  if (id_.empty() || assetId_.empty() || videoStream_ < 0 || validUntilMs_ <= 0 || keyframes_.empty()) {
    invalid("Invalid motion track");
  }
  // Times must rise strictly: 0, 40, 40 is refused. A single keyframe has nothing to compare with.
  for (std::size_t i = 1; i < keyframes_.size(); ++i) {
    if (keyframes_[i].sourceTimeMs() <= keyframes_[i - 1].sourceTimeMs()) {
      invalid("Motion track keyframes must be time-ordered");
    }
  }
  // As the times rise, checking the last one bounds them all; back() relies on the empty check
  // above. With a last keyframe at 40, validUntilMs must be at least 41.
  if (keyframes_.back().sourceTimeMs() >= validUntilMs_) invalid("Motion track must end after its final keyframe");
}

MotionTrackDocument MotionTrackDocument::fromPayload(const PayloadDocument& payload) {
  return reportedAs(kTrackPayloadInvalid, [&] {
    // The track's asset comes from the payload's asset list and not from its data, so there must
    // be exactly one for front() below.
    if (payload.type() != "motionTrack" || payload.version() != 1 || payload.assetIds().size() != 1) {
      throw DocumentException(DocumentErrorKind::format, kTrackPayloadInvalid);
    }
    const Json& data = payload.data().value();
    const std::int64_t videoStream = readInteger(data, "videoStream");
    const auto backend = readChoice(data, "backend", kBackends);
    const std::int64_t validUntilMs = readInteger(data, "validUntilMs");
    const bool lost = readMotionBool(data, "lost");
    const Json& list = motionField(data, "keyframes");
    if (!list.is_array()) wrongType("keyframes", "an array");
    std::vector<MotionTrackKeyframe> keyframes;
    keyframes.reserve(list.size());
    for (const Json& item : list) {
      if (!item.is_object()) wrongType("keyframes", "a list of objects");
      keyframes.push_back(MotionTrackKeyframe::fromJson(item));
    }
    // Constructed inside reportedAs, so a broken order or range also surfaces as a format error of
    // the payload.
    return MotionTrackDocument(payload.id(), payload.assetIds().front(), videoStream, backend, validUntilMs, lost,
                               std::move(keyframes));
  });
}

MotionTrackBindingDocument::MotionTrackBindingDocument(MotionTrackBindingFields fields) : f_(std::move(fields)) {
  // Scales need this as well as the sign test, because infinity is greater than zero. Offsets may
  // be negative.
  const bool finite =
      std::isfinite(f_.offsetX) && std::isfinite(f_.offsetY) && std::isfinite(f_.scaleX) && std::isfinite(f_.scaleY);
  if (f_.id.empty() || f_.trackId.empty() || f_.targetSequenceId.empty() || f_.sourceElementId.empty() ||
      f_.targetElementId.empty() || !finite || f_.scaleX <= 0 || f_.scaleY <= 0) {
    invalid("Invalid motion track binding");
  }
}

MotionTrackBindingDocument MotionTrackBindingDocument::fromPayload(const PayloadDocument& payload) {
  return reportedAs(kBindingPayloadInvalid, [&] {
    // Unlike a track, a binding must list no assets; it reaches its media through trackId.
    if (payload.type() != "motionTrackBinding" || payload.version() != 1 || !payload.assetIds().empty()) {
      throw DocumentException(DocumentErrorKind::format, kBindingPayloadInvalid);
    }
    const Json& data = payload.data().value();
    MotionTrackBindingFields fields{.id = payload.id(),
                                    .trackId = readText(data, "trackId"),
                                    .targetSequenceId = readText(data, "targetSequenceId"),
                                    .sourceElementId = readText(data, "sourceElementId"),
                                    .targetElementId = readText(data, "targetElementId")};
    fields.target = readChoice(data, "target", kTargets);
    fields.offsetX = readMotionNumber(data, "offsetX");
    fields.offsetY = readMotionNumber(data, "offsetY");
    fields.scaleX = readMotionNumber(data, "scaleX");
    fields.scaleY = readMotionNumber(data, "scaleY");
    (void)readChoice(data, "lossBehavior", kLossBehaviors);
    // The lossBehavior read just above is only checked: a missing or unknown name fails, and the
    // value is not copied into the fields.
    return MotionTrackBindingDocument(std::move(fields));
  });
}

// Works in two passes, since a binding may come before its track in the list. Payloads of other
// types are skipped, and the first bad payload or reference throws.
void validateMotionTrackPayloads(
    const std::vector<PayloadDocument>& payloads,
    const std::map<std::string, std::set<std::string>, std::less<>>& elementIdsBySequence) {
  std::map<std::string, MotionTrackDocument, std::less<>> tracks;
  std::vector<MotionTrackBindingDocument> bindings;
  for (const PayloadDocument& payload : payloads) {
    if (payload.type() == "motionTrack") {
      MotionTrackDocument track = MotionTrackDocument::fromPayload(payload);
      // For a repeated track id the later track replaces the earlier one; only the presence of the
      // id matters below.
      tracks.insert_or_assign(track.id(), std::move(track));
    } else if (payload.type() == "motionTrackBinding") {
      bindings.push_back(MotionTrackBindingDocument::fromPayload(payload));
    }
  }
  // Holds views rather than copies, so the bindings must stay unchanged while this set is in use.
  std::set<std::tuple<std::string_view, std::string_view, MotionBindingTarget>> driven;
  for (const MotionTrackBindingDocument& binding : bindings) {
    const auto sequence = elementIdsBySequence.find(binding.targetSequenceId());
    // The order matters: the sequence is dereferenced only once it is known to exist, and the
    // target is claimed last. Source and target must both be in the target sequence. An element
    // may be driven once per kind of target, so one obscureRegion and one visualTransform binding
    // pass, but a second obscureRegion fails.
    const bool valid = sequence != elementIdsBySequence.end() && tracks.contains(binding.trackId()) &&
                       sequence->second.contains(binding.sourceElementId()) &&
                       sequence->second.contains(binding.targetElementId()) &&
                       driven.emplace(binding.targetSequenceId(), binding.targetElementId(), binding.target()).second;
    if (!valid) invalid("Invalid motion track binding reference");
  }
}

}  // namespace velmor::project
