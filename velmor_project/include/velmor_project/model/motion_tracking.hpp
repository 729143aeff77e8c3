#pragma once
// Motion tracking payloads: a tracked rectangle of one video asset over time ("motionTrack") and
// the attachment of a track to an element of a sequence ("motionTrackBinding").
//
// Constructors check the value rules and fail with DocumentException(invalidArgument); the
// fromPayload and fromJson decoders report every failure as DocumentException(format), their
// message followed by ": " and the underlying failure's message.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_project/json.hpp>
#include <velmor_project/model/documents.hpp>

namespace velmor::project {

enum class MotionTrackingBackend : std::uint8_t { vision, opencv };
enum class MotionBindingTarget : std::uint8_t { obscureRegion, visualTransform };
enum class MotionLossBehavior : std::uint8_t { hide };

[[nodiscard]] std::string_view name(MotionTrackingBackend value) noexcept;
[[nodiscard]] std::string_view name(MotionBindingTarget value) noexcept;
[[nodiscard]] std::string_view name(MotionLossBehavior value) noexcept;

// One tracked rectangle in normalised frame coordinates (0 to 1 on both axes) at a time of the
// asset in milliseconds.
class MotionTrackKeyframe {
 public:
  // DocumentException(invalidArgument, "Invalid motion track keyframe") unless sourceTimeMs >= 0,
  // all five numbers are finite, x and y >= 0, width and height > 0, x + width and y + height <= 1
  // and confidence lies in [0, 1].
  MotionTrackKeyframe(std::int64_t sourceTimeMs, double x, double y, double width, double height, double confidence);

  [[nodiscard]] static MotionTrackKeyframe fromJson(const Json& value);
  // The six keys in field order, sourceTimeMs as an integer.
  [[nodiscard]] Json toJson() const;

  [[nodiscard]] std::int64_t sourceTimeMs() const noexcept { return sourceTimeMs_; }
  [[nodiscard]] double x() const noexcept { return x_; }
  [[nodiscard]] double y() const noexcept { return y_; }
  [[nodiscard]] double width() const noexcept { return width_; }
  [[nodiscard]] double height() const noexcept { return height_; }
  [[nodiscard]] double confidence() const noexcept { return confidence_; }

 private:
  std::int64_t sourceTimeMs_;
  double x_, y_, width_, height_, confidence_;
};

class MotionTrackDocument {
 public:
  MotionTrackDocument(std::string id, std::string assetId, std::int64_t videoStream, MotionTrackingBackend backend,
                      std::int64_t validUntilMs, bool lost, std::vector<MotionTrackKeyframe> keyframes);

  // A payload of type "motionTrack", version 1, with exactly one asset id.
  [[nodiscard]] static MotionTrackDocument fromPayload(const PayloadDocument& payload);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::string& assetId() const noexcept { return assetId_; }
  [[nodiscard]] std::int64_t videoStream() const noexcept { return videoStream_; }
  [[nodiscard]] MotionTrackingBackend backend() const noexcept { return backend_; }
  [[nodiscard]] std::int64_t validUntilMs() const noexcept { return validUntilMs_; }
  [[nodiscard]] bool lost() const noexcept { return lost_; }
  [[nodiscard]] const std::vector<MotionTrackKeyframe>& keyframes() const noexcept { return keyframes_; }

 private:
  std::string id_;
  std::string assetId_;
  std::int64_t videoStream_;
  MotionTrackingBackend backend_;
  std::int64_t validUntilMs_;
  bool lost_;
  std::vector<MotionTrackKeyframe> keyframes_;
};

struct MotionTrackBindingFields {
  std::string id;
  std::string trackId;
  std::string targetSequenceId;
  std::string sourceElementId;
  std::string targetElementId;
  MotionBindingTarget target = MotionBindingTarget::obscureRegion;
  double offsetX = 0;
  double offsetY = 0;
  double scaleX = 1;
  double scaleY = 1;
};

class MotionTrackBindingDocument {
 public:
  // DocumentException(invalidArgument, "Invalid motion track binding") for an empty id or text,
  // a number that is not finite or a scale that is not positive.
  explicit MotionTrackBindingDocument(MotionTrackBindingFields fields);

  // A payload of type "motionTrackBinding", version 1, without asset ids.
  [[nodiscard]] static MotionTrackBindingDocument fromPayload(const PayloadDocument& payload);

  [[nodiscard]] const std::string& id() const noexcept { return f_.id; }
  [[nodiscard]] const std::string& trackId() const noexcept { return f_.trackId; }
  [[nodiscard]] const std::string& targetSequenceId() const noexcept { return f_.targetSequenceId; }
  [[nodiscard]] const std::string& sourceElementId() const noexcept { return f_.sourceElementId; }
  [[nodiscard]] const std::string& targetElementId() const noexcept { return f_.targetElementId; }
  [[nodiscard]] MotionBindingTarget target() const noexcept { return f_.target; }
  [[nodiscard]] double offsetX() const noexcept { return f_.offsetX; }
  [[nodiscard]] double offsetY() const noexcept { return f_.offsetY; }
  [[nodiscard]] double scaleX() const noexcept { return f_.scaleX; }
  [[nodiscard]] double scaleY() const noexcept { return f_.scaleY; }
  [[nodiscard]] MotionLossBehavior lossBehavior() const noexcept { return MotionLossBehavior::hide; }

 private:
  MotionTrackBindingFields f_;
};

// Every "motionTrack" and "motionTrackBinding" payload decodes, and every binding names a decoded
// track and a sequence of `elementIdsBySequence` holding both its source and its target element,
// with no two bindings driving the same (sequence, target element, target kind). Other payload
// types are skipped. The first failure is thrown: the decoders' format errors, or
// DocumentException(invalidArgument, "Invalid motion track binding reference").
void validateMotionTrackPayloads(const std::vector<PayloadDocument>& payloads,
                                 const std::map<std::string, std::set<std::string>, std::less<>>& elementIdsBySequence);

}  // namespace velmor::project
