#pragma once
// LayoutIncomingClip: new media dragged in from outside the timeline. The clip is appended to the
// primary storyline once, in a private seed version, when the drag begins; every pointer move
// derives an independent preview from that seed: the clip moved to a member index, or hung on a
// side at the pointer's tick (on a tail gap past the end).

#include <cstdint>
#include <optional>

#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline::layout {

class LayoutIncomingClip {
 public:
  // State error "Primary components require the exact published component base" without published
  // components for the current version; the kernel's refusal of the payload passes through.
  LayoutIncomingClip(bool audio, ConnectionId connectionId, ElementDto payload, TimelineLayoutEngine& engine,
                     ElementId gapId, TimelineKernel& kernel);

  [[nodiscard]] const TimelineVersionRef& base() const noexcept { return base_; }
  [[nodiscard]] const TimelineVersionRef& seed() const noexcept { return seed_; }
  [[nodiscard]] ElementHandle source() const noexcept { return source_; }
  [[nodiscard]] const TimelineLayoutSceneProjection& projection() const noexcept { return projection_; }

  // side absent: into the primary storyline at the pointer. State error "Timeline changed during
  // incoming drag"; ArgumentFailure on "start" below 0; LayoutStructuralError "Incoming clip has no
  // anchor".
  [[nodiscard]] LayoutConnectionEditPreview place(std::int64_t requestedTop, std::optional<ConnectionSide> side,
                                                  std::int64_t start) const;

 private:
  TimelineKernel* kernel_;
  TimelineLayoutEngine* engine_;
  ElementDto payload_;
  ConnectionId connectionId_;
  ElementId gapId_;
  bool audio_;
  TimelineVersionRef base_;
  TimelineLayoutSceneProjection projection_;
  TimelineVersionRef seed_;
  ElementHandle source_;
};

}  // namespace velmor::timeline::layout
