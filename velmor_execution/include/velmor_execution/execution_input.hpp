#pragma once
// What the plan compilers know of a sequence beyond the kernel's records: the media bindings of
// its payloads, the rendered text of captions and titles, motion bindings, transitions and the
// project's render settings. Immutable; every map, set and list is copied at construction.
//
// The input refers to its kernel without owning it (the editor session owns kernels): the kernel
// must outlive the input and every compilation of it. Two inputs belong to one timeline only when
// they name the very same kernel object.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::execution {

using native_bridge::MediaReference;
using native_bridge::MediaTime;
using native_bridge::MediaTrackTiming;
using native_bridge::RenderColorSpace;
using native_bridge::TrackSelection;
using timeline::ElementId;
using timeline::PayloadRef;

// The checked media of one payload, as the compilers consume it. WireArgumentError "A binding must
// select at least one stream" when both selections are absent; one naming "pitchPolicy" for a
// policy other than "preserve" and "shift".
class ExecutionMediaBinding {
 public:
  ExecutionMediaBinding(MediaReference media, std::optional<TrackSelection> videoSelection,
                        std::optional<RenderColorSpace> colorSpace, std::optional<TrackSelection> audioSelection,
                        std::optional<MediaTrackTiming> audioTiming, std::string pitchPolicy = "shift");
  [[nodiscard]] const native_bridge::MediaReferenceRef& media() const noexcept { return media_; }
  [[nodiscard]] const std::optional<TrackSelection>& videoSelection() const noexcept { return videoSelection_; }
  [[nodiscard]] const std::optional<RenderColorSpace>& colorSpace() const noexcept { return colorSpace_; }
  [[nodiscard]] const std::optional<TrackSelection>& audioSelection() const noexcept { return audioSelection_; }
  [[nodiscard]] const std::optional<MediaTrackTiming>& audioTiming() const noexcept { return audioTiming_; }
  [[nodiscard]] const std::string& pitchPolicy() const noexcept { return pitchPolicy_; }

 private:
  native_bridge::MediaReferenceRef media_;
  std::optional<TrackSelection> videoSelection_;
  std::optional<RenderColorSpace> colorSpace_;
  std::optional<TrackSelection> audioSelection_;
  std::optional<MediaTrackTiming> audioTiming_;
  std::string pitchPolicy_;
};
using ExecutionMediaBindingRef = std::shared_ptr<const ExecutionMediaBinding>;

// What a payload document resolves to before the session probes its media.
struct EditorMediaBinding {
  MediaReference media;
  std::optional<std::int64_t> videoTrackIndex;
  std::optional<std::int64_t> audioTrackIndex;
  std::optional<std::int64_t> videoTrackID;
  std::optional<std::int64_t> audioTrackID;

  // None without a video index; by id when an id is set, else by index.
  [[nodiscard]] std::optional<TrackSelection> videoSelection() const;
  [[nodiscard]] std::optional<TrackSelection> audioSelection() const;
  // The binding of a stored payload with the project's asset URIs, or none (never fails).
  [[nodiscard]] static std::optional<EditorMediaBinding> resolve(const project::PayloadDocument* payload,
                                                                 const std::map<std::string, std::string>& assetUris);
};

enum class ExecutionMotionTarget : std::uint8_t { obscureRegion, visualTransform };
// "ExecutionMotionTarget.<name>".
[[nodiscard]] std::string toString(ExecutionMotionTarget target);

struct ExecutionMotionSample {
  std::int64_t sourceTimeMs;
  double x;
  double y;
  double width;
  double height;
};

struct ExecutionMotionBindingFields {
  ElementId sourceElement;
  std::string sourceMedia;
  TrackSelection videoSelection;
  ElementId targetElement;
  ExecutionMotionTarget target;
  std::int64_t validUntilMs;
  std::vector<ExecutionMotionSample> samples;
  double offsetX = 0;
  double offsetY = 0;
  double scaleX = 1;
  double scaleY = 1;
};

// WireArgumentError "Invalid execution motion binding" or "Invalid execution motion sample".
class ExecutionMotionBinding {
 public:
  explicit ExecutionMotionBinding(ExecutionMotionBindingFields fields);
  [[nodiscard]] const ExecutionMotionBindingFields& fields() const noexcept { return f_; }

 private:
  ExecutionMotionBindingFields f_;
};

// Curves applied to the outgoing and incoming side of a transition; always empty here.
struct ExecutionTransitionBinding {
  std::vector<timeline::ParameterCurveDto> leftCurves;
  std::vector<timeline::ParameterCurveDto> rightCurves;
};

// A visual binding by element; nothing produces one yet, so it carries nothing.
struct ExecutionVisualBinding {};

using MediaBindings = std::unordered_map<PayloadRef, ExecutionMediaBindingRef>;

struct ExecutionInputFields {
  const timeline::TimelineKernel* kernel = nullptr;
  timeline::TimelineVersionRef version;
  MediaBindings mediaBindings;
  native_bridge::RenderSize renderSize;
  std::unordered_map<PayloadRef, native_bridge::RenderText> text{};
  // Generated shapes; no producer fills it (the compilers treat a non-empty map as unsupported).
  std::unordered_map<PayloadRef, native_bridge::WireMap> shapes{};
  std::vector<ExecutionMotionBinding> motionBindings{};
  std::map<ElementId, ExecutionVisualBinding> visualBindings{};
  std::unordered_set<PayloadRef> unavailableMedia{};
  native_bridge::RenderToneMapping toneMapping = native_bridge::RenderToneMapping::none();
  RenderColorSpace outputColorSpace = RenderColorSpace::rec709;
  std::optional<MediaTime> frameDuration{};  // absent: the kernel format's
  std::map<std::string, std::string> parameterTargets{};
  std::set<std::string> editorOnlyParameters{};
  std::unordered_map<PayloadRef, ExecutionTransitionBinding> transitions{};
};

// Checks that the version belongs to the kernel (the kernel's "change-set versions belong to
// another Kernel") and that the frame duration is positive (WireArgumentError "Frame duration
// must be positive"). Copies share one immutable body.
class ExecutionInput {
 public:
  explicit ExecutionInput(ExecutionInputFields fields);
  [[nodiscard]] const ExecutionInputFields& fields() const noexcept { return *f_; }
  [[nodiscard]] const timeline::TimelineKernel& kernel() const noexcept { return *f_->kernel; }
  [[nodiscard]] const timeline::TimelineVersionRef& version() const noexcept { return f_->version; }
  [[nodiscard]] const MediaTime& frameDuration() const noexcept { return *f_->frameDuration; }

 private:
  std::shared_ptr<const ExecutionInputFields> f_;
};

}  // namespace velmor::execution
