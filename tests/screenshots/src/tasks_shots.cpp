// The background tasks button in the editor's tool area: idle, with its badge while a download
// runs, and with its popover open over a sample task list, in both themes.
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "tour.hpp"
#include <velmor/app/background_tasks_button.hpp>
#include <velmor/app/editor_theme.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace tasks_shots {
namespace {

using namespace velmor::ui;

// The strip the button sits in, with the state it shows: the registry and a download flag.
class TasksStrip final : public QWidget {
 public:
  // The config holds a pointer to downloads_ and a lambda over this, so both refer to the strip
  // itself and are valid only while it lives. The button is its child widget.
  TasksStrip(bool downloading, QWidget* parent) : QWidget(parent), downloading_(downloading) {
    app::BackgroundTasksButton::Config config;
    config.registry = registry_;
    // Nothing here changes downloading_ after construction or fires downloads_, so the button
    // shows the one download state the shot was built with.
    config.downloads = {&downloads_, [this] { return downloading_; }};
    // Each call makes a new list without a parent, so its owner is decided by whoever calls.
    config.content = [] { return new SampleTaskList; };
    button_ = new app::BackgroundTasksButton(std::move(config), this);
  }
  [[nodiscard]] app::BackgroundTasksButton* button() const noexcept { return button_; }

 protected:
  // Keeps the button's right edge 12 pixels from the strip's: at a strip width of 320, a button 28
  // wide would go to x = 280.
  void resizeEvent(QResizeEvent*) override { button_->move(width() - button_->width() - 12, 10); }
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    // Painted back to front: canvas, the 48 pixel bar, then the divider on row 47, the bar's last.
    // In a shot 48 pixels high the bar covers all of the canvas.
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    p.fillRect(QRect(0, 0, width(), 48), QColor::fromRgba(t.scheme.surface));
    p.fillRect(QRect(0, 47, width(), 1), QColor::fromRgba(t.scheme.outlineVariant));
    p.setPen(QColor::fromRgba(t.scheme.onSurfaceVariantOr()));
    p.setFont(fontOf(t.textTheme.bodyMedium));
    // The text box ends at width() - 64, which leaves room for the button: in a strip 320 wide it
    // runs from 16 to 256.
    p.drawText(QRect(16, 0, width() - 80, 48), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Interview · Main"));
  }

 private:
  // Stands in for the media browser's task list, which fills the popover.
  class SampleTaskList final : public QWidget {
   public:
    // Three cards of 64 and two gaps of 6 make 204. It has to follow the row count and steps in
    // paintEvent, or the last card is cut off.
    SampleTaskList() { setMinimumHeight(3 * 64 + 2 * 6); }

   protected:
    void paintEvent(QPaintEvent*) override {
      const ThemeData& t = AppTheme::of(this);
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const char* rows[] = {"Subtitles · interview.mp4 — 42%", "Background removal · portrait.png",
                            "Speech model download — 61%"};
      int y = 0;
      for (const char* row : rows) {
        QPainterPath card;
        card.addRoundedRect(QRectF(0, y, width(), 64), 12, 12);
        p.fillPath(card, QColor::fromRgba(atAlpha(t.scheme.onSurface, 0.06)));
        p.setPen(QColor::fromRgba(t.scheme.onSurface));
        p.setFont(fontOf(t.textTheme.bodyMedium));
        p.drawText(QRect(14, y, width() - 28, 64), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(row));
        // Cards start at 0, 70 and 140, so the last ends at 204, the minimum height.
        y += 64 + 6;
      }
    }
  };

  bool downloading_;
  std::shared_ptr<workspace::BackgroundTaskRegistry> registry_ = std::make_shared<workspace::BackgroundTaskRegistry>();
  providers::ChangeNotifier downloads_;
  app::BackgroundTasksButton* button_;
};

Shot tasksShot(const std::string& name, Brightness brightness, QSize size, bool downloading, bool open) {
  // Both lambdas capture by value, because they run long after this function has returned.
  return Shot{name, size,
              [brightness, downloading](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(app::EditorTheme::forPalette(AppPalette::graphite, brightness),
                                                         *context.executor);
                auto* strip = new TasksStrip(downloading, root.get());
                strip->setObjectName(QStringLiteral("tasks-strip"));
                strip->setGeometry(QRect(QPoint(0, 0), root->size()));
                return root;
              },
              [open](QWidget& view) {
                // The name set in the builder is what finds the strip: the class has no Q_OBJECT,
                // so the type alone would match other widgets.
                auto* strip = view.findChild<TasksStrip*>(QStringLiteral("tasks-strip"));
                // Fits the strip to the size the view has now, which also puts the button in place
                // before its popover opens.
                strip->setGeometry(view.rect());
                // This is a toggle, so it counts on a closed popover; a second run would close it
                // again.
                if (open) strip->button()->popover()->toggle();
              }};
}

}  // namespace
}  // namespace tasks_shots

void addTasksShots(std::vector<Shot>& shots) {
  using namespace tasks_shots;
  for (const auto& [suffix, brightness] :
       {std::pair{"-light", Brightness::light}, std::pair{"-dark", Brightness::dark}}) {
    const std::string s = suffix;
    // Only the popover shot is taller than the 48 pixel bar, to give the open list room below the
    // button.
    shots.push_back(tasksShot("tasks-button" + s, brightness, QSize(320, 48), false, false));
    shots.push_back(tasksShot("tasks-button-badge" + s, brightness, QSize(320, 48), true, false));
    shots.push_back(tasksShot("tasks-popover" + s, brightness, QSize(440, 320), true, true));
  }
}

}  // namespace velmor::screenshots
