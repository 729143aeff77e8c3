// Processing requests: their checks, their exact task lines, and the path rules they share.
#include <velmor_native_bridge/model/processing/processing_requests.hpp>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_native_bridge/model/processing/processing_values.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge {
namespace {

// Checks that processing requests refuse broken fields with an exact message, write exact JSON
// task lines, and follow shared rules for file URIs, paths, task states and text. The three
// builders at the top each return a fresh, valid set of fields. The refusal table breaks one field
// of such a set at a time, while the task line test passes the same sets unchanged, so a new value
// in a builder also changes the expected JSON. The tests share no state and can run in any order.
AudioTranscriptionFields transcription() {
  return {.source = "file:///media/talk%20one.wav",
          .destination = "file:///out/talk",
          .model = "file:///models/asr",
          .language = "en",
          .audioStream = 1,
          .sourceStartMs = 250,
          .sourceSeekMs = 100,
          .sourceDurationMs = 5000,
          .execution = {4}};
}

// The two languages have to differ, because a request from en to en is refused; the refusal cases
// change only one of them to reach that rule.
SubtitleTranslationFields translation() {
  return {.source = "file:///subs/talk.json",
          .destination = "file:///out/tr",
          .model = "file:///models/m2m100",
          .sourceLanguage = "en",
          .targetLanguage = "de",
          .execution = {2}};
}

// The duration is three minutes in milliseconds, far below the seven-day limit that one of the
// refusal cases crosses.
VocalSeparationFields vocals() {
  return {.source = "file:///media/song.flac",
          .destination = "file:///out/stems",
          .model = "file:///models/melband.onnx",
          .audioStream = 0,
          .sourceDurationMs = 180000,
          .execution = {8}};
}

// Turns a thrown WireArgumentError into its message so that a table can compare plain texts. A
// build that does not throw gives "accepted", which equals none of the expected messages and so
// fails its case. Any other exception type passes through and fails the test itself.
std::string refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const WireArgumentError& e) {
    return e.message();
  }
  return "accepted";
}

TEST(ProcessingRequestsTest, ConstructorsRefuseWithTheFirstBrokenRule) {
  struct RefusalCase {
    const char* name;
    // The construction is kept as a function so that it throws inside refusal() and not while the
    // table is being filled.
    std::function<void()> build;
    const char* message;
  };
  // Wraps a change to the fields into a build function. The change is captured by value because
  // the returned lambda is called long after this one has returned, and the parameter is auto
  // because every lambda in the table has its own type.
  const auto transcribe = [](auto change) {
    return [change] {
      AudioTranscriptionFields f = transcription();
      change(f);
      // Constructing the request is the whole check; the object itself is not used.
      AudioTranscriptionRequest request(f);
    };
  };
  const auto translate = [](auto change) {
    return [change] {
      SubtitleTranslationFields f = translation();
      change(f);
      SubtitleTranslationRequest request(f);
    };
  };
  const auto separate = [](auto change) {
    return [change] {
      VocalSeparationFields f = vocals();
      change(f);
      VocalSeparationRequest request(f);
    };
  };
  const std::vector<RefusalCase> cases = {
      {"language de", transcribe([](auto& f) { f.language = "de"; }), "Invalid transcription request"},
      {"seek -1", transcribe([](auto& f) { f.sourceSeekMs = -1; }), "Invalid transcription request"},
      {"33 threads", transcribe([](auto& f) { f.execution.threads = 33; }), "Invalid transcription request"},
      {"audio stream 64", transcribe([](auto& f) { f.audioStream = 64; }), "Invalid transcription window"},
      {"start past seven days", transcribe([](auto& f) { f.sourceStartMs = 604'800'001; }),
       "Invalid transcription window"},
      {"duration 0", transcribe([](auto& f) { f.sourceDurationMs = 0; }), "Invalid processing duration"},
      {"relative model", transcribe([](auto& f) { f.model = "models/asr"; }),
       "Processing requires an absolute local file URI"},
      {"destination with a query", transcribe([](auto& f) { f.destination = "file:///out?x=1"; }),
       "Processing requires an absolute local file URI"},
      {"source with a fragment", transcribe([](auto& f) { f.source = "file:///a.wav#t=1"; }),
       "Processing requires an absolute local file URI"},
      {"remote host", transcribe([](auto& f) { f.source = "file://server/share/a.wav"; }),
       "Processing requires an absolute local file URI"},
      {"http source", transcribe([](auto& f) { f.source = "http:///a.wav"; }),
       "Processing requires an absolute local file URI"},
      {"encoded NUL", transcribe([](auto& f) { f.source = "file:///a%00.wav"; }),
       "Processing requires an absolute local file URI"},
      {"broken escape", transcribe([](auto& f) { f.source = "file:///a%4.wav"; }),
       "Processing requires an absolute local file URI"},
      {"en to en", translate([](auto& f) { f.targetLanguage = "en"; }), "Invalid translation languages"},
      {"en to EN", translate([](auto& f) { f.targetLanguage = "EN"; }), "Invalid translation languages"},
      {"four letters", translate([](auto& f) { f.sourceLanguage = "engl"; }), "Invalid translation languages"},
      {"translation threads 0", translate([](auto& f) { f.execution.threads = 0; }),
       "Invalid subtitle translation request"},
      {"vocal stream 64", separate([](auto& f) { f.audioStream = 64; }), "Invalid vocal separation request"},
      {"vocal duration past seven days", separate([](auto& f) { f.sourceDurationMs = 604'800'001; }),
       "Invalid processing duration"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(refusal(c.build), c.message) << c.name;
  // The same 33 threads give another message here than inside a transcription request, which
  // reports its own general text.
  EXPECT_EQ(refusal([] { (void)CpuExecutionOptions{33}.toJson(); }), "CPU threads must be between 1 and 32");
  // A side of 1024 is accepted, as the removeBackground task line shows, so in both calls the
  // first number causes the refusal.
  EXPECT_EQ(refusal([] { (void)BiRefNetModelOptions{1000, 1024}.toJson(); }), "Invalid BiRefNet model options");
  EXPECT_EQ(refusal([] { (void)BiRefNetModelOptions{2080, 1024}.toJson(); }), "Invalid BiRefNet model options");
  // Source and model are valid URIs, so the refusal can only come from the bare file name given as
  // destination.
  EXPECT_EQ(refusal([] { RemoveBackgroundRequest r("file:///a.png", "out.png", "file:///m.onnx"); }),
            "Processing requires an absolute local file URI");
}

TEST(ProcessingRequestsTest, TaskLinesAreExactJsonTexts) {
  // The comparison is on text, so the order of the members counts even though a JSON reader would
  // not care. The paths are already decoded: "talk%20one.wav" arrives as "talk one.wav" without
  // its scheme. The provider is not among the fields set above; the request adds it.
  EXPECT_EQ(AudioTranscriptionRequest(transcription()).toNativeJson().dump(),
            R"({"taskId":1,"operation":{"type":"transcribeAudio","source":"/media/talk one.wav",)"
            R"("destination":"/out/talk","model":"/models/asr","provider":"whisperTurbo","language":"en",)"
            R"("audioStream":1,"sourceDurationMs":5000,"sourceStartMs":250,"sourceSeekMs":100,)"
            R"("execution":{"threads":4}}})");
  EXPECT_EQ(SubtitleTranslationRequest(translation()).toNativeJson().dump(),
            R"({"taskId":1,"operation":{"type":"translateSubtitles","source":"/subs/talk.json",)"
            R"("destination":"/out/tr","model":"/models/m2m100","sourceLanguage":"en","targetLanguage":"de",)"
            R"("execution":{"threads":2}}})");
  // Audio stream 0 is a real index and is written out, not dropped as if it were unset.
  EXPECT_EQ(VocalSeparationRequest(vocals()).toNativeJson().dump(),
            R"({"taskId":1,"operation":{"type":"separateVocals","source":"/media/song.flac",)"
            R"("destination":"/out/stems","model":"/models/melband.onnx","audioStream":0,)"
            R"("sourceDurationMs":180000,"execution":{"threads":8}}})");
  // Only three URIs are given, so this text also pins the default model options and the default
  // output.
  EXPECT_EQ(RemoveBackgroundRequest("file:///a.png", "file:///out/a.png", "file:///m.onnx").toNativeJson().dump(),
            R"({"taskId":1,"operation":{"type":"removeBackground","source":"/a.png","destination":"/out/a.png",)"
            R"("model":"/m.onnx","modelOptions":{"inputWidth":1024,"inputHeight":1024,"activation":"logits"},)"
            R"("output":"rgba"}})");
  // The frame rate and size limit stand under options, but the frame limit stands under execution,
  // where the other requests carry their threads.
  EXPECT_EQ(RemoveVideoBackgroundRequest("file:///v.mp4", "file:///out/v.webm", "file:///m.onnx").toNativeJson().dump(),
            R"({"taskId":1,"operation":{"type":"removeVideoBackground","source":"/v.mp4",)"
            R"("destination":"/out/v.webm","model":"/m.onnx",)"
            R"("modelOptions":{"inputWidth":1024,"inputHeight":1024,"activation":"logits"},)"
            R"("options":{"framesPerSecond":12,"maximumDimension":720,"output":{"type":"transparent"},)"
            R"("toneMapHdr":false},"execution":{"maximumFrames":3600}}})");
}

TEST(ProcessingRequestsTest, FileUrisAndPathsRoundTrip) {
  // The second path holds a literal percent sign. Unless it is escaped as %25, decoding would take
  // the characters after it for a broken escape.
  for (const std::string& path : std::vector<std::string>{"/media/a b.wav", "/x/100%/é?#.wav", "/plain"}) {
    SCOPED_TRACE(path);
    const std::string uri = fileUriOf(path);
    // A bare ? or # would start a query or a fragment, and processing paths refuse both.
    EXPECT_EQ(uri.find_first_of(" ?#"), std::string::npos);
    EXPECT_EQ(processingPathOf(uri), path);
  }
  // The scheme is matched without regard to case, and the form with a single slash, which has no
  // authority at all, is accepted too.
  EXPECT_EQ(processingPathOf("FILE:/a/b"), "/a/b");
  // Only an empty authority is this machine.
  EXPECT_THROW((void)processingPathOf("file://localhost/a"), WireArgumentError);
}

TEST(ProcessingRequestsTest, ComparablePathsDropDotSegmentsAndTrailingSlashesOnly) {
  EXPECT_EQ(comparablePath("/a/./b/"), "/a/b");
  // The ".." removes the "x" before it, and both trailing slashes go.
  EXPECT_EQ(comparablePath("/a/x/../b//"), "/a/b");
  // Letter case is kept, so two spellings of one file on a case-insensitive file system still
  // compare as different.
  EXPECT_NE(comparablePath("/A/b"), comparablePath("/a/b"));
  // The root loses its only slash and becomes empty text, which code joining or comparing these
  // paths has to expect.
  EXPECT_EQ(comparablePath("/"), "");
}

TEST(ProcessingRequestsTest, TaskStatesHaveTheirNamesAndTerminalSet) {
  // toString() puts the type name in front, while the parser takes only the bare name, so the
  // output of one is not valid input for the other.
  EXPECT_EQ(toString(TranscriptionStatus::queued), "TranscriptionStatus.queued");
  EXPECT_EQ(toString(VocalSeparationStatus::interrupted), "VocalSeparationStatus.interrupted");
  EXPECT_EQ(parseTranscriptionStatus("cancelling"), TranscriptionStatus::cancelling);
  EXPECT_EQ(parseTranscriptionStatus("TranscriptionStatus.queued"), std::nullopt);
  // A task that is cancelling has not ended yet; only cancelled counts as an end.
  for (const auto status :
       {TranscriptionStatus::queued, TranscriptionStatus::running, TranscriptionStatus::cancelling}) {
    EXPECT_FALSE(isTerminal(status)) << name(status);
  }
  for (const auto status : {TranscriptionStatus::succeeded, TranscriptionStatus::failed, TranscriptionStatus::cancelled,
                            TranscriptionStatus::interrupted}) {
    EXPECT_TRUE(isTerminal(status)) << name(status);
  }
}

TEST(ProcessingRequestsTest, TextRulesFollowUnicode) {
  // The no-break space U+00A0 and the ideographic space U+3000 count as blank, which a check for
  // ASCII spaces alone would miss.
  EXPECT_TRUE(isBlankText(" \t\u00a0\u3000\n"));
  EXPECT_FALSE(isBlankText(" a "));
  EXPECT_TRUE(isValidUtf8("h\u00e9llo \U0001F600"));
  // In order: an overlong form of the slash, the surrogate U+D800, U+110000 just past the last
  // code point, and a three-byte sequence cut off after two bytes.
  for (const std::string& bad : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                 std::string("abc\xe2\x82")}) {
    EXPECT_FALSE(isValidUtf8(bad));
  }
}

}  // namespace
}  // namespace velmor::native_bridge
