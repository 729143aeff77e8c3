/*
 * Shows one subtitle task, a recognition or a translation, as a row or as a panel with progress,
 * captions and buttons. Two inputs drive it: the entry, replaced through setEntry, and the state
 * of the task's actions, watched through a provider keyed by session and job. Either one leads to
 * a redraw. Cancel, retry and apply run as detached coroutines that keep a shared flag, cleared by
 * the card's destructor, and check it after waiting before they touch the card again. Messages
 * come from the card's own last error first, then from the action state.
 */
#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QVBoxLayout>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "task_cards.hpp"
#include "task_summary.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/l10n/subtitle_languages.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/provider_binding.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

using workspace::TranscriptionStatus;

// Maps known error codes to translated sentences. No code gives the general failure text, and an
// unknown one is inserted into a message as it is, so a new code still shows up.
QString subtitleFailureText(const l10n::AppLocalizations& texts, const std::optional<std::string>& error) {
  if (!error) return texts.transcriptionFailed();
  if (*error == "notConfigured") return texts.transcriptionAccessFailed();
  if (*error == "noAudio") return texts.transcriptionNoAudio();
  if (*error == "invalidResult") return texts.transcriptionInvalidResult();
  if (*error == "workerExited") return texts.transcriptionWorkerExited();
  if (*error == "processingFailed") return texts.transcriptionProcessingFailed();
  return texts.transcriptionError(QString::fromStdString(*error));
}

// Gives the full status sentence. Queued and running are worded by whether the entry has a
// translation, so the same status reads as preparing media for one entry and as preparing a
// translation for another.
QString subtitleStatusLine(const l10n::AppLocalizations& texts, const SubtitleTaskEntry& entry) {
  switch (entry.status) {
    case TranscriptionStatus::queued:
      return entry.hasTranslation ? texts.preparingTranslation() : texts.preparingMedia();
    case TranscriptionStatus::running:
      return entry.hasTranslation ? texts.translatingCaptions() : texts.transcribing();
    case TranscriptionStatus::cancelling:
      return texts.cancelling();
    case TranscriptionStatus::succeeded:
      // A finished recognition with a translation still to follow is not reported as done.
      return entry.followingUp ? texts.preparingTranslation() : texts.captionsGenerated();
    case TranscriptionStatus::failed:
      // An empty optional compares unequal to the text, so a failure without a code goes on to the
      // general mapping.
      if (entry.error == "sourceLanguageUnknown") return texts.sourceLanguageUnknown();
      return subtitleFailureText(texts, entry.error);
    case TranscriptionStatus::cancelled:
      return texts.cancelled();
    case TranscriptionStatus::interrupted:
      return texts.interruptedTask();
  }
  return subtitleFailureText(texts, entry.error);
}

namespace {

// The entry's progress; none also while a translation follows a recognition already over (the
// recognition's own progress would stand still at its end).
std::optional<double> subtitleProgress(const SubtitleTaskEntry& entry) {
  if (entry.followingUp && entry.recognitionTerminal) return std::nullopt;
  return taskProgress(entry.completed, entry.total);
}

// The entry must be terminal as well as have one of these states. That makes retry and cancel
// exclusive, since cancel is offered for entries that are not terminal.
bool retryable(const SubtitleTaskEntry& entry) {
  return entry.terminal &&
         (entry.status == TranscriptionStatus::failed || entry.status == TranscriptionStatus::interrupted ||
          entry.status == TranscriptionStatus::cancelled);
}

QString rowSubtitle(const l10n::AppLocalizations& texts, const SubtitleTaskEntry& entry) {
  // The row gives a short failure text; the reason is left to the panel, which uses the full
  // status line.
  if (entry.status == TranscriptionStatus::failed) return texts.backgroundTaskFailed();
  const QString status = subtitleStatusLine(texts, entry);
  if (entry.terminal && entry.status == TranscriptionStatus::succeeded && entry.recognitionAvailable) {
    // Adds the caption count after the status, so an entry with 12 result cues gets a count of 12.
    return status + QStringLiteral(" · ") + texts.captionCount(static_cast<qint64>(entry.resultCues.size()));
  }
  return status;
}

// An exception pointer can be inspected only by throwing it again. A null pointer, another
// exception type or another code all give false.
bool isStale(const std::exception_ptr& cause) {
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const editor::CommandRejected& rejected) {
    return rejected.code() == "staleVersion";
  } catch (...) {}
  return false;
}

// Builds the line for the last action. A failure takes precedence over feedback, and an empty
// string means there is nothing to say.
QString actionMessage(const l10n::AppLocalizations& texts, const SubtitleActionsState& state) {
  if (state.failure) {
    const SubtitleActionException& failure = *state.failure;
    // Tested before the general wording, so an edit made in the meantime reads as a changed
    // timeline and not as a failed apply.
    if (isStale(failure.cause)) return texts.timelineChanged();
    const QString message = l10n::LocalizedAppMessages::errorMessage(texts, failure.cause);
    if (failure.kind == SubtitleActionKind::original) return texts.applyCaptionsError(message);
    if (failure.kind == SubtitleActionKind::translation) return texts.applyTranslatedCaptionsError(message);
    return message;
  }
  if (!state.feedback) return {};
  // Feedback without a count is shown as 0.
  const QString count = QString::number(state.feedback->cueCount.value_or(0));
  if (state.feedback->kind == SubtitleActionKind::original) return texts.captionsAdded(count);
  if (state.feedback->kind == SubtitleActionKind::translation) return texts.translatedCaptionsAdded(count);
  return {};
}

// The element id of the option chosen in "Select target clip"; none when dismissed.
async::Task<std::optional<std::string>> selectTargetClip(QWidget* context, std::vector<SubtitleCandidate> found) {
  const l10n::AppLocalizations& texts = textsOf(context);
  const QString title = texts.selectTargetClip();
  const QString fallback = texts.clip();
  // The lambdas refer to the candidate list and the texts by reference. These live in this
  // coroutine's frame, which stays suspended until the dialog has given its result.
  const std::function<QWidget*(ui::AppDialogRoute<std::string>&)> build =
      [&](ui::AppDialogRoute<std::string>& route) -> QWidget* {
    ui::AppDialog::Config config;
    config.title = title.toStdString();
    config.content = [&found, &route, fallback](QWidget* parent) -> QWidget* {
      auto* column = new QWidget(parent);
      auto* layout = new QVBoxLayout(column);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(0);
      for (const SubtitleCandidate& candidate : found) {
        // A clip without a name gets the general word, and the id is added after it, so two clips
        // of the same name can be told apart.
        const QString name = candidate.name ? QString::fromStdString(*candidate.name) : fallback;
        // Copied so that the press handler owns the id it closes the dialog with.
        const std::string id = candidate.elementId;
        auto* option =
            new ui::AppDialogOption({(name + QStringLiteral(" · ") + QString::fromStdString(id)).toStdString(),
                                     [&route, id] { route.close(id); }},
                                    column);
        option->setObjectName(QStringLiteral("select-target-clip-") + QString::fromStdString(id));
        layout->addWidget(option);
      }
      return column;
    };
    auto* dialog = new ui::AppDialog(std::move(config), route.host());
    dialog->setObjectName(QStringLiteral("select-target-clip-dialog"));
    return dialog;
  };
  auto choosing = ui::showAppDialog<std::string>(context, build);
  co_return co_await std::move(choosing);
}

}  // namespace

struct SubtitleTaskCard::State {
  State(SubtitleTaskCard& v, providers::ProviderContainer& c, const SubtitleTaskEntry& entry)
      : view(v), container(c), key{TimelineSessionKey(entry.owner.session), entry.job ? entry.job->id : ""} {}

  SubtitleTaskCard& view;
  providers::ProviderContainer& container;
  // Made once from the first entry's session and job id, or an empty id without a job. Later
  // entries don't change it, so the card keeps watching the same task's actions.
  SubtitleTaskKey key;
  // An error caught by the card itself, or a hint to place media first. It hides the provider's
  // message until the next action clears it.
  std::optional<QString> local;
  // The latest state from the provider. It keeps its default values when the entry has no session.
  SubtitleActionsState actions;
  providers::Subscription watch;
  // Shared with running coroutines, which copy the pointer. After the destructor has set it to
  // false they can still read it, though this state is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  QWidget* details = nullptr;
  ui::AppStyledButton* trailing = nullptr;
  // Tells which kind of button trailing is, and has meaning only while that pointer is set.
  bool trailingRetries = false;

  // Refers to the card's live entry, which setEntry may replace. Coroutines therefore copy what
  // they need before waiting.
  [[nodiscard]] const SubtitleTaskEntry& entry() const { return view.entry_; }
  [[nodiscard]] const l10n::AppLocalizations& texts() const { return textsOf(&view); }
  SubtitleTaskActions& notifier() { return container.notifier(subtitleTaskActionsProvider(key)); }
  // True when no action is running and the session is still open. Retry and apply need this;
  // cancel checks only that no action is running.
  [[nodiscard]] bool editable() const {
    const auto& session = entry().owner.session;
    return !actions.loading && session != nullptr && !session->disposed() && !session->closing();
  }
  void show();
  void showRow();
  void syncTrailing();
  void showDetails();
  void addProgress(QVBoxLayout* column);
  void addCaptions(QVBoxLayout* column);
  QWidget* detailButtons(QWidget* parent);
  async::Task<void> act(SubtitleActionKind kind);
  async::Task<void> applyResult(bool translated);
};

void SubtitleTaskCard::State::show() {
  if (view.detailed_) {
    showDetails();
  } else {
    showRow();
  }
}

// Runs a cancel or a retry and reports a failure. The flag, the job and the form are copied first,
// because neither the card nor its entry is certain to be the same after the wait.
async::Task<void> SubtitleTaskCard::State::act(SubtitleActionKind kind) {
  const std::shared_ptr<bool> shown = alive;
  const SubtitleJob job = entry().job;
  const bool row = !view.detailed_;
  local.reset();
  try {
    // Callers pass either retry or cancel, so whatever is not retry is treated as cancel.
    auto acting = kind == SubtitleActionKind::retry ? notifier().retry(job) : notifier().cancel(job);
    co_await std::move(acting);
  } catch (...) {
    // The flag is tested before local is written, since that member goes away with the card.
    if (!*shown) co_return;
    local = l10n::LocalizedAppMessages::errorMessage(texts(), std::current_exception());
    show();
  }
  // The panel prints the message itself. A row has no space for it, so the message goes to the
  // notification host if there is one.
  if (!*shown || !row) co_return;
  const QString line = view.messageLine();
  if (line.isEmpty()) co_return;
  if (auto* host = shared::ErrorNotificationHost::maybeOf(&view)) host->showMessage(line);
}

// Puts the recognised or translated captions on a clip. The clip comes from the recognition
// command if that names one, otherwise from a choice among the candidates. Nothing happens while
// another action is running or when the session or the job is missing.
async::Task<void> SubtitleTaskCard::State::applyResult(bool translated) {
  if (actions.loading) co_return;
  const std::shared_ptr<EditorTimelineSession> session = entry().owner.session;
  if (session == nullptr || !entry().job) co_return;
  const std::string expected = session->version();  // first: an edit made while choosing goes stale
  const std::shared_ptr<bool> shown = alive;
  const SubtitleJob job = entry().job;
  std::optional<std::string> clipId;
  // A recognition started from a clip already knows its target, so no question is asked.
  if (const auto direct = view.target(); direct && direct->clipId) clipId = direct->clipId;
  if (!clipId) {
    std::vector<SubtitleCandidate> found = notifier().candidates(job, translated);
    if (found.empty()) {
      // With no clip to choose from, the hint is kept as the card's message and the timeline stays
      // untouched.
      local = translated ? texts().placeTranslationMediaFirst() : texts().placeMediaFirst();
      show();
      co_return;
    }
    auto choosing = selectTargetClip(&view, std::move(found));
    clipId = co_await std::move(choosing);
  }
  // Covers a dismissed dialog and a card destroyed while it was open; past this point members are
  // used again.
  if (!clipId || !*shown) co_return;
  // Removes the previous message from view before the new attempt starts.
  local.reset();
  show();
  try {
    auto applying = notifier().apply(job, *clipId, expected, translated);
    co_await std::move(applying);
  } catch (...) {
    if (!*shown) co_return;
    local = l10n::LocalizedAppMessages::errorMessage(texts(), std::current_exception());
    show();
  }
}

// ---- The row -------------------------------------------------------------------------------------

void SubtitleTaskCard::State::showRow() {
  const SubtitleTaskEntry& e = entry();
  TaskSummary::Config config{QString::fromStdString(e.name), rowSubtitle(texts(), e), !e.terminal, subtitleProgress(e),
                             std::nullopt};
  if (view.summary_ == nullptr) {
    view.summary_ = new TaskSummary(std::move(config), &view);
    view.summary_->onTap = [this] {
      // The copy fixes the entry at the time of the tap, so the details builder does not read from
      // this card later.
      const SubtitleTaskEntry opened = entry();
      providers::ProviderContainer* owner = &container;
      showTaskDetails(
          &view, [owner, opened](QWidget* parent) { return new SubtitleTaskDetails(*owner, opened, parent); },
          opened.owner.session)
          .detach();
    };
  } else {
    view.summary_->setConfig(std::move(config));
  }
  // Comes after the summary is made, because the button is created as its child.
  syncTrailing();
  view.summary_->setGeometry(view.rect());
}

// Keeps the row's single button in step with the entry: cancel before the end, retry after a
// failure, interruption or cancellation, and none after success.
void SubtitleTaskCard::State::syncTrailing() {
  const SubtitleTaskEntry& e = entry();
  const bool cancels = !e.terminal;
  const bool retries = retryable(e);
  if (!cancels && !retries) {
    if (trailing != nullptr) view.summary_->setTrailing(nullptr);
    trailing = nullptr;
    return;
  }
  // Replaced only when there is no button or its kind changes. Running to failed swaps cancel for
  // retry, while running to running keeps the button and updates just its enabled state below.
  if (trailing == nullptr || trailingRetries != retries) {
    const SubtitleActionKind kind = retries ? SubtitleActionKind::retry : SubtitleActionKind::cancel;
    trailing = cardButton(
        retries ? texts().retryTask() : texts().cancel(), [this, kind] { act(kind).detach(); },
        retries ? "subtitle-task-retry" : "subtitle-task-cancel", view.summary_);
    trailingRetries = retries;
    view.summary_->setTrailing(trailing);
  }
  trailing->setEnabled(retries ? editable() : !actions.loading);
}

// ---- The detailed form ---------------------------------------------------------------------------

void SubtitleTaskCard::State::addProgress(QVBoxLayout* column) {
  const SubtitleTaskEntry& e = entry();
  const ui::ThemeData& t = ui::AppTheme::of(&view);
  const std::optional<double> progress = subtitleProgress(e);
  column->addSpacing(8);
  column->addWidget(new CardProgressBar(progress, details));
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 4, 0, 0);
  // The count of recognised captions and the recent lines describe a recognition, so they are left
  // out for an entry with a translation.
  if (!e.hasTranslation) {
    auto* recognized =
        cardLabel(texts().recognizedCaptions(e.recognizedCues), t.textTheme.bodySmall, mutedColor(t), details, false);
    recognized->setObjectName(QStringLiteral("subtitle-task-recognized"));
    line->addWidget(recognized);
  }
  line->addStretch(1);
  // Progress may be unknown, and then the bar stands without a percentage.
  if (progress) {
    auto* percent = cardLabel(percentText(*progress), t.textTheme.bodySmall, mutedColor(t), details, false);
    percent->setObjectName(QStringLiteral("subtitle-task-percent"));
    line->addWidget(percent);
  }
  column->addLayout(line);
  if (!e.hasTranslation && !e.recentCues.empty()) {
    QStringList cues;
    for (const std::string& cue : e.recentCues) cues << QString::fromStdString(cue);
    auto* recent = cardLabel(cues.join(QLatin1Char('\n')), t.textTheme.bodySmall, t.scheme.onSurface, details);
    recent->setObjectName(QStringLiteral("subtitle-task-recent"));
    column->addWidget(recent);
  }
}

void SubtitleTaskCard::State::addCaptions(QVBoxLayout* column) {
  const SubtitleTaskEntry& e = entry();
  const ui::ThemeData& t = ui::AppTheme::of(&view);
  column->addSpacing(8);
  column->addWidget(
      cardLabel(texts().captionCount(e.recognizedCues), t.textTheme.labelMedium, t.scheme.onSurface, details));
  auto* cues = new QListWidget(details);
  cues->setObjectName(QStringLiteral("subtitle-task-cues"));
  // A fixed height makes long results scroll inside the list, so the panel does not grow with the
  // number of captions.
  cues->setFixedHeight(160);
  cues->setFrameShape(QFrame::NoFrame);
  cues->setSelectionMode(QAbstractItemView::ExtendedSelection);
  cues->setFont(ui::fontOf(t.textTheme.bodySmall));
  cues->setWordWrap(true);
  // Starts from the list's own palette and changes four roles, leaving the others as they were.
  QPalette palette = cues->palette();
  palette.setColor(QPalette::Base, ui::toQColor(t.scheme.surfaceContainerLowOr()));
  palette.setColor(QPalette::Text, ui::toQColor(t.scheme.onSurface));
  palette.setColor(QPalette::Highlight, ui::toQColor(ui::sidebarColorsOf(t).highlight));
  palette.setColor(QPalette::HighlightedText, ui::toQColor(t.scheme.onSurface));
  cues->setPalette(palette);
  for (const std::string& cue : e.resultCues) cues->addItem(QString::fromStdString(cue));
  column->addWidget(cues);
}

// Collects the buttons that fit the entry and returns null when there are none, so the caller can
// leave out the spacing too.
QWidget* SubtitleTaskCard::State::detailButtons(QWidget* parent) {
  const SubtitleTaskEntry& e = entry();
  std::vector<QWidget*> buttons;
  const auto add = [&](const QString& label, std::function<void()> action, const std::string& key, bool enabled) {
    auto* button = cardButton(label, std::move(action), key, parent);
    button->setEnabled(enabled);
    buttons.push_back(button);
  };
  if (!e.terminal) {
    add(
        texts().cancel(), [this] { act(SubtitleActionKind::cancel).detach(); }, "subtitle-task-cancel",
        !actions.loading);
  }
  if (retryable(e)) {
    add(texts().retryTask(), [this] { act(SubtitleActionKind::retry).detach(); }, "subtitle-task-retry", editable());
  }
  // Applying depends on a result being available and not on the task having ended, so recognised
  // captions can be offered while a translation is still running.
  if (e.recognitionAvailable) {
    add(
        texts().applyOriginalCaptions(), [this] { applyResult(false).detach(); }, "subtitle-task-apply-original",
        editable());
  }
  if (e.translationAvailable) {
    add(
        texts().applyTranslatedCaptions(), [this] { applyResult(true).detach(); }, "subtitle-task-apply-translated",
        editable());
  }
  return buttons.empty() ? nullptr : buttonRow(buttons, parent);
}

void SubtitleTaskCard::State::showDetails() {
  const SubtitleTaskEntry& e = entry();
  const ui::ThemeData& t = ui::AppTheme::of(&view);
  retire(details);  // a button of it may be the one being pressed
  // Assigned before the sections are added, because the progress and caption helpers use it as the
  // parent of their widgets.
  details = new QWidget(&view);
  auto* column = new QVBoxLayout(details);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(cardLabel(QString::fromStdString(e.name), t.textTheme.titleSmall, t.scheme.onSurface, details));
  column->addWidget(cardLabel(ownerName(e.owner), t.textTheme.bodySmall, mutedColor(t), details));
  column->addSpacing(8);
  auto* status = cardLabel(subtitleStatusLine(texts(), e), t.textTheme.bodyMedium, t.scheme.onSurface, details);
  status->setObjectName(QStringLiteral("subtitle-task-status"));
  column->addWidget(status);
  if (!e.terminal) addProgress(column);
  column->addSpacing(8);
  const auto language = [&](const QString& label, const std::string& code) {
    const QString name = l10n::LocalizedSubtitleLanguages::subtitleLanguageName(texts(), qs(code));
    column->addWidget(cardLabel(label + QStringLiteral(": ") + name, t.textTheme.bodySmall, mutedColor(t), details));
  };
  // A missing source language is looked up under the code for automatic detection, so this line is
  // shown in either case.
  language(texts().sourceLanguage(), e.sourceLanguage.value_or("auto"));
  // The code "none" means that no translation was asked for, and its line is left out.
  if (e.targetLanguage != "none") language(texts().translationLanguage(), e.targetLanguage);
  if (e.recognitionAvailable) addCaptions(column);
  if (const QString line = view.messageLine(); !line.isEmpty()) {
    column->addSpacing(8);
    auto* message = cardLabel(line, t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr(), details);
    message->setObjectName(QStringLiteral("subtitle-task-message"));
    column->addWidget(message);
  }
  if (QWidget* buttons = detailButtons(details)) {
    column->addSpacing(8);
    column->addWidget(buttons);
  }
  details->setGeometry(view.rect());
  details->show();
  view.updateGeometry();
}

// ---- The card ------------------------------------------------------------------------------------

SubtitleTaskCard::SubtitleTaskCard(providers::ProviderContainer& container, SubtitleTaskEntry entry, bool detailed,
                                   QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)), detailed_(detailed) {
  // Built from the member, since the parameter has already been moved from in the initialiser
  // list.
  state_ = std::make_unique<State>(*this, container, entry_);
  setObjectName(QStringLiteral("subtitle-task-") + QString::fromStdString(state_->key.taskId));
  // Without a session there is nothing to watch. The actions keep their defaults, and editable()
  // stays false, which disables retry and apply.
  if (entry_.owner.session != nullptr) {
    const auto& provider = subtitleTaskActionsProvider(state_->key);
    state_->watch = container.listen(provider, [this](const SubtitleActionsState*, const SubtitleActionsState& next) {
      state_->actions = next;
      state_->show();
    });
    // Read after the listener is in place, so a change between the two steps is not missed.
    state_->actions = container.read(provider);
  }
  state_->show();
}

// Tells coroutines still waiting that the card is gone, so they return without touching it.
SubtitleTaskCard::~SubtitleTaskCard() { *state_->alive = false; }

// Returns whether anything changed. An equal entry causes no redraw, which leaves the panel's list
// with its selection and scroll position.
bool SubtitleTaskCard::setEntry(SubtitleTaskEntry entry) {
  if (entry == entry_) return false;
  entry_ = std::move(entry);
  state_->show();
  return true;
}

// The card's own message wins over the one from the action state; the result is empty when neither
// exists.
QString SubtitleTaskCard::messageLine() const {
  if (state_->local) return *state_->local;
  return actionMessage(state_->texts(), state_->actions);
}

// Gives the clip the recognition was made for, or nothing if the job, the recognition, its command
// or the clip id is missing. The tests run in that order because each one reads through the one
// before.
std::optional<TranscriptionClipTarget> SubtitleTaskCard::target() const {
  if (!entry_.job || !entry_.job->recognition || !entry_.job->recognition->command) return std::nullopt;
  const auto& command = *entry_.job->recognition->command;
  if (!command.clipId()) return std::nullopt;
  return TranscriptionClipTarget{entry_.job->sequence, command.clipId(), command.mediaId(), entry_.name,
                                 command.audioStream()};
}

QSize SubtitleTaskCard::sizeHint() const {
  if (summary_ != nullptr) return summary_->sizeHint();
  // The panel's height depends on how its labels wrap, so it is measured at a nominal width of
  // 480.
  return {480, heightForWidth(480)};
}

int SubtitleTaskCard::heightForWidth(int width) const {
  if (summary_ != nullptr) return summary_->sizeHint().height();
  const QWidget* column = state_->details;
  // Before the first panel is built there is nothing to measure, and the height is 0.
  if (column == nullptr || column->layout() == nullptr) return 0;
  const QLayout* layout = column->layout();
  return layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
}

// The children are placed by hand, so a resize has to be passed on to whichever form exists.
void SubtitleTaskCard::resizeEvent(QResizeEvent*) {
  if (summary_ != nullptr) summary_->setGeometry(rect());
  if (state_->details != nullptr) state_->details->setGeometry(rect());
}

}  // namespace velmor::features::media::detail
