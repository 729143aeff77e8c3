#pragma once
// Visual and audio layers of a render plan, with the text a text layer draws and the compositing
// groups layers belong to. Layers are immutable; plans hold them by shared pointer so that a
// layer kept from an earlier compilation is recognised by identity. Each layer encodes its wire
// text once, on first use (single-threaded use, as the plan compiler's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

enum class RenderColorSpace : std::uint8_t { rec709, sRGB, displayP3, rec2020HLG, rec2020PQ, linearRec2020 };
[[nodiscard]] std::string_view name(RenderColorSpace value) noexcept;
// The colour space of that wire name, or none.
[[nodiscard]] std::optional<RenderColorSpace> parseRenderColorSpace(std::string_view text) noexcept;

// Finite and above 0, else "Render size must be finite and positive".
class RenderSize {
 public:
  RenderSize(double width, double height);
  [[nodiscard]] double width() const noexcept { return width_; }
  [[nodiscard]] double height() const noexcept { return height_; }
  [[nodiscard]] WireMap toMap() const;
  friend bool operator==(const RenderSize&, const RenderSize&) noexcept = default;

 private:
  double width_;
  double height_;
};

// Text the engine lays out in its canvas box; "Invalid generated text" on any rule.
class RenderText {
 public:
  RenderText(RenderSize canvas, std::string color, std::string text, double fontSize, double positionY,
             bool bottomAligned = false, double padding = 4.0, std::string strokeColor = "#000000",
             double strokeWidth = 0.0);
  [[nodiscard]] const RenderSize& canvas() const noexcept { return canvas_; }
  [[nodiscard]] const std::string& color() const noexcept { return color_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] double fontSize() const noexcept { return fontSize_; }
  [[nodiscard]] double positionY() const noexcept { return positionY_; }
  [[nodiscard]] bool bottomAligned() const noexcept { return bottomAligned_; }
  [[nodiscard]] double padding() const noexcept { return padding_; }
  [[nodiscard]] const std::string& strokeColor() const noexcept { return strokeColor_; }
  [[nodiscard]] double strokeWidth() const noexcept { return strokeWidth_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  RenderSize canvas_;
  std::string color_;
  std::string text_;
  double fontSize_;
  double positionY_;
  bool bottomAligned_;
  double padding_;
  std::string strokeColor_;
  double strokeWidth_;
};

struct RenderCompositingGroup {
  std::string id;
  bool additive = false;
  std::optional<RenderAutomation> backgroundOpacity{};
  std::vector<RenderAutomation> automation{};
  [[nodiscard]] WireMap toMap() const;
};

struct VisualLayerFields {
  std::string id;
  std::string mediaId;
  MediaRange sourceRange;
  MediaRange timelineRange;
  std::vector<RenderAutomation> automation{};
  std::vector<RenderCompositingGroup> groups{};
  std::optional<RenderColorSpace> inputColorSpace{};
  bool isCanvas = false;
  std::int64_t lane = 0;
  std::optional<MediaTime> sampleStart{};
  std::optional<MediaTime> sourceEnd{};
  std::optional<RenderText> text{};
  TrackSelection trackSelection = TrackSelection::defaultTrack();
};

// "Invalid visual layer" for an empty id, a lane outside 32 bits, or a layer that is none of a
// media layer, a text layer (empty media id, default track) or a canvas (no text, default track).
class VisualLayer {
 public:
  explicit VisualLayer(VisualLayerFields fields);
  // A group's canvas: no media, source [0, 1 s), isCanvas.
  [[nodiscard]] static VisualLayer canvas(std::vector<RenderCompositingGroup> groups, std::string id, std::int64_t lane,
                                          MediaRange timelineRange);
  [[nodiscard]] const VisualLayerFields& fields() const noexcept { return f_; }
  [[nodiscard]] const std::string& id() const noexcept { return f_.id; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return f_.mediaId; }
  [[nodiscard]] const MediaRange& sourceRange() const noexcept { return f_.sourceRange; }
  [[nodiscard]] const MediaRange& timelineRange() const noexcept { return f_.timelineRange; }
  [[nodiscard]] const TrackSelection& trackSelection() const noexcept { return f_.trackSelection; }
  [[nodiscard]] std::int32_t lane() const noexcept { return static_cast<std::int32_t>(f_.lane); }
  [[nodiscard]] double opacity() const noexcept { return 1.0; }
  [[nodiscard]] bool isCanvas() const noexcept { return f_.isCanvas; }
  [[nodiscard]] const std::optional<RenderText>& text() const noexcept { return f_.text; }
  [[nodiscard]] const std::optional<RenderColorSpace>& inputColorSpace() const noexcept { return f_.inputColorSpace; }
  [[nodiscard]] const std::vector<RenderCompositingGroup>& groups() const noexcept { return f_.groups; }
  [[nodiscard]] const std::optional<MediaTime>& sampleStart() const noexcept { return f_.sampleStart; }
  [[nodiscard]] const std::optional<MediaTime>& sourceEnd() const noexcept { return f_.sourceEnd; }
  [[nodiscard]] const std::vector<RenderAutomation>& automation() const noexcept { return f_.automation; }
  [[nodiscard]] WireMap toMap() const;
  [[nodiscard]] const std::string& encoded() const;

 private:
  VisualLayerFields f_;
  mutable std::shared_ptr<const std::string> encoded_;
};

struct AudioLayerFields {
  std::string id;
  std::string mediaId;
  MediaRange sourceRange;
  MediaRange timelineRange;
  std::vector<RenderAutomation> automation{};
  std::string pitchPolicy = "preserve";
  std::optional<MediaTime> sampleStart{};
  std::optional<MediaTime> sourceEnd{};
  TrackSelection trackSelection = TrackSelection::defaultTrack();
};

// WireArgumentError naming "pitchPolicy" for a policy other than "preserve" and "shift"; then
// "Invalid audio layer" for an empty id or media id.
class AudioLayer {
 public:
  explicit AudioLayer(AudioLayerFields fields);
  [[nodiscard]] const AudioLayerFields& fields() const noexcept { return f_; }
  [[nodiscard]] const std::string& id() const noexcept { return f_.id; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return f_.mediaId; }
  [[nodiscard]] const MediaRange& sourceRange() const noexcept { return f_.sourceRange; }
  [[nodiscard]] const MediaRange& timelineRange() const noexcept { return f_.timelineRange; }
  [[nodiscard]] const TrackSelection& trackSelection() const noexcept { return f_.trackSelection; }
  [[nodiscard]] double volume() const noexcept { return 1.0; }
  [[nodiscard]] const std::string& pitchPolicy() const noexcept { return f_.pitchPolicy; }
  [[nodiscard]] const std::optional<MediaTime>& sampleStart() const noexcept { return f_.sampleStart; }
  [[nodiscard]] const std::optional<MediaTime>& sourceEnd() const noexcept { return f_.sourceEnd; }
  [[nodiscard]] const std::vector<RenderAutomation>& automation() const noexcept { return f_.automation; }
  [[nodiscard]] WireMap toMap() const;
  [[nodiscard]] const std::string& encoded() const;

 private:
  AudioLayerFields f_;
  mutable std::shared_ptr<const std::string> encoded_;
};

using VisualLayerRef = std::shared_ptr<const VisualLayer>;
using AudioLayerRef = std::shared_ptr<const AudioLayer>;
using MediaReferenceRef = std::shared_ptr<const MediaReference>;

}  // namespace velmor::native_bridge
