/*
 * Shows one resource download as a row or a panel: either a capability's package install or, when
 * no install is given, the shared subtitle resources. The card subscribes to the resource snapshot
 * reduced to the part it follows. A new part is stored, turned by shown() into title, text, flags
 * and progress, and then drawn in the chosen form. The buttons act on the repository and do not
 * redraw; the change comes back through the subscription. The state object has to exist before the
 * subscription, and its part has to be filled before the first draw.
 */
#include <algorithm>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "../media_parts.hpp"
#include "../media_texts.hpp"
#include "task_cards.hpp"
#include "task_summary.hpp"
#include <velmor/features/media/subtitle_download.hpp>
#include <velmor/features/media/transcription_dialog.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/shared/provider_binding.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::detail {

using integrations::runtime::ProcessingResourcesSnapshot;
using integrations::runtime::ProcessingResourceState;

namespace {

// The part of the resource snapshot one card follows.
struct CardPart {
  // Filled for a capability card and left empty for the subtitle card, which uses the subtitle
  // fields below instead.
  std::vector<ProcessingResourceInstall> installs;
  bool paused = false;
  // Stays 0 when the snapshot has no rate for the capability.
  std::int64_t rate = 0;
  bool subtitleDownloading = false;
  bool subtitlePaused = false;
  std::int64_t subtitleDownloadedBytes = 0;
  std::int64_t subtitleTotalBytes = 0;
  std::int64_t subtitleBytesPerSecond = 0;
  // Compares the whole part, so two snapshots that differ only in some other capability give equal
  // parts.
  friend bool operator==(const CardPart&, const CardPart&) = default;
};

// Copies one half of the snapshot and leaves the other at its defaults: the subtitle fields
// without a capability, otherwise the installs, pause flag and rate of that capability.
CardPart partOf(const ProcessingResourcesSnapshot& snapshot, const std::optional<ProcessingCapability>& capability) {
  CardPart part;
  if (!capability) {
    part.subtitleDownloading = snapshot.subtitleDownloading;
    part.subtitlePaused = snapshot.subtitlePaused;
    part.subtitleDownloadedBytes = snapshot.subtitleDownloadedBytes;
    part.subtitleTotalBytes = snapshot.subtitleTotalBytes;
    part.subtitleBytesPerSecond = snapshot.subtitleBytesPerSecond;
    return part;
  }
  for (const ProcessingResourceInstall& install : snapshot.installs) {
    if (install.package.capability == *capability) part.installs.push_back(install);
  }
  part.paused = snapshot.paused.contains(*capability);
  if (const auto rate = snapshot.rates.find(*capability); rate != snapshot.rates.end()) part.rate = rate->second;
  return part;
}

// What a card shows, worked out from its part.
struct Shown {
  QString title;
  QString state;
  // Remains true during a pause; paused narrows it down and is not an alternative to it.
  bool downloading = false;
  bool paused = false;
  bool failed = false;
  std::optional<errors::AppFailure> failure;
  ui::ResourceDownloadProgress::Config progress;
};

}  // namespace

struct ResourceDownloadCard::State {
  State(ResourceDownloadCard& v, providers::ProviderContainer& c, std::shared_ptr<ProcessingResourceRepository> r,
        std::optional<ProcessingResourceInstall> i)
      : view(v), container(c), repository(std::move(r)), own(std::move(i)) {}

  // The card owns this state, so the reference back to it holds for the state's whole life.
  ResourceDownloadCard& view;
  providers::ProviderContainer& container;
  std::shared_ptr<ProcessingResourceRepository> repository;
  // This is the record as it was at construction. It supplies the package id and capability, and
  // stands in when the live part has no matching record.
  std::optional<ProcessingResourceInstall> own;  // none: the subtitle resource card
  CardPart part;
  QWidget* details = nullptr;
  // Empty until the first row is drawn, and an empty value differs from any pair, so the first
  // draw builds the buttons.
  std::optional<std::pair<bool, bool>> rowButtons;  // (downloading, paused) of the row's buttons

  [[nodiscard]] std::optional<ProcessingCapability> capability() const {
    if (!own) return std::nullopt;
    return own->package.capability;
  }
  [[nodiscard]] const l10n::AppLocalizations& texts() const { return textsOf(&view); }
  // Finds the live record by package id, because several packages can share a capability. If the
  // part lacks it, the record from construction is returned. Call this only when own is set, and
  // don't keep the reference past the next update, which replaces the part it may point into.
  [[nodiscard]] const ProcessingResourceInstall& current() const {
    const auto found = std::ranges::find(part.installs, own->package.id,
                                         [](const ProcessingResourceInstall& i) { return i.package.id; });
    return found == part.installs.end() ? *own : *found;
  }
  [[nodiscard]] Shown shown() const;
  void show();
  void showRow(const Shown& s);
  void showDetails(const Shown& s);
  [[nodiscard]] std::vector<QWidget*> buttons(const Shown& s, QWidget* parent, bool retryAlone);
  void tap();
  void togglePause(bool shownPaused);
  void retry();
  void requestCancel();
};

// Works out what both forms and the public getters show, from the current part alone. It changes
// nothing, so it can be called at any time after the state is made.
Shown ResourceDownloadCard::State::shown() const {
  const l10n::AppLocalizations& t = texts();
  Shown s;
  if (!own) {
    s.title = t.subtitleResourceDownloadTask();
    s.downloading = part.subtitleDownloading;
    // A pause flag counts only during a download. A leftover flag on a finished one would
    // otherwise read as paused.
    s.paused = s.downloading && part.subtitlePaused;
    // The subtitle fields carry no failure, so whatever is not downloading reads as completed.
    s.state = s.paused ? t.downloadPaused() : s.downloading ? t.downloadingResource() : t.backgroundTaskCompleted();
    s.progress = {part.subtitleDownloadedBytes, part.subtitleTotalBytes, {}, s.paused, part.subtitleBytesPerSecond};
  } else {
    const ProcessingResourceInstall& record = current();
    // Background removal gets a translated title; other packages show the name from their record.
    s.title = record.package.capability == ProcessingCapability::backgroundRemoval
                  ? t.backgroundRemovalDownloadTask()
                  : QString::fromStdString(record.package.name);
    s.downloading = record.state == ProcessingResourceState::downloading;
    s.paused = s.downloading && part.paused;
    s.failed = record.state == ProcessingResourceState::failed;
    s.failure = record.error;
    switch (record.state) {
      // The card stands for a download task, so a record that is back to not installed is worded
      // as cancelled.
      case ProcessingResourceState::notInstalled:
        s.state = t.cancelled();
        break;
      case ProcessingResourceState::downloading:
        s.state = t.downloadingResource();
        break;
      case ProcessingResourceState::installed:
        s.state = t.backgroundTaskCompleted();
        break;
      case ProcessingResourceState::failed:
        s.state = t.backgroundTaskFailed();
        break;
    }
    // Placed after the switch because a paused record still has the downloading state, whose text
    // this replaces.
    if (s.paused) s.state = t.downloadPaused();
    s.progress = {record.downloadedBytes, record.package.bytes(), {}, s.paused, part.rate};
  }
  // The progress widget shows its own status text, so the pause wording is handed to it as well.
  // Otherwise its status stays empty.
  if (s.paused) s.progress.status = t.downloadPaused().toStdString();
  return s;
}

void ResourceDownloadCard::State::show() {
  const Shown s = shown();
  if (view.detailed_) {
    showDetails(s);
  } else {
    showRow(s);
  }
}

// Returns pause or resume plus cancel during a download, else a retry button, or nothing. With
// retryAlone the retry depends only on no download running; without it the record must also have
// failed. The buttons are children of the given parent, and the caller puts them in a layout.
std::vector<QWidget*> ResourceDownloadCard::State::buttons(const Shown& s, QWidget* parent, bool retryAlone) {
  std::vector<QWidget*> made;
  if (s.downloading) {
    // Captured by value, so a press does what the label said when the button was drawn, even if
    // the state has moved on since.
    const bool paused = s.paused;
    made.push_back(cardButton(
        paused ? texts().resumeDownload() : texts().pauseDownload(), [this, paused] { togglePause(paused); },
        "background-download-pause-button", parent));
    made.push_back(cardButton(texts().cancel(), [this] { requestCancel(); }, "background-download-cancel", parent));
  } else if (retryAlone || s.failed) {
    made.push_back(cardButton(texts().retryTask(), [this] { retry(); }, "background-download-retry", parent));
  }
  return made;
}

void ResourceDownloadCard::State::showRow(const Shown& s) {
  TaskSummary::Config config{s.title, s.state, s.downloading, std::nullopt, std::nullopt};
  // Progress is passed only during a download; after it the row has just the title and the state
  // text.
  if (s.downloading) config.downloadProgress = s.progress;
  if (view.summary_ == nullptr) {
    view.summary_ = new TaskSummary(std::move(config), &view);
    view.summary_->onTap = [this] { tap(); };
  } else {
    view.summary_->setConfig(std::move(config));
  }
  // Buttons are rebuilt only when one of the two flags changes. Going from 10 to 11 bytes leaves
  // the pair at (true, false), so the buttons stay and a press in progress is not lost. The pair
  // is enough as a key because retryAlone is true here, which makes a failure irrelevant to the
  // choice.
  if (rowButtons != std::pair{s.downloading, s.paused}) {
    rowButtons = std::pair{s.downloading, s.paused};
    auto* trailing = new QWidget(view.summary_);
    auto* line = new QHBoxLayout(trailing);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    for (QWidget* button : buttons(s, trailing, true)) line->addWidget(button);
    view.summary_->setTrailing(trailing);
  }
  view.summary_->setGeometry(view.rect());
}

void ResourceDownloadCard::State::showDetails(const Shown& s) {
  const ui::ThemeData& t = ui::AppTheme::of(&view);
  // The old panel may hold the button whose press led to this redraw, so it is retired rather than
  // deleted directly.
  retire(details);
  details = new QWidget(&view);
  auto* column = new QVBoxLayout(details);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(cardLabel(s.title, t.textTheme.titleSmall, t.scheme.onSurface, details));
  column->addSpacing(8);
  // During a download the progress widget takes the place of this line, and a pause is reported
  // through its status.
  if (!s.downloading) {
    auto* state = cardLabel(s.state, t.textTheme.bodyMedium, t.scheme.onSurface, details);
    state->setObjectName(QStringLiteral("download-task-state"));
    column->addWidget(state);
  }
  if (s.failure) {
    auto* error = cardLabel(l10n::LocalizedAppMessages::failureMessage(texts(), *s.failure), t.textTheme.bodyMedium,
                            t.scheme.error, details);
    error->setObjectName(QStringLiteral("download-task-error"));
    column->addWidget(error);
  }
  if (s.downloading) {
    auto* progress = new ui::ResourceDownloadProgress(s.progress, details);
    progress->setObjectName(QStringLiteral("task-download-progress"));
    column->addWidget(progress);
  }
  // An empty list adds neither the spacing nor the row, so a finished download leaves no gap at
  // the bottom.
  if (const std::vector<QWidget*> made = buttons(s, details, false); !made.empty()) {
    column->addSpacing(4);
    column->addWidget(buttonRow(made, details));
  }
  details->setGeometry(view.rect());
  details->show();
  view.updateGeometry();
}

// A tap on the subtitle card goes back to the transcription dialog if a busy request still has an
// open session. In all other cases it opens the detailed form of this card.
void ResourceDownloadCard::State::tap() {
  if (!own) {
    const SubtitleDownloadState& download = container.read(subtitleDownloadProvider);
    const SubtitleRequest* request = requestOf(download);
    // The request holds its session weakly. Locking gives null if it is gone, and otherwise keeps
    // it alive through the checks and the call below.
    const std::shared_ptr<EditorTimelineSession> session = request ? request->session.lock() : nullptr;
    if (busy(download) && session != nullptr && !session->disposed() && !session->closing()) {
      showTranscriptionDialog(&view, container, session, std::nullopt).detach();
      return;
    }
  }
  providers::ProviderContainer* owner = &container;
  std::shared_ptr<ProcessingResourceRepository> repo = repository;
  std::optional<ProcessingResourceInstall> install;
  // Read afresh from the repository, so the panel starts from the present record and not from the
  // one this card was built with.
  if (own) install = repository->installFor(own->package.capability);
  // The builder captures copies and the container's address but not this state, so it does not
  // depend on the row still existing.
  showTaskDetails(&view, [owner, repo, install](QWidget* parent) {
    return new ResourceDownloadCard(*owner, repo, install, true, parent);
  }).detach();
}

// The argument is what the pressed button showed. A button drawn as pause passes false and asks
// for a pause, even if the download was paused elsewhere in the meantime.
void ResourceDownloadCard::State::togglePause(bool shownPaused) {
  if (!own) {
    if (shownPaused) {
      repository->resumeSubtitleResources();
    } else {
      repository->pauseSubtitleResources();
    }
    return;
  }
  if (shownPaused) {
    repository->resumeDownload(own->package.capability);
  } else {
    repository->pauseDownload(own->package.capability);
  }
}

void ResourceDownloadCard::State::retry() {
  if (!own) return;
  // The coroutine holds its own reference to the repository, so the attempt continues if the card
  // is closed. Being detached, it has no caller to receive an exception, which is why nothing may
  // leave it.
  const auto run = [](std::shared_ptr<ProcessingResourceRepository> repo,
                      ProcessingCapability capability) -> async::Task<void> {
    try {
      auto ensuring = repo->ensureAvailable(capability);
      (void)co_await std::move(ensuring);
    } catch (...) {
      // The install record shows how it ended.
    }
  };
  run(repository, own->package.capability).detach();
}

// Asks for confirmation first. After the answer the coroutine uses the repository and the
// capability it was given, not the card, so the card may be gone by then.
void ResourceDownloadCard::State::requestCancel() {
  const auto run = [](QWidget* context, std::shared_ptr<ProcessingResourceRepository> repo,
                      std::optional<ProcessingCapability> capability) -> async::Task<void> {
    auto asking = integrations::runtime::confirmResourceDownloadCancellation(context);
    // Declining ends the coroutine with the download untouched.
    if (!co_await std::move(asking)) co_return;
    // The download may have ended while the question was open.
    if (!capability) {
      if (repo->subtitleDownloading()) repo->cancelSubtitleResources();
    } else if (repo->installFor(*capability).state == ProcessingResourceState::downloading) {
      repo->cancel(*capability);
    }
  };
  run(&view, repository, capability()).detach();
}

// ---- The card ------------------------------------------------------------------------------------

ResourceDownloadCard::ResourceDownloadCard(providers::ProviderContainer& container,
                                           std::shared_ptr<ProcessingResourceRepository> repository,
                                           std::optional<ProcessingResourceInstall> install, bool detailed,
                                           QWidget* parent)
    : QWidget(parent), detailed_(detailed) {
  state_ = std::make_unique<State>(*this, container, std::move(repository), std::move(install));
  setObjectName(state_->own ? QStringLiteral("download-task-") + QString::fromStdString(state_->own->package.id)
                            : QStringLiteral("download-task-subtitles"));
  const std::optional<ProcessingCapability> capability = state_->capability();
  // The capability is captured by value because the selector is used after the constructor has
  // returned.
  const auto select = [capability](const ProcessingResourcesSnapshot& snapshot) {
    return partOf(snapshot, capability);
  };
  // The returned value seeds the part; later ones arrive through the callback, which stores before
  // drawing because drawing reads the stored part.
  state_->part = shared::bindSelection(this, container,
                                       integrations::runtime::processingResourcesProvider(state_->repository.get()),
                                       select, std::function<void(const CardPart&)>([this](const CardPart& next) {
                                         state_->part = next;
                                         state_->show();
                                       }));
  // The callback serves later changes, so the first draw is made explicitly.
  state_->show();
}

ResourceDownloadCard::~ResourceDownloadCard() = default;

// These getters work from the current part and not from the widgets, so they give the same answers
// in both forms.
QString ResourceDownloadCard::title() const { return state_->shown().title; }
QString ResourceDownloadCard::stateText() const { return state_->shown().state; }
bool ResourceDownloadCard::downloading() const { return state_->shown().downloading; }
bool ResourceDownloadCard::paused() const { return state_->shown().paused; }

QSize ResourceDownloadCard::sizeHint() const {
  // The summary exists only in the row form, so testing it tells which form is being measured.
  if (summary_ != nullptr) return summary_->sizeHint();
  return {480, heightForWidth(480)};
}

int ResourceDownloadCard::heightForWidth(int width) const {
  if (summary_ != nullptr) return summary_->sizeHint().height();
  const QWidget* column = state_->details;
  // Reports no height until a panel has been built.
  if (column == nullptr || column->layout() == nullptr) return 0;
  const QLayout* layout = column->layout();
  return layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
}

// Neither form sits in a layout of the card, so both are stretched to the card by hand.
void ResourceDownloadCard::resizeEvent(QResizeEvent*) {
  if (summary_ != nullptr) summary_->setGeometry(rect());
  if (state_->details != nullptr) state_->details->setGeometry(rect());
}

}  // namespace velmor::features::media::detail
