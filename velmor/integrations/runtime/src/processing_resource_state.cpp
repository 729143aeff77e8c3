/*
 * Copies the state of a processing resource repository into one value that can be hashed, printed
 * and published through a provider. The notifier takes a first snapshot when it is built, then
 * replaces it with a whole new one whenever the repository notifies, until its reference is
 * disposed. Control flows one way here: the repository changes, the listener fires, and the state
 * is set again. Separately, a coroutine asks the user in a localized dialog whether a download
 * should be cancelled; it returns the answer and leaves the cancelling to its caller.
 */
#include <velmor/integrations/runtime/processing_resource_state.hpp>

#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/dialog.hpp>

namespace velmor::integrations::runtime {

// Reads everything afresh in one pass over the catalogue, so nothing from an earlier snapshot
// carries over. The rate is stored for each catalogue capability, including those at 0, while the
// paused set holds just the paused ones.
ProcessingResourcesSnapshot ProcessingResourcesSnapshot::of(const ProcessingResourceRepository& repository) {
  ProcessingResourcesSnapshot snapshot;
  snapshot.installs = repository.installs();
  bool transcription = false;
  bool translation = false;
  for (const ProcessingResourcePackage& package : repository.catalogue()) {
    const ProcessingCapability capability = package.capability;
    if (repository.downloadPausedFor(capability)) snapshot.paused.insert(capability);
    snapshot.rates[capability] = repository.downloadBytesPerSecondFor(capability);
    transcription = transcription || capability == ProcessingCapability::transcription;
    translation = translation || capability == ProcessingCapability::translation;
    // Summed here because the repository's own subtitleTotalBytes() throws when one of the two
    // packages is absent. With only a transcription package of 100 bytes the total is simply 100.
    if (capability == ProcessingCapability::transcription || capability == ProcessingCapability::translation) {
      snapshot.subtitleTotalBytes += package.bytes();
    }
  }
  snapshot.subtitleDownloading = repository.subtitleDownloading();
  snapshot.subtitlePaused = repository.subtitlePaused();
  // Both calls below look up the transcription and the translation package and throw
  // std::logic_error if either is missing, so a catalogue without the pair keeps the default
  // values.
  if (transcription && translation) {
    snapshot.subtitleDownloadedBytes = repository.subtitleDownloadedBytes();
    snapshot.subtitleBytesPerSecond = repository.subtitleDownloadBytesPerSecond();
  }
  return snapshot;
}

// Writes one line with the members in a fixed order; empty collections appear as "[]" or "{}". The
// separator goes before each element except the first, so no trailing comma is left.
std::ostream& operator<<(std::ostream& out, const ProcessingResourcesSnapshot& s) {
  out << "ProcessingResourcesSnapshot(installs: [";
  for (std::size_t i = 0; i < s.installs.size(); ++i) out << (i == 0 ? "" : ", ") << s.installs[i];
  out << "], paused: {";
  bool first = true;
  for (const ProcessingCapability capability : s.paused) {
    out << (first ? "" : ", ") << capability;
    first = false;
  }
  out << "}, rates: {";
  first = true;
  for (const auto& [capability, rate] : s.rates) {
    out << (first ? "" : ", ") << capability << ": " << rate;
    first = false;
  }
  return out << "}, subtitleDownloading: " << std::boolalpha << s.subtitleDownloading
             << ", subtitlePaused: " << s.subtitlePaused << ", subtitleDownloadedBytes: " << s.subtitleDownloadedBytes
             << ", subtitleTotalBytes: " << s.subtitleTotalBytes
             << ", subtitleBytesPerSecond: " << s.subtitleBytesPerSecond << ")";
}

ProcessingResourcesSnapshot ProcessingResources::build(providers::Ref& ref) {
  const providers::AliveToken token = ref.token();
  // The token is tested before `this` is touched, because a notification may still arrive after
  // the provider has been disposed.
  const auto listener = repository_->addListener([this, token] {
    if (token.alive()) setState(ProcessingResourcesSnapshot::of(*repository_));
  });
  // The callback holds its own shared pointer, so the repository still exists when the listener is
  // removed, whatever has happened to the notifier.
  ref.onDispose([repository = repository_, listener] { repository->removeListener(listener); });
  return ProcessingResourcesSnapshot::of(*repository_);
}

// Keyed by the raw repository pointer, so each repository gets its own notifier. The key owns
// nothing: the repository must be alive and held by a shared_ptr when the notifier is created, or
// shared_from_this() throws.
const providers::Family<ProcessingResourceRepository*, providers::NotifierProvider<ProcessingResources>>
    processingResourcesProvider{
        "processingResourcesProvider", [](ProcessingResourceRepository* const& repository) {
          return std::make_unique<providers::NotifierProvider<ProcessingResources>>(
              "processingResourcesProvider",
              [repository] { return std::make_unique<ProcessingResources>(repository->shared_from_this()); }, true);
        }};

namespace {

struct CancellationTexts {
  std::string title;
  std::string message;
  std::string keepGoing;
  std::string cancel;
};

// Falls back to English when the widget has no localizations. The texts are copied into strings,
// so the dialog does not depend on the localization object later.
CancellationTexts textsFor(const QWidget* context) {
  const l10n::AppLocalizations* found = l10n::LocalizedContext::of(context);
  const l10n::AppLocalizations& texts = found != nullptr ? *found : l10n::lookupAppLocalizations(l10n::AppLocale("en"));
  return {texts.cancelResourceDownloadTitle().toStdString(), texts.cancelResourceDownloadMessage().toStdString(),
          texts.continueDownload().toStdString(), texts.cancelDownload().toStdString()};
}

}  // namespace

// Resolves to true only if the user presses the destructive action. Both buttons answer by closing
// the route with a value, which ends the wait below.
async::Task<bool> confirmResourceDownloadCancellation(QWidget* context) {
  const CancellationTexts texts = textsFor(context);
  auto showing = ui::showAppDialog<bool>(context, [texts](ui::AppDialogRoute<bool>& route) -> QWidget* {
    ui::AppDialog::Config config;
    config.title = texts.title;
    config.description = texts.message;
    config.width = 400;
    config.actions.push_back(ui::AppDialogAction{.label = texts.keepGoing,
                                                 .onPressed = [&route] { route.close(false); },
                                                 .kind = ui::AppDialogAction::Kind::text,
                                                 .destructive = false,
                                                 .key = "continue-resource-download"});
    config.actions.push_back(ui::AppDialogAction{.label = texts.cancel,
                                                 .onPressed = [&route] { route.close(true); },
                                                 .kind = ui::AppDialogAction::Kind::text,
                                                 .destructive = true,
                                                 .key = "confirm-resource-download-cancel"});
    return new ui::AppDialog(std::move(config), route.host());
  });
  // An empty result means the dialog ended without a choice, and that counts as "keep
  // downloading".
  const std::optional<bool> chosen = co_await std::move(showing);
  co_return chosen.value_or(false);
}

}  // namespace velmor::integrations::runtime

// Must stay in step with equality: equal snapshots have to give equal hashes, so a field ignored
// by the comparison must not be mixed in here.
std::size_t std::hash<velmor::integrations::runtime::ProcessingResourcesSnapshot>::operator()(
    const velmor::integrations::runtime::ProcessingResourcesSnapshot& s) const noexcept {
  std::size_t h = 17;
  // Order matters in this mix: from 17, the values 1 then 2 give (17 * 31 + 1) * 31 + 2 = 16370,
  // while 2 then 1 give 16400. Overflow wraps, as the type is unsigned.
  const auto mix = [&h](std::size_t v) { h = h * 31 + v; };
  for (const auto& install : s.installs) {
    mix(std::hash<std::string>{}(install.package.id));
    mix(static_cast<std::size_t>(install.state));
    mix(std::hash<std::int64_t>{}(install.downloadedBytes));
    mix(install.error ? std::hash<velmor::errors::AppFailure>{}(*install.error) : 0);
  }
  for (const auto capability : s.paused) mix(static_cast<std::size_t>(capability));
  for (const auto& [capability, rate] : s.rates)
    mix(static_cast<std::size_t>(capability) ^ std::hash<std::int64_t>{}(rate));
  mix(s.subtitleDownloading);
  mix(s.subtitlePaused);
  mix(std::hash<std::int64_t>{}(s.subtitleDownloadedBytes));
  mix(std::hash<std::int64_t>{}(s.subtitleTotalBytes));
  mix(std::hash<std::int64_t>{}(s.subtitleBytesPerSecond));
  return h;
}
