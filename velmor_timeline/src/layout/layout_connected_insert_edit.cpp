/*
 * Previews the connection of a newly built element above an anchor: a transaction builds the
 * element and connects it at time zero, and the shared preparation step turns that edit into the
 * preview.
 */
#include <velmor_timeline/layout/layout_connected_insert_edit.hpp>

#include <memory>

namespace velmor::timeline::layout {

LayoutConnectionEditPreview LayoutConnectedInsertEdit::preview(
    ElementHandle anchor, const std::function<ElementDto(TimelineTransaction&)>& build,
    const ConnectionId& connectionId, TimelineLayoutEngine& engine, TimelineKernel& kernel,
    const TimelineLayoutSceneProjection& projection) const {
  // The inserted clip's handle, known once the edit ran; the expansion rule is asked only then.
  auto inserted = std::make_shared<std::optional<ElementHandle>>();
  const LayoutTransactionEdit edit = [&, inserted](TimelineTransaction& t) {
    const ElementDto dto = build(t);
    *inserted = t.connectEdit(anchor, RationalTime::zero(), connectionId, dto, ConnectionSide::above);
  };
  LayoutConnectionEditOptions options;
  // Holds the same slot the edit fills, so the edit must have run first: value() throws while the
  // slot is empty.
  options.resolveComponentExpanded = [inserted](const TimelineVersionRef&) {
    return std::optional<std::vector<LayoutBodyId>>(std::vector{LayoutBodyId::element(inserted->value())});
  };
  return detail::prepareConnectionEdit(edit, engine, kernel, projection, options);
}

}  // namespace velmor::timeline::layout
