/*
 * Tests the sentences shown for failures and the names shown for subtitle languages. A failure
 * code is turned into a sentence of the chosen catalogue, and errors of other kinds are first
 * converted to such a failure. Most codes have a fixed sentence that hides the technical detail;
 * download failures add their status, and diagnostics show the detail itself. The subtitle part
 * checks chosen codes by hand and then walks the catalogue keys to prove that each one can be
 * reached through its code.
 */
#include <velmor/l10n/app_messages.hpp>

#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qstring_printing.hpp"
#include <velmor/l10n/catalog_index.hpp>
#include <velmor/l10n/subtitle_languages.hpp>
#include <velmor_editor/commands/result.hpp>

namespace velmor::l10n::app_messages_test {
namespace {

using namespace Qt::StringLiterals;
using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

// The English catalogue, against which the exact sentences are written.
const AppLocalizations& en() { return lookupAppLocalizations(AppLocale("en")); }

// Pins the English sentence of each code that has a fixed one, and shows that detail text and
// status do not leak into it.
TEST(FailureSentences, EveryCodeHasItsSentenceAndDetailsChangeNothing) {
  const std::vector<std::pair<AppErrorCode, QString>> cases{
      {AppErrorCode::operationFailed, u"Operation failed. Please try again."_s},
      {AppErrorCode::agentServiceRequired, u"Configure the agent service, then restart the app."_s},
      {AppErrorCode::loadRecentProjectsFailed,
       u"Could not load recent projects. You can still open a project manually."_s},
      {AppErrorCode::loadProjectsFailed, u"Could not load projects"_s},
      {AppErrorCode::projectAccessFailed, u"Project unavailable"_s},
      {AppErrorCode::projectLocationNotWritable,
       u"The project save location is not writable. Check permissions or change the location."_s},
      {AppErrorCode::projectLocationUnavailable,
       u"The project save location is unavailable. Connect the disk or check the network and retry, or change the location."_s},
      {AppErrorCode::projectLocationCreateFailed,
       u"Could not create or write to the project save folder. Check permissions or change the location."_s},
      {AppErrorCode::projectMissingDirectory, u"Project not found"_s},
      {AppErrorCode::recentProjectSaveFailed, u"Project opened, but the recent project record could not be saved."_s},
      {AppErrorCode::lastProjectSaveFailed, u"Project opened, but the last project record could not be saved."_s},
      {AppErrorCode::projectNameRequired, u"Enter a project name"_s},
      {AppErrorCode::projectSwitched, u"The project has changed. Drag the media in again."_s},
      {AppErrorCode::notLocalMedia, u"This media is not a local file"_s},
      {AppErrorCode::revealMediaFailed, u"Could not show media in the file manager"_s},
      {AppErrorCode::openMatchingProject, u"Open the corresponding project first"_s},
      {AppErrorCode::openTimelineFailed, u"Could not open the timeline"_s},
      {AppErrorCode::projectMismatch,
       u"The project at this location does not match the record. Select it again with Open project."_s},
      {AppErrorCode::projectAlreadyExists,
       u"This project name is already in use. Choose another name, or use Open project to open the existing project."_s},
      {AppErrorCode::openProjectFirst, u"Open a project first"_s},
      {AppErrorCode::localFilesOnly, u"Drag local files from the file manager"_s},
      {AppErrorCode::foldersUnsupported, u"Select files. Dragging folders is not supported yet."_s},
      {AppErrorCode::mediaImportCancelled, u"Media import cancelled"_s},
      {AppErrorCode::fileAccessFailed, u"The file is missing or unreadable. Check its location and permissions"_s},
      {AppErrorCode::registerMediaFailed, u"Could not register media. Please try again"_s},
      {AppErrorCode::mediaNoLongerExists, u"Media no longer exists"_s},
      {AppErrorCode::mediaNoTracks, u"Media has no usable video or audio tracks"_s},
      {AppErrorCode::invalidMediaDuration, u"Invalid media duration"_s},
      {AppErrorCode::mediaInfoUnsupported, u"Reading media information is not supported on this platform yet"_s},
      {AppErrorCode::mediaInfoFailed, u"Could not read media information. Check the file and access permissions"_s},
      {AppErrorCode::saveTimelineFailed,
       u"Could not save the timeline. Try again. Unsaved edits remain in this session."_s},
      {AppErrorCode::projectNameInvalid, u"Invalid project name"_s},
      {AppErrorCode::projectLocationDefaultUnavailable,
       u"Could not access the default project location. Select it again in Settings."_s},
      {AppErrorCode::chooseProjectLocation, u"Select a project save location in Settings first."_s},
      {AppErrorCode::timelineMissing, u"The timeline does not exist or has been deleted."_s},
      {AppErrorCode::timelineInUse, u"The timeline is in use and cannot be deleted yet."_s},
      {AppErrorCode::timelineHasBackgroundTasks, u"Finish the timeline’s background tasks before deleting it."_s},
      {AppErrorCode::timelineRequired, u"A project must keep at least one timeline."_s},
      {AppErrorCode::projectSessionClosed, u"The project session has closed. Reopen the project."_s},
      {AppErrorCode::timelineSessionClosed, u"The timeline session has closed. Reopen the timeline."_s},
      {AppErrorCode::mediaReadFailed, u"Could not read media"_s},
      {AppErrorCode::mediaImportFailed, u"Could not import media"_s},
      {AppErrorCode::unsupportedMediaType, u"Only video, audio, and image files can be imported."_s},
      {AppErrorCode::mediaNoVideoTracks, u"Media has no usable video track"_s},
      {AppErrorCode::mediaDurationOutOfRange, u"Media duration exceeds the timeline range"_s},
      {AppErrorCode::resourceChecksumFailed, u"Model file verification failed. Download the resource again."_s},
      {AppErrorCode::nameRequired, u"Enter a name"_s},
      {AppErrorCode::agentLocationUnavailable, u"Conversation location is unavailable"_s},
      {AppErrorCode::agentLocationBusy, u"Finish current conversations before moving files"_s},
      {AppErrorCode::startBackgroundRemovalFailed,
       u"Could not start background removal. Check the media or wait for the current processing task."_s},
      {AppErrorCode::subtitleEngineUnavailable,
       u"The model is installed, but the subtitle engine could not start. Repair the processing engine; the model does not need to be downloaded again."_s},
      {AppErrorCode::timelineChanged, u"The timeline has changed. Select the target clip again."_s},
  };
  // The two codes left out are resourceDownloadHttpFailed and diagnostic, whose text depends on
  // their data and which have tests of their own below. A new code makes this fail until it gets a
  // row. Being an ASSERT, it stops the test before any sentence is compared.
  ASSERT_EQ(cases.size() + 2, errors::kAppErrorCodeCount);
  for (const auto& [code, sentence] : cases) {
    EXPECT_EQ(LocalizedAppMessages::failureMessage(en(), AppFailure(code)), sentence) << errors::name(code);
    // The same code again, now with a detail and status 500; the sentence must be identical to the
    // one without them.
    EXPECT_EQ(LocalizedAppMessages::failureMessage(en(), AppFailure(code, "some detail", 500)), sentence)
        << errors::name(code);
  }
}

TEST(FailureSentences, DownloadFailuresShowTheirStatusOrAnEmDash) {
  // Only the status reaches the user; the address passed as detail does not appear in the
  // sentence.
  EXPECT_EQ(LocalizedAppMessages::failureMessage(
                en(), AppFailure(AppErrorCode::resourceDownloadHttpFailed, "https://host/model.bin", 404)),
            "Download failed (HTTP 404)");
  // With no status given, an em dash takes the place of the number, so the brackets are not left
  // empty.
  EXPECT_EQ(LocalizedAppMessages::failureMessage(en(), AppFailure(AppErrorCode::resourceDownloadHttpFailed)),
            u"Download failed (HTTP \u2014)"_s);
  const auto& zh = lookupAppLocalizations(AppLocale("zh"));
  // Looks only for the number, which leaves the Chinese wording free to change.
  EXPECT_TRUE(LocalizedAppMessages::failureMessage(zh, AppFailure(AppErrorCode::resourceDownloadHttpFailed, {}, 503))
                  .contains(u"503"));
}

// A diagnostic has no sentence of its own, so its detail is shown as it stands and is the same in
// each language.
TEST(FailureSentences, DiagnosticsShowTheirDetailInEveryLocaleUnlessItIsBlank) {
  for (const char* language : {"en", "de", "ja", "zh"}) {
    const auto& l10n = lookupAppLocalizations(AppLocale(language));
    EXPECT_EQ(LocalizedAppMessages::failureMessage(l10n, AppFailure(AppErrorCode::diagnostic, "Engine said no")),
              "Engine said no")
        << language;
    // Whitespace alone counts as blank, including line breaks and tabs; showing it would leave the
    // user with an empty message.
    for (const char* blank : {"", " ", "\n\t "}) {
      // A blank detail falls back to the general failure sentence, which does come from the
      // catalogue and is therefore translated.
      EXPECT_EQ(LocalizedAppMessages::failureMessage(l10n, AppFailure(AppErrorCode::diagnostic, blank)),
                l10n.operationFailed())
          << language << " [" << blank << "]";
    }
    EXPECT_EQ(LocalizedAppMessages::failureMessage(l10n, AppFailure(AppErrorCode::diagnostic)), l10n.operationFailed());
  }
}

// Covers the kinds of error that can arrive: a rejected command, an exception already carrying a
// failure, a standard exception behind a pointer, and no exception at all.
TEST(FailureSentences, ErrorMessageConvertsAnyErrorFirst) {
  // A known rejection code selects a catalogue sentence and its own message "x" is dropped.
  EXPECT_EQ(LocalizedAppMessages::errorMessage(en(), editor::CommandRejected("staleVersion", "x")),
            "The timeline has changed. Select the target clip again.");
  // An unknown rejection code has no sentence to select, so the message that came with it is shown
  // instead.
  EXPECT_EQ(LocalizedAppMessages::errorMessage(en(), editor::CommandRejected("oddCode", "Engine said no")),
            "Engine said no");
  // The failure inside the exception is used directly, so its code decides the sentence and the
  // file path stays hidden.
  EXPECT_EQ(LocalizedAppMessages::errorMessage(
                en(), AppException(AppFailure(AppErrorCode::projectAlreadyExists, "/home/me/Movies/a.velmor"))),
            "This project name is already in use. Choose another name, or use Open project to open the existing "
            "project.");
  // A standard exception gives its what() text, which is treated like the detail of a diagnostic.
  EXPECT_EQ(LocalizedAppMessages::errorMessage(en(), std::make_exception_ptr(std::runtime_error("disk on fire"))),
            "disk on fire");
  // A null exception pointer must be recognised before anything rethrows it, because
  // std::rethrow_exception requires a non-null one.
  EXPECT_EQ(LocalizedAppMessages::errorMessage(en(), std::exception_ptr()), en().operationFailed());
}

// The second half of the table holds codes that must come back unchanged: wrong case, a region
// suffix, an empty code, and "ce" and "yuee", which differ from the real codes "ceb" and "yue" by
// one letter.
TEST(SubtitleLanguageNames, CodesAreMatchedWholeAndExactly) {
  const std::vector<std::pair<QString, QString>> cases{
      {"auto", "Auto detect"},
      {"none", "No translation"},
      {"yue", "Cantonese"},
      {"ns", "Northern Sotho"},
      {"no", "Norwegian"},
      {"ceb", "Cebuano"},
      {"ilo", "Iloko"},
      {"af", "Afrikaans"},
      {"zu", "Zulu"},
      {"zh", "Chinese"},
      {"AUTO", "AUTO"},
      {"en-US", "en-US"},
      {"", ""},
      {"ce", "ce"},
      {"yuee", "yuee"},
      {"Zh", "Zh"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(LocalizedSubtitleLanguages::subtitleLanguageName(en(), code), name) << code.toStdString();
  }
  // Both Chinese catalogues give the same name here, as these two characters are written alike in
  // Simplified and Traditional.
  for (const AppLocale& locale : {AppLocale("zh"), AppLocale("zh", "Hant")}) {
    EXPECT_EQ(LocalizedSubtitleLanguages::subtitleLanguageName(lookupAppLocalizations(locale), u"zh"), u"中文"_s);
  }
  EXPECT_EQ(LocalizedSubtitleLanguages::subtitleLanguageName(lookupAppLocalizations(AppLocale("ja")), u"zh"),
            u"中国語"_s);
}

// Spanish, French and Russian write language names in lower case within a sentence, while German
// capitalises nouns, so the names must not be forced into one casing.
TEST(SubtitleLanguageNames, TranslatedNamesFollowEachLanguagesCasing) {
  const auto name = [](const char* language, QStringView code) {
    return LocalizedSubtitleLanguages::subtitleLanguageName(lookupAppLocalizations(AppLocale(language)), code);
  };
  EXPECT_EQ(name("es", u"no"), u"noruego"_s);
  EXPECT_EQ(name("fr", u"no"), u"norvégien"_s);
  EXPECT_EQ(name("ru", u"no"), u"норвежский"_s);
  const auto& de = lookupAppLocalizations(AppLocale("de"));
  // Goes through the whole key range and keeps the language names by their prefix, so a newly
  // added name is checked too.
  for (std::size_t k = 0; k < AppLocalizations::kKeyCount; ++k) {
    if (!catalogKeyName(k).starts_with("subtitleLanguage")) continue;
    const QString text = catalogTemplate(de, k);
    // Must stop the test on an empty text, because front() on an empty string is not allowed.
    ASSERT_FALSE(text.isEmpty()) << catalogKeyName(k);
    EXPECT_TRUE(text.front().isUpper()) << catalogKeyName(k);
  }
}

// Works backwards from the catalogue: the code is derived from the key name, looked up, and the
// result compared with the text stored under that key. A missing row would return the bare code,
// and a row pointing at the wrong method would return another language's name; both fail.
TEST(SubtitleLanguageNames, EveryCatalogueLanguageKeyIsReachableByItsCode) {
  int codes = 0;
  for (const char* language : {"en", "de", "zh"}) {
    const auto& l10n = lookupAppLocalizations(AppLocale(language));
    for (std::size_t k = 0; k < AppLocalizations::kKeyCount; ++k) {
      const std::string_view key = catalogKeyName(k);
      if (!key.starts_with("subtitleLanguage")) continue;
      // The prefix "subtitleLanguage" is 16 characters long, so "subtitleLanguageYue" leaves
      // "Yue".
      const std::string_view suffix = key.substr(16);
      // Lower-cased because the lookup is case-sensitive: "Yue" has to become "yue". The length is
      // passed along since a string_view need not end in a null character.
      const QString code = QString::fromLatin1(suffix.data(), static_cast<qsizetype>(suffix.size())).toLower();
      EXPECT_EQ(LocalizedSubtitleLanguages::subtitleLanguageName(l10n, code), catalogTemplate(l10n, k))
          << language << " " << key;
      ++codes;
    }
  }
  // Guards against a loop that matches nothing and so passes without checking anything: 101 names
  // in each of three languages make 303.
  EXPECT_EQ(codes, 3 * 101);
}

}  // namespace
}  // namespace velmor::l10n::app_messages_test
