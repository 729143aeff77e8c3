/*
 * Draws one background-removal task either as a compact row or as a detailed panel, picked by the
 * flag given at construction. A new entry comes in through setEntry, which ignores an equal one
 * and otherwise stores it and redraws. The row keeps its summary widget and swaps the contents,
 * while the panel is torn down and built again. Both forms share the status wording, the progress
 * fraction and the cancel button. Pressing cancel starts a detached coroutine on the entry's
 * session, and its outcome becomes visible here when a later entry arrives.
 */
#include <algorithm>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "task_cards.hpp"
#include "task_summary.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/shared/provider_binding.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

using Status = workspace::BackgroundRemovalStatus;

QString removalStatusText(const l10n::AppLocalizations& texts, Status status) {
  switch (status) {
    case Status::queued:
      return texts.preparingMedia();
    case Status::running:
      return texts.removeBackground();
    case Status::applying:
      return texts.backgroundRemovalApplying();
    case Status::succeeded:
      return texts.backgroundRemovalComplete();
    case Status::failed:
      return texts.backgroundRemovalFailed();
    case Status::cancelling:
      return texts.cancelling();
    case Status::cancelled:
      return texts.cancelled();
    case Status::interrupted:
      return texts.interruptedTask();
  }
  // The switch covers the named states without a default; a value outside them falls through to
  // the failure text.
  return texts.backgroundRemovalFailed();
}

// Turns two optional counts into a fraction: 30 of 120 gives 0.25, and 130 of 120 is held at 1.0.
// A missing count or a total below 1 gives no value, which also keeps the division away from zero.
std::optional<double> taskProgress(const std::optional<std::int64_t>& completed,
                                   const std::optional<std::int64_t>& total) {
  if (!completed || !total || *total < 1) return std::nullopt;
  return std::clamp(static_cast<double>(*completed) / static_cast<double>(*total), 0.0, 1.0);
}

namespace {

// A column's height at a width, for the detailed forms.
int columnHeight(const QWidget* column, int width) {
  if (column == nullptr || column->layout() == nullptr) return 0;
  const QLayout* layout = column->layout();
  // Wrapped labels make the layout's height depend on its width. Without such content the plain
  // size hint is used and the width has no effect.
  return layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
}

}  // namespace

BackgroundRemovalTaskCard::BackgroundRemovalTaskCard(providers::ProviderContainer& container, RemovalTaskEntry entry,
                                                     bool detailed, QWidget* parent)
    : QWidget(parent), container_(container), entry_(std::move(entry)), detailed_(detailed) {
  // The name is taken from the first entry's task id and setEntry leaves it alone, so it stays
  // fixed while the contents change.
  setObjectName(QStringLiteral("removal-task-") + QString::fromStdString(entry_.task ? entry_.task->taskId : ""));
  if (detailed_) {
    showDetails();
  } else {
    showRow();
  }
}

BackgroundRemovalTaskCard::~BackgroundRemovalTaskCard() = default;

bool BackgroundRemovalTaskCard::setEntry(RemovalTaskEntry entry) {
  if (entry == entry_) return false;
  // Stored before drawing, because both forms read entry_ instead of taking the entry as an
  // argument.
  entry_ = std::move(entry);
  if (detailed_) {
    showDetails();
  } else {
    showRow();
  }
  return true;
}

// Does nothing without a session or a task. The coroutine gets the session and the id as
// parameters, so its frame owns both and it never touches the card, which may be gone before the
// cancel finishes.
void BackgroundRemovalTaskCard::requestCancel() {
  const std::shared_ptr<workspace::EditorTimelineSession> session = entry_.owner.session;
  if (session == nullptr || !entry_.task) return;
  const auto run = [](std::shared_ptr<workspace::EditorTimelineSession> owner,
                      std::string taskId) -> async::Task<void> {
    try {
      auto cancelling = owner->backgroundRemovals().cancel(std::move(taskId));
      co_await std::move(cancelling);
    } catch (...) {
      diagnostics::AppDiagnostics::failure("backgroundRemoval", "cancel", std::current_exception());
    }
  };
  // The inner catch covers what the coroutine's body throws. This one covers what is thrown while
  // starting it, such as during the copy of the id.
  try {
    run(session, entry_.task->taskId).detach();
  } catch (...) {
    diagnostics::AppDiagnostics::failure("backgroundRemoval", "cancel", std::current_exception());
  }
}

void BackgroundRemovalTaskCard::showRow() {
  const l10n::AppLocalizations& texts = textsOf(this);
  const bool running = !entry_.terminal;
  TaskSummary::Config config{QString::fromStdString(entry_.name), removalStatusText(texts, entry_.status), running,
                             taskProgress(entry_.completed, entry_.total), std::nullopt};
  // The summary and its tap handler are made on the first draw; later draws replace the
  // configuration.
  if (summary_ == nullptr) {
    summary_ = new TaskSummary(std::move(config), this);
    summary_->onTap = [this] {
      // The entry is copied at the moment of the tap, and the builder captures the copy and the
      // container's address, so it needs nothing from this card.
      const RemovalTaskEntry opened = entry_;
      providers::ProviderContainer* container = &container_;
      showTaskDetails(
          this, [container, opened](QWidget* parent) { return new RemovalTaskDetails(*container, opened, parent); },
          opened.owner.session)
          .detach();
    };
  } else {
    summary_->setConfig(std::move(config));
  }
  // Keeps one cancel button for as long as the task runs: made at the first running entry, kept
  // through later ones, dropped at the terminal one. Reusing it means a progress update does not
  // replace a button under the pointer.
  if (!running) {
    if (cancel_ != nullptr) summary_->setTrailing(nullptr);
    cancel_ = nullptr;
  } else if (cancel_ == nullptr) {
    cancel_ = cardButton(texts.cancel(), [this] { requestCancel(); }, "removal-task-cancel", summary_);
    summary_->setTrailing(cancel_);
  }
  // Refreshed on each draw, since the button outlives single entries. It is disabled while a
  // cancel is under way, so the request can't be repeated from here.
  if (cancel_ != nullptr) cancel_->setEnabled(entry_.status != Status::cancelling);
  // No layout holds the summary, so its geometry is set by hand here and again in resizeEvent.
  summary_->setGeometry(rect());
}

void BackgroundRemovalTaskCard::showDetails() {
  const l10n::AppLocalizations& texts = textsOf(this);
  const ui::ThemeData& t = ui::AppTheme::of(this);
  retire(details_);  // its cancel button may be the one being pressed
  // The old button belonged to the retired panel. A terminal entry creates no new one, so the
  // pointer has to be cleared here.
  cancel_ = nullptr;
  details_ = new QWidget(this);
  auto* column = new QVBoxLayout(details_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(
      cardLabel(QString::fromStdString(entry_.name), t.textTheme.titleSmall, t.scheme.onSurface, details_));
  column->addWidget(cardLabel(ownerName(entry_.owner), t.textTheme.bodySmall, mutedColor(t), details_));
  column->addSpacing(8);
  auto* status =
      cardLabel(removalStatusText(texts, entry_.status), t.textTheme.bodyMedium, t.scheme.onSurface, details_);
  status->setObjectName(QStringLiteral("removal-task-status"));
  column->addWidget(status);
  if (entry_.error) {
    // The message lookup takes an exception pointer, so the stored error is wrapped in one without
    // being thrown.
    const QString message = l10n::LocalizedAppMessages::errorMessage(texts, std::make_exception_ptr(*entry_.error));
    auto* error = cardLabel(message, t.textTheme.bodyMedium, t.scheme.error, details_);
    error->setObjectName(QStringLiteral("removal-task-error"));
    column->addWidget(error);
  }
  if (!entry_.terminal) {
    const std::optional<double> progress = taskProgress(entry_.completed, entry_.total);
    column->addSpacing(8);
    column->addWidget(new CardProgressBar(progress, details_));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 4, 0, 0);
    line->setSpacing(8);
    line->addStretch(1);
    // With no usable total the bar is still shown, but without a percentage beside it.
    if (progress) {
      auto* percent = cardLabel(percentText(*progress), t.textTheme.bodySmall, mutedColor(t), details_, false);
      percent->setObjectName(QStringLiteral("removal-task-percent"));
      line->addWidget(percent);
    }
    cancel_ = cardButton(texts.cancel(), [this] { requestCancel(); }, "removal-task-cancel", details_);
    cancel_->setEnabled(entry_.status != Status::cancelling);
    line->addWidget(cancel_);
    column->addLayout(line);
  }
  details_->setGeometry(rect());
  // Qt keeps a child hidden when it is added to a parent that is already visible, so a rebuilt
  // panel needs an explicit show.
  details_->show();
  // The new panel may differ in height, and this makes a surrounding layout ask for the size
  // again.
  updateGeometry();
}

QSize BackgroundRemovalTaskCard::sizeHint() const {
  if (summary_ != nullptr) return summary_->sizeHint();
  // The panel has no natural width, so its height is measured at a nominal 480 pixels.
  return {static_cast<int>(480), heightForWidth(480)};
}

int BackgroundRemovalTaskCard::heightForWidth(int width) const {
  if (summary_ != nullptr) return summary_->sizeHint().height();
  return columnHeight(details_, width);
}

void BackgroundRemovalTaskCard::resizeEvent(QResizeEvent*) {
  if (summary_ != nullptr) summary_->setGeometry(rect());
  if (details_ != nullptr) details_->setGeometry(rect());
}

}  // namespace velmor::features::media::detail
