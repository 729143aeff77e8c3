/*
 * Puts one of two child views into a single widget: the caption form with its two language
 * selects, or the resource view while recognition or translation is not configured or an install
 * for this session runs. Two provider states, the download's and the session's own start, and the
 * session itself are listened to, and their callbacks end in refresh, which derives a snapshot and
 * updates or rebuilds the view from it. The chosen language codes live in the state, not in the
 * selects, so they survive a change of view. A run of this session that started or was cancelled
 * closes the dialog once, from a queued call.
 */
#include <velmor/features/media/transcription_dialog.hpp>

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "../processing/transcription_languages.hpp"
#include "media_texts.hpp"
#include "tasks/task_summary.hpp"
#include <velmor/features/media/subtitle_download.hpp>
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/shared/resource_download_dialog.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {

using detail::TranscriptionClipTarget;
using integrations::runtime::ProcessingResourcePackage;

namespace {

// What the dialog derives from the two start states.
struct Derived {
  // The one of the two states the view follows; the fields below are worked out from it.
  SubtitleDownloadState current = SubtitleIdle{};
  // The followed state may belong to another session's request, so installing, picking and error
  // all depend on this.
  bool owns = false;
  bool installing = false;
  bool picking = false;
  ProcessingCapability stage = ProcessingCapability::transcription;
  double progress = 0;
  // Set while installing; when null, resourceFields falls back to the default catalogue and the
  // progress fraction.
  std::shared_ptr<ProcessingResourceRepository> repository;
  bool paused = false;
  // While installing, the clip of the running request; otherwise the clip the dialog was opened
  // for.
  std::optional<TranscriptionClipTarget> target;
  std::optional<QString> error;
};

// The parts of the main view that build it anew when they change.
struct MainShape {
  QString title;
  std::optional<QString> error;
  // False without a clip or with an empty media id; the form then has no generate action and
  // State::generate stays null.
  bool hasButton = false;
  friend bool operator==(const MainShape&, const MainShape&) = default;
};

// A capability missing from the catalogue counts as 0 bytes; if it were listed twice, the first
// package would count.
std::int64_t packageBytes(const std::vector<ProcessingResourcePackage>& catalogue, ProcessingCapability capability) {
  const auto found = std::ranges::find(catalogue, capability, &ProcessingResourcePackage::capability);
  return found == catalogue.end() ? 0 : found->bytes();
}

// A failure the switch does not list falls through to no text, and the view then shows no error.
std::optional<QString> failureText(const l10n::AppLocalizations& texts, SubtitleStartFailure failure) {
  switch (failure) {
    case SubtitleStartFailure::start:
      return texts.startTranscriptionFailed();
    case SubtitleStartFailure::download:
      return texts.processingResourceDownloadFailed();
    case SubtitleStartFailure::engine:
      return texts.subtitleEngineUnavailable();
  }
  return std::nullopt;
}

}  // namespace

struct TranscriptionDialog::State {
  State(TranscriptionDialog& v, providers::ProviderContainer& c, std::shared_ptr<EditorTimelineSession> s,
        std::optional<TranscriptionClipTarget> t, QWidget* o)
      : view(v), container(c), session(std::move(s)), key(session), target(std::move(t)), opener(o) {}

  TranscriptionDialog& view;
  providers::ProviderContainer& container;
  std::shared_ptr<EditorTimelineSession> session;
  // Initialised from the member session, so it must stay declared after it: the constructor's
  // parameter has been moved from by then.
  TimelineSessionKey key;
  std::optional<TranscriptionClipTarget> target;
  // Becomes null if the opener is destroyed while the dialog is up; used to find the host of the
  // started notice.
  QPointer<QWidget> opener;
  // Starting choices; the constructor replaces both with the languages of a run already busy for
  // this session.
  std::string source = "auto";
  std::string translation = "none";
  // Set with the first started or cancelled state of this session, so that later ones do not queue
  // a second close.
  bool handled = false;
  // Gives back the views lease taken in the constructor; called once, by the destructor.
  std::function<void()> release;
  providers::Subscription downloadWatch;
  providers::Subscription startWatch;
  editor::EditorListener sessionListener;
  // Owned by the state alone; the session listener and the cancel coroutine keep weak copies,
  // which expire with it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Whichever of main and resource is up, as a plain widget: a child of the view, sized by adopt
  // and resizeEvent.
  QWidget* shown = nullptr;
  ui::AppDialog* main = nullptr;
  // The selects belong to main's content, so clearShown has to null them whenever that view is
  // taken down.
  ui::AppSelect<std::string>* sourceSelect = nullptr;
  ui::AppSelect<std::string>* translationSelect = nullptr;
  ui::AppStyledButton* generate = nullptr;
  shared::ProcessingResourceDownloadDialog* resource = nullptr;
  // What main was built from; empty means the next showMain builds anew.
  std::optional<MainShape> mainShape;

  [[nodiscard]] const l10n::AppLocalizations& texts() const { return detail::textsOf(&view); }
  SubtitleDownload& download() { return container.notifier(subtitleDownloadProvider); }
  SubtitleStart& start() { return container.notifier(subtitleStartProvider(key)); }

  // Also false when the session has no transcriptions object, which leads to the resource view.
  [[nodiscard]] bool recognitionConfigured() const {
    const auto* own = session->transcriptions();
    return own != nullptr && own->recognitionAvailable();
  }
  [[nodiscard]] bool translationConfigured() const {
    const auto* own = session->transcriptions();
    return own != nullptr && own->translationAvailable();
  }
  // One unfinished transcription or translation task is enough to lock the selects and the
  // generate button.
  [[nodiscard]] bool sessionBusy() const {
    const auto* own = session->transcriptions();
    if (own == nullptr) return false;
    const auto running = [](const auto& task) { return !task->terminal(); };
    return std::ranges::any_of(own->transcriptionTaskList(), running) ||
           std::ranges::any_of(own->translationTaskList(), running);
  }
  // Gates the generate button but not the selects.
  [[nodiscard]] bool editable() const { return !session->disposed() && !session->closing(); }

  Derived derive();
  SubtitleRequest request(const Derived& d) const;
  void refresh();
  void showMain(const Derived& d);
  void buildMain(const MainShape& shape);
  void updateSelects(bool enabled);
  void showResource(const Derived& d);
  shared::ProcessingResourceDownloadDialog::Fields resourceFields(const Derived& d);
  // Takes the current view down (hidden now, deleted later) and forgets its parts.
  void clearShown();
  void adopt(QWidget* next);
  void onState(const SubtitleDownloadState& next);
  // Once: a dismissed dialog may stay on screen while its route closes, but no longer counts as
  // shown.
  void dismiss() {
    if (dismissed) return;
    dismissed = true;
    if (view.onDismiss) view.onDismiss();
  }
  bool dismissed = false;
  void cancelFromResourceView(bool installing);
};

// Merges both provider states. A busy download of this session wins; otherwise the start state
// does, unless it is idle, and then the download state is followed. Example: session A downloads
// and B's start state is idle. In B's dialog current is A's download, owns is false, and so
// installing is false too and B's form is not replaced.
Derived TranscriptionDialog::State::derive() {
  Derived d;
  const SubtitleDownloadState& downloadState = container.read(subtitleDownloadProvider);
  const SubtitleDownloadState& startState = container.read(subtitleStartProvider(key));
  const SubtitleRequest* downloadRequest = requestOf(downloadState);
  if (downloadRequest != nullptr && downloadRequest->belongsTo(session.get()) && busy(downloadState)) {
    d.current = downloadState;
  } else {
    d.current = std::holds_alternative<SubtitleIdle>(startState) ? downloadState : startState;
  }
  // Taken from the copy in d, so request and downloading point into d.current for the rest of the
  // method.
  const SubtitleRequest* request = requestOf(d.current);
  d.owns = request != nullptr && request->belongsTo(session.get());
  const auto* downloading = std::get_if<SubtitleDownloading>(&d.current);
  d.installing = d.owns && downloading != nullptr;
  d.picking = d.owns && std::holds_alternative<SubtitleStarting>(d.current);
  if (d.installing) {
    d.stage = downloading->stage;
    d.progress = downloading->progress;
    d.repository = downloading->repository;
    d.paused = downloading->paused;
  }
  // A running install keeps the clip it was started for, even if this dialog was opened for
  // another one. Installing implies owns, so request is not null here.
  d.target = d.installing ? request->target : target;
  if (const auto* failed = std::get_if<SubtitleFailed>(&d.current); failed != nullptr && d.owns) {
    d.error = failureText(texts(), failed->failure);
  }
  return d;
}

// Combines the snapshot's clip with the codes chosen at the time of the call, which is why the
// buttons derive again when pressed.
SubtitleRequest TranscriptionDialog::State::request(const Derived& d) const {
  SubtitleRequest r;
  r.session = key;
  // With a clip its own sequence counts, not the one that happens to be active in the session.
  r.sequence = d.target ? std::optional(d.target->sequence) : session->activeSequenceId();
  r.target = d.target;
  r.language = source;
  r.targetLanguage = translation;
  return r;
}

void TranscriptionDialog::State::clearShown() {
  if (shown != nullptr) {
    // Hidden now and deleted later: one of its buttons may be running the callback that got here.
    shown->hide();
    shown->deleteLater();
  }
  // The old widgets exist until the event loop deletes them, but must not be reached from here any
  // more. With resource and mainShape empty, the next show call builds instead of updating.
  shown = nullptr;
  main = nullptr;
  sourceSelect = translationSelect = nullptr;
  generate = nullptr;
  resource = nullptr;
  mainShape.reset();
}

// The view has no layout, so the child gets its rectangle by hand; the size hint comes from the
// child as well, hence updateGeometry.
void TranscriptionDialog::State::adopt(QWidget* next) {
  shown = next;
  shown->setGeometry(view.rect());
  shown->show();
  view.updateGeometry();
}

// The form needs recognition and translation both configured, even with the translation left at
// "none". An install of this session keeps the resource view up until it ends.
void TranscriptionDialog::State::refresh() {
  const Derived d = derive();
  if (recognitionConfigured() && translationConfigured() && !d.installing) {
    showMain(d);
  } else {
    showResource(d);
  }
}

void TranscriptionDialog::State::showMain(const Derived& d) {
  const l10n::AppLocalizations& t = texts();
  const bool hasMedia = d.target.has_value() && !d.target->mediaId.empty();
  const MainShape shape{d.target ? t.generateCaptions() : t.transcribe(), d.error, hasMedia};
  // An empty mainShape differs from every shape, so a reset forces a rebuild even when title,
  // error and button are the same. With an equal shape the widgets stay and only their
  // configuration is updated.
  if (main == nullptr || mainShape != shape) buildMain(shape);
  const bool menus = !sessionBusy() && !d.picking;
  updateSelects(menus);
  if (generate != nullptr) generate->setEnabled(menus && editable());
}

void TranscriptionDialog::State::buildMain(const MainShape& shape) {
  const l10n::AppLocalizations& t = texts();
  // Has to run before the new dialog is made: it nulls the select pointers that the content
  // callback fills and empties mainShape, which is set again below.
  clearShown();
  ui::AppDialog::Config config;
  config.title = shape.title.toStdString();
  config.width = kWidth;
  config.content = [this, shape](QWidget* parent) -> QWidget* {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Takes the member pointer by reference, so one lambda fills both. The select starts with a
    // label alone; its value and options come from updateSelects.
    const auto field = [&](const QString& label, ui::AppSelect<std::string>*& select, const char* key) {
      ui::AppSelect<std::string>::Config c;
      c.label = label.toStdString();
      select = new ui::AppSelect<std::string>(std::move(c));
      select->setObjectName(QString::fromLatin1(key));
      ui::AppField::Config labelled;
      labelled.label = label.toStdString();
      labelled.child = select;
      layout->addWidget(new ui::AppField(std::move(labelled), column));
    };
    // Asks texts() again because the callback captures this and the shape, not the local t.
    field(texts().sourceLanguage(), sourceSelect, "transcription-source-language");
    field(texts().translationLanguage(), translationSelect, "transcription-translation-language");
    if (shape.error) {
      auto* error = detail::cardLabel(*shape.error, ui::AppTheme::of(parent).textTheme.bodyMedium,
                                      ui::AppTheme::of(parent).scheme.error, column);
      error->setObjectName(QStringLiteral("transcription-error-text"));
      layout->addWidget(error);
    }
    return column;
  };
  if (shape.hasButton) {
    ui::AppDialogAction action;
    action.label = t.generateCaptions().toStdString();
    action.kind = ui::AppDialogAction::Kind::filled;
    action.key = "transcription-generate";
    // Derives at the press rather than at the build, since the followed state may have changed
    // without a new shape.
    action.onPressed = [this] {
      const Derived d = derive();
      start().start(request(d)).detach();
    };
    config.actions.push_back(std::move(action));
  }
  auto* dialog = new ui::AppDialog(std::move(config), &view);
  adopt(dialog);
  main = dialog;
  mainShape = shape;
  if (shape.hasButton) generate = dialog->actionButtons().back();
  // Gives the fresh selects their values and options; showMain then applies the real enabled
  // state.
  updateSelects(true);
}

// The options of each select depend on the code chosen in the other, so both are configured on
// each call, whichever one changed.
void TranscriptionDialog::State::updateSelects(bool enabled) {
  if (sourceSelect == nullptr || translationSelect == nullptr) return;
  const l10n::AppLocalizations& t = texts();
  const auto configure = [&](ui::AppSelect<std::string>* select, const QString& label, std::string value,
                             std::vector<ui::AppSelectOption<std::string>> options, bool source) {
    ui::AppSelect<std::string>::Config c;
    c.value = std::move(value);
    c.options = std::move(options);
    c.label = label.toStdString();
    c.emptyLabel = t.noMatchingOptions().toStdString();
    c.searchable = true;
    c.searchHint = t.searchOptions(label).toStdString();
    c.filled = true;
    // A locked select gets no callback, so a choice in it cannot reach the state.
    if (enabled) {
      c.onChanged = [this, source](const std::string& code) {
        (source ? this->source : translation) = code;
        refresh();
      };
    }
    // Functions cannot be compared, so only the presence of onChanged is. That is enough, because
    // a given select's callback always captures the same two values. Returning here leaves the
    // select alone on notifications that change nothing for it.
    if (select->config().value == c.value && select->config().options == c.options &&
        !select->config().onChanged == !c.onChanged && select->config().label == c.label) {
      return;
    }
    select->setConfig(std::move(c));
  };
  configure(sourceSelect, t.sourceLanguage(), source, detail::sourceLanguageOptions(t, translation), true);
  configure(translationSelect, t.translationLanguage(), translation, detail::translationLanguageOptions(t, source),
            false);
}

// Takes sizes and progress from the repository of a running install, and from the default
// catalogue when there is none.
shared::ProcessingResourceDownloadDialog::Fields TranscriptionDialog::State::resourceFields(const Derived& d) {
  const l10n::AppLocalizations& t = texts();
  std::vector<ProcessingResourcePackage> catalogue;
  if (d.repository) {
    catalogue = d.repository->catalogue();
  } else {
    catalogue = integrations::runtime::defaultProcessingResourceCatalog(
        *container.read(integrations::runtime::processingResourceDeploymentProvider));
  }
  const std::int64_t speech = packageBytes(catalogue, ProcessingCapability::transcription);
  const std::int64_t words = packageBytes(catalogue, ProcessingCapability::translation);
  // Counts only what is not configured yet, whereas totalBytes below covers both packages without
  // a repository. With 300 bytes of speech, 500 of translation and recognition configured, needed
  // is 500 and the total 800.
  const std::int64_t needed = (recognitionConfigured() ? 0 : speech) + (translationConfigured() ? 0 : words);
  shared::ProcessingResourceDownloadDialog::Fields f;
  f.title = t.subtitleResourceDownloadTask().toStdString();
  f.description = t.subtitleResourcesRequired().toStdString();
  f.resourceLabel =
      (d.stage == ProcessingCapability::transcription ? t.speechResourceStage() : t.translationResourceStage())
          .toStdString();
  f.sizeText = t.subtitleResourcesDownloadSize(detail::qs(ui::formatResourceBytes(needed))).toStdString();
  f.downloading = d.installing;
  f.paused = d.paused;
  f.totalBytes = d.repository ? d.repository->subtitleTotalBytes() : speech + words;
  // Without a repository the fraction is turned into bytes: 0.25 of 800 gives 200.
  f.receivedBytes = d.repository
                        ? d.repository->subtitleDownloadedBytes()
                        : static_cast<std::int64_t>(std::llround(d.progress * static_cast<double>(f.totalBytes)));
  f.bytesPerSecond = d.repository ? d.repository->subtitleDownloadBytesPerSecond() : 0;
  if (d.error) f.errorText = d.error->toStdString();
  // Captured by value, so the cancel button acts on the state these fields were made from; the
  // next refresh brings a new callback.
  const bool installing = d.installing;
  f.onCancel = [this, installing] { cancelFromResourceView(installing); };
  f.onDownload = [this] {
    const Derived now = derive();
    // Clears the start state first: derive prefers one that is not idle to a download that is no
    // longer busy, so an old failure there would cover the new download's outcome.
    start().reset();
    download().start(request(now)).detach();
  };
  f.onTogglePause = [this] { download().togglePause(); };
  // Closes the dialog without touching the download, which goes on.
  f.onBackground = [this] { dismiss(); };
  f.downloadKey = "download-transcription-resource";
  f.pauseKey = "download-transcription-resource";
  f.backgroundKey = "background-transcription-resource";
  return f;
}

void TranscriptionDialog::State::showResource(const Derived& d) {
  shared::ProcessingResourceDownloadDialog::Fields fields = resourceFields(d);
  // Progress notifications land here and update the existing dialog, so its widgets are not
  // rebuilt on each of them.
  if (resource != nullptr) {
    resource->setFields(std::move(fields));
    view.updateGeometry();
    return;
  }
  clearShown();
  auto* dialog = new shared::ProcessingResourceDownloadDialog(std::move(fields), &view);
  adopt(dialog);
  resource = dialog;
}

void TranscriptionDialog::State::cancelFromResourceView(bool installing) {
  // The lambda captures nothing on purpose: its parameters are copied into the coroutine frame,
  // while captures would vanish with the lambda at the first suspension.
  const auto run = [](State* self, std::weak_ptr<bool> alive, QPointer<TranscriptionDialog> owner,
                      bool installing) -> async::Task<void> {
    // Only a running install is asked about; otherwise cancel just closes the dialog.
    if (installing) {
      auto asking = integrations::runtime::confirmResourceDownloadCancellation(owner);
      const bool confirmed = co_await std::move(asking);
      if (!confirmed) co_return;
    }
    // The question may outlast the dialog, so self must not be used before this check.
    if (alive.expired() || !owner) co_return;
    if (installing) self->download().cancel();
    // If cancelling has already queued a close through onState, that call finds dismissed set and
    // does nothing.
    self->dismiss();
  };
  run(this, alive, QPointer<TranscriptionDialog>(&view), installing).detach();
}

// Called for both provider states. A failure does not close the dialog; it reaches the view
// through refresh as an error text.
void TranscriptionDialog::State::onState(const SubtitleDownloadState& next) {
  const SubtitleRequest* request = requestOf(next);
  const bool started = std::holds_alternative<SubtitleStarted>(next);
  const bool ended = started || std::holds_alternative<SubtitleCancelled>(next);
  if (!handled && ended && request != nullptr && request->belongsTo(session.get())) {
    handled = true;
    QPointer<TranscriptionDialog> owner(&view);
    QPointer<QWidget> from = opener;
    const QString notice = texts().subtitleTaskStarted();
    // After the notification that told it, never inside it.
    QMetaObject::invokeMethod(
        &view,
        [owner, from, started, notice] {
          if (!owner || owner->state_->dismissed) return;
          // Looked up before dismiss, after which the dialog may be on its way out. The opener's
          // host is preferred, the dialog's own is the fallback.
          shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(from);
          if (host == nullptr) host = shared::ErrorNotificationHost::maybeOf(owner);
          owner->state_->dismiss();
          // A cancelled run closes the dialog without a notice.
          if (started && host != nullptr) host->showMessage(notice);
        },
        Qt::QueuedConnection);
  }
  refresh();
}

// ---- The view ------------------------------------------------------------------------------------

TranscriptionDialog::TranscriptionDialog(providers::ProviderContainer& container,
                                         std::shared_ptr<EditorTimelineSession> session,
                                         std::optional<TranscriptionClipTarget> target, QWidget* opener,
                                         QWidget* parent)
    : QWidget(parent),
      state_(std::make_unique<State>(*this, container, std::move(session), std::move(target), opener)) {
  setObjectName(QStringLiteral("transcription-dialog"));
  State& s = *state_;
  // Taken before the subscriptions, so the session keeps its views lease for the whole life of the
  // dialog.
  s.release = s.session->retainViews();
  const auto listener = [this](const SubtitleDownloadState*, const SubtitleDownloadState& next) {
    state_->onState(next);
  };
  s.downloadWatch = container.listen(subtitleDownloadProvider, listener);
  s.startWatch = container.listen(subtitleStartProvider(s.key), listener);
  // Opened over a busy run of this session, the dialog takes over that run's languages. The
  // download state is looked at first and the first match ends the search.
  for (const SubtitleDownloadState* now :
       {&container.read(subtitleDownloadProvider), &container.read(subtitleStartProvider(s.key))}) {
    const SubtitleRequest* request = requestOf(*now);
    if (request != nullptr && request->belongsTo(s.session.get()) && busy(*now)) {
      s.source = request->language;
      s.translation = request->targetLanguage;
      break;
    }
  }
  // The callback is shared with the session and may outlive the dialog, so the weak copy is tested
  // before this is used.
  s.sessionListener = std::make_shared<const std::function<void()>>([this, alive = std::weak_ptr<bool>(s.alive)] {
    if (!alive.expired()) state_->refresh();
  });
  s.session->addListener(s.sessionListener);
  // Builds the first view, after the languages were taken over so that the selects open with them.
  s.refresh();
}

TranscriptionDialog::~TranscriptionDialog() {
  State& s = *state_;
  *s.alive = false;
  // Listener and subscriptions go before the lease, so that nothing its release sets off can call
  // back into a half-destroyed dialog.
  s.session->removeListener(s.sessionListener);
  s.downloadWatch.close();
  s.startWatch.close();
  if (s.release) s.release();
}

const std::string& TranscriptionDialog::sourceLanguage() const noexcept { return state_->source; }
const std::string& TranscriptionDialog::translationLanguage() const noexcept { return state_->translation; }

// Takes the same road as a choice in the select: store the code, then refresh, which brings both
// option lists up to date.
void TranscriptionDialog::setSourceLanguage(std::string code) {
  state_->source = std::move(code);
  state_->refresh();
}

void TranscriptionDialog::setTranslationLanguage(std::string code) {
  state_->translation = std::move(code);
  state_->refresh();
}

// At most one of mainDialog and resourceDialog is non-null, because a view is built only after
// clearShown.
bool TranscriptionDialog::showsResourceView() const noexcept { return state_->resource != nullptr; }
ui::AppDialog* TranscriptionDialog::mainDialog() const noexcept { return state_->main; }
shared::ProcessingResourceDownloadDialog* TranscriptionDialog::resourceDialog() const noexcept {
  return state_->resource;
}

// Passes the question on to the current view; 0 when there is none or its height does not depend
// on the width.
int TranscriptionDialog::heightForWidth(int width) const {
  const QWidget* shown = state_->shown;
  return shown != nullptr && shown->hasHeightForWidth() ? shown->heightForWidth(width) : 0;
}

QSize TranscriptionDialog::sizeHint() const {
  const int w = static_cast<int>(kWidth);
  return {w, heightForWidth(w)};
}

void TranscriptionDialog::resizeEvent(QResizeEvent*) {
  if (state_->shown != nullptr) state_->shown->setGeometry(rect());
}

void TranscriptionDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The shape compares only title and error, which can read the same in two languages, so it is
    // emptied to force a rebuild. The resource view needs no such step: each refresh hands it
    // newly made texts.
    state_->mainShape.reset();
    state_->refresh();
  }
  QWidget::changeEvent(event);
}

async::Task<void> showTranscriptionDialog(QWidget* context, providers::ProviderContainer& container,
                                          std::shared_ptr<EditorTimelineSession> session,
                                          std::optional<TranscriptionClipTarget> target) {
  // A closed session fails here, before the route goes up.
  session->retainViews()();
  const std::function<QWidget*(ui::AppDialogRoute<bool>&)> build = [&](ui::AppDialogRoute<bool>& route) -> QWidget* {
    auto* dialog = new TranscriptionDialog(container, session, target, context, route.host());
    // Closes the route without a result; callers learn only that the dialog has ended.
    dialog->onDismiss = [&route] { route.close(std::nullopt); };
    return dialog;
  };
  // The builder captures locals by reference; they live in this coroutine's frame, which stays
  // until the awaited route has closed.
  auto showing = ui::showAppDialog<bool>(context, build);
  (void)co_await std::move(showing);
}

}  // namespace velmor::features::media
