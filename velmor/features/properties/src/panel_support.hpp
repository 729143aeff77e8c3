#pragma once
// What the inspector's category panels share: a refresh that runs once after the current task
// whatever notified (the editor session, the timeline view, the preview and its transform
// session), the binding to the timeline's preview, a slot whose one child is replaced, the rows'
// icon buttons and the error line.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/preview_edit_preview.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties::detail {

// Listens to notifiers and runs `refresh` once after the task in which any of them notified, on
// the executor of the session it watches.
class PanelRefresh {
 public:
  explicit PanelRefresh(std::function<void()> refresh) : refresh_(std::move(refresh)) {}
  PanelRefresh(const PanelRefresh&) = delete;
  PanelRefresh& operator=(const PanelRefresh&) = delete;
  ~PanelRefresh() {
    *alive_ = false;
    clear();
  }

  // With `matters`, a notification schedules only when it says the refresh may change something.
  void watch(providers::ChangeNotifier& notifier, std::function<bool()> matters = {}) {
    watched_.emplace_back(&notifier, notifier.addListener([this, matters = std::move(matters)] {
      if (!matters || matters()) schedule();
    }));
  }
  // Also gives the executor the refresh runs on.
  void watchSession(editor::EditorSession& session) {
    listener_ = std::make_shared<const std::function<void()>>([this] { schedule(); });
    session_ = &session;
    executor_ = &session.executor();
    session.addListener(listener_);
  }
  void clear() noexcept {
    for (const auto& [notifier, id] : watched_) notifier->removeListener(id);
    watched_.clear();
    if (session_ != nullptr && listener_) session_->removeListener(listener_);
    session_ = nullptr;
    listener_.reset();
  }
  // The executor of a refresh that watches no session.
  void setExecutor(async::Executor& executor) noexcept { executor_ = &executor; }
  // After the current task; many requests in one task give one refresh.
  void schedule() {
    if (posted_ || executor_ == nullptr) return;
    posted_ = true;
    executor_->post([this, alive = alive_] {
      if (!*alive) return;
      posted_ = false;
      refresh_();
    });
  }
  [[nodiscard]] bool pending() const noexcept { return posted_; }

 private:
  async::Executor* executor_ = nullptr;
  std::function<void()> refresh_;
  std::vector<std::pair<providers::ChangeNotifier*, providers::ChangeNotifier::ListenerId>> watched_;
  editor::EditorSession* session_ = nullptr;
  editor::EditorListener listener_;
  bool posted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The timeline's preview as `editorPreviewProvider` gives it, with the edits' view of it. The view
// holds the controller: a run that keeps it keeps both.
class PreviewBinding {
 public:
  // `changed` runs when another controller (or none) takes the place of the stored one.
  PreviewBinding(providers::ProviderContainer* container, const EditorPreviewKey& key, std::function<void()> changed)
      : changed_(std::move(changed)) {
    if (container == nullptr) return;
    subscription_ = container->listen(editorPreviewProvider(key),
                                      [this](const EditorPreview*, const EditorPreview& next) { take(next); });
    take(container->read(editorPreviewProvider(key)));
  }
  [[nodiscard]] velmor::preview::PreviewController* controller() const noexcept { return controller_.get(); }
  [[nodiscard]] const std::shared_ptr<PropertyEditPreview>& edits() const noexcept { return edits_; }
  [[nodiscard]] const EditorPreview& shared() const noexcept { return controller_; }

 private:
  struct Held {
    explicit Held(EditorPreview c) : controller(std::move(c)), view(*controller) {}
    EditorPreview controller;
    PreviewEditPreview view;
  };
  void take(const EditorPreview& next) {
    if (next == controller_) return;
    controller_ = next;
    edits_.reset();
    if (controller_) {
      auto held = std::make_shared<Held>(controller_);
      edits_ = std::shared_ptr<PropertyEditPreview>(held, &held->view);
    }
    if (changed_) changed_();
  }
  std::function<void()> changed_;
  EditorPreview controller_;
  std::shared_ptr<PropertyEditPreview> edits_;
  providers::Subscription subscription_;
};

// Holds one child that fills it; a new child replaces the old one, which goes after the current
// event (it may be the button that is being pressed).
class WidgetSlot final : public QWidget {
 public:
  explicit WidgetSlot(QSize size, QWidget* parent = nullptr) : QWidget(parent), size_(size) { setFixedSize(size); }
  void setChild(QWidget* child) {
    if (child_ == child) return;
    if (child_) {
      // Out of the panel at once, so nothing finds it; deleted once its own handlers are done.
      // It waits in its window: a widget that leaves its window walks the window's whole focus
      // chain, milliseconds in a full window at every refresh.
      child_->hide();
      child_->setParent(retired());
      child_->deleteLater();
    }
    child_ = child;
    if (child_ != nullptr) {
      child_->setParent(this);
      child_->setGeometry(rect());
      child_->show();
    }
  }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  [[nodiscard]] QSize sizeHint() const override { return size_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (child_) child_->setGeometry(rect());
  }

 private:
  // The hidden holder of replaced children, a direct child of the window (none for a slot that is
  // its own window).
  QWidget* retired() {
    static const QString kHolder = QStringLiteral("velmor-retired-slot-children");
    QWidget* top = window();
    if (top == this) return nullptr;
    auto* holder = top->findChild<QWidget*>(kHolder, Qt::FindDirectChildrenOnly);
    if (holder == nullptr) {
      holder = new QWidget(top);
      holder->setObjectName(kHolder);
      holder->hide();
    }
    return holder;
  }
  QSize size_;
  QPointer<QWidget> child_;
};

// The glyph of a row's reset button (arrow-counter-clockwise).
inline constexpr char32_t kResetGlyph = 0xE038;
// The parameter ids of a transform channel, as its keyframe buttons and menus name them.
[[nodiscard]] std::vector<std::string> idsOf(editor::TransformChannel channel);

// The glyph of a row's delete button (trash).
inline constexpr char32_t kDeleteGlyph = 0xE4A6;

// A 24 × 24 icon button of the inspector, keyed and with a tooltip; without `onPressed` disabled.
[[nodiscard]] ui::AppStyledButton* inspectorIconButton(QWidget* context, char32_t glyph, const QString& tooltip,
                                                       std::string key, std::function<void()> onPressed,
                                                       std::optional<bool> selected = std::nullopt);

// A 24 × 24 key button: the square glyph turned by 45 degrees, from the fill face when `filled`,
// in `color`; its tooltip is read again on a language change. Without `onPressed` disabled.
[[nodiscard]] ui::AppStyledButton* keyDiamondButton(QWidget* parent, ui::Argb color, bool filled,
                                                    std::optional<bool> selected, std::string key,
                                                    std::function<void()> onPressed,
                                                    std::function<QString(const QWidget*)> tooltip);

// The height the widget's layout takes at `width`: its height for the width, or its size hint's
// height for a layout of nothing that wraps.
[[nodiscard]] int layoutHeightFor(const QWidget* widget, int width);

// A failure notification of the nearest notification host: the error's localised message, its
// text form as the details. Nothing without a host.
void showFailureNotification(QWidget* context, const std::exception_ptr& error);

// A line of text in the scheme's error colour that wraps and takes the height it needs.
class ErrorLine final : public QWidget {
 public:
  explicit ErrorLine(QWidget* parent = nullptr);
  void setText(const QString& text);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override { return {240, heightForWidth(240)}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// Two fields side by side, each half the width less the row gap, from `threshold` pixels of its
// width on, else one above the other.
class FieldPair final : public QWidget {
 public:
  FieldPair(QWidget* first, QWidget* second, int threshold, QWidget* parent = nullptr);
  [[nodiscard]] bool sideBySide() const noexcept { return width() >= threshold_; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override { return arrange(width, false); }
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  void resizeEvent(QResizeEvent*) override { (void)arrange(width(), true); }
  bool event(QEvent* event) override;

 private:
  int arrange(int width, bool apply) const;
  QWidget* first_;
  QWidget* second_;
  int threshold_;
};

// A message centred in its box in the theme's small body style, wrapped; plain text.
class InspectorMessage final : public QWidget {
 public:
  explicit InspectorMessage(QString text, QWidget* parent = nullptr);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  [[nodiscard]] QSize sizeHint() const override { return {240, 64}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

}  // namespace velmor::features::properties::detail
