#pragma once
// The render plan (everything the engine renders for one timeline at one revision) and the patch
// between two plans. Immutable; lists are shared between copies and never change.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/shared_list.hpp>

namespace velmor::native_bridge {

// No headroom values (the "none" value) or a headroom mapping: finite, source >= target >= 1,
// source at most the largest float, else "Invalid tone mapping headroom".
class RenderToneMapping {
 public:
  [[nodiscard]] static RenderToneMapping none() noexcept { return RenderToneMapping(); }
  [[nodiscard]] static RenderToneMapping headroom(double source, double target);
  [[nodiscard]] const std::optional<double>& source() const noexcept { return source_; }
  [[nodiscard]] const std::optional<double>& target() const noexcept { return target_; }
  [[nodiscard]] WireMap toMap() const;
  friend bool operator==(const RenderToneMapping&, const RenderToneMapping&) noexcept = default;

 private:
  RenderToneMapping() noexcept = default;
  std::optional<double> source_;
  std::optional<double> target_;
};

// The output policy of previews and exports: rec709 with headroom 4 to 1.
struct RenderColorPolicy {
  RenderColorSpace outputColorSpace = RenderColorSpace::rec709;
  double sourceHeadroom = 4.0;
  double targetHeadroom = 1.0;
  [[nodiscard]] RenderToneMapping toneMappingFor(bool toneMappingAvailable) const {
    return toneMappingAvailable ? RenderToneMapping::headroom(sourceHeadroom, targetHeadroom)
                                : RenderToneMapping::none();
  }
};

// A per-layer colour adjustment; nothing in the system makes one yet, so it carries its wire map.
struct RenderColorAdjustment {
  WireMap map = WireMap::object();
  // Defaulted in the source: checking a JSON member's equality is heavy for every reader.
  friend bool operator==(const RenderColorAdjustment&, const RenderColorAdjustment&);
};

using LayerColorAdjustments = std::map<std::string, RenderColorAdjustment>;
// A plan's layer lists: plans compiled one from another share their unchanged stretches.
using VisualLayerList = SharedList<VisualLayer>;
using AudioLayerList = SharedList<AudioLayer>;

// Visual layer id to colour space, in layer order.
using InputColorOverrides = std::vector<std::pair<std::string, RenderColorSpace>>;

// Where the media of a piece cannot be played.
struct UnavailableMediaOccurrence {
  std::string elementId;
  MediaRange timelineRange;
};

struct ExecutionPlanFields {
  AudioLayerList audioLayers;
  MediaTime duration;
  MediaTime frameDuration;
  std::vector<MediaReferenceRef> media;
  RenderSize renderSize;
  RenderToneMapping toneMapping;
  VisualLayerList visualLayers;
  LayerColorAdjustments layerColorAdjustments{};
  RenderColorSpace outputColorSpace = RenderColorSpace::rec709;
  std::int64_t revision = 0;
};

// "Invalid plan revision or duration" unless revision >= 0, duration numerator >= 0 and frame
// duration numerator > 0. The plan neither checks layer ids for uniqueness nor media ids.
class ExecutionPlan {
 public:
  explicit ExecutionPlan(ExecutionPlanFields fields);
  [[nodiscard]] std::int64_t revision() const noexcept { return f_->revision; }
  [[nodiscard]] const MediaTime& duration() const noexcept { return f_->duration; }
  [[nodiscard]] const MediaTime& frameDuration() const noexcept { return f_->frameDuration; }
  [[nodiscard]] const RenderSize& renderSize() const noexcept { return f_->renderSize; }
  [[nodiscard]] const RenderToneMapping& toneMapping() const noexcept { return f_->toneMapping; }
  [[nodiscard]] RenderColorSpace outputColorSpace() const noexcept { return f_->outputColorSpace; }
  [[nodiscard]] const LayerColorAdjustments& layerColorAdjustments() const noexcept {
    return f_->layerColorAdjustments;
  }
  [[nodiscard]] const std::vector<MediaReferenceRef>& media() const noexcept { return f_->media; }
  [[nodiscard]] const VisualLayerList& visualLayers() const noexcept { return f_->visualLayers; }
  [[nodiscard]] const AudioLayerList& audioLayers() const noexcept { return f_->audioLayers; }
  // Every non-canvas visual layer with an input colour space, in layer order; made on first read
  // and kept (the plan never changes).
  [[nodiscard]] const InputColorOverrides& inputColorOverrides() const;
  // A new plan with the given fields replaced; the constructor's checks run again.
  [[nodiscard]] ExecutionPlan copyWith(std::optional<LayerColorAdjustments> layerColorAdjustments,
                                       std::optional<std::int64_t> revision,
                                       std::optional<VisualLayerList> visualLayers) const;
  [[nodiscard]] WireMap toMap() const;

 private:
  std::shared_ptr<const ExecutionPlanFields> f_;
  mutable std::shared_ptr<const InputColorOverrides> overrides_;
};

struct ExecutionPatchFields {
  std::int64_t baseRevision = 0;
  std::optional<MediaTime> duration{};
  std::optional<MediaTime> frameDuration{};
  std::optional<InputColorOverrides> inputColorOverrides{};
  std::optional<LayerColorAdjustments> layerColorAdjustments{};
  std::optional<RenderColorSpace> outputColorSpace{};
  std::vector<std::string> removedAudioLayerIds{};
  std::vector<std::string> removedMediaIds{};
  std::vector<std::string> removedVisualLayerIds{};
  std::optional<RenderSize> renderSize{};
  std::int64_t revision = 0;
  std::optional<RenderToneMapping> toneMapping{};
  std::vector<AudioLayerRef> upsertedAudioLayers{};
  std::vector<MediaReferenceRef> upsertedMedia{};
  std::vector<VisualLayerRef> upsertedVisualLayers{};
};

// "Patch revision must increase" unless 0 <= baseRevision < revision; "Color overrides require
// the complete tone mapping policy" for a colour field without the tone mapping.
class ExecutionPatch {
 public:
  explicit ExecutionPatch(ExecutionPatchFields fields);
  [[nodiscard]] const ExecutionPatchFields& fields() const noexcept { return *f_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  std::shared_ptr<const ExecutionPatchFields> f_;
};

}  // namespace velmor::native_bridge
