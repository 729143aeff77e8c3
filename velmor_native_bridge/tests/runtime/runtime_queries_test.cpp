// Caption file reads and writes and the capability query through the runtime client.
#include <gtest/gtest.h>

#include "support/scripted_runtime_plugin.hpp"
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>

namespace velmor::native_bridge::runtime_queries_test {
namespace {

using testing::RuntimeFixture;
using testing::ScriptedAnswer;

// Checks how the runtime client builds its requests and how strictly it reads the replies for
// caption files and capabilities. A scripted plug-in holds the prepared answers and records the
// requests it gets. Each plug-in test follows the same path: script the answers, start the call
// with run(), let the executor run until idle, then look at the result and at the last recorded
// request. Scripting comes first, because the answer has to be ready when the call reaches the
// plug-in.
WireMap cue(WireMap start, WireMap duration, WireMap text) {
  return WireMap{{"start", std::move(start)}, {"duration", std::move(duration)}, {"text", std::move(text)}};
}
WireMap t(int n, int d) { return MediaTime(n, d).toMap(); }

// The outcome of one task. done is kept apart from the other two so that a task that never
// finished can be told from one that failed.
template <class T>
struct Result {
  bool done = false;
  std::optional<T> value;
  std::string failure;
};

// Starts the task and returns at once; the result fills in as the executor runs. Task and result
// are parameters of the inner coroutine and not captures, because the lambda object is gone at the
// end of the statement while parameters live on in the coroutine frame. The shared pointer keeps
// the result alive for both sides.
template <class T>
std::shared_ptr<Result<T>> run(async::Task<T> task) {
  auto out = std::make_shared<Result<T>>();
  [](async::Task<T> task, std::shared_ptr<Result<T>> o) -> async::Task<void> {
    try {
      o->value = co_await task;
    } catch (const std::exception& e) {
      // The failure is kept as text, so a test can compare it exactly and no exception leaves the
      // detached coroutine.
      o->failure = e.what();
    }
    o->done = true;
  }(std::move(task), out)
                                                               .detach();
  return out;
}

// The fixture base is constructed before the members, so app is ready when the runtime is built on
// it.
struct CaptionFiles : RuntimeFixture, ::testing::Test {
  VelmorRuntime runtime{app};
};

TEST_F(CaptionFiles, ReadRepliesAreCheckedStrictly) {
  const WireMap good = cue(t(0, 1), t(3, 2), "Hello");
  // Every malformed reply ends in this one text, whichever rule it broke.
  const std::string bad = "RuntimeException(media/malformedData): Invalid native caption document";
  // The defaults stand for an empty document without a language, so rows for such replies leave
  // them out. In the NUL row the string is given its length of 3, since without it the text would
  // stop after "a".
  struct Case {
    const char* name;
    WireMap reply;
    std::string failure;
    std::size_t cues = 0;
    std::optional<std::string> language = std::nullopt;
  } cases[] = {
      {"one cue with a language", {{"format", "srt"}, {"cues", {good}}, {"languageTag", "en"}}, "", 1, "en"},
      {"no cues at all is an empty document", {{"format", "srt"}, {"cues", WireMap::array()}}, ""},
      {"integer track id", {{"format", "srt"}, {"cues", WireMap::array()}, {"trackId", 2}}, ""},
      {"value name in place of the wire name", {{"format", "scenaristCea608"}, {"cues", WireMap::array()}}, bad},
      {"zero duration", {{"format", "srt"}, {"cues", {cue(t(0, 1), t(0, 1), "a")}}}, bad},
      {"NUL in the text", {{"format", "srt"}, {"cues", {cue(t(0, 1), t(1, 1), std::string("a\0b", 3))}}}, bad},
      {"no cues member", {{"format", "srt"}}, bad},
      {"text track id", {{"format", "srt"}, {"cues", WireMap::array()}, {"trackId", "2"}}, bad},
      {"no reply value", nullptr, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin->script("readCaptionFile", {ScriptedAnswer::value(c.reply)});
    // The request asks for one format while the accepted replies name srt, so the reply's format
    // is not required to match the one asked for.
    const auto out = run(runtime.readCaptionFile("file:///tmp/a.srt", CaptionFileFormat::scenaristCea608));
    executor.runUntilIdle();
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->failure, c.failure);
    // A refused reply leaves no value to look into.
    if (!c.failure.empty()) continue;
    EXPECT_EQ(out->value->cues.size(), c.cues);
    EXPECT_EQ(out->value->languageTag, c.language);
  }
  // The request carries the wire name scenaristCEA608, not the spelling of the enumerator, and the
  // method name travels as a member of the same map.
  EXPECT_EQ(plugin->calls().back().request, (WireMap{{"contractVersion", 1},
                                                     {"source", "file:///tmp/a.srt"},
                                                     {"format", "scenaristCEA608"},
                                                     {"method", "readCaptionFile"}}));
}

TEST_F(CaptionFiles, WritesSendEveryMemberInOrderAndCheckTheResult) {
  const CaptionFileCue first(MediaTime(0, 1), MediaTime(2, 1), "One");
  CaptionFileWriteRequest request{.allowChanges = true,
                                  .cues = {first},
                                  .destination = "file:///tmp/b.srt",
                                  .dropFrame = false,
                                  .format = CaptionFileFormat::srt,
                                  .frameDuration = std::nullopt,
                                  .languageTag = "en",
                                  .mediaDuration = MediaTime(10, 1)};
  const WireMap asSent = first.toMap();
  // Two answers for the two writes below. The second one lacks the changes member, which makes it
  // malformed.
  plugin->script("writeCaptionFile",
                 {ScriptedAnswer::value({{"destination", "file:///tmp/b.srt"},
                                         {"cues", {asSent}},
                                         {"changes", {{{"captionIndex", 0}, {"properties", {"start"}}}}}}),
                  ScriptedAnswer::value({{"destination", "file:///tmp/b.srt"}, {"cues", {asSent}}})});
  const auto written = run(runtime.writeCaptionFile(request));
  executor.runUntilIdle();
  ASSERT_TRUE(written->value) << written->failure;
  EXPECT_EQ(written->value->cues, std::vector<CaptionFileCue>{first});
  // The change names the first caption by index 0 and lists the property that was altered.
  EXPECT_EQ(written->value->changes, (std::vector<CaptionConversionChange>{{0, {"start"}}}));
  std::vector<std::string> keys;
  // Collects only the keys, in the order they were sent. Comparing whole maps would not say
  // clearly which member is out of place.
  for (const auto& [key, value] : plugin->calls().back().request.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contractVersion", "destination", "format", "cues", "languageTag",
                                            "dropFrame", "allowChanges", "mediaDuration", "rounding", "method"}))
      << "no frameDuration member without a frame duration";

  // The same request is sent again, now with a frame duration, and takes the second scripted
  // answer.
  request.frameDuration = MediaTime(1, 30);
  const auto lacking = run(runtime.writeCaptionFile(request));
  executor.runUntilIdle();
  // A missing list of changes is an error and is not read as "nothing changed".
  EXPECT_EQ(lacking->failure, "RuntimeException(media/malformedData): Invalid native caption write result");
  // The request had already gone out before its reply was refused, so it is there to inspect: the
  // frame duration is sent as a member once it is set.
  EXPECT_EQ(plugin->calls().back().request.at("frameDuration"), t(1, 30));
}

TEST(CaptionFileCueRules, RefuseEmptyTextNegativeStartAndZeroDuration) {
  // Each row breaks one rule and keeps the other two values valid: empty text, a start of -1
  // second, a duration of 0.
  for (const auto& [start, duration, text] : {std::tuple{MediaTime(0, 1), MediaTime(1, 1), std::string()},
                                              std::tuple{MediaTime(-1, 1), MediaTime(1, 1), std::string("a")},
                                              std::tuple{MediaTime(0, 1), MediaTime(0, 1), std::string("a")}}) {
    EXPECT_THROW(
        {
          try {
            CaptionFileCue(start, duration, text);
          } catch (const WireArgumentError& e) {
            EXPECT_EQ(e.message(), "Invalid caption cue");
            throw;
          }
        },
        WireArgumentError);
  }
  EXPECT_EQ(captionFileFormatFromWireName("scenaristCEA608"), CaptionFileFormat::scenaristCea608);
  // The lookup is exact in letter case and answers an unknown name with nullopt instead of
  // throwing.
  EXPECT_EQ(captionFileFormatFromWireName("scenaristCea608"), std::nullopt);
}

}  // namespace
}  // namespace velmor::native_bridge::runtime_queries_test

namespace velmor::native_bridge::runtime_queries_test {
namespace {

// Covers a readable feature list and one with a value of the wrong type. The value "available "
// with its trailing space is not trimmed and counts as unknown, just like a feature that is not
// listed at all.
TEST_F(CaptionFiles, CapabilitiesAreReadAndQueriedByExactName) {
  plugin->script("capabilities", {ScriptedAnswer::value({{"contractVersion", 1},
                                                         {"features",
                                                          {{"media.trackSelection", "conditional"},
                                                           {"media.waveform", "available "},
                                                           {"plan.generatedText", "available"}}}}),
                                  ScriptedAnswer::value({{"contractVersion", 1}, {"features", {{"a", 1}}}})});
  const auto caps = run(runtime.capabilities());
  executor.runUntilIdle();
  ASSERT_TRUE(caps->value) << caps->failure;
  // Capabilities belong to the runtime as a whole, so the request names no session.
  EXPECT_FALSE(plugin->calls().back().request.contains("sessionId"));
  struct Case {
    const char* name;
    CapabilityAvailability expected;
  } cases[] = {{"media.trackSelection", CapabilityAvailability::conditional},
               {"media.waveform", CapabilityAvailability::unknownCapability},
               {"plan.generatedText", CapabilityAvailability::available},
               {"playback.preview", CapabilityAvailability::unknownCapability}};
  for (const auto& c : cases) EXPECT_EQ(caps->value->query(c.name), c.expected) << c.name;

  // Takes the second answer, where a feature has the number 1 in place of text.
  const auto malformed = run(runtime.capabilities());
  executor.runUntilIdle();
  // The JSON library's own type error comes through here, unlike the caption calls, which report a
  // RuntimeException. Only the start is compared, as the rest is the library's wording.
  EXPECT_TRUE(malformed->failure.starts_with("[json.exception.type_error")) << malformed->failure;
}

}  // namespace
}  // namespace velmor::native_bridge::runtime_queries_test
