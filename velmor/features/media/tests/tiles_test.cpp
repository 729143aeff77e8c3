// The tiles and covers of one asset over the runtime integration's cover, duration and waveform
// entries (given per asset here: the engine that reads them is not in these tests): covers that
// decode or not, the waveform's device pixels, durations, strips, the desktop tile's list columns
// and plain-text names, and the label height with the pinned fonts.
#include <QtCore/QBuffer>
#include <QtGui/QFontInfo>
#include <QtGui/QGlyphRun>
#include <QtGui/QPainter>
#include <QtGui/QRawFont>
#include <QtGui/QTextLayout>
#include <gtest/gtest.h>

#include "media_parts.hpp"
#include "media_test_support.hpp"
#include <velmor/features/media/desktop_media_asset_tile.hpp>
#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace tile_tests {

using namespace testing;
using integrations::runtime::MediaAsset;
using integrations::runtime::MediaCover;
using project::AssetDocument;
using project::Json;

// `kind` is set last and wins over one in `extra`. The address is only part of the asset's
// identity: no file is made there, and what a test needs from the media comes from the overrides
// below.
AssetDocument asset(const std::string& id, const std::string& name, const std::string& kind,
                    Json extra = Json::object()) {
  extra["kind"] = kind;
  return AssetDocument(id, name, project::AssetStorage::external, "file:///media/" + id, std::nullopt, extra);
}

// The buffer has to be open for writing before `save`, which then encodes straight into `bytes`.
QByteArray pngBytes() {
  QImage image(32, 18, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// One channel of 200 samples at 100 per second, every sample at ±`level`.
integrations::runtime::MediaWaveformRef flatWaveform(float level) {
  // Each sample takes three floats, the lower bound, the upper bound and `level` once more, so the
  // channel holds 600 values for 200 samples. With level 1 every bar reaches full height.
  timeline_ui::TimelineWaveformLevel finest;
  std::vector<float> channel;
  for (int i = 0; i < 200; ++i) channel.insert(channel.end(), {-level, level, level});
  finest.channels.push_back(std::move(channel));
  auto waveform = std::make_shared<timeline_ui::TimelineWaveform>();
  waveform->sampleRate = 100;
  waveform->frameCount = 200;
  waveform->levels = std::make_shared<const std::vector<timeline_ui::TimelineWaveformLevel>>(
      std::vector<timeline_ui::TimelineWaveformLevel>{finest});
  return waveform;
}

// The override answers only for this asset at this time, so a cover at another `at` is a different
// entry. An empty optional means there is no cover, which is not the same as bytes that fail to
// decode.
providers::Override cover(const AssetDocument& a, std::optional<QByteArray> bytes, std::int64_t at = 0) {
  return integrations::runtime::mediaCoverProvider(MediaCover{MediaAsset{a}, at})
      .overrideWith([bytes](providers::Ref&) -> async::Task<std::optional<QByteArray>> { co_return bytes; });
}
// The task ends with the value as soon as the executor runs it, so a widget has no duration until
// `settle` has turned the executor.
providers::Override duration(const AssetDocument& a, double seconds) {
  return integrations::runtime::mediaDurationProvider(MediaAsset{a})
      .overrideWith([seconds](providers::Ref&) -> async::Task<std::optional<double>> { co_return seconds; });
}
providers::Override waveform(const AssetDocument& a, integrations::runtime::MediaWaveformRef value) {
  return integrations::runtime::mediaWaveformProvider(MediaAsset{a})
      .overrideWith(
          [value](providers::Ref&) -> async::Task<integrations::runtime::MediaWaveformRef> { co_return value; });
}

// The application is made in the constructor because no widget may exist before it. A test calls
// `build` once, before `place`, since the overrides are fixed when the container is constructed
// and `place` needs the root.
struct TileCase : ::testing::Test {
  TileCase() { (void)mediaApplication(); }
  void build(std::vector<providers::Override> overrides) {
    container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
    root = themedRoot(executor);
    // Wide enough for the 2000-pixel strip, the widest widget placed here.
    root->resize(2100, 200);
    root->show();
  }
  // An executor task may post Qt events, and those may queue further tasks, so the two take turns.
  // Five rounds is a fixed bound, not a wait for idleness; a longer chain of steps would need
  // more.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      executor.runUntilIdle();
      QCoreApplication::processEvents();
    }
  }
  // The root takes ownership through `setParent`, which also hides the widget, hence the `show`
  // after it. Every widget sits at the top left corner, so several in one test overlap and are
  // examined through their pointers. On return the widget's entries have been read.
  template <class W>
  W* place(W* widget, QSize size) {
    widget->setParent(root.get());
    widget->setGeometry(QRect(QPoint(0, 0), size));
    widget->show();
    settle();
    return widget;
  }

  // Destroyed in reverse order: the root and the widgets in it go first, while the container and
  // executor they refer to are still alive.
  async::ManualExecutor executor;
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> root;
};

TEST_F(TileCase, CoverBytesThatDoNotDecodeShowTheErrorPlaceholderAndGoodOnesTheImage) {
  const AssetDocument good = asset("good", "good.png", "image");
  const AssetDocument bad = asset("bad", "bad.png", "image");
  const AssetDocument none = asset("none", "none.png", "image");
  build({cover(good, pngBytes()), cover(bad, QByteArray("not an image")), cover(none, std::nullopt)});
  struct Case {
    const AssetDocument* asset;
    bool image;
    bool error;
  };
  // Three outcomes that must stay distinct: an image hides both placeholders, undecodable bytes
  // show only the error one, and a missing cover is no failure and leaves the ordinary
  // placeholder.
  for (const Case c : {Case{&good, true, false}, Case{&bad, false, true}, Case{&none, false, false}}) {
    auto* placeholder = new QWidget;
    auto* error = new QWidget;
    auto* view = place(
        new MediaAssetCover(*container, {.asset = *c.asset, .placeholder = placeholder, .errorPlaceholder = error}),
        {120, 68});
    EXPECT_EQ(view->hasImage(), c.image) << c.asset->id();
    EXPECT_EQ(view->decodeFailed(), c.error) << c.asset->id();
    EXPECT_EQ(error->isVisible(), c.error) << c.asset->id();
    EXPECT_EQ(placeholder->isVisible(), !c.image && !c.error) << c.asset->id();
  }
}

TEST_F(TileCase, AWaveformCoverOf100By40AtRatio1Point5PaintsFiftyTwoPixelBarsOnTheBottomRow) {
  const AssetDocument tone = asset("tone", "tone.wav", "audio");
  build({waveform(tone, flatWaveform(1))});
  auto* tile = place(new AudioAssetTile(*container, tone, 2.5), {100, 40});
  ASSERT_TRUE(tile->hasWaveform());
  // 100×40 at ratio 1.5 is 150×60 device pixels. The ratio is set before rendering so that the
  // tile paints in its own 100×40 coordinates and fills the image.
  QImage image(150, 60, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1.5);
  image.fill(Qt::transparent);
  tile->render(&image);
  // Full-scale samples: every bar spans the full height; count the runs of the bar colour along
  // the bottom row and check the top row shows the same runs.
  const ui::ThemeData& theme = ui::AppTheme::of(tile);
  const auto* timeline = theme.find<timeline_ui::TimelineThemeData>();
  const QColor accent = ui::toQColor(timeline != nullptr ? timeline->audioAccentColor : theme.scheme.primary);
  // Only fully opaque pixels of exactly the bar colour count, so a blended edge would shorten or
  // split a run. Alpha is tested separately because a QColor built from a pixel value drops it.
  // Two bar pixels, a clear one and two more give {2, 2}.
  const auto runs = [&](int row) {
    std::vector<int> widths;
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
      if (QColor(image.pixel(x, row)).rgb() == accent.rgb() && qAlpha(image.pixel(x, row)) == 255) {
        ++run;
      } else if (run > 0) {
        widths.push_back(run);
        run = 0;
      }
    }
    // A bar touching the right edge has no following pixel to close its run, so it is added here.
    if (run > 0) widths.push_back(run);
    return widths;
  };
  const std::vector<int> bottom = runs(59);
  // 50 bars over 150 device pixels give a step of 3: two painted pixels and one gap.
  EXPECT_EQ(bottom.size(), 50U);
  EXPECT_EQ(bottom, std::vector<int>(bottom.size(), 2)) << "2 device pixels each, without antialiasing";
  // Row 30 is the middle of the 60, so the same runs there show that the bars reach up from the
  // bottom at unchanged positions.
  EXPECT_EQ(runs(30), bottom);
}

TEST_F(TileCase, DurationsShowForAudioAndVideoOnlyAndStripsSpreadTheirFrames) {
  const AssetDocument clip = asset("clip", "clip.mp4", "video");
  const AssetDocument still = asset("still", "still.png", "image", {{"duration", 5}});
  // 3725 s is 1 h, 2 min and 5 s. The still has a duration both in its metadata and in its entry,
  // so its empty text comes from its kind and not from a missing value.
  build({duration(clip, 3725), duration(still, 5)});
  EXPECT_EQ(place(new MediaAssetDuration(*container, clip, true), {60, 20})->text(), QStringLiteral("1:02:05"));
  EXPECT_EQ(place(new MediaAssetDuration(*container, still, false), {60, 20})->text(), QString());

  auto* strip = place(new MediaAssetStrip(*container, clip), {300, 46});
  EXPECT_EQ(strip->frameCount(), 4);
  // Times are in milliseconds, at i × duration / count: 3,725,000 / 4 = 931,250. The first frame
  // is at 0 and none falls on the end.
  EXPECT_EQ(strip->frameTimes(), (std::vector<std::int64_t>{0, 931250, 1862500, 2793750}));
  strip->resize(2000, 46);
  settle();
  // Growth in proportion to the width would give about 26 frames (4 × 2000 / 300); 16 is expected,
  // so the count is held lower on wide strips.
  EXPECT_EQ(strip->frameCount(), 16);
}

TEST_F(TileCase, ADurationReadAfterTheGridTileWasLaidOutShowsOnItsCover) {
  const AssetDocument clip = asset("clip", "clip.mp4", "video");
  build({duration(clip, 10)});
  // `place` is avoided because it settles at once. Here only Qt's events run first, so the badge
  // is laid out with an empty text and has to be laid out again when the duration arrives.
  auto* tile = new DesktopMediaAssetTile(*container, clip, true, MediaAvailability::available);
  tile->setParent(root.get());
  tile->setGeometry(0, 0, 160, 130);
  tile->show();
  QCoreApplication::processEvents();  // laid out before the duration is read
  settle();
  const std::vector<QWidget*> durations = tile->durationViews();
  ASSERT_EQ(durations.size(), 1U);
  EXPECT_EQ(static_cast<MediaAssetDuration*>(durations[0])->text(), QStringLiteral("00:10"));
  const QRect badge = durations[0]->geometry();
  EXPECT_FALSE(badge.isEmpty()) << "the badge kept the size of its empty text";
  // The tile is 160 wide, so 80 is its middle.
  EXPECT_GT(badge.left(), 80) << "at the cover's bottom right";
}

TEST_F(TileCase, ADesktopListTileAddsItsColumnsAtTheirWidths) {
  // The fractional width checks that dimensions are cut and not rounded: 1920.7 has to read 1920,
  // not 1921.
  const AssetDocument clip = asset("clip", "clip.mp4", "video", {{"width", 1920.7}, {"height", 1080}});
  build({duration(clip, 65)});
  auto* tile = place(new DesktopMediaAssetTile(*container, clip, false, MediaAvailability::available), {239, 48});
  struct Case {
    int width;
    bool inlineDuration;
    QString dimensions;
    QString type;
  };
  // One tile is resized through all the widths. 239 and 240 stand on either side of the point
  // where the duration leaves the metadata row; the dimensions are present by 480 and the type by
  // 620.
  for (const Case& c :
       {Case{239, true, {}, {}}, Case{240, false, {}, {}}, Case{480, false, QStringLiteral("1920 × 1080"), {}},
        Case{620, false, QStringLiteral("1920 × 1080"), QStringLiteral("Video")}}) {
    tile->resize(c.width, 48);
    settle();
    const std::vector<QWidget*> durations = tile->durationViews();
    ASSERT_EQ(durations.size(), 1U) << c.width;
    EXPECT_EQ(static_cast<MediaAssetDuration*>(durations[0])->text(), QStringLiteral("01:05")) << c.width;
    // Inline, the duration stands on the metadata row under the name; else in the end column,
    // level with the name.
    const QWidget* name = named(tile, QStringLiteral("media-name-clip"));
    const int durationTop = durations[0]->mapTo(tile, QPoint(0, 0)).y();
    // Both positions are mapped into the tile, since the two widgets may have different parents.
    // The duration counts as inline when its top is at or below the name's bottom edge.
    EXPECT_EQ(durationTop >= name->mapTo(tile, QPoint(0, name->height())).y(), c.inlineDuration) << c.width;
    EXPECT_EQ(tile->dimensionsColumnText(), c.dimensions) << c.width;
    EXPECT_EQ(tile->typeColumnText(), c.type) << c.width;
  }
  // The tile is still 620 wide from the last case, so the dimensions column exists and shows the
  // missing text in place of the size.
  tile->setAvailability(MediaAvailability::missing);
  settle();
  EXPECT_EQ(tile->metadataText(), QStringLiteral("Missing media"));
  EXPECT_EQ(tile->dimensionsColumnText(), QStringLiteral("Missing media"));
}

TEST_F(TileCase, ANameIsShownAsItsCharactersAndItsTooltipLoadsNothing) {
  // Qt shows a tooltip that looks like HTML as rich text, in which an image tag would load its
  // file. The label must keep the raw characters, while the tooltip must carry them escaped.
  const std::string markup = R"(<img src="file:///etc/passwd"> & <b>bold</b>)";
  const AssetDocument odd = asset("odd", markup, "image");
  build({});
  auto* tile = place(new DesktopMediaAssetTile(*container, odd, true, MediaAvailability::available), {160, 130});
  EXPECT_EQ(tile->nameText(), QString::fromStdString(markup));
  EXPECT_FALSE(tile->toolTip().contains(QStringLiteral("<img"))) << tile->toolTip().toStdString();
  EXPECT_TRUE(tile->toolTip().contains(QStringLiteral("&lt;img src=&quot;file:///etc/passwd&quot;&gt;")));
}

TEST_F(TileCase, TheGridLabelsAreInterAtTheirWeightsWithTheCjkFallbackWithinTheirLineHeight) {
  build({});
  const ui::ThemeData& theme = ui::AppTheme::of(root.get());
  for (const auto& [style, weight] :
       {std::pair{detail::tileNameStyle(theme), 500}, std::pair{detail::tileMetadataStyle(theme), 450}}) {
    const QFont font = ui::fontOf(style);
    // QFontInfo reports the font actually matched, not the one requested, so this fails if the
    // pinned Inter was not found.
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Inter"));
    EXPECT_EQ(font.weight(), weight);
    // Inter has no glyph for the Han character, so the line splits into glyph runs of different
    // fonts. A width of 1000 keeps it all on one line.
    QTextLayout layout(QStringLiteral("国Ag"), font);
    layout.beginLayout();
    layout.createLine().setLineWidth(1000);
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns()) families << run.rawFont().familyName();
    // The CJK family is matched as a part of the joined names, because its full name has more
    // words; Inter has to match a whole entry.
    EXPECT_TRUE(families.join(',').contains(QStringLiteral("CJK"))) << families.join(',').toStdString();
    EXPECT_TRUE(families.contains(QStringLiteral("Inter"))) << families.join(',').toStdString();
  }
  EXPECT_EQ(DesktopMediaAssetTile::gridLabelHeight(theme), 32) << "two lines of 16";
}

}  // namespace tile_tests
}  // namespace velmor::features::media
