/*
 * Works out the editor's arrangement without touching a widget. decideEditorLayout() picks which
 * side panels dock and which tool opens when one does not fit; expandedEditorGeometry() turns a
 * size and the wished panel sizes into rectangles.
 */
#include <velmor/features/editor/editor_layout.hpp>

#include <algorithm>

#include <velmor/shared/workspace_layout_metrics.hpp>

namespace velmor::features::editor {

EditorLayoutDecision decideEditorLayout(const EditorLayoutInputs& in) noexcept {
  EditorLayoutDecision out;
  out.mediaDocked = in.mediaWanted && in.width >= kMediaDockWidth;
  // A docked media panel raises the width properties needs, so media keeps its place when only one
  // of them fits.
  out.propertiesDocked =
      in.propertiesOpen && in.width >= kPropertiesDockWidth + (out.mediaDocked ? kSidePanelSpan : 0.0);
  if (in.mediaWanted && !out.mediaDocked && in.desktopToolChosen) {
    // One tool shows at a time: media if it was chosen or properties is closed, otherwise
    // properties.
    out.tool = in.desktopTool == EditorTool::media || !in.propertiesOpen ? EditorTool::media : EditorTool::properties;
  } else if (in.propertiesOpen && !out.propertiesDocked) {
    out.tool = EditorTool::properties;
  }
  return out;
}

ExpandedEditorGeometry expandedEditorGeometry(double width, double height, bool mediaShown, bool propertiesShown,
                                              std::optional<double> mediaWidth,
                                              std::optional<double> timelineHeight) noexcept {
  using G = ExpandedEditorGeometry;
  G g;
  const double w = std::max(0.0, width);
  const double h = std::max(0.0, height);
  g.timelineHeight = shared::WorkspaceLayoutMetrics::resolveTimelineHeight(timelineHeight, h);
  g.propertiesWidth = propertiesShown ? G::kPropertiesWidth : 0;
  g.mediaMaximum =
      std::max(0.0, w - G::kPreviewMinimum - G::kGap - (propertiesShown ? G::kPropertiesWidth + G::kGap : 0.0));
  // The minimum gives way in a narrow window, since std::clamp requires its lower bound not to
  // exceed the upper.
  g.mediaMinimum = std::min(g.mediaMaximum, G::kMediaMinimum);
  const double media = std::clamp(mediaWidth.value_or(G::kDefaultMediaWidth), g.mediaMinimum, g.mediaMaximum);
  g.mediaWidth = mediaShown ? media : 0;

  const double rowHeight = std::max(0.0, h - g.timelineHeight - G::kGap);
  g.media = QRectF(0, 0, g.mediaWidth, rowHeight);
  const double previewLeft = mediaShown ? g.mediaWidth + G::kGap : 0;
  const double previewRight = propertiesShown ? w - G::kPropertiesWidth - G::kGap : w;
  g.preview = QRectF(previewLeft, 0, std::max(0.0, previewRight - previewLeft), rowHeight);
  if (propertiesShown) {
    g.propertiesDivider = QRectF(previewRight, 0, G::kGap, rowHeight);
    g.properties = QRectF(w - G::kPropertiesWidth, 0, G::kPropertiesWidth, rowHeight);
  }
  g.timeline = QRectF(0, h - g.timelineHeight, w, g.timelineHeight);

  // The handles straddle the gaps: their far edges lie 4 inside the areas they resize.
  const double t = G::kHandleThickness;
  // With a height of 600 and a timeline of 200, the timeline starts at 400 and the handle ends at
  // 404.
  const double handleBottom = h - (g.timelineHeight - 4);
  g.timelineHandle = QRectF(0, handleBottom - t, w, t);
  if (mediaShown) {
    g.mediaHandle = QRectF(g.mediaWidth - 4, 0, t, std::max(0.0, h - (g.timelineHeight + G::kGap)));
    g.junction = QRectF(g.mediaWidth - 4, handleBottom - t, t, t);
  }
  return g;
}

}  // namespace velmor::features::editor
