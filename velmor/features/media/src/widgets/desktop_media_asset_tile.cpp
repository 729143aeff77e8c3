/*
 * Lays out one asset as a grid tile or a list row, and draws an asset as a strip of frames. The
 * tile is made of child widgets: resizes, layout requests and availability changes lead to
 * arrangeGrid or arrangeList, depending on grid_. In a list, the width decides the columns; their
 * views are built when first needed and afterwards hidden rather than deleted. A change of
 * availability may replace the cover, so the tile must be arranged again after it. The strip shows
 * one waveform for audio, and otherwise a row of covers whose number follows the width and whose
 * times follow the duration.
 */
#include <velmor/features/media/desktop_media_asset_tile.hpp>

#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>

#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

namespace {

constexpr double kCoverRadius = 5;
constexpr double kGridInset = 3;
constexpr double kListCoverWidth = 56;
// 56 · 9 / 16, which makes the list cover 16:9.
constexpr double kTileListCoverHeight = 31.5;
constexpr int kDurationColumn = 64;
constexpr int kDimensionsColumn = 136;
constexpr int kTypeColumn = 56;

// Measures a sample of Chinese and Latin letters, so a fallback face counts too. The huge line
// width prevents wrapping. A style without size or height gives 14 · 1.2 = 16.8, so at least 17
// pixels.
int lineHeight(const ui::TextStyle& style) {
  QTextLayout layout(QStringLiteral("国Ag"), ui::fontOf(style));
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  // The line box is the style's line height, or more when a fallback face needs more.
  const double styled = style.size.value_or(14) * style.height.value_or(1.2);
  return static_cast<int>(std::ceil(std::max(styled, line.height())));
}

ui::Argb metadataColor(const ui::ThemeData& theme, bool unavailable) {
  return unavailable ? theme.scheme.error : detail::mutedColor(theme);
}

}  // namespace

// Adds the same two line heights that arrangeGrid stacks under the cover. The inset and the 4
// pixels between cover and name are not part of it.
int DesktopMediaAssetTile::gridLabelHeight(const ui::ThemeData& theme) {
  return lineHeight(detail::tileNameStyle(theme)) + lineHeight(detail::tileMetadataStyle(theme));
}

DesktopMediaAssetTile::DesktopMediaAssetTile(providers::ProviderContainer& container, project::AssetDocument asset,
                                             bool grid, std::optional<MediaAvailability> availability, QWidget* parent)
    : QWidget(parent), container_(container), asset_(std::move(asset)), grid_(grid), availability_(availability) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const QString id = QString::fromStdString(asset_.id());
  const QString name = QString::fromStdString(asset_.name());
  name_ = new detail::MediaTextLine(
      name, ui::fontOf(detail::tileNameStyle(theme)), [](const ui::ThemeData& t) { return t.scheme.onSurface; }, this);
  name_->setObjectName(QStringLiteral("media-name-") + id);
  // The tile takes no pointer input itself; the tooltip is the frame's (see the body's item).
  setToolTip(detail::plainToolTip(name));
  const bool unavailable = isUnavailable(availability_);
  // The colour function keeps its own copy of the flag, so setAvailability has to install a new
  // one when the state changes.
  metadata_ = new detail::MediaTextLine(
      QString(), ui::fontOf(detail::tileMetadataStyle(theme)),
      [unavailable](const ui::ThemeData& t) { return metadataColor(t, unavailable); }, this);
  // The new cover gets no geometry here; the first resize event arranges it.
  rebuildCover();
  refreshTexts();
}

QString DesktopMediaAssetTile::nameText() const { return name_->text(); }
QString DesktopMediaAssetTile::metadataText() const { return metadata_->text(); }
// isVisible is true only once the tile and its ancestors are shown, so until then this returns an
// empty string even if the column is in use.
QString DesktopMediaAssetTile::dimensionsColumnText() const {
  return dimensions_ != nullptr && dimensions_->isVisible() ? dimensions_->text() : QString();
}
QString DesktopMediaAssetTile::typeColumnText() const {
  return type_ != nullptr && type_->isVisible() ? type_->text() : QString();
}

std::vector<QWidget*> DesktopMediaAssetTile::durationViews() const {
  std::vector<QWidget*> shown;
  for (QWidget* view : {static_cast<QWidget*>(badge_), static_cast<QWidget*>(inlineDuration_),
                        static_cast<QWidget*>(columnDuration_)}) {
    // isHidden looks at the view's own state alone, so a view counts even while the tile itself is
    // not yet on screen.
    if (view != nullptr && !view->isHidden()) shown.push_back(view);
  }
  return shown;
}

void DesktopMediaAssetTile::setAvailability(std::optional<MediaAvailability> availability) {
  if (availability == availability_) return;
  const bool wasUnavailable = isUnavailable(availability_);
  availability_ = availability;
  const bool unavailable = isUnavailable(availability_);
  metadata_->setColor([unavailable](const ui::ThemeData& t) { return metadataColor(t, unavailable); });
  if (dimensions_ != nullptr) {
    dimensions_->setColor([unavailable](const ui::ThemeData& t) { return metadataColor(t, unavailable); });
  }
  // An unavailable state rebuilds even when the tile was unavailable before, because the
  // placeholder is built with the exact availability. A change between two states that don't count
  // as unavailable keeps the cover, and with it the image already loaded.
  if (wasUnavailable != unavailable || isUnavailable(availability_)) rebuildCover();
  refreshTexts();
  if (grid_) {
    arrangeGrid();
  } else {
    arrangeList();
  }
}

// Replaces the cover and the badge. Each branch assigns cover_, but the badge may stay absent, so
// its pointer is cleared to keep arrangeGrid off a deleted widget. Once the tile has been laid
// out, the caller must arrange it again to size the new widgets.
void DesktopMediaAssetTile::rebuildCover() {
  delete cover_;
  delete badge_;
  badge_ = nullptr;
  const double radius = kCoverRadius;
  const std::optional<std::string> kind = assetKind(asset_);
  // The test also guards the dereference of availability_ just below.
  if (isUnavailable(availability_)) {
    cover_ = new UnavailableMediaPlaceholder(
        {.availability = *availability_, .showLabel = false, .large = false, .radius = radius}, this);
  } else if (kind == "video" || kind == "image") {
    cover_ = new VisualAssetTile(container_, asset_, radius, this);
  } else if (kind == "audio") {
    cover_ = new AudioAssetTile(container_, asset_, 16.0 / 9.0, radius, this);
  } else {
    cover_ = new detail::GenericMediaCover(radius, 20, this);
  }
  if (grid_ && !isUnavailable(availability_)) badge_ = new MediaAssetDuration(container_, asset_, true, this);
  // Qt does not show a child on its own when it is added to a parent already on screen.
  cover_->show();
  if (badge_ != nullptr) {
    badge_->show();
    badge_->raise();
  }
}

// Fills whichever text lines exist. metadata_ must already be there, while the two column lines
// are optional. For an unavailable asset the dimensions column repeats the metadata text; an asset
// without known dimensions gets a dash.
void DesktopMediaAssetTile::refreshTexts() {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  metadata_->setText(mediaMetadataText(texts, asset_, availability_));
  if (dimensions_ != nullptr) {
    const std::optional<MediaDimensions> dims = mediaDimensions(asset_);
    dimensions_->setText(isUnavailable(availability_) ? metadata_->text()
                                                      : (dims ? mediaDimensionsText(*dims) : QStringLiteral("—")));
  }
  if (type_ != nullptr) type_->setText(mediaTypeLabel(texts, asset_));
}

void DesktopMediaAssetTile::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refreshTexts();
  QWidget::changeEvent(event);
}

// A duration is read after the tile was laid out: its view asks again for room.
bool DesktopMediaAssetTile::event(QEvent* event) {
  // MediaAssetDuration calls updateGeometry when its text changes. As the tile has no QLayout, Qt
  // posts the request to the tile itself, and arranging again reads the new size hint.
  if (event->type() == QEvent::LayoutRequest) {
    if (grid_) {
      arrangeGrid();
    } else {
      arrangeList();
    }
  }
  return QWidget::event(event);
}

void DesktopMediaAssetTile::resizeEvent(QResizeEvent*) {
  if (grid_) {
    arrangeGrid();
  } else {
    arrangeList();
  }
}

// At a width of 166 the cover is 160 by 90 at (3, 3), its bottom lies at 93 and the name starts at
// 97, with the metadata line directly under it.
void DesktopMediaAssetTile::arrangeGrid() {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const int nameHeight = lineHeight(detail::tileNameStyle(theme));
  const int metadataHeight = lineHeight(detail::tileMetadataStyle(theme));
  const double coverWidth = std::max(0.0, width() - 2 * kGridInset);
  const QRectF cover(kGridInset, kGridInset, coverWidth, coverWidth * 9.0 / 16.0);
  cover_->setGeometry(cover.toRect());
  const int textTop = static_cast<int>(std::round(cover.bottom() + 4));
  name_->setGeometry(static_cast<int>(kGridInset), textTop, static_cast<int>(coverWidth), nameHeight);
  metadata_->setGeometry(static_cast<int>(kGridInset), textTop + nameHeight, static_cast<int>(coverWidth),
                         metadataHeight);
  if (badge_ != nullptr) {
    const QSize size = badge_->sizeHint();
    // Leaves at least 4 pixels on both sides of the cover: a cover of 160 allows a badge of up to
    // 152. Until the duration is known the hint is 0 by 0, so the badge takes no room.
    const int w = std::min(size.width(), std::max(0, static_cast<int>(coverWidth) - 8));
    const QRect coverRect = cover_->geometry();
    // QRect::right() is the last pixel inside, hence the + 1. For a cover from 3 to 163 and a
    // badge of 30, x is 163 - 4 - 30 = 129.
    badge_->setGeometry(coverRect.right() + 1 - 4 - w, coverRect.bottom() + 1 - 4 - size.height(), w, size.height());
  }
}

// Builds the views that columns_ asks for, then shows or hides those that exist. A row that grows
// and shrinks again keeps its views, and their duration watches, for the next time. Duration views
// are built only while the asset is available.
void DesktopMediaAssetTile::ensureListColumns() {
  const bool available = !isUnavailable(availability_);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  if (columns_.inlineDuration && available && inlineDuration_ == nullptr) {
    inlineDuration_ = new MediaAssetDuration(container_, asset_, false, this);
  }
  if (columns_.durationColumn && available && columnDuration_ == nullptr) {
    columnDuration_ = new MediaAssetDuration(container_, asset_, false, this);
  }
  const bool unavailable = !available;
  if (columns_.dimensionsColumn && dimensions_ == nullptr) {
    dimensions_ = new detail::MediaTextLine(
        QString(), ui::fontOf(detail::tileMetadataStyle(theme)),
        [unavailable](const ui::ThemeData& t) { return metadataColor(t, unavailable); }, this);
  }
  if (columns_.typeColumn && type_ == nullptr) {
    type_ = new detail::MediaTextLine(
        QString(), ui::fontOf(detail::tileMetadataStyle(theme)),
        [](const ui::ThemeData& t) { return detail::mutedColor(t); }, this);
  }
  if (inlineDuration_ != nullptr) inlineDuration_->setVisible(columns_.inlineDuration && available);
  if (columnDuration_ != nullptr) columnDuration_->setVisible(columns_.durationColumn && available);
  if (dimensions_ != nullptr) dimensions_->setVisible(columns_.dimensionsColumn);
  if (type_ != nullptr) type_->setVisible(columns_.typeColumn);
  // Lines built above start with empty text and are filled here.
  refreshTexts();
}

void DesktopMediaAssetTile::arrangeList() {
  // Must come first: ensureListColumns and the placing below both read columns_.
  columns_ = mediaListColumns(width());
  ensureListColumns();
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const int nameHeight = lineHeight(detail::tileNameStyle(theme));
  const int metadataHeight = lineHeight(detail::tileMetadataStyle(theme));
  const int h = height();
  cover_->setGeometry(QRectF(0, (h - kTileListCoverHeight) / 2, kListCoverWidth, kTileListCoverHeight).toRect());
  int right = width();
  // Places columns from the right edge inwards; afterwards `right` is where the remaining space
  // ends. With the three columns at a width of 600, type takes 544 to 600, dimensions 400 to 536
  // and duration 328 to 392, which leaves `right` at 328.
  const auto column = [&](QWidget* view, int columnWidth, bool gapBefore) {
    right -= columnWidth;
    if (view != nullptr) view->setGeometry(right, 0, columnWidth, h);
    if (gapBefore) right -= 8;
  };
  if (type_ != nullptr && columns_.typeColumn) column(type_, kTypeColumn, true);
  if (dimensions_ != nullptr && columns_.dimensionsColumn) column(dimensions_, kDimensionsColumn, true);
  if (columns_.durationColumn) {
    // Room is taken even when there is no duration view, so the names of available and unavailable
    // rows end at the same place.
    column(columnDuration_, kDurationColumn, false);
    if (columnDuration_ != nullptr) {
      const QSize hint = columnDuration_->sizeHint();
      // Shrinks the view to its text, right-aligned in the column and centred in height: a 30 by
      // 16 hint in the column at 328 of a row 40 high goes to (362, 12).
      columnDuration_->setGeometry(right + kDurationColumn - hint.width(), (h - hint.height()) / 2, hint.width(),
                                   hint.height());
    }
  }
  const int textLeft = static_cast<int>(kListCoverWidth) + 8;
  const int textWidth = std::max(0, right - textLeft);
  // The one or two lines are centred as a block, so a name on its own sits in the middle of the
  // row.
  const int block = columns_.nameAlone ? nameHeight : nameHeight + metadataHeight;
  const int top = (h - block) / 2;
  name_->setGeometry(textLeft, top, textWidth, nameHeight);
  metadata_->setVisible(!columns_.nameAlone);
  if (columns_.nameAlone) return;
  int metadataWidth = textWidth;
  // isVisibleTo asks whether the view would show along with the tile, so the layout is also right
  // before the tile is on screen.
  if (inlineDuration_ != nullptr && inlineDuration_->isVisibleTo(this)) {
    // The duration follows the metadata text directly and gets at most half the width. With 264
    // pixels and a duration of 32, the metadata may take 264 - 40 = 224; if its text needs 101,
    // the duration starts at 64 + 101 + 8 = 173. A duration without text reserves no gap.
    const int durationWidth = std::min(inlineDuration_->sizeHint().width(), textWidth / 2);
    metadataWidth = std::max(0, textWidth - (durationWidth > 0 ? durationWidth + 8 : 0));
    const int shown = std::min(
        metadataWidth,
        static_cast<int>(std::ceil(
            QFontMetricsF(ui::fontOf(detail::tileMetadataStyle(theme))).horizontalAdvance(metadata_->text()))));
    inlineDuration_->setGeometry(textLeft + shown + 8, top + nameHeight, durationWidth, metadataHeight);
  }
  metadata_->setGeometry(textLeft, top + nameHeight, metadataWidth, metadataHeight);
}

// ---- MediaAssetStrip -----------------------------------------------------------------------------

struct MediaAssetStrip::Watch {
  detail::ProviderWatch<providers::FutureProvider<std::optional<double>>> duration;
};

MediaAssetStrip::MediaAssetStrip(providers::ProviderContainer& container, project::AssetDocument asset, QWidget* parent)
    : QWidget(parent), container_(container), asset_(std::move(asset)), watch_(std::make_unique<Watch>()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Other kinds never watch a duration, so duration_ is left as it was initialised.
  if (assetKind(asset_) != "video") return;
  watch_->duration.watch(container_, integrations::runtime::mediaDurationProvider({asset_}),
                         [this](const providers::AsyncValue<std::optional<double>>& value) {
                           // A value still loading or failed counts as no duration, the same as an
                           // asset that reports none.
                           const std::optional<double> next = value.value.value_or(std::nullopt);
                           if (next == duration_) return;
                           duration_ = next;
                           rebuild();
                         });
}

// Defined here because unique_ptr needs the complete Watch type to delete it.
MediaAssetStrip::~MediaAssetStrip() = default;

void MediaAssetStrip::resizeEvent(QResizeEvent*) { rebuild(); }

// Runs after each resize and each new duration. Frames are expensive, since each one asks for its
// own cover, so they are replaced only when the list of times changes; otherwise they are just
// moved.
void MediaAssetStrip::rebuild() {
  const std::optional<std::string> kind = assetKind(asset_);
  if (kind == "audio") {
    // A single waveform tile serves the whole strip. It is built once and then follows the strip's
    // size.
    if (frames_.empty()) {
      frames_.push_back(new AudioAssetTile(container_, asset_, std::max(1, width()) / kStripHeight, 0, this));
      frames_.back()->show();
    }
    frames_.front()->setGeometry(rect());
    return;
  }
  const int count = stripFrameCount(width());
  std::vector<std::int64_t> times = stripFrameTimes(count, duration_, kind == "video");
  if (times != times_) {
    for (QWidget* frame : frames_) delete frame;
    frames_.clear();
    times_ = std::move(times);
    for (const std::int64_t at : times_) {
      const auto icon = [](char32_t glyph) {
        return new detail::MediaIcon(glyph, 20, [](const ui::ThemeData& t) { return detail::mutedColor(t); });
      };
      // The icons are made without a parent; the cover adopts them in its constructor.
      auto* frame = new MediaAssetCover(container_,
                                        {.asset = asset_,
                                         .placeholder = icon(detail::MediaGlyph::video),
                                         .errorPlaceholder = icon(detail::MediaGlyph::warning),
                                         .fit = CoverFit::cover,
                                         .timeMilliseconds = at},
                                        this);
      frame->show();
      frames_.push_back(frame);
    }
  }
  // Neighbours share a rounded edge, so neither gaps nor overlaps appear: three frames in 100
  // pixels meet at 33 and 67. The lower bound of 1 avoids dividing by zero when there are no
  // frames.
  const double share = width() / static_cast<double>(std::max<std::size_t>(1, frames_.size()));
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const int left = static_cast<int>(std::round(share * static_cast<double>(i)));
    const int right = static_cast<int>(std::round(share * static_cast<double>(i + 1)));
    frames_[i]->setGeometry(left, 0, right - left, height());
  }
}

void MediaAssetStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::surfacesOf(ui::AppTheme::of(this)).mediaBackdrop));
}

}  // namespace velmor::features::media
