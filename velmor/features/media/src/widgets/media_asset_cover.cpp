/*
 * Widgets that show an asset's picture, waveform, missing state or duration; none of them takes
 * mouse input. Those that need data start a watch in their constructor, whose callback stores the
 * result and asks for a repaint, while painting works from what is stored. Loading and failed
 * values are treated as no value, so a placeholder, an icon or an empty text stands in. Decoded
 * pictures go through one shared least-recently-used cache, and each cover also keeps a pixmap
 * fitted to its current size.
 */
#include <velmor/features/media/media_asset_cover.hpp>

#include <cmath>
#include <list>
#include <string>
#include <unordered_map>

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "media_parts.hpp"
#include "media_texts.hpp"
#include <velmor/features/media/media_asset_texts.hpp>
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

using integrations::runtime::MediaAsset;
using integrations::runtime::MediaCover;

namespace {

// Decoded covers by (asset, time, byte count): the tiles that scroll back into view, and the frames
// of strips that repeat one image, decode nothing again.
class DecodedCovers {
 public:
  // Counts images, not bytes, so the memory used depends on how large the covers are.
  static constexpr std::size_t kCapacity = 256;

  // Returns the decoded image for the key, decoding only on a miss. Bytes that don't decode give a
  // null image, which is cached too, so a broken cover is not tried again while its entry lasts.
  QImage decode(const std::string& key, const QByteArray& bytes) {
    if (const auto found = index_.find(key); found != index_.end()) {
      // splice moves the node to the recent end without copying it, and the iterator held in
      // index_ stays valid.
      order_.splice(order_.end(), order_, found->second);
      return found->second->second;
    }
    QImage image = QImage::fromData(bytes);
    order_.emplace_back(key, image);
    index_[key] = std::prev(order_.end());
    if (order_.size() > kCapacity) {
      // The index entry goes first because its key is read from the list node that pop_front
      // destroys. The 257th image pushes out the one unused for longest.
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    return image;
  }

 private:
  std::list<std::pair<std::string, QImage>> order_;  // least recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, QImage>>::iterator> index_;
};

// One cache for all covers. It has no lock, so it must be used from the GUI thread alone.
DecodedCovers& decodedCovers() {
  static DecodedCovers covers;
  return covers;
}

// The size and a hash of the first 64 bytes set a changed cover apart from the earlier one at the
// same time; hashing only the start keeps the key cheap. An unknown byte length is written as -1.
std::string coverKey(const project::AssetDocument& asset, std::int64_t time, const QByteArray& bytes) {
  return asset.id() + '\n' + asset.location() + '\n' + std::to_string(asset.byteLength().value_or(-1)) + '\n' +
         std::to_string(time) + '\n' + std::to_string(bytes.size()) + '\n' + std::to_string(qHash(bytes.left(64)));
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// Fills the box with the surface colour behind media, clipped to its corners.
void paintSurface(QPainter& painter, const QWidget& widget, double radius) {
  const ui::ThemeData& theme = ui::AppTheme::of(&widget);
  const QColor surface = ui::toQColor(ui::surfacesOf(theme).mediaBackdrop);
  // Square corners need no path or antialiasing, so a plain fill does.
  if (radius <= 0) {
    painter.fillRect(widget.rect(), surface);
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedPath(QRectF(widget.rect()), radius), surface);
}

// With a null parent the icon has no owner yet, and the receiver has to adopt it.
QWidget* iconOf(char32_t glyph, QWidget* parent) {
  return new detail::MediaIcon(glyph, 24, [](const ui::ThemeData& t) { return detail::mutedColor(t); }, parent);
}

}  // namespace

// The bars come in device pixels and are divided by the ratio: at 1.5, a bar at x 3 is drawn at 2
// in logical units. With antialiasing off they keep hard edges on the pixel grid. A ratio of zero
// or less counts as 1.
void paintAudioCover(QPainter& painter, const timeline_ui::TimelineWaveform& waveform, const QRectF& area,
                     const QColor& color, double devicePixelRatio) {
  const double r = devicePixelRatio > 0 ? devicePixelRatio : 1;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.translate(area.topLeft());
  for (const QRect& bar : audioCoverBars(waveform, area.width(), area.height(), r)) {
    painter.fillRect(QRectF(bar.x() / r, bar.y() / r, bar.width() / r, bar.height() / r), color);
  }
  painter.restore();
}

// ---- MediaAssetCover -----------------------------------------------------------------------------

struct MediaAssetCover::Watch {
  detail::ProviderWatch<providers::FutureProvider<std::optional<QByteArray>>> cover;
};

MediaAssetCover::MediaAssetCover(providers::ProviderContainer& container, Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      placeholder_(config_.placeholder),
      error_(config_.errorPlaceholder),
      watch_(std::make_unique<Watch>()) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Decorative: the tile around it names the asset.
  setAccessibleName(QString());
  // Reparenting makes this widget the owner of both icons. Either may be null.
  for (QWidget* child : {placeholder_, error_}) {
    if (child != nullptr) child->setParent(this);
  }
  // Until the first value arrives the placeholder is shown, not the error.
  if (error_ != nullptr) error_->hide();
  const MediaCover key{MediaAsset{config_.asset}, config_.timeMilliseconds};
  watch_->cover.watch(container, integrations::runtime::mediaCoverProvider(key),
                      [this](const providers::AsyncValue<std::optional<QByteArray>>& value) {
                        showBytes(value.value.value_or(std::nullopt));
                      });
}

MediaAssetCover::~MediaAssetCover() = default;

// Decides between three states. Missing or empty bytes show the placeholder, bytes that don't
// decode show the error icon, or the placeholder if there is none, and a decoded image hides both.
// The fitted pixmap is dropped first, or the previous picture would still be painted.
void MediaAssetCover::showBytes(const std::optional<QByteArray>& bytes) {
  image_ = QImage();
  scaled_ = QPixmap();
  failed_ = false;
  if (bytes && !bytes->isEmpty()) {
    image_ = decodedCovers().decode(coverKey(config_.asset, config_.timeMilliseconds, *bytes), *bytes);
    failed_ = image_.isNull();
  }
  QWidget* shown = failed_ && error_ != nullptr ? error_ : placeholder_;
  if (placeholder_ != nullptr) placeholder_->setVisible(image_.isNull() && shown == placeholder_);
  if (error_ != nullptr) error_->setVisible(image_.isNull() && shown == error_);
  update();
}

void MediaAssetCover::resizeEvent(QResizeEvent*) {
  for (QWidget* child : {placeholder_, error_}) {
    if (child != nullptr) child->setGeometry(rect());
  }
  scaled_ = QPixmap();
}

void MediaAssetCover::paintEvent(QPaintEvent*) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const double ratio = devicePixelRatioF();
  // Rounded up so that the pixmap covers the last partial pixel: 101 at a ratio of 1.5 gives 152.
  const QSize device(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
  // Comparing sizes also catches a move to a screen with another pixel ratio, where no resize may
  // occur.
  if (scaled_.isNull() || scaled_.size() != device) {
    // A 1600 by 800 image in a 100 by 100 box becomes 200 by 100 with `cover`, drawn at x = -50 so
    // the sides are cut, and 100 by 50 with `contain`, drawn at y = 25 with transparent bands.
    const Qt::AspectRatioMode mode =
        config_.fit == CoverFit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    const QImage fitted = image_.scaled(device, mode, Qt::SmoothTransformation);
    QPixmap canvas(device);
    canvas.fill(Qt::transparent);
    {
      QPainter p(&canvas);
      p.drawImage(QPoint((device.width() - fitted.width()) / 2, (device.height() - fitted.height()) / 2), fitted);
    }
    // Set only after drawing, so that the painter above worked in plain device pixels.
    canvas.setDevicePixelRatio(ratio);
    scaled_ = canvas;
  }
  QPainter painter(this);
  if (config_.radius > 0) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Rounds the corners at paint time, so the fitted pixmap itself stays rectangular.
    painter.setClipPath(roundedPath(QRectF(rect()), config_.radius));
  }
  painter.drawPixmap(0, 0, scaled_);
}

// ---- VisualAssetTile -----------------------------------------------------------------------------

VisualAssetTile::VisualAssetTile(providers::ProviderContainer& container, project::AssetDocument asset, double radius,
                                 QWidget* parent)
    : QWidget(parent), radius_(radius) {
  setObjectName(QStringLiteral("visual-cover-") + QString::fromStdString(asset.id()));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Read before the asset is moved into the config below.
  const char32_t glyph = assetKind(asset) == "image" ? detail::MediaGlyph::image : detail::MediaGlyph::video;
  // `contain` shows the whole picture, and the bands beside it let through the surface that
  // paintEvent fills. Without an error icon, a picture that can't be decoded falls back to the
  // placeholder.
  cover_ = new MediaAssetCover(container,
                               {.asset = std::move(asset),
                                .placeholder = iconOf(glyph, nullptr),
                                .errorPlaceholder = nullptr,
                                .fit = CoverFit::contain,
                                .timeMilliseconds = 0,
                                .radius = radius},
                               this);
}

void VisualAssetTile::resizeEvent(QResizeEvent*) { cover_->setGeometry(rect()); }

void VisualAssetTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSurface(painter, *this, radius_);
}

// ---- AudioAssetTile ------------------------------------------------------------------------------

struct AudioAssetTile::Watch {
  detail::ProviderWatch<providers::FutureProvider<integrations::runtime::MediaWaveformRef>> waveform;
};

// An aspect ratio of zero or less becomes 16:9, which keeps the division in heightForWidth valid;
// a width of 160 then gives 90.
AudioAssetTile::AudioAssetTile(providers::ProviderContainer& container, project::AssetDocument asset,
                               double aspectRatio, double radius, QWidget* parent)
    : QWidget(parent),
      aspectRatio_(aspectRatio > 0 ? aspectRatio : 16.0 / 9.0),
      radius_(radius),
      icon_(iconOf(detail::MediaGlyph::waveform, this)),
      watch_(std::make_unique<Watch>()) {
  setObjectName(QStringLiteral("audio-cover-") + QString::fromStdString(asset.id()));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  watch_->waveform.watch(container, integrations::runtime::mediaWaveformProvider(MediaAsset{asset}),
                         [this](const providers::AsyncValue<integrations::runtime::MediaWaveformRef>& value) {
                           // No waveform yet, or none at all, leaves a null reference: the icon
                           // stays and paintEvent stops after the surface.
                           waveform_ = value.value.value_or(nullptr);
                           icon_->setVisible(waveform_ == nullptr);
                           update();
                         });
}

AudioAssetTile::~AudioAssetTile() = default;

int AudioAssetTile::heightForWidth(int width) const { return static_cast<int>(std::round(width / aspectRatio_)); }

void AudioAssetTile::paintEvent(QPaintEvent*) {
  icon_->setGeometry(rect());
  QPainter painter(this);
  paintSurface(painter, *this, radius_);
  if (waveform_ == nullptr) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  // A theme without the timeline's extension gives null here, and the primary colour is used.
  const auto* timeline = theme.find<timeline_ui::TimelineThemeData>();
  const ui::Argb color = timeline != nullptr ? timeline->audioAccentColor : theme.scheme.primary;
  // Clips the bars to the same rounded corners as the surface behind them.
  if (radius_ > 0) painter.setClipPath(roundedPath(QRectF(rect()), radius_));
  paintAudioCover(painter, *waveform_, QRectF(rect()), ui::toQColor(color), devicePixelRatioF());
}

// ---- UnavailableMediaPlaceholder -----------------------------------------------------------------

UnavailableMediaPlaceholder::UnavailableMediaPlaceholder(Config config, QWidget* parent)
    : QWidget(parent), config_(config) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Any availability other than `missing` gets the general unavailable text.
QString UnavailableMediaPlaceholder::label() const {
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  return config_.availability == MediaAvailability::missing ? texts.mediaMissing() : texts.mediaUnavailable();
}

void UnavailableMediaPlaceholder::changeEvent(QEvent* event) {
  // The label is looked up on each paint, so a repaint is enough to change its language.
  if (event->type() == QEvent::LanguageChange) update();
  QWidget::changeEvent(event);
}

void UnavailableMediaPlaceholder::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The large form paints no background, so whatever lies behind it shows through.
  if (!config_.large) paintSurface(painter, *this, config_.radius);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const int iconSize = config_.large ? 32 : 24;
  const QFont textFont = ui::fontOf(config_.large ? theme.textTheme.bodyMedium : theme.textTheme.bodySmall);
  const QFontMetricsF metrics(textFont);
  const QString text = config_.showLabel ? label() : QString();
  // The group is the icon with the label 6 pixels below: an icon of 32 and a label of 120 by 20
  // make 120 by 58. In a box of 90 by 87 the scale is min(1, 0.75, 1.5) = 0.75.
  const double groupWidth = std::max<double>(iconSize, config_.showLabel ? metrics.horizontalAdvance(text) : 0);
  const double groupHeight = iconSize + (config_.showLabel ? 6 + metrics.height() : 0);
  // The group shrinks to fit the box, never grows.
  const double scale = std::min({1.0, width() / std::max(groupWidth, 1.0), height() / std::max(groupHeight, 1.0)});
  painter.setRenderHint(QPainter::Antialiasing);
  // Moves the origin to the centre of the box, scales, then steps back by half the group, so the
  // group stays centred at whatever scale.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.scale(scale, scale);
  painter.translate(-groupWidth / 2.0, -groupHeight / 2.0);
  painter.setPen(ui::toQColor(theme.scheme.error));
  painter.setFont(ui::iconFont(ui::IconFace::regular, iconSize));
  painter.drawText(QRectF(0, 0, groupWidth, iconSize), Qt::AlignCenter, ui::glyphText(detail::MediaGlyph::warning));
  if (!config_.showLabel) return;
  painter.setFont(textFont);
  painter.drawText(QRectF(0, iconSize + 6, groupWidth, metrics.height()), Qt::AlignCenter | Qt::TextSingleLine, text);
}

// ---- MediaAssetDuration --------------------------------------------------------------------------

struct MediaAssetDuration::Watch {
  detail::ProviderWatch<providers::FutureProvider<std::optional<double>>> duration;
};

MediaAssetDuration::MediaAssetDuration(providers::ProviderContainer& container, project::AssetDocument asset,
                                       bool overlay, QWidget* parent)
    : QWidget(parent), overlay_(overlay), watch_(std::make_unique<Watch>()) {
  setObjectName(QStringLiteral("media-duration-") + QString::fromStdString(asset.id()));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const std::optional<std::string> kind = assetKind(asset);
  // Other kinds have no duration: text_ stays empty, the size hint is 0 by 0 and nothing is
  // painted.
  if (kind != "audio" && kind != "video") return;
  watch_->duration.watch(container, integrations::runtime::mediaDurationProvider(MediaAsset{asset}),
                         [this](const providers::AsyncValue<std::optional<double>>& value) {
                           const std::optional<double> seconds = value.value.value_or(std::nullopt);
                           text_ = seconds ? mediaDurationText(*seconds) : QString();
                           // The hint depends on the text, so the parent must hear of the change;
                           // the asset tile answers by arranging itself again.
                           updateGeometry();
                           update();
                         });
}

MediaAssetDuration::~MediaAssetDuration() = default;

QFont MediaAssetDuration::font() const {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  ui::TextStyle style = theme.textTheme.bodySmall;
  // The line height of 16 matches the fixed height that sizeHint gives the plain form.
  if (!overlay_) style = style.withSize(12, 16.0 / 12.0);
  return ui::fontOf(style);
}

// The overlay form adds the margins that paintEvent takes off again, 4 pixels at each side and 1
// above and below. A text 27.3 wide and 15.2 high gives 36 by 18.
QSize MediaAssetDuration::sizeHint() const {
  if (text_.isEmpty()) return {0, 0};
  const QFontMetricsF metrics(font());
  const double width = metrics.horizontalAdvance(text_) + (overlay_ ? 8 : 0);
  const double height = overlay_ ? metrics.height() + 2 : 16;
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void MediaAssetDuration::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  QPainter painter(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  painter.setFont(font());
  QRectF area(rect());
  if (overlay_) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(area, 4), QColor(0, 0, 0, 140));
    painter.setPen(Qt::white);
    area.adjust(4, 1, -4, -1);
  } else {
    painter.setPen(ui::toQColor(detail::mutedColor(theme)));
  }
  // The parent may grant less than the hint, as the tile does on a narrow cover; the text is then
  // cut with an ellipsis.
  const QString shown = QFontMetricsF(painter.font()).elidedText(text_, Qt::ElideRight, area.width());
  painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

}  // namespace velmor::features::media
