#pragma once
// LayoutConnectedInsertEdit: one new clip connected above the primary storyline at the start of an
// anchor element, previewed with the new clip expanded as a component (a caption container whose
// cues are laid out inside it in the same preview).

#include <functional>

#include <velmor_timeline/layout/layout_connection_edit.hpp>

namespace velmor::timeline::layout {

class LayoutConnectedInsertEdit {
 public:
  // build makes the new clip's exchange record and may edit the transaction itself. Its failures,
  // connectEdit's and the preparation's pass through after a rollback.
  [[nodiscard]] LayoutConnectionEditPreview preview(ElementHandle anchor,
                                                    const std::function<ElementDto(TimelineTransaction&)>& build,
                                                    const ConnectionId& connectionId, TimelineLayoutEngine& engine,
                                                    TimelineKernel& kernel,
                                                    const TimelineLayoutSceneProjection& projection) const;
};

inline constexpr LayoutConnectedInsertEdit kLayoutConnectedInsertEdit{};

}  // namespace velmor::timeline::layout
