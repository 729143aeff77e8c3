// The editor's layout rules: what docks, what lies over the right edge, and where the docked
// layout puts its areas and handles.
#include <velmor/features/editor/editor_layout.hpp>

#include <gtest/gtest.h>

namespace velmor::features::editor {
namespace {

using Tool = std::optional<EditorTool>;

// A row gives the width, media open, properties open, whether a tool was chosen and which; then
// media docked, properties docked and the tool over the edge. The limits add up from 262 for media
// with its gap, 242 for properties with its divider and 320 for the preview: 582, 562 and 824.
// Open properties that do not fit become the tool unasked, but media only when chosen.
TEST(EditorLayoutTest, TheWidthDecidesWhatDocksAndWhatLiesOverTheEdge) {
  const struct {
    const char* name;
    EditorLayoutInputs in;
    EditorLayoutDecision out;
  } cases[] = {
      {"both dock at 1000", {1000, true, true, false, EditorTool::properties}, {true, true, std::nullopt}},
      {"824 is the least for both", {824, true, true, false, EditorTool::properties}, {true, true, std::nullopt}},
      {"properties over the edge at 700",
       {700, true, true, false, EditorTool::properties},
       {true, false, EditorTool::properties}},
      {"properties alone dock from 562",
       {562, false, true, false, EditorTool::properties},
       {false, true, std::nullopt}},
      {"properties alone over the edge at 560",
       {560, false, true, false, EditorTool::properties},
       {false, false, EditorTool::properties}},
      {"media wanted at 500, nothing chosen",
       {500, true, false, false, EditorTool::properties},
       {false, false, std::nullopt}},
      {"media chosen at 500", {500, true, false, true, EditorTool::media}, {false, false, EditorTool::media}},
      {"media chosen, properties closed",
       {500, true, false, true, EditorTool::properties},
       {false, false, EditorTool::media}},
      {"properties chosen over media",
       {500, true, true, true, EditorTool::properties},
       {false, false, EditorTool::properties}},
      {"media docks from 582", {582, true, false, false, EditorTool::properties}, {true, false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(decideEditorLayout(c.in), c.out) << c.name;
}

TEST(EditorLayoutTest, TheDockedLayoutSharesTheWidthAndPlacesItsHandlesOverTheGaps) {
  // The width splits into 260 + 2 + 496 + 2 + 240 and the height into 510 + 2 + 288.
  const ExpandedEditorGeometry g = expandedEditorGeometry(1000, 800, true, true, std::nullopt, 288);
  EXPECT_EQ(g.media, QRectF(0, 0, 260, 510));
  EXPECT_EQ(g.preview, QRectF(262, 0, 496, 510));
  EXPECT_EQ(g.propertiesDivider, QRectF(758, 0, 2, 510));
  EXPECT_EQ(g.properties, QRectF(760, 0, 240, 510));
  EXPECT_EQ(g.timeline, QRectF(0, 512, 1000, 288));
  // Handles are 10 across and centred on gaps of 2: the gap from 260 to 262 has its handle from
  // 256 to 266. The junction is where both handles cross.
  EXPECT_EQ(g.mediaHandle, QRectF(256, 0, 10, 510));
  EXPECT_EQ(g.timelineHandle, QRectF(0, 506, 1000, 10));
  EXPECT_EQ(g.junction, QRectF(256, 506, 10, 10));

  // A stored width is held to what the others leave: 900 without properties allows 900 − 322 =
  // 578, so 400 stands, while at 1400 a stored 100 is raised to 220.
  const struct {
    double width;
    bool properties;
    std::optional<double> stored;
    double media;
  } widths[] = {
      {900, true, 400, 336},  // 900 − 322 − 242
      {900, false, 400, 400},
      {700, true, std::nullopt, 136},  // the minimum gives way to the maximum
      {1400, true, 100, 220},
  };
  for (const auto& w : widths) {
    EXPECT_EQ(expandedEditorGeometry(w.width, 800, true, w.properties, w.stored, std::nullopt).mediaWidth, w.media)
        << w.width;
  }
  // Hidden media take no width, whatever is stored, here 400.
  const ExpandedEditorGeometry hidden = expandedEditorGeometry(700, 800, false, false, 400, std::nullopt);
  EXPECT_EQ(hidden.mediaWidth, 0);
  EXPECT_EQ(hidden.preview.left(), 0);
  EXPECT_TRUE(hidden.mediaHandle.isEmpty());
}

}  // namespace
}  // namespace velmor::features::editor
