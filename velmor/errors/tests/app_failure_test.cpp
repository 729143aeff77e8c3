/*
 * Pins down the behaviour of the failure value and of the two adapters. The first group builds
 * values directly and checks text form, code numbering, the location rule, equality and hashing.
 * The second runs a table of errors through the general adapter and checks that a failure chosen
 * by a service comes out unchanged. The last group covers project operations, where file-system
 * errors and unknown errors get a different code than in the general adapter. The errors are
 * constructed in memory, so no file or project has to exist.
 */
#include <velmor/errors/app_failure.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <gtest/gtest.h>

#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::errors {
namespace {

using editor::CommandRejected;
using project::ProjectFileError;
using project::ProjectFileException;

// Tells three cases apart: no detail gives the code's name, an empty detail gives an empty text,
// and a filled one gives itself. The exception checks use `EXPECT_STREQ` because `what()` returns
// a `const char*`, and a plain comparison would compare addresses.
TEST(AppFailureValue, TextFormIsTheDetailEvenWhenEmptyElseTheCodeName) {
  EXPECT_EQ(AppFailure(AppErrorCode::projectNameInvalid).toString(), "projectNameInvalid");
  EXPECT_EQ(AppFailure(AppErrorCode::projectNameInvalid, "").toString(), "");
  EXPECT_EQ(AppFailure(AppErrorCode::diagnostic, "Engine said no").toString(), "Engine said no");
  EXPECT_STREQ(AppException(AppFailure(AppErrorCode::timelineMissing)).what(), "timelineMissing");
  EXPECT_STREQ(AppException(AppFailure(AppErrorCode::timelineMissing, "t-1")).what(), "t-1");
}

// The numbers are zero-based positions in the enum: `diagnostic` is last at 53, so the count is
// 54. Adding or removing a code moves the ones behind it, so these expectations have to be updated
// in step with the sentence table that follows the same order.
TEST(AppFailureValue, CodesKeepTheirDeclarationOrderAndNames) {
  EXPECT_EQ(kAppErrorCodeCount, 54u);
  EXPECT_EQ(static_cast<int>(AppErrorCode::operationFailed), 0);
  EXPECT_EQ(static_cast<int>(AppErrorCode::agentServiceRequired), 1);
  EXPECT_EQ(static_cast<int>(AppErrorCode::nameRequired), 46);
  EXPECT_EQ(static_cast<int>(AppErrorCode::resourceDownloadHttpFailed), 52);
  EXPECT_EQ(name(AppErrorCode::projectLocationDefaultUnavailable), "projectLocationDefaultUnavailable");
  EXPECT_EQ(name(AppErrorCode::diagnostic), "diagnostic");
}

// Checks both directions: the five listed codes must answer true and the remaining 49 false.
TEST(AppFailureValue, ExactlyFiveCodesRequireTheProjectLocation) {
  std::unordered_set<AppErrorCode> expected{
      AppErrorCode::projectLocationNotWritable, AppErrorCode::projectLocationUnavailable,
      AppErrorCode::projectLocationCreateFailed, AppErrorCode::projectLocationDefaultUnavailable,
      AppErrorCode::chooseProjectLocation};
  // Walking the integers works because the enumerators have no explicit values and so run from 0
  // to 53 without gaps.
  for (std::size_t i = 0; i < kAppErrorCodeCount; ++i) {
    const auto code = static_cast<AppErrorCode>(i);
    // The name is streamed so that a failing pass of the loop tells which code it was about.
    EXPECT_EQ(AppFailure(code).requiresProjectLocation(), expected.contains(code)) << name(code);
  }
}

TEST(AppFailureValue, EqualityAndHashCoverCodeDetailAndStatus) {
  const AppFailure a(AppErrorCode::resourceDownloadHttpFailed, "https://x", 404);
  EXPECT_EQ(a, AppFailure(AppErrorCode::resourceDownloadHttpFailed, "https://x", 404));
  // Hashes a copy, since equal values must hash alike. Unequal values are compared only with
  // `EXPECT_NE`, because a hash may collide without being wrong.
  EXPECT_EQ(std::hash<AppFailure>{}(a), std::hash<AppFailure>{}(AppFailure(a)));
  EXPECT_NE(a, AppFailure(AppErrorCode::resourceDownloadHttpFailed, "https://y", 404));
  // Leaving out the status makes it absent, which must not equal 404; the next line shows the same
  // for an absent detail against an empty one.
  EXPECT_NE(a, AppFailure(AppErrorCode::resourceDownloadHttpFailed, "https://x"));
  EXPECT_NE(AppFailure(AppErrorCode::operationFailed), AppFailure(AppErrorCode::operationFailed, ""));
}

// One row of the conversion table: the label shown on failure, the error to convert, and the code
// and detail expected from it. An expected detail of `nullopt` means absent, which differs from an
// empty text.
struct Conversion {
  const char* name;
  std::exception_ptr error;
  AppErrorCode code;
  std::optional<std::string> detail;
};

TEST(AppFailureAdapter, MapsEveryKindOfFailure) {
  // Wraps the error in a pointer the way a catch site would hold it, with a fixed message of "m".
  const auto fileFailure = [](ProjectFileError error) {
    return std::make_exception_ptr(ProjectFileException(error, "m"));
  };
  // Takes the expected text from a second exception built with the same arguments, so the table
  // does not depend on how the exception words its message.
  const auto fileText = [](ProjectFileError error) { return std::string(ProjectFileException(error, "m").what()); };
  // The code picks the row in the mapping, while "why" is the message that must come back as the
  // detail.
  const auto rejected = [](const char* code) { return std::make_exception_ptr(CommandRejected(code, "why")); };
  const std::vector<Conversion> cases{
      {"notFound", fileFailure(ProjectFileError::notFound), AppErrorCode::projectMissingDirectory,
       fileText(ProjectFileError::notFound)},
      {"closed", fileFailure(ProjectFileError::closed), AppErrorCode::projectSessionClosed,
       fileText(ProjectFileError::closed)},
      {"conflict", fileFailure(ProjectFileError::conflict), AppErrorCode::projectMismatch,
       fileText(ProjectFileError::conflict)},
      {"invalidFormat", fileFailure(ProjectFileError::invalidFormat), AppErrorCode::projectAccessFailed,
       fileText(ProjectFileError::invalidFormat)},
      {"unsupportedVersion", fileFailure(ProjectFileError::unsupportedVersion), AppErrorCode::projectAccessFailed,
       fileText(ProjectFileError::unsupportedVersion)},
      {"invalidDocument", fileFailure(ProjectFileError::invalidDocument), AppErrorCode::projectAccessFailed,
       fileText(ProjectFileError::invalidDocument)},
      {"missingMedia", rejected("missingMedia"), AppErrorCode::mediaNoLongerExists, "why"},
      {"staleVersion", rejected("staleVersion"), AppErrorCode::timelineChanged, "why"},
      {"invalidSelection", rejected("invalidSelection"), AppErrorCode::timelineChanged, "why"},
      {"missingClip", rejected("missingClip"), AppErrorCode::timelineChanged, "why"},
      {"missingTimeline", rejected("missingTimeline"), AppErrorCode::openTimelineFailed, "why"},
      {"timelineNotOpen", rejected("timelineNotOpen"), AppErrorCode::openTimelineFailed, "why"},
      {"projectNotOpen", rejected("projectNotOpen"), AppErrorCode::openMatchingProject, "why"},
      {"missingProject", rejected("missingProject"), AppErrorCode::openProjectFirst, "why"},
      {"projectIdMismatch", rejected("projectIdMismatch"), AppErrorCode::projectMismatch, "why"},
      {"unsupported", rejected("unsupported"), AppErrorCode::operationFailed, "why"},
      {"unavailable", rejected("unavailable"), AppErrorCode::operationFailed, "why"},
      {"busy", rejected("busy"), AppErrorCode::operationFailed, "why"},
      {"cancelled", rejected("cancelled"), AppErrorCode::operationFailed, "why"},
      {"workspaceBusy", rejected("workspaceBusy"), AppErrorCode::operationFailed, "why"},
      {"projectCreationFailed", rejected("projectCreationFailed"), AppErrorCode::operationFailed, "why"},
      {"invalidArguments", rejected("invalidArguments"), AppErrorCode::operationFailed, "why"},
      {"other code", rejected("oddCode"), AppErrorCode::diagnostic, "why"},
      {"code in another case", rejected("StaleVersion"), AppErrorCode::diagnostic, "why"},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("boom")), AppErrorCode::diagnostic, "boom"},
      {"state failure", std::make_exception_ptr(timeline::StateFailure("bad state")), AppErrorCode::diagnostic,
       timeline::StateFailure("bad state").what()},
      {"thrown int", std::make_exception_ptr(7), AppErrorCode::diagnostic, "Unknown error"},
      {"no error", std::exception_ptr(), AppErrorCode::diagnostic, std::nullopt},
  };
  // The rows also cover inputs outside the mappings: an unknown code, a known code in another
  // case, a thrown int that has no text of its own, and a null pointer, which alone expects no
  // detail.
  for (const auto& c : cases) {
    const AppFailure f = appFailureFromError(c.error);
    EXPECT_EQ(f.code(), c.code) << c.name;
    EXPECT_EQ(f.detail(), c.detail) << c.name;
    // None of the inputs in the table carries a status, so the adapter must not invent one.
    EXPECT_EQ(f.httpStatus(), std::nullopt) << c.name;
  }
}

// A failure with code, detail and status set goes in as a bare value and wrapped in an exception,
// through both adapters. Comparing whole values means that losing the 503 or the detail would fail
// the test.
TEST(AppFailureAdapter, ChosenFailuresSurviveEveryConversion) {
  const AppFailure chosen(AppErrorCode::resourceDownloadHttpFailed, "https://models/x", 503);
  EXPECT_EQ(appFailureFromError(chosen), chosen);
  EXPECT_EQ(appFailureFromError(AppException(chosen)), chosen);
  EXPECT_EQ(projectFailureFromError(AppException(chosen)), chosen);
  EXPECT_EQ(projectFailureFromError(chosen), chosen);
  // Converting the result once more must change nothing, so code that adapts an error twice on its
  // way up still shows the chosen failure.
  EXPECT_EQ(appFailureFromError(appFailureFromError(AppException(chosen))), chosen);
}

// Three different OS errors, a missing file, an existing one and a refused permission, must share
// one code; what sets them apart is left to the detail.
TEST(ProjectFailureAdapter, FileSystemErrorsMeanTheLocationIsUnreachable) {
  const std::filesystem::filesystem_error missing("cannot open", "/nowhere/p.velmor",
                                                  std::make_error_code(std::errc::no_such_file_or_directory));
  const std::filesystem::filesystem_error exists("cannot create", "/tmp/p.velmor",
                                                 std::make_error_code(std::errc::file_exists));
  const std::filesystem::filesystem_error refused("cannot write", "/root/p.velmor",
                                                  std::make_error_code(std::errc::permission_denied));
  for (const auto& e : {missing, exists, refused}) {
    const AppFailure f = projectFailureFromError(e);
    EXPECT_EQ(f.code(), AppErrorCode::projectAccessFailed) << e.what();
    // ASSERT rather than EXPECT, because the lines below dereference the detail and must not run
    // without one.
    ASSERT_TRUE(f.detail().has_value());
    EXPECT_EQ(*f.detail(), e.what());
    EXPECT_NE(f.detail()->find(e.path1().string()), std::string::npos) << "detail names the path";
    EXPECT_NE(f.detail()->find(e.code().message()), std::string::npos) << "detail names the OS error";
  }
  // Outside a project operation the same error is only a diagnostic.
  EXPECT_EQ(appFailureFromError(missing).code(), AppErrorCode::diagnostic);
}

// Shows both routes of the project adapter: typed failures keep the code the general adapter gives
// them, and a plain runtime_error becomes `operationFailed`, where the general adapter would say
// `diagnostic`.
TEST(ProjectFailureAdapter, TypedFailuresGoThroughTheGeneralAdapterAndTheRestIsOperationFailed) {
  EXPECT_EQ(projectFailureFromError(ProjectFileException(ProjectFileError::notFound, "m")).code(),
            AppErrorCode::projectMissingDirectory);
  EXPECT_EQ(projectFailureFromError(CommandRejected("staleVersion", "M")),
            AppFailure(AppErrorCode::timelineChanged, "M"));
  const timeline::StateFailure state("closed twice");
  // Compares against `state.what()` instead of a literal, so the wording of the exception stays
  // free to change.
  EXPECT_EQ(projectFailureFromError(state), AppFailure(AppErrorCode::diagnostic, state.what()));
  EXPECT_EQ(projectFailureFromError(std::runtime_error("odd")), AppFailure(AppErrorCode::operationFailed, "odd"));
}

}  // namespace
}  // namespace velmor::errors
