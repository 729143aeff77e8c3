/*
 * Keeps the content of an open details dialog in step with one background task. The constructor
 * takes the task's id from the entry it was opened with, binds to the background task snapshot of
 * that entry's session and looks up the entry with that id. The result goes to `show`, which
 * updates the card, builds a new one or puts an empty-state label in its place. Overloads on the
 * entry type let one template serve both kinds of task.
 */
#include <optional>
#include <string>
#include <utility>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "task_cards.hpp"
#include "task_summary.hpp"
#include <velmor/shared/provider_binding.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {
namespace {

// None for an entry that has no task yet.
std::optional<std::string> taskIdOf(const RemovalTaskEntry& entry) {
  return entry.task ? std::optional<std::string>(entry.task->taskId) : std::nullopt;
}
std::optional<std::string> taskIdOf(const SubtitleTaskEntry& entry) {
  return entry.job ? std::optional<std::string>(entry.job->id) : std::nullopt;
}

// The unnamed pointer is passed as null; its type alone picks the overload.
const std::vector<RemovalTaskEntry>& entriesOf(const workspace::BackgroundTasksSnapshot& snapshot,
                                               const RemovalTaskEntry*) {
  return snapshot.removals;
}
const std::vector<SubtitleTaskEntry>& entriesOf(const workspace::BackgroundTasksSnapshot& snapshot,
                                                const SubtitleTaskEntry*) {
  return snapshot.subtitles;
}

QString detailsNameOf(const RemovalTaskEntry*) { return QStringLiteral("removal-task-details"); }
QString detailsNameOf(const SubtitleTaskEntry*) { return QStringLiteral("subtitle-task-details"); }

}  // namespace

template <class Entry, class Card>
TaskDetails<Entry, Card>::TaskDetails(providers::ProviderContainer& container, Entry entry, QWidget* parent)
    : QWidget(parent), container_(container), opened_(std::move(entry)) {
  setObjectName(detailsNameOf(static_cast<const Entry*>(nullptr)));
  const workspace::BackgroundTasksKey key{nullptr, opened_.owner.session.get(), opened_.owner.session};
  // Read from `opened_` because `entry` has been moved from, and copied into the selector below,
  // which must not refer to a local of this constructor.
  const std::string id = taskIdOf(opened_).value_or(std::string());
  const auto select = [id](const workspace::BackgroundTasksSnapshot& snapshot) -> std::optional<Entry> {
    for (const Entry& entry : entriesOf(snapshot, static_cast<const Entry*>(nullptr))) {
      if (const auto entryId = taskIdOf(entry); entryId && *entryId == id) return entry;
    }
    return std::nullopt;
  };
  const std::optional<Entry> now = shared::bindSelection(
      this, container_, workspace::backgroundTasksProvider(key), select,
      std::function<void(const std::optional<Entry>&)>([this](const std::optional<Entry>& live) { show(live); }));
  show(now);
}

template <class Entry, class Card>
void TaskDetails<Entry, Card>::show(const std::optional<Entry>& live) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  if (live && card_ != nullptr) {
    Entry entry = *live;
    entry.owner = opened_.owner;
    card_->setEntry(std::move(entry));
    updateGeometry();
    return;
  }
  // Reached when there is no card to update. `card_` points at the same widget as `shown_`, so
  // both are replaced, and a task that reappears gets a new card.
  retire(shown_);
  card_ = nullptr;
  if (live) {
    Entry entry = *live;
    entry.owner = opened_.owner;
    card_ = new Card(container_, std::move(entry), true, this);
    shown_ = card_;
  } else {
    auto* empty = cardLabel(textsOf(this).noBackgroundTasks(), t.textTheme.bodyMedium, mutedColor(t), this);
    empty->setObjectName(QStringLiteral("task-details-empty"));
    shown_ = empty;
  }
  shown_->setGeometry(rect());
  shown_->show();
  updateGeometry();
}

template <class Entry, class Card>
QSize TaskDetails<Entry, Card>::sizeHint() const {
  return {480, heightForWidth(480)};
}

template <class Entry, class Card>
int TaskDetails<Entry, Card>::heightForWidth(int width) const {
  if (shown_ == nullptr) return 0;
  return shown_->hasHeightForWidth() ? shown_->heightForWidth(width) : shown_->sizeHint().height();
}

template <class Entry, class Card>
void TaskDetails<Entry, Card>::resizeEvent(QResizeEvent*) {
  if (shown_ != nullptr) shown_->setGeometry(rect());
}

// The member definitions live in this source file, so both kinds are instantiated here for other
// sources to link against. A further kind also needs its own `taskIdOf`, `entriesOf` and
// `detailsNameOf`.
template class TaskDetails<RemovalTaskEntry, BackgroundRemovalTaskCard>;
template class TaskDetails<SubtitleTaskEntry, SubtitleTaskCard>;

}  // namespace velmor::features::media::detail
