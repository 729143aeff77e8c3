/*
 * Provides the drop region around a child widget and the card that shows one asset. In-app asset
 * drags go through Target, which asks canAttach and hands the asset to the controller; files from
 * outside come through the native region and are imported by the controller. Both drive one
 * overlay, each by its own flag, hover_ and nativeDrag_. Project and controller listeners call
 * refresh, which switches the native region on and off, and the destructor removes them.
 */
#include "velmor/features/assistant/agent_attachments.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>

#include <velmor/features/assistant/composer_triggers.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor_native/native_file_drop.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

using integrations::platform::ContentMediaFile;
using integrations::platform::LocalMediaFile;

constexpr int kNameHeight = 28;
constexpr int kRemoveSize = 20;

QString dropText(const QWidget* widget) {
  if (const auto* l10n = l10n::LocalizedContext::of(widget)) return l10n->dropToAdd();
  return QStringLiteral("Release to add");
}

std::string kindOf(const project::AssetDocument& asset) {
  const auto kind = asset.metadata()->find("kind");
  return kind != asset.metadata()->end() && kind->is_string() ? kind->get<std::string>() : std::string();
}

// Where an attached asset's media came from, as a URI: the stored location of an external asset,
// the recorded source of a managed one.
std::optional<std::string> sourceOf(const project::AssetDocument& asset) {
  if (asset.storage() == project::AssetStorage::external) return asset.location();
  // A managed asset without a recorded source gives nothing, so canAttachFiles cannot match a file
  // to it.
  const auto source = asset.metadata()->find("velmor.sourceUri");
  if (source != asset.metadata()->end() && source->is_string()) return source->get<std::string>();
  return std::nullopt;
}

// Brings both kinds of file to a URI string, so canAttachFiles can compare them with what sourceOf
// gives.
std::string uriOf(const integrations::platform::ExternalMediaFile& file) {
  if (const auto* local = std::get_if<LocalMediaFile>(&file)) return project::fileUri(local->path);
  return std::get<ContentMediaFile>(file).uri;
}

// The drop is whole when its callback returns: nothing is left to wait for.
async::Task<void> dropped() { co_return; }

// The card's remove button: a filled circle with the close glyph.
class RemoveButton final : public QAbstractButton {
 public:
  explicit RemoveButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ui::Argb fill = t.scheme.surface;
    // Pressed wins over hovered: 16% of the foreground colour is laid over the surface instead of
    // 8%.
    if (underMouse() || isDown())
      fill = ui::compositeOver(ui::alphaScaled(t.scheme.onSurface, isDown() ? 0.16 : 0.08), fill);
    p.setPen(QPen(ui::toQColor(t.scheme.outlineVariant), 1));
    p.setBrush(ui::toQColor(fill));
    // The inset of half a unit puts the one-unit outline wholly inside the button instead of
    // having it cut at the edges.
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    p.setFont(ui::iconFont(ui::IconFace::regular, 13));
    p.setPen(ui::toQColor(t.scheme.onSurface));
    p.drawText(rect(), Qt::AlignCenter, ui::glyphText(ComposerIcons::remove));
  }
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }
};

}  // namespace

// The in-app drop target around the child: it takes the application's asset drags.
class AgentAttachmentDropRegion::Target final : public shared::MediaAssetDropTarget {
 public:
  // The base starts with empty callbacks; the real ones need this and region_, so they are set in
  // the body.
  Target(AgentAttachmentDropRegion* region, QWidget* child) : MediaAssetDropTarget({}, child), region_(region) {
    setObjectName(QStringLiteral("agent-panel-drop-target"));
    Callbacks callbacks;
    callbacks.accepts = [this](const std::shared_ptr<shared::MediaAssetDrag>& drag) {
      return region_->canAttach({drag->projectId(), drag->mediaId()});
    };
    callbacks.onMove = [this](const shared::MediaAssetDragDetails&) { region_->setHover(true); };
    callbacks.onLeave = [this] { region_->setHover(false); };
    callbacks.onDrop = [this](const shared::MediaAssetDragDetails& details) {
      drop(*details.drag);
      return dropped();
    };
    setCallbacks(std::move(callbacks));
  }

 protected:
  // Places the child by hand. With fit it gets its size hint cut to the target: a hint of 300 x 40
  // in a target of 200 x 100 gives 200 x 40 at the top left.
  void resizeEvent(QResizeEvent*) override {
    if (child() == nullptr) return;
    if (region_->config_.fit) {
      child()->setGeometry(QRect(QPoint(0, 0), child()->sizeHint().boundedTo(size())));
    } else {
      child()->setGeometry(rect());
    }
  }

 private:
  void drop(const shared::MediaAssetDrag& drag) {
    region_->setHover(false);
    // The project may have changed since the pointer entered.
    if (!region_->canAttach({drag.projectId(), drag.mediaId()})) return;
    // state() returns its own copy and asset points into it, so this local must live until attach
    // has returned.
    const auto state = region_->state();
    if (const project::AssetDocument* asset = state ? state->asset(drag.mediaId()) : nullptr) {
      region_->config_.controller->attach(*asset);
    }
  }
  AgentAttachmentDropRegion* region_;
};

// Nests the widgets from the inside out: the child in the target, the target in the native region
// if one is wanted, otherwise directly in this widget. The overlay comes last, and the closing
// refresh fits the native region to the current state.
AgentAttachmentDropRegion::AgentAttachmentDropRegion(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  target_ = new Target(this, config_.child);
  if (config_.nativeFileDrop) {
    native::NativeProjectDropRegion::MediaCallbacks callbacks;
    callbacks.onEnter = [this](const native::NativeProjectDropRegion::Files& files) {
      // During an import the overlay stays off, though refresh may keep the region enabled.
      if (busy()) return;
      if (canAttachFiles(ComposerFiles(files.begin(), files.end()))) setNativeDrag(true);
    };
    callbacks.onExit = [this] {
      if (nativeDrag_) setNativeDrag(false);
    };
    callbacks.onDrop = [this](native::NativeProjectDropRegion::Files files) -> async::Task<void> {
      setNativeDrag(false);
      // The shared pointer keeps the controller alive while the import is suspended, and nothing
      // after the await touches the region.
      const std::shared_ptr<AgentComposerController> controller = config_.controller;
      try {
        auto importing = controller->importAttachments(ComposerFiles(files.begin(), files.end()));
        (void)co_await std::move(importing);
      } catch (...) {
        // The import feedback has recorded it.
      }
    };
    native_ = new native::NativeProjectDropRegion("attachments", native::NativeFileDropPolicy::attachments,
                                                  std::move(callbacks), target_, this);
  } else {
    target_->setParent(this);
  }
  overlay_ = new shared::DropToAddOverlay(dropText(this), this);
  overlay_->setObjectName(QStringLiteral("agent-drop-overlay"));
  // The drag's hit test goes through it to the target below.
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlay_->hide();
  // The ids are kept because the lambdas capture this, so the destructor has to remove them; 0
  // stands for no listener.
  if (config_.projects) projectsListener_ = config_.projects->addListener([this] { refresh(); });
  if (config_.controller) controllerListener_ = config_.controller->addListener([this] { refresh(); });
  refresh();
}

AgentAttachmentDropRegion::~AgentAttachmentDropRegion() {
  *alive_ = false;
  if (config_.projects && projectsListener_ != 0) config_.projects->removeListener(projectsListener_);
  if (config_.controller && controllerListener_ != 0) config_.controller->removeListener(controllerListener_);
}

std::optional<AssistantProjectState> AgentAttachmentDropRegion::state() const {
  return config_.projects ? config_.projects->state() : std::nullopt;
}

// True while the controller imports or the project reports an import as loading; without a project
// id only the first counts.
bool AgentAttachmentDropRegion::busy() const {
  if (config_.controller && config_.controller->importing()) return true;
  return config_.projectId && config_.projects && config_.projects->importLoading(*config_.projectId);
}

// Asked through the accepts callback and again in Target::drop. The drag must belong to this
// region's project, which must also be the active one, and the asset must exist there and not be
// attached yet.
bool AgentAttachmentDropRegion::canAttach(const ComposerAssetDrag& drag) const {
  if (!config_.projectId || drag.projectId != *config_.projectId || !config_.controller) return false;
  const auto current = state();
  if (!current || current->activeProjectId != drag.projectId) return false;
  if (config_.controller->hasAttachment(QString::fromStdString(drag.mediaId))) return false;
  return current->asset(drag.mediaId) != nullptr;
}

// True if at least one file is not attached yet, so one attached and one new file pass together.
// An empty list passes without a look at the state. The answer steers the overlay; onDrop gives
// the controller the whole list.
bool AgentAttachmentDropRegion::canAttachFiles(const ComposerFiles& files) const {
  if (files.empty()) return true;
  const auto current = state();
  if (!current) return false;
  std::vector<std::string> attached;
  for (const project::AssetDocument& asset : current->assets) {
    if (!config_.controller || !config_.controller->hasAttachment(QString::fromStdString(asset.id()))) continue;
    if (auto source = sourceOf(asset)) attached.push_back(std::move(*source));
  }
  return std::any_of(files.begin(), files.end(), [&](const auto& file) {
    return std::find(attached.begin(), attached.end(), uriOf(file)) == attached.end();
  });
}

// The native region is enabled only for the active project and while that is not busy, with one
// exception: if an import is running, busy() is true and the region stays enabled. projectBusy
// without an import disables it.
void AgentAttachmentDropRegion::refresh() {
  if (native_ == nullptr) return;
  const auto current = state();
  const bool active = config_.projectId && current && current->activeProjectId == config_.projectId;
  native_->setDropEnabled(active && (!current->projectBusy || busy()));
}

// Each drag source has its own flag and the overlay shows if either is set, so the end of one kind
// of drag does not hide it for the other.
void AgentAttachmentDropRegion::setNativeDrag(bool on) {
  nativeDrag_ = on;
  overlay_->setVisible(nativeDrag_ || hover_);
  if (overlay_->isVisible()) overlay_->raise();
}

void AgentAttachmentDropRegion::setHover(bool on) {
  hover_ = on;
  overlay_->setVisible(nativeDrag_ || hover_);
  if (overlay_->isVisible()) overlay_->raise();
}

QWidget* AgentAttachmentDropRegion::dropTarget() const noexcept { return target_; }

// isHidden() tells whether the overlay itself was hidden; isVisible() would also be false while a
// parent is not shown.
bool AgentAttachmentDropRegion::overlayShown() const { return !overlay_->isHidden(); }

QSize AgentAttachmentDropRegion::sizeHint() const {
  return config_.child != nullptr ? config_.child->sizeHint() : QWidget::sizeHint();
}

// Sizes are passed on by hand here, and the target's own resizeEvent then places the child.
void AgentAttachmentDropRegion::resizeEvent(QResizeEvent*) {
  if (native_ != nullptr) native_->setGeometry(rect());
  target_->setGeometry(native_ != nullptr ? QRect(QPoint(0, 0), size()) : rect());
  overlay_->setGeometry(rect());
}

// --- the card ------------------------------------------------------------------------------------

AgentAttachmentCard::AgentAttachmentCard(project::AssetDocument asset, std::function<void()> onRemove,
                                         Previews previews, QWidget* parent)
    : QWidget(parent), asset_(std::move(asset)) {
  setFixedSize(sizeHint());
  const std::string kind = kindOf(asset_);
  // The kind alone is not enough: the matching preview callback must be set too. Otherwise
  // fallbackIcon_ takes over, and paintEvent draws a glyph only when that is non-zero.
  if ((kind == "image" || kind == "video") && previews.cover) {
    preview_ = previews.cover(asset_, kind == "image" ? ComposerIcons::image : ComposerIcons::video,
                              ComposerIcons::coverFailure, this);
  } else if (kind == "audio" && previews.audioTile) {
    preview_ = previews.audioTile(asset_, this);
  } else {
    fallbackIcon_ =
        kind == "image" || kind == "video" || kind == "audio" ? composerKindIcon(kind) : ComposerIcons::file;
  }
  if (onRemove) {
    auto* button = new RemoveButton(this);
    button->setObjectName(QStringLiteral("agent-attachment-remove-") + QString::fromStdString(asset_.id()));
    const auto* l10n = l10n::LocalizedContext::of(parent);
    button->setToolTip(l10n != nullptr ? l10n->deleteAction() : QStringLiteral("Delete"));
    connect(button, &QAbstractButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
    remove_ = button;
  }
}

void AgentAttachmentCard::resizeEvent(QResizeEvent*) {
  const QRect card = cardRect();
  // Leaves the bottom kNameHeight units free for the name, which paintEvent draws.
  if (preview_ != nullptr) preview_->setGeometry(card.left(), card.top(), card.width(), card.height() - kNameHeight);
  if (remove_ != nullptr) {
    // right() is the last column inside the card, hence the + 1. The button reaches kMargin past
    // the card's right and top edges: with right() at 99 and a kMargin of, say, 8, x is 99 + 1 + 8
    // - 20 = 88 and the button ends at 108.
    remove_->setGeometry(card.right() + 1 + kMargin - kRemoveSize, card.top() - kMargin, kRemoveSize, kRemoveSize);
    remove_->raise();
  }
}

void AgentAttachmentCard::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(cardRect());
  QPainterPath shape;
  shape.addRoundedRect(card, 8, 8);
  p.fillPath(shape, ui::toQColor(t.scheme.surfaceContainerOr()));
  p.setPen(QPen(ui::toQColor(t.scheme.outlineVariant), 1));
  p.drawPath(shape);
  const QRect preview(cardRect().left(), cardRect().top(), kWidth, kHeight - kNameHeight);
  if (fallbackIcon_ != 0) {
    p.setFont(ui::iconFont(ui::IconFace::regular, 28));
    p.setPen(ui::toQColor(t.scheme.onSurfaceVariantOr()));
    p.drawText(preview, Qt::AlignCenter, ui::glyphText(fallbackIcon_));
  }
  p.setFont(ui::fontOf(t.textTheme.bodySmall));
  p.setPen(ui::toQColor(t.scheme.onSurface));
  // bottom() is the preview's last row, so the name starts one below it. It takes 24 of the 28
  // units of height, with 8 left free on either side.
  const QRect name(preview.left() + 8, preview.bottom() + 1, kWidth - 16, kNameHeight - 4);
  // Measured with the painter's metrics after setFont, so the name is elided for the font it is
  // drawn in.
  p.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
             p.fontMetrics().elidedText(QString::fromStdString(asset_.name()), Qt::ElideRight, name.width()));
}

}  // namespace velmor::features::assistant
