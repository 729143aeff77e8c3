// The media pane's arithmetic and texts without a display: what a browser shows of its assets,
// the body's columns and anchor, the filter row and tab wheel, the tiles' texts and list columns,
// the strip frames and the audio cover's bars.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <velmor/features/media/media_asset_texts.hpp>
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/features/media/media_browser_layout.hpp>
#include <velmor/l10n/l10n.hpp>

namespace velmor::features::media {
namespace logic_tests {

using project::AssetDocument;
using project::AssetStorage;
using project::Json;

// The tests here are plain calls with literal inputs and results worked out by hand, so they share
// no state and can run in any order. Three small helpers support them: asset() and flatWaveform()
// build inputs, and ids() reduces a list of assets to something easy to compare. Layout numbers
// are logical pixels, while the bars of the audio cover come back in device pixels.
AssetDocument asset(const std::string& id, const std::string& name, const std::string& kind,
                    Json extra = Json::object()) {
  // Written after the caller's fields, so the kind argument wins over a kind in extra. The object
  // was taken by value, so the caller's own is left alone.
  extra["kind"] = kind;
  return AssetDocument(id, name, AssetStorage::external, "file:///media/" + id, std::nullopt, extra);
}

// Keeps the order of the assets, so one comparison covers both which assets are shown and how they
// are sorted.
std::vector<std::string> ids(const std::vector<AssetDocument>& assets) {
  std::vector<std::string> out;
  for (const AssetDocument& a : assets) out.push_back(a.id());
  return out;
}

const l10n::AppLocalizations& english() { return l10n::lookupAppLocalizations(l10n::AppLocale("en")); }

// ---- What a browser shows ------------------------------------------------------------------------

TEST(VisibleMediaAssets, TheTrimmedQueryMatchesLowerCasedNamesAndTheFilterKeepsItsKind) {
  // The name "Bea ch" has its space inside, and trimming applies to the ends of the query, so "
  // Beach " becomes "beach" and does not find it.
  const std::vector<AssetDocument> assets{asset("a", "beach day.mp4", "video"), asset("b", "BEACH", "image"),
                                          asset("c", "Bea ch", "video"), asset("d", "Beach song", "audio")};
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::all, " Beach ", MediaSort::importOrder, true)),
            (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::video, " Beach ", MediaSort::importOrder, true)),
            (std::vector<std::string>{"a"}));
  // The last argument switches search and sort off. The query "zzz" would match nothing, yet the
  // audio filter still applies and leaves d.
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::audio, "zzz", MediaSort::importOrder, false)),
            (std::vector<std::string>{"d"}))
      << "without search and sort the query is left out";
}

TEST(VisibleMediaAssets, EqualNamesOrderByMediaIdAndDescendingIsTheExactReverse) {
  // "clip" and "Clip" are equal once lower-cased, so their ids decide and m1 comes before m3,
  // although m3 was imported first.
  const std::vector<AssetDocument> assets{asset("m3", "clip", "video"), asset("m1", "Clip", "video"),
                                          asset("m2", "b-roll", "video"), asset("m0", "Éclair", "video")};
  // "é" (U+00E9) sorts after every ASCII letter by code unit: no collation.
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::all, "", MediaSort::nameAscending, true)),
            (std::vector<std::string>{"m2", "m1", "m3", "m0"}));
  // The tie is reversed too: m3 now comes before m1. Sorting by descending name with ascending ids
  // would fail here.
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::all, "", MediaSort::nameDescending, true)),
            (std::vector<std::string>{"m0", "m3", "m1", "m2"}));
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::all, "", MediaSort::nameDescending, false)),
            (std::vector<std::string>{"m3", "m1", "m2", "m0"}))
      << "the touch presentation keeps the import order";
  // The query becomes "écl" and the name "éclair"; lowering ASCII letters alone would leave the É
  // of the name unmatched.
  EXPECT_EQ(ids(visibleMediaAssets(assets, MediaFilter::all, " éCL", MediaSort::importOrder, true)),
            (std::vector<std::string>{"m0"}))
      << "a name beyond ASCII is lowered by the Unicode tables";
}

// ---- The body's layout ---------------------------------------------------------------------------

TEST(MediaBodyMetrics, ADesktopGridOf400FitsColumnsOfTheGridSize) {
  struct Case {
    double extent;
    int columns;
    double tile;
  };
  // With padding of 16 at each side, 368 remain, and the gaps are 8. The extent is the most a tile
  // may measure: at 160, two columns would be 180 wide, so it takes three of 352 / 3, the same as
  // at 120. At 96, four columns give (368 - 24) / 4 = 86.
  for (const Case c : {Case{96, 4, 86}, Case{120, 3, 352.0 / 3}, Case{160, 3, 352.0 / 3}}) {
    const MediaBodyMetrics m = mediaBodyMetrics({.width = 400, .extent = c.extent, .labelHeight = 32});
    EXPECT_EQ(m.columns, c.columns) << c.extent;
    EXPECT_NEAR(m.tileWidth, c.tile, 1e-9) << c.extent;
    // For the tile of 86 the cover is 70 wide and 39.375 high at 16:9, so the row comes to 39.375
    // + 4 + 32 + 16 = 91.375.
    EXPECT_NEAR(m.rowExtent, (c.tile - 16) * 9 / 16 + 4 + 32 + 16, 1e-9) << "padded cover, gap and label";
  }
  // A width of 20 is less than the 32 of padding, so the room left is negative; the result must
  // still be one column of positive width.
  const MediaBodyMetrics narrow = mediaBodyMetrics({.width = 20});
  EXPECT_EQ(narrow.columns, 1);
  EXPECT_GT(narrow.tileWidth, 0) << "a body narrower than its padding still lays out";
}

TEST(MediaBodyMetrics, AnAnchorGivesItsRowsOffsetClampedToTheLargest) {
  const double rowExtent = 100;  // S = 108
  // Index 7 in three columns is in row 2. Half of that row is scrolled past, which gives 2.5
  // strides plus the top padding, 286 in all.
  EXPECT_DOUBLE_EQ(mediaAnchorOffset(7, 3, 0.5, 30, rowExtent, 400, true), 2.5 * 108 + 16);
  EXPECT_DOUBLE_EQ(mediaAnchorOffset(-1, 3, 0.5, 30, rowExtent, 400, true), 0) << "no anchor";
  // The first row with no fraction gives 0 and not 16, so the top padding stays in view.
  EXPECT_DOUBLE_EQ(mediaAnchorOffset(0, 3, 0, 30, rowExtent, 400, true), 0) << "the very top";
  // 10 rows: 10·108 + 32 − 8 − 400 = 704.
  EXPECT_DOUBLE_EQ(mediaLargestOffset(30, 3, rowExtent, 400, true), 704);
  // Row 9 with 0.9 scrolled past would be 9.9 · 108 + 16 = 1085.2, beyond what the view can scroll
  // to.
  EXPECT_DOUBLE_EQ(mediaAnchorOffset(29, 3, 0.9, 30, rowExtent, 400, true), 704);
  // One row gives 108 + 32 - 8 - 400, which is negative and is raised to 0.
  EXPECT_DOUBLE_EQ(mediaLargestOffset(2, 3, rowExtent, 400, true), 0) << "content shorter than the view";

  // The reverse of the first case: (286 - 16) / 108 = 2.5, so row 2 and a fraction of 0.5. It
  // gives index 6 and not 7, so an offset turned back into an anchor can name another asset of the
  // same row.
  const auto at = mediaAnchorAt(2.5 * 108 + 16, 108, 3, 30);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (MediaAnchorPosition{6, 0.5})) << "the first asset of the row, and the fraction";
  // Here 5 - 16 is negative, which counts as the first row with nothing scrolled past.
  EXPECT_EQ(mediaAnchorAt(5, 108, 3, 30), (MediaAnchorPosition{0, 0})) << "inside the top padding";
  EXPECT_EQ(mediaAnchorAt(1e6, 108, 3, 30)->index, 29) << "past the end: the last asset";
  // Without assets there is no index to give, so the result is empty.
  EXPECT_FALSE(mediaAnchorAt(0, 108, 3, 0));
}

TEST(MediaBodyMetrics, TheFilterRowAndTheTabWheelFollowTheirThresholds) {
  // The first flag is off at 159 and on at 399; the second switches on exactly at 400. The checks
  // on both sides of 400 catch a limit that is off by one.
  EXPECT_EQ(mediaFilterRowLayout(399), (MediaFilterRowLayout{true, false}));
  EXPECT_EQ(mediaFilterRowLayout(400), (MediaFilterRowLayout{true, true}));
  EXPECT_EQ(mediaFilterRowLayout(159), (MediaFilterRowLayout{false, false}));

  // The arguments are the offset, the largest offset, the horizontal delta and the vertical delta.
  // An empty result means the offset would not change, so the wheel event is left to others.
  EXPECT_EQ(tabWheelTarget(10, 100, 0, 30), 40) << "the vertical delta first";
  EXPECT_EQ(tabWheelTarget(10, 100, 25, 0), 35) << "else the horizontal one";
  EXPECT_EQ(tabWheelTarget(90, 100, 0, 30), 100) << "clamped at the end";
  EXPECT_EQ(tabWheelTarget(100, 100, 0, 30), std::nullopt) << "at the end: not claimed";
  EXPECT_EQ(tabWheelTarget(0, 100, 0, -30), std::nullopt) << "at the start: not claimed";
  EXPECT_EQ(tabWheelTarget(50, 100, 0, 0), std::nullopt);

  // The view covers 0 to 100 and the tab ends at 190, so the smallest move that shows it whole is
  // 190 - 100 = 90.
  const TabRevealInput middle{.offset = 0, .maxOffset = 200, .viewport = 100, .tabStart = 150, .tabEnd = 190};
  EXPECT_DOUBLE_EQ(tabRevealOffset(middle), 90) << "beyond the trailing edge: aligned to it";
  // The view starts at 120 and the tab at 60, so the view moves back to the start of the tab.
  EXPECT_DOUBLE_EQ(tabRevealOffset({.offset = 120, .maxOffset = 200, .viewport = 100, .tabStart = 60, .tabEnd = 90}),
                   60)
      << "before the leading edge";
  // The last tab goes to the very end and the first to the very start, whatever their edges are,
  // which is why the edges are left unset.
  EXPECT_DOUBLE_EQ(tabRevealOffset({.offset = 80, .maxOffset = 200, .viewport = 100, .last = true}), 200);
  EXPECT_DOUBLE_EQ(tabRevealOffset({.offset = 80, .maxOffset = 200, .viewport = 100, .first = true}), 0);
}

// ---- Tile texts ----------------------------------------------------------------------------------

TEST(MediaAssetTexts, DurationsReadWholeSecondsWithUnpaddedHours) {
  // Seconds are cut and not rounded, so 59.99 stays at 59. 3725 s is 1 h, 2 min and 5 s, with the
  // hour unpadded but the minutes padded once there is an hour. A negative number or NaN reads as
  // zero.
  const std::vector<std::pair<double, const char*>> cases{
      {0.4, "00:00"},    {59.99, "00:59"},  {42.9, "00:42"},     {600, "10:00"}, {3599, "59:59"},
      {3600, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}, {-5, "00:00"},  {NAN, "00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(mediaDurationText(seconds), QString::fromUtf8(text)) << seconds;
}

TEST(MediaAssetTexts, DimensionsNeedTwoPositiveNumbersAndTheMetadataLineNamesTheMissingFile) {
  const l10n::AppLocalizations& texts = english();
  // The width of 1920.7 is shown as 1920: fractions are dropped.
  const AssetDocument wide = asset("a", "wide", "image", {{"width", 1920.7}, {"height", 1080}});
  EXPECT_EQ(mediaMetadataText(texts, wide, MediaAvailability::available), QStringLiteral("Image · 1920 × 1080"));
  EXPECT_EQ(mediaMetadataText(texts, wide, std::nullopt), QStringLiteral("Image · 1920 × 1080"))
      << "a check still running counts as available";
  EXPECT_EQ(mediaMetadataText(texts, wide, MediaAvailability::missing), QStringLiteral("Missing media"));
  EXPECT_EQ(mediaMetadataText(texts, wide, MediaAvailability::inaccessible), QStringLiteral("Media unavailable"));
  // A number in quotes, a zero, a missing width, and 0.5, which becomes 0 once its fraction is
  // dropped. Each leaves the asset without dimensions.
  for (const Json& extra : {Json{{"width", "1920"}, {"height", 1080}}, Json{{"width", 0}, {"height", 1080}},
                            Json{{"height", 1080}}, Json{{"width", 0.5}, {"height", 10}}}) {
    EXPECT_FALSE(mediaDimensions(asset("b", "b", "video", extra))) << extra.dump();
  }
  // A width that is not a number drops the size from the line and leaves the type alone.
  EXPECT_EQ(mediaMetadataText(texts, asset("c", "c", "video", {{"width", "wide"}}), std::nullopt),
            QStringLiteral("Video"));
  EXPECT_EQ(mediaTypeLabel(texts, asset("d", "d", "document")), QStringLiteral("Media"));
}

TEST(MediaAssetTexts, ListColumnsAppearAtTheirWidths) {
  // Flags not named here are false. From 239 to 240 the duration moves out of the name's cell into
  // a column of its own, so the two flags change places.
  EXPECT_EQ(mediaListColumns(239), (MediaListColumns{.inlineDuration = true}));
  EXPECT_EQ(mediaListColumns(240), (MediaListColumns{.durationColumn = true}));
  EXPECT_EQ(mediaListColumns(480),
            (MediaListColumns{.durationColumn = true, .nameAlone = true, .dimensionsColumn = true}));
  EXPECT_EQ(
      mediaListColumns(620),
      (MediaListColumns{.durationColumn = true, .nameAlone = true, .dimensionsColumn = true, .typeColumn = true}));
}

TEST(MediaAssetTexts, StripsHoldAtMostSixteenFramesAtWholeMilliseconds) {
  // The count stays between 1 and 16, so even a strip without width has one frame to show.
  EXPECT_EQ(stripFrameCount(300), 4);
  EXPECT_EQ(stripFrameCount(2000), 16);
  EXPECT_EQ(stripFrameCount(0), 1);
  // A quarter of 10000.7 ms is 2500.175, and three quarters are 7500.525. The fraction is dropped;
  // rounding would give 7501 for the last frame.
  EXPECT_EQ(stripFrameTimes(4, 10.0007, true), (std::vector<std::int64_t>{0, 2500, 5000, 7500}));
  EXPECT_EQ(stripFrameTimes(3, 10, false), (std::vector<std::int64_t>{0, 0, 0})) << "an image repeats its cover";
  EXPECT_EQ(stripFrameTimes(2, std::nullopt, true), (std::vector<std::int64_t>{0, 0})) << "no duration yet";
}

// ---- Audio cover bars ----------------------------------------------------------------------------

// One channel of `frames` samples, every sample at `level` (min −level, max level).
timeline_ui::TimelineWaveform flatWaveform(std::int64_t frames, float level) {
  timeline_ui::TimelineWaveformLevel finest;
  // One sample per bucket, so the levels put in are not merged with their neighbours before the
  // bars are computed.
  finest.samplesPerBucket = 1;
  std::vector<float> channel;
  // Each sample takes three values in a row: the minimum, the maximum and a third that is set to
  // the level as well.
  for (std::int64_t i = 0; i < frames; ++i) channel.insert(channel.end(), {-level, level, level});
  finest.channels.push_back(std::move(channel));
  timeline_ui::TimelineWaveform waveform;
  waveform.sampleRate = 100;
  waveform.frameCount = frames;
  waveform.levels = std::make_shared<const std::vector<timeline_ui::TimelineWaveformLevel>>(
      std::vector<timeline_ui::TimelineWaveformLevel>{finest});
  return waveform;
}

TEST(AudioCoverBars, OneBarPerTwoLogicalPixelsStandingOnTheBottomDeviceRow) {
  // At a scale of 1.5, the 100 by 40 cover is 150 by 60 device pixels. One bar per 2 logical
  // pixels makes 50 bars, 3 device pixels apart and 2 wide, with 1 left as the gap.
  const std::vector<QRect> bars = audioCoverBars(flatWaveform(200, 0.5F), 100, 40, 1.5);
  ASSERT_EQ(bars.size(), 50U);
  for (const QRect& bar : bars) {
    EXPECT_EQ(bar.width(), 2);
    // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge it
    // stands on.
    EXPECT_EQ(bar.bottom() + 1, 60) << "standing on device row 60";
    EXPECT_EQ(bar.height(), 30) << "half the height at level 0.5";
  }
  // Strictly greater, because right() is the last column inside a bar: neighbouring bars may not
  // share a column.
  for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_GT(bars[i].left(), bars[i - 1].right());

  const std::vector<QRect> silent = audioCoverBars(flatWaveform(200, 0), 100, 40, 1);
  EXPECT_EQ(silent.front().height(), 1) << "silence: 1-pixel bars";
  EXPECT_EQ(audioCoverBars(flatWaveform(200, 1), 100, 40, 1).front().height(), 40) << "full scale: full height";
  // A default waveform has no levels at all, and the cover must still be drawn, with the same
  // lowest bars as silence.
  EXPECT_EQ(audioCoverBars(timeline_ui::TimelineWaveform{}, 10, 40, 1).front().height(), 1) << "no samples";
  // With no width or a negative height there is nothing to draw, and the list is empty instead of
  // holding invalid rectangles.
  EXPECT_TRUE(audioCoverBars(flatWaveform(200, 1), 0, 40, 1).empty());
  EXPECT_TRUE(audioCoverBars(flatWaveform(200, 1), 10, -1, 1).empty());
}

}  // namespace logic_tests
}  // namespace velmor::features::media
