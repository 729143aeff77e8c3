/*
 * Builds one asset's entry in the browser: a tile inside a selectable frame inside a context menu,
 * which fills the item. Selection, drag and menu requests go from the frame and menu to the shared
 * State, and the selected and draggable flags come back through refresh. The item watches its
 * asset's availability itself; a change updates a desktop tile in place but replaces a touch tile,
 * whose cover is chosen by availability. State must outlive the item, which holds it by reference.
 */
#include <QtGui/QPainter>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "../selectable_asset.hpp"
#include "media_grid_view.hpp"
#include <velmor/features/media/desktop_media_asset_tile.hpp>
#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

namespace {

constexpr double kTouchRadius = 6;

// "Missing media" or "Media unavailable" centred in the error colour on the surface colour.
class UnavailableText final : public QWidget {
 public:
  UnavailableText(MediaAvailability availability, QWidget* parent) : QWidget(parent), availability_(availability) {
    // Lets presses through to the frame that handles selection and dragging.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    painter.fillRect(rect(), ui::toQColor(ui::surfacesOf(theme).mediaBackdrop));
    const l10n::AppLocalizations& texts = textsOf(this);
    painter.setPen(ui::toQColor(theme.scheme.error));
    painter.setFont(ui::fontOf(theme.textTheme.bodySmall));
    // Each availability other than missing gets the unavailable text.
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine,
                     availability_ == MediaAvailability::missing ? texts.mediaMissing() : texts.mediaUnavailable());
  }

 private:
  MediaAvailability availability_;
};

// The touch tile: the cover (corners of radius 6), a gap, the name in one line.
class TouchTile final : public QWidget {
 public:
  // Takes over the parts as child widgets, so Qt deletes them with the tile. The badge may be
  // null; the cover and name may not, since resizeEvent uses them unchecked.
  TouchTile(QWidget* cover, QWidget* badge, MediaTextLine* name, bool grid, bool compact, QWidget* parent)
      : QWidget(parent), cover_(cover), badge_(badge), name_(name), grid_(grid), compact_(compact) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QWidget* child : {cover_, badge_, static_cast<QWidget*>(name_)}) {
      if (child != nullptr) child->setParent(this);
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // A grid tile 160 wide gets a 16:9 cover 90 high. The name then starts at y 98, or 96 when
    // compact, and takes the remaining height, which is held at 0 or more. List rows use a fixed
    // cover height.
    const int coverHeight = grid_ ? static_cast<int>(std::round(width() * 9.0 / 16.0)) : kTouchListCover;
    cover_->setGeometry(0, 0, width(), coverHeight);
    const int gap = compact_ ? 6 : 8;
    name_->setGeometry(0, coverHeight + gap, width(), std::max(0, height() - coverHeight - gap));
    if (badge_ != nullptr) {
      const QSize hint = badge_->sizeHint();
      // Sits 4 pixels in from the top right corner: at a tile width of 160, a badge 40 wide starts
      // at x 116. It is raised because it overlaps the cover, its sibling.
      badge_->setGeometry(width() - 4 - hint.width(), 4, hint.width(), hint.height());
      badge_->raise();
    }
  }

 private:
  QWidget* cover_;
  QWidget* badge_;
  MediaTextLine* name_;
  bool grid_;
  bool compact_;
};

}  // namespace

MediaBrowserItem::MediaBrowserItem(MediaBrowserBody::State& state, AssetDocument asset, QWidget* parent)
    : QWidget(parent), state_(state), asset_(std::move(asset)) {
  setObjectName(QStringLiteral("media-item-") + QString::fromStdString(asset_.id()));
  // What the availability watch reports at once is known before the tile is made.
  availabilityWatch_ =
      state_.container.listen(workspace::mediaAvailabilityProvider({state_.config.projectId, asset_}),
                              [this](const auto*, const providers::AsyncValue<MediaAvailability>& value) {
                                // While loading, the availability counts as unknown, even if an
                                // earlier value is still attached.
                                setAvailability(value.isLoading ? std::nullopt : value.value);
                              });
  const auto& now = state_.container.read(workspace::mediaAvailabilityProvider({state_.config.projectId, asset_}));
  // Assigned directly, as there is no tile or frame to update yet; both are made from this value
  // below.
  if (!now.isLoading) availability_ = now.value;
  tile_ = makeTile();
  // The callbacks look at asset_ and frame_ when they run. onDrag dereferences frame_, which is
  // assigned only after the frame is constructed, so it must not be called from that constructor.
  SelectableAsset::Config frame{
      .selected = state_.controller->selectedAssetId() == asset_.id(),
      .grid = state_.config.grid,
      .desktop = state_.config.desktop,
      .draggable = state_.draggable(availability_),
      .onSelect = [this] { state_.controller->selectAsset(asset_); },
      .onSecondaryPress = [this] { state_.controller->setSelectedAssetId(asset_.id()); },
      .onDrag = [this](QPointF globalPosition) { state_.startDrag(asset_, *frame_, globalPosition); },
  };
  frame_ = new SelectableAsset(std::move(frame), tile_);
  frame_->setObjectName(QStringLiteral("media-asset-") + QString::fromStdString(asset_.id()));
  frame_->setToolTip(plainToolTip(QString::fromStdString(asset_.name())));
  // The entries come from a function, so they reflect the availability at the time the menu asks
  // for them.
  menu_ = new ui::AppContextMenu([this] { return state_.menuEntries(asset_, availability_); }, frame_, this);
  menu_->setObjectName(QStringLiteral("media-menu-") + QString::fromStdString(asset_.id()));
}

MediaBrowserItem::~MediaBrowserItem() = default;

void MediaBrowserItem::resizeEvent(QResizeEvent*) { menu_->setGeometry(rect()); }

// Called when the selection or a busy state changes. The tile depends on neither, so only the
// frame is updated.
void MediaBrowserItem::refresh() {
  frame_->setSelected(state_.controller->selectedAssetId() == asset_.id());
  frame_->setDraggable(state_.draggable(availability_));
}

// Until the frame exists there is nothing to replace, and the value is just stored for the
// constructor to use.
void MediaBrowserItem::setAvailability(std::optional<MediaAvailability> availability) {
  if (availability == availability_) return;
  availability_ = availability;
  if (auto* desktop = dynamic_cast<DesktopMediaAssetTile*>(tile_)) {
    desktop->setAvailability(availability_);
  } else if (frame_ != nullptr) {
    // The touch tile's cover depends on the availability: made again.
    tile_ = touchTile();
    // tile_ already points to the new tile, so nothing here refers to the old one after the swap.
    frame_->replaceChild(tile_);
  }
  // Whether an asset can be dragged depends on its availability, so this follows a change for both
  // kinds of tile.
  if (frame_ != nullptr) frame_->setDraggable(state_.draggable(availability_));
}

QWidget* MediaBrowserItem::makeTile() {
  if (state_.config.desktop) {
    return new DesktopMediaAssetTile(state_.container, asset_, state_.config.grid, availability_);
  }
  return touchTile();
}

// Picks the cover in order: unavailable first, then a strip for video, image and audio in a list,
// then the grid tile for the kind. An asset with no kind or another kind gets the generic cover in
// both layouts.
QWidget* MediaBrowserItem::touchTile() {
  providers::ProviderContainer& container = state_.container;
  const bool grid = state_.config.grid;
  const std::optional<std::string> kind = assetKind(asset_);
  const bool visual = kind == "video" || kind == "image";
  QWidget* cover = nullptr;
  // The branch dereferences availability_, so it relies on isUnavailable being false for an
  // unknown availability.
  if (isUnavailable(availability_)) {
    cover = grid ? static_cast<QWidget*>(new UnavailableMediaPlaceholder(
                       {.availability = *availability_, .showLabel = true, .large = false, .radius = kTouchRadius}))
                 : new UnavailableText(*availability_, nullptr);
  } else if (!grid && (visual || kind == "audio")) {
    cover = new MediaAssetStrip(container, asset_);
  } else if (visual) {
    cover = new VisualAssetTile(container, asset_, kTouchRadius);
  } else if (kind == "audio") {
    cover = new AudioAssetTile(container, asset_, 16.0 / 9.0, kTouchRadius);
  } else {
    cover = new GenericMediaCover(kTouchRadius, 20);
  }
  auto* badge = new MediaAssetDuration(container, asset_, true);
  auto* name =
      new MediaTextLine(QString::fromStdString(asset_.name()), ui::fontOf(ui::AppTheme::of(this).textTheme.bodySmall),
                        [](const ui::ThemeData& t) { return t.scheme.onSurface; });
  // Returned without a parent; the caller hands it to the frame, through its constructor or
  // replaceChild.
  return new TouchTile(cover, badge, name, grid, state_.config.compact, nullptr);
}

}  // namespace velmor::features::media::detail
