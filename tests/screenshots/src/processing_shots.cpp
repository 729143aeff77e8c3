// The background task list of the media browser's processing tasks: empty, and with rows of
// background removals, a subtitle task and a model download in both themes, and a removal's
// detailed card as the task details dialog shows it. The rows are the list's own cards and rows
// over sample entries; the list itself is shown over an empty task registry.
#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

#include "../../../velmor/features/media/src/widgets/tasks/task_cards.hpp"
#include "../../../velmor/features/media/src/widgets/tasks/task_summary.hpp"
#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/features/media/background_tasks_content.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace processing_shots {
namespace {

using features::media::BackgroundTasksContent;
using features::media::detail::BackgroundRemovalTaskCard;
using features::media::detail::TaskSummary;
using ui::Brightness;
using workspace::BackgroundRemovalStatus;
using workspace::RemovalTaskEntry;

// The popover's surface, with the frame clock the bars run on.
class TasksShotRoot final : public ui::ThemeScope {
 public:
  // Members are initialised in the order they are declared: qtExecutor_ stands before container_,
  // so the container gets a finished executor. Moving container_ above it would hand over an
  // object not yet constructed.
  TasksShotRoot(Brightness brightness, async::Executor& executor)
      : ui::ThemeScope(
            ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness)),
            executor),
        clock_(ui::widgetFrameSource(*this)),
        container_(std::make_unique<providers::ProviderContainer>(qtExecutor_)) {
    ui::FrameClock::installOn(*this, clock_);
  }
  // Takes the scene down from its users to what they use. Left to the base class, the child
  // widgets would be deleted only after clock_, container_ and registry_ are gone, although the
  // cards were built with the container and the empty list with both.
  ~TasksShotRoot() override {
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    container_.reset();
    registry_->dispose();
  }
  [[nodiscard]] providers::ProviderContainer& container() { return *container_; }
  [[nodiscard]] const std::shared_ptr<workspace::BackgroundTaskRegistry>& registry() { return registry_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(ui::AppTheme::of(this).scheme.surface));
  }

 private:
  ui::FrameClock clock_;
  async_qt::QtExecutor qtExecutor_;
  std::shared_ptr<workspace::BackgroundTaskRegistry> registry_ = std::make_shared<workspace::BackgroundTaskRegistry>();
  std::unique_ptr<providers::ProviderContainer> container_;
};

// Builds a list entry and the task behind it without running anything. The status goes into both,
// since the entry carries its own copy; setting one alone would leave the two in disagreement.
RemovalTaskEntry removal(const char* id, const char* name, BackgroundRemovalStatus status,
                         std::optional<std::int64_t> completed = std::nullopt) {
  auto task = std::make_shared<editor::BackgroundRemovalTask>(editor::BackgroundRemovalTask{
      .taskId = id, .sequence = timeline::SequenceId("sequence-1"), .clipId = id, .mediaId = id, .name = name});
  task->status = status;
  RemovalTaskEntry entry;
  entry.owner = {"p1", "Trip", "timeline-1", "Main", nullptr};
  entry.task = task;
  entry.status = status;
  entry.name = name;
  // Derived from the status, so callers cannot mix the two up: running gives false, while
  // succeeded, failed, cancelled and interrupted give true.
  entry.terminal = status == BackgroundRemovalStatus::succeeded || status == BackgroundRemovalStatus::failed ||
                   status == BackgroundRemovalStatus::cancelled || status == BackgroundRemovalStatus::interrupted;
  entry.completed = completed;
  // Progress is counted out of 1000, so 426 means 42.6 %. Without a completed count the total
  // stays unset too, as for the succeeded row.
  if (completed) entry.total = 1000;
  return entry;
}

// Stacks the sample rows into one view. The column hangs below the root, so the root's destructor
// removes the rows while the container still exists.
QWidget* listColumn(TasksShotRoot& root) {
  auto* column = new QWidget(&root);
  column->setObjectName(QStringLiteral("tasks-shot-column"));
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  // The last two fields are alternatives here: this row leaves the fourth empty and fills the
  // download progress, the subtitle row gives the fraction 0.61 and no download, and the failed
  // row has neither.
  TaskSummary::Config download{QStringLiteral("Download speech and translation resources"), QString(), true,
                               std::nullopt,
                               ui::ResourceDownloadProgress::Config{120'000'000, 1'600'000'000, "", false, 2'500'000}};
  layout->addWidget(new TaskSummary(download, column));
  layout->addWidget(new BackgroundRemovalTaskCard(
      root.container(), removal("r2", "Portrait.jpg", BackgroundRemovalStatus::running, 426), false, column));
  layout->addWidget(new BackgroundRemovalTaskCard(
      root.container(), removal("r1", "Beach day.mp4", BackgroundRemovalStatus::succeeded), false, column));
  layout->addWidget(new TaskSummary(
      {QStringLiteral("Interview.mp4"), QStringLiteral("Transcribing…"), true, 0.61, std::nullopt}, column));
  layout->addWidget(new TaskSummary({QStringLiteral("Download background removal resource"), QStringLiteral("Failed"),
                                     false, std::nullopt, std::nullopt},
                                    column));
  // Takes up the height left over, so the rows stay at the top instead of spreading over the
  // column's 324 pixels.
  layout->addStretch(1);
  return column;
}

constexpr int kInset = 8;

// Pairs two steps: the first builds root and view, the second places the view and waits for it to
// settle. `make` has to parent its widget directly to the root, because the second step looks only
// at direct children and the root's destructor deletes the same ones.
Shot tasksShot(const std::string& name, QSize size, Brightness brightness,
               std::function<QWidget*(TasksShotRoot&)> make) {
  return Shot{
      name, size,
      [brightness, make](TourContext& tour) -> std::unique_ptr<QWidget> {
        auto root = std::make_unique<TasksShotRoot>(brightness, *tour.executor);
        QWidget* view = make(*root);
        view->setObjectName(view->objectName().isEmpty() ? QStringLiteral("tasks-shot-view") : view->objectName());
        // The mark by which the second step finds the view again; the object name will not do, as
        // it differs between shots.
        view->setProperty("tasksShotView", true);
        return root;
      },
      [size](QWidget& view) {
        for (QWidget* child : view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
          if (!child->property("tasksShotView").toBool()) continue;
          // A detailed card takes its own height, as the details dialog gives it.
          const int w = size.width() - 2 * kInset;
          // In the 520 wide details shot a card with height for width is asked for its height at
          // 504; a view without it in a 340 tall shot gets 340 - 16 = 324.
          const int h = child->hasHeightForWidth() ? child->heightForWidth(w) : size.height() - 2 * kInset;
          child->setGeometry(QRect(kInset, kInset, w, h));
        }
        (void)settle(view, "the tasks");
      }};
}

}  // namespace
}  // namespace processing_shots

void addProcessingShots(std::vector<Shot>& shots) {
  using namespace processing_shots;
  shots.push_back(tasksShot("background-tasks-empty", QSize(360, 60), Brightness::light, [](TasksShotRoot& root) {
    return new BackgroundTasksContent(root.container(), root.registry(), nullptr, &root);
  }));
  shots.push_back(tasksShot("background-tasks-light", QSize(360, 340), Brightness::light, listColumn));
  shots.push_back(tasksShot("background-tasks-dark", QSize(360, 340), Brightness::dark, listColumn));
  // The same running removal as in the list, but with the card's flag set to true for the detailed
  // form.
  shots.push_back(tasksShot("task-details-removal", QSize(520, 150), Brightness::light, [](TasksShotRoot& root) {
    auto* card = new BackgroundRemovalTaskCard(
        root.container(), removal("r2", "Portrait.jpg", BackgroundRemovalStatus::running, 426), true, &root);
    return card;
  }));
}

}  // namespace velmor::screenshots
