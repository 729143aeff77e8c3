// The preview's failure sentences: one table, first matching row first.
#include <velmor/features/preview/preview_error_message.hpp>

#include <string>

#include <gtest/gtest.h>

#include <velmor/errors/app_failure.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor_base/json.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/media_preparation.hpp>
#include <velmor_editor/session/session_startup.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::features::preview {
namespace {

using native_bridge::RuntimeException;

// Takes its argument by value, so E is the concrete class written in the row and the exception_ptr
// holds exactly that type. E need not derive from std::exception: row 13 passes a plain
// std::string.
template <class E>
std::exception_ptr failure(E value) {
  return std::make_exception_ptr(std::move(value));
}

// Makes nlohmann raise its own type error by reading a JSON string as an int, so the row holds an
// exception the library really throws. The exception_ptr keeps that object alive after the handler
// has ended.
std::exception_ptr jsonTypeError() {
  try {
    (void)nlohmann::json("text").get<int>();
  } catch (...) {
    return std::current_exception();
  }
  // Reached only if the conversion did not throw; the JSON row would then hand a null pointer to
  // the message lookup.
  return nullptr;
}

// The code parameter is a json value so that the same number can arrive as the string "-11841" or
// as the integer -11841. Both rows numbered 11 expect one sentence.
RuntimeException composition(nlohmann::json code) {
  // The domain and the code travel in the details map. A row numbered 14 throws the same
  // "playback/failed" with another domain and gets the general sentence, so "playback/failed"
  // alone must not select the composition sentence.
  return RuntimeException("playback/failed", "refused", "platform", false,
                          {{"nativeDomain", "AVFoundationErrorDomain"}, {"nativeCode", std::move(code)}});
}

// The number in a label is the place of the sentence in the matching order, and rows that share a
// number expect the same sentence. Order matters where inputs overlap: the message of row 7 also
// contains the audio range phrase of row 8, and rows 7 to 9 share the code invalidArgument, so
// testing the general case first would hide the narrower ones.
TEST(PreviewErrorMessageTest, EachKindOfFailureReadsItsSentence) {
  const l10n::AppLocalizations& en = l10n::lookupAppLocalizations(l10n::AppLocale("en"));
  // Used both to build the exception of row 1 and to compute its expected sentence, so that row
  // checks agreement with the app's own message table instead of a fixed text.
  const errors::AppFailure access(errors::AppErrorCode::projectAccessFailed, "detail");
  const struct {
    const char* row;
    std::exception_ptr failure;
    // Mostly fixed English text, but row 9 ends with the exception's own message and row 13 is the
    // thrown string unchanged.
    QString sentence;
  } rows[] = {
      {"1 app failure", failure(errors::AppException(access)), l10n::LocalizedAppMessages::failureMessage(en, access)},
      {"2 invalid track", failure(editor::EditorMediaException(editor::EditorMediaError::invalidTrack, "m")),
       "The selected audio or video track does not exist in the media."},
      {"3 colour", failure(editor::EditorMediaException(editor::EditorMediaError::unsupportedColorInterpretation, "m")),
       "The current backend does not support media color interpretation."},
      {"4 missing binding", failure(execution::ExecutionException(execution::ExecutionErrorCode::missingMedia, "x")),
       "Media bindings are missing. Could not preview this timeline."},
      {"5 other plan failure",
       failure(execution::ExecutionException(execution::ExecutionErrorCode::conflictingMedia, "x")),
       "This timeline contains edits that are not yet supported by preview."},
      {"6 unsupported", failure(RuntimeException("unsupported", "no")),
       "This preview configuration is not supported on the current platform or system version."},
      {"7 HDR before audio range",
       failure(RuntimeException("invalidArgument",
                                "HDR to SDR requires explicit tone mapping; Audio source interval exceeds track")),
       "HDR media requires tone mapping for SDR preview. The current system or preview configuration does not "
       "support it."},
      {"8 audio range", failure(RuntimeException("invalidArgument", "x: Audio source interval exceeds track")),
       "The audio clip exceeds the source track range and cannot be previewed."},
      {"9 parameters", failure(RuntimeException("invalidArgument", "bad size")),
       "Invalid preview parameters: bad size"},
      {"10 resource missing", failure(RuntimeException("resourceMissing", "gone")),
       "Preview media no longer exists. Locate the original file again."},
      {"11 composition, code as text", failure(composition("-11841")),
       "Invalid video composition configuration. Could not create preview."},
      {"11 composition, code as number", failure(composition(-11841)),
       "Invalid video composition configuration. Could not create preview."},
      {"12 state failure", failure(timeline::StateFailure("Editor closed")), "Invalid preview data. Please try again."},
      {"12 logic error", failure(std::out_of_range("index")), "Invalid preview data. Please try again."},
      {"12 JSON type", jsonTypeError(), "Invalid preview data. Please try again."},
      {"13 text", failure(std::string("x")), "x"},
      {"14 rejected command", failure(editor::CommandRejected("missingSequence", "no sequence")),
       "Preview failed. Check media access and try again."},
      {"14 session start-up", failure(editor::EditorSessionStartupException(failure(std::runtime_error("disk")))),
       "Preview failed. Check media access and try again."},
      {"14 composition of another domain",
       failure(RuntimeException("playback/failed", "x", "platform", false, {{"nativeDomain", "Other"}})),
       "Preview failed. Check media access and try again."},
      {"14 other engine code", failure(RuntimeException("platform/closed", "Session is closed")),
       "Preview failed. Check media access and try again."},
  };
  for (const auto& row : rows) {
    // EXPECT lets the loop go on after a mismatch, and the label tells which row failed.
    EXPECT_EQ(previewErrorMessage(row.failure, en), row.sentence) << row.row;
  }
}

}  // namespace
}  // namespace velmor::features::preview
