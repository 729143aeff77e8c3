#pragma once
// The cards of the background task list: a background removal task, a subtitle task and a model
// download, each as a row of the list or as the content of its "Task details" dialog, and the
// details contents that follow their task while the dialog is open.
//
// A row takes each new entry of its task with `setEntry` and repaints only when it differs; the
// detailed forms are built anew on a change (they are shown one at a time).

#include <memory>
#include <optional>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/features/media/subtitle_task_actions.hpp>
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/l10n/app_localizations.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::ui {
class AppStyledButton;
}

namespace velmor::features::media::detail {

class TaskSummary;

using integrations::runtime::ProcessingResourceInstall;
using integrations::runtime::ProcessingResourceRepository;
using workspace::RemovalTaskEntry;
using workspace::SubtitleTaskEntry;

// The texts of the cards' states.
[[nodiscard]] QString removalStatusText(const l10n::AppLocalizations& texts, workspace::BackgroundRemovalStatus status);
[[nodiscard]] QString subtitleStatusLine(const l10n::AppLocalizations& texts, const SubtitleTaskEntry& entry);
[[nodiscard]] QString subtitleFailureText(const l10n::AppLocalizations& texts, const std::optional<std::string>& error);
// completed ÷ total within 0 … 1; none without both or with a total under 1.
[[nodiscard]] std::optional<double> taskProgress(const std::optional<std::int64_t>& completed,
                                                 const std::optional<std::int64_t>& total);

class BackgroundRemovalTaskCard final : public QWidget {
 public:
  BackgroundRemovalTaskCard(providers::ProviderContainer& container, RemovalTaskEntry entry, bool detailed,
                            QWidget* parent = nullptr);
  ~BackgroundRemovalTaskCard() override;
  // False when it equals the entry shown.
  bool setEntry(RemovalTaskEntry entry);
  [[nodiscard]] const RemovalTaskEntry& entry() const noexcept { return entry_; }
  [[nodiscard]] TaskSummary* summary() const noexcept { return summary_; }
  [[nodiscard]] ui::AppStyledButton* cancelButton() const noexcept { return cancel_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override { return detailed_; }
  [[nodiscard]] int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void showRow();
  void showDetails();
  void requestCancel();

  providers::ProviderContainer& container_;
  RemovalTaskEntry entry_;
  bool detailed_;
  TaskSummary* summary_ = nullptr;
  QWidget* details_ = nullptr;
  ui::AppStyledButton* cancel_ = nullptr;
};

class SubtitleTaskCard final : public QWidget {
 public:
  SubtitleTaskCard(providers::ProviderContainer& container, SubtitleTaskEntry entry, bool detailed,
                   QWidget* parent = nullptr);
  ~SubtitleTaskCard() override;
  bool setEntry(SubtitleTaskEntry entry);
  [[nodiscard]] const SubtitleTaskEntry& entry() const noexcept { return entry_; }
  [[nodiscard]] TaskSummary* summary() const noexcept { return summary_; }
  // The local message, else the last action's outcome, else nothing.
  [[nodiscard]] QString messageLine() const;
  // The caption target of the task's recognition command, when it names a clip.
  [[nodiscard]] std::optional<TranscriptionClipTarget> target() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override { return detailed_; }
  [[nodiscard]] int heightForWidth(int width) const override;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<State> state_;
  SubtitleTaskEntry entry_;
  bool detailed_;
  TaskSummary* summary_ = nullptr;
};

// The details of one task: its live entry in the owner's session, shown in a detailed `Card` with
// the owner it was opened with; "No background tasks" once it is gone. `Entry` names its task by
// `taskIdOf`; one instance per task kind (removal, subtitle).
template <class Entry, class Card>
class TaskDetails final : public QWidget {
 public:
  TaskDetails(providers::ProviderContainer& container, Entry entry, QWidget* parent = nullptr);
  [[nodiscard]] Card* card() const noexcept { return card_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void show(const std::optional<Entry>& live);
  providers::ProviderContainer& container_;
  Entry opened_;
  QWidget* shown_ = nullptr;
  Card* card_ = nullptr;
};

using RemovalTaskDetails = TaskDetails<RemovalTaskEntry, BackgroundRemovalTaskCard>;
using SubtitleTaskDetails = TaskDetails<SubtitleTaskEntry, SubtitleTaskCard>;

class ResourceDownloadCard final : public QWidget {
 public:
  // `install` for a package card, none for the subtitle resource card.
  ResourceDownloadCard(providers::ProviderContainer& container,
                       std::shared_ptr<ProcessingResourceRepository> repository,
                       std::optional<ProcessingResourceInstall> install, bool detailed, QWidget* parent = nullptr);
  ~ResourceDownloadCard() override;
  [[nodiscard]] TaskSummary* summary() const noexcept { return summary_; }
  [[nodiscard]] QString title() const;
  [[nodiscard]] QString stateText() const;
  [[nodiscard]] bool downloading() const;
  [[nodiscard]] bool paused() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override { return detailed_; }
  [[nodiscard]] int heightForWidth(int width) const override;

  struct State;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<State> state_;
  bool detailed_;
  TaskSummary* summary_ = nullptr;
};

}  // namespace velmor::features::media::detail
