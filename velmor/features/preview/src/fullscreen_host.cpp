#include <exception>

#include <QtCore/QDebug>
#include <QtGui/QKeySequence>
#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtGui/QShortcut>

#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview {

// ---- PreviewFullscreenScope -----------------------------------------------------------------------

PreviewFullscreenScope::PreviewFullscreenScope(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName(QStringLiteral("preview-fullscreen-scope"));
  if (content_ != nullptr) content_->setParent(this);
}

PreviewFullscreenScope::~PreviewFullscreenScope() {
  while (!children().isEmpty()) delete children().constFirst();
}

void PreviewFullscreenScope::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_ != nullptr) content_->setGeometry(rect());
}

PreviewFullscreenScope* PreviewFullscreenScope::of(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (const auto* scope = dynamic_cast<const PreviewFullscreenScope*>(w)) {
      return const_cast<PreviewFullscreenScope*>(scope);
    }
  }
  return nullptr;
}

void PreviewFullscreenScope::set(bool fullscreen, std::function<void()> toggle) {
  const bool changed = fullscreen != fullscreen_ || static_cast<bool>(toggle) != static_cast<bool>(toggle_);
  fullscreen_ = fullscreen;
  toggle_ = std::move(toggle);
  if (changed) changes_.notifyListeners();
}

// ---- the layer ------------------------------------------------------------------------------------

namespace {

// The full-screen theme, built once: the layer asks for it again each time it is shown.
const ui::ThemeData& fullscreenTheme() {
  static const ui::ThemeData theme = ui::AppTheme::previewFullscreenTheme();
  return theme;
}

}  // namespace

// Covers the main window edge to edge in the full-screen theme, on its surface colour.
class PreviewFullscreenHost::Layer final : public ui::ThemeScope {
 public:
  Layer(PreviewFullscreenHost& host, QWidget* window)
      : ui::ThemeScope([](const ui::ThemeData&) { return fullscreenTheme(); }, window) {
    setObjectName(QStringLiteral("preview-fullscreen-layer"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(escape, &QShortcut::activated, this, [host = QPointer<PreviewFullscreenHost>(&host)] {
      if (host != nullptr && host->fullscreen() && !host->toggling()) host->toggle();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
  }
  // The full-screen theme does not follow the window's: the layer took it when made, and a show
  // has nothing to derive again (the theme scope would copy and compare the whole theme).
  void showEvent(QShowEvent* event) override { QWidget::showEvent(event); }
  void resizeEvent(QResizeEvent* event) override {
    ui::ThemeScope::resizeEvent(event);
    for (QObject* child : children()) {
      if (auto* scope = dynamic_cast<PreviewFullscreenScope*>(child)) scope->setGeometry(rect());
    }
  }
};

// ---- PreviewFullscreenHost ------------------------------------------------------------------------

PreviewFullscreenHost::PreviewFullscreenHost(QWidget* content, QWidget* parent)
    : QWidget(parent), scope_(new PreviewFullscreenScope(content, this)) {
  setObjectName(QStringLiteral("preview-fullscreen-host"));
  publish();
}

PreviewFullscreenHost::~PreviewFullscreenHost() {
  *alive_ = false;
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  // The scope (and the content in it) goes with the host, wherever it stands; moved back first,
  // its views would make themselves again in a window that is going. The layer, a child of the
  // window, goes too.
  if (layer_ != nullptr && scope_->parentWidget() == layer_) delete scope_;
  delete layer_.data();
}

QWidget* PreviewFullscreenHost::layer() const noexcept {
  return layer_ != nullptr && scope_->parentWidget() == layer_ ? layer_.data() : nullptr;
}

void PreviewFullscreenHost::publish() {
  std::function<void()> toggle;
  if (!toggling_)
    toggle = [self = QPointer<PreviewFullscreenHost>(this)] {
      if (self != nullptr) self->toggle();
    };
  scope_->set(fullscreen_, std::move(toggle));
}

void PreviewFullscreenHost::toggle() {
  if (toggling_) return;
  const bool next = !fullscreen_;
  const std::shared_ptr<bool> alive = alive_;
  toggling_ = true;
  fullscreen_ = next;
  publish();
  try {
    if (next) {
      showLayer();
    } else {
      hideLayer();
    }
  } catch (const std::exception& e) {
    if (*alive) {
      hideLayer();
      fullscreen_ = false;
      publish();
    }
    qDebug().noquote() << "Could not change preview fullscreen: " << e.what();
  } catch (...) {
    if (*alive) {
      hideLayer();
      fullscreen_ = false;
      publish();
    }
    qDebug().noquote() << "Could not change preview fullscreen: unknown failure";
  }
  if (!*alive) return;
  toggling_ = false;
  publish();
}

void PreviewFullscreenHost::showLayer() {
  QWidget* main = window();
  if (main == nullptr || main == this) throw std::logic_error("the preview has no window to cover");
  // The layer is made once per window and kept hidden between the switches.
  if (layer_ == nullptr || layer_->parentWidget() != main) {
    delete layer_.data();
    layer_ = new Layer(*this, main);
  }
  watchedWindow_ = main;
  main->installEventFilter(this);
  scope_->setParent(layer_);
  placeLayer();
  scope_->show();
  layer_->show();
  layer_->raise();
  // Open panels and menus stay above the layer.
  for (QObject* child : main->children()) {
    if (auto* overlay = dynamic_cast<ui::OverlayLayer*>(child)) overlay->raise();
  }
  layer_->setFocus(Qt::OtherFocusReason);
}

void PreviewFullscreenHost::hideLayer() noexcept {
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = nullptr;
  if (scope_->parentWidget() != this) {
    scope_->setParent(this);
    scope_->setGeometry(rect());
    scope_->show();
  }
  if (layer_ != nullptr) layer_->hide();
}

void PreviewFullscreenHost::placeLayer() {
  if (layer_ == nullptr || watchedWindow_ == nullptr) return;
  layer_->setGeometry(watchedWindow_->rect());
  scope_->setGeometry(layer_->rect());
}

void PreviewFullscreenHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (scope_->parentWidget() == this) scope_->setGeometry(rect());
}

bool PreviewFullscreenHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::Resize) placeLayer();
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmor::features::preview
