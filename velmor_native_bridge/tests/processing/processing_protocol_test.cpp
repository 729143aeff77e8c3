// The line protocol against the scripted worker stand-in: real child processes, real pipes.
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/processing_fixture.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::native_bridge::testing::processing_protocol_test {
namespace {

using namespace std::chrono_literals;
using Outcome = std::optional<std::pair<std::string, std::string>>;

// Written as a command of the fake worker, which sends what follows "out" as one line.
const std::string ready = R"(out {"type":"ready","protocolVersion":1})";
// The id has to match that of the task sent; an event for task 2 is refused.
const std::string accepted = R"(out {"type":"accepted","taskId":1})";
// An inline JSON object {} as analysis output.
const std::string completed = R"(out {"type":"completed","taskId":1,"output":{"type":"analysis","value":[123,125]}})";

// The stage is put into the JSON without escaping, so it must not hold quotes or backslashes. The
// numbers are not checked here, which lets the cases build impossible progress such as 3 of 2.
std::string progress(const std::string& stage, int completedUnits, int totalUnits) {
  return R"(out {"type":"progress","taskId":1,"update":{"stage":")" + stage + R"(","completedUnits":)" +
         std::to_string(completedUnits) + R"(,"totalUnits":)" + std::to_string(totalUnits) + "}}";
}

// The smallest task the tests need: id 1, as in the scripted events, and an operation whose output
// is inline JSON, so no destination has to be prepared.
WireMap analysisTask() { return WireMap::parse(R"({"taskId":1,"operation":{"type":"analyseAudio"}})"); }

// Most broken rules share the code "invalidResponse" and differ only in the message, so the cases
// compare the message too.
Outcome invalid(const char* message) { return std::pair<std::string, std::string>{"invalidResponse", message}; }

// The scripts wait 300 ms at most, so 20 s only stops a run that is stuck. Tests about a limit or
// the grace lower that one value.
ProcessingClientTiming testTiming() {
  ProcessingClientTiming timing;
  timing.executeTimeLimit = 20s;
  timing.killGrace = 3s;
  return timing;
}

// One script and what the run must end with. A script whose failure comes from an event mostly
// ends in "readall", which holds the worker until the client closes its input; otherwise the
// worker's own exit could hide the cause.
struct ProtocolCase {
  const char* name;
  std::vector<std::string> script;
  Outcome outcome;  // none: success
};

// Each case gets its own root, client and worker and goes wrong in at most one place, so the
// expected message belongs to a single rule. The cases without an error mark the allowed side of a
// limit.
TEST(ProcessingProtocolTest, WorkerEventsAreCheckedOneRuleAtATime) {
  // "pad" counts the line without its line feed: 1,048,575 + 1 bytes are exactly 1 MiB and pass,
  // one more fails. The worker turns \x0d and \xff into single bytes, giving a carriage return
  // before the line feed and invalid UTF-8. "outraw" sends no line feed, so the script's end cuts
  // the line. Progress is compared within its stage: A may repeat 9 of 10 after B reported 1, but
  // going from 5 to 4, or from a total of 10 to 11, is refused.
  const std::vector<ProtocolCase> cases = {
      {"protocol version 2",
       {R"(out {"type":"ready","protocolVersion":2})", "readall"},
       Outcome{{"protocolMismatch", "Unsupported processing protocol"}}},
      {"ready twice",
       {ready, "read", ready, "readall"},
       Outcome{{"protocolMismatch", "Unsupported processing protocol"}}},
      {"progress before acceptance",
       {ready, "read", progress("a", 1, 2), "readall"},
       invalid("Native task event arrived before acceptance")},
      {"accepted twice", {ready, "read", accepted, accepted, "readall"}, invalid("Duplicate native task acceptance")},
      {"another task",
       {ready, "read", R"(out {"type":"accepted","taskId":2})", "readall"},
       invalid("Invalid native task event")},
      {"event before ready", {accepted, "readall"}, invalid("Invalid native task event")},
      {"total of zero", {ready, "read", accepted, progress("a", 0, 0), "readall"}, invalid("Invalid native progress")},
      {"completed above total",
       {ready, "read", accepted, progress("a", 3, 2), "readall"},
       invalid("Invalid native progress")},
      {"stage goes back",
       {ready, "read", accepted, progress("a", 5, 10), progress("a", 4, 10), "readall"},
       invalid("Invalid native progress")},
      {"stage changes its total",
       {ready, "read", accepted, progress("a", 5, 10), progress("a", 6, 11), "readall"},
       invalid("Invalid native progress")},
      {"stages are independent",
       {ready, "read", accepted, progress("A", 9, 10), progress("B", 1, 10), progress("A", 9, 10), completed},
       std::nullopt},
      {"longest line", {ready, "read", R"(pad 1048575 {"type":"accepted","taskId":1})", completed}, std::nullopt},
      {"line one byte too long",
       {ready, "read", R"(pad 1048576 {"type":"accepted","taskId":1})", "readall"},
       invalid("Native event is too large")},
      {"cut line", {ready, "read", accepted, R"(outraw {"type":"compl)"}, invalid("Truncated native event")},
      {"empty line", {ready, "read", accepted, "out", "readall"}, invalid("Native event must be a JSON object")},
      {"array line", {ready, "read", accepted, "out [1]", "readall"}, invalid("Native event must be a JSON object")},
      {"CR before LF", {ready, "read", accepted + "\\x0d", completed}, std::nullopt},
      {"not UTF-8",
       {ready, "read", R"(out {"type":"accepted","taskId":1,"x":"\xff"})", "readall"},
       invalid("Native event is not valid UTF-8")},
      {"unknown type",
       {ready, "read", accepted, R"(out {"type":"hello","taskId":1})", "readall"},
       invalid("Unknown native event")},
      {"update nobody takes",
       {ready, "read", accepted, R"(out {"type":"update","taskId":1,"update":{}})", "readall"},
       invalid("Unexpected native task update")},
      {"other output kind",
       {ready, "read", accepted, R"(out {"type":"completed","taskId":1,"output":{"type":"metadata","value":[]}})",
        "readall"},
       invalid("Unexpected native output kind")},
      {"byte out of range",
       {ready, "read", accepted, R"(out {"type":"completed","taskId":1,"output":{"type":"analysis","value":[256]}})",
        "readall"},
       invalid("Invalid native JSON output")},
      {"exit 0 without a terminal event",
       {ready, "read", accepted, "exit 0"},
       Outcome{{"workerExited", "Processing worker exited without a result"}}},
      {"exit 3 after completed",
       {ready, "read", accepted, completed, "exit 3"},
       Outcome{{"workerExited", "Processing worker exited without a result"}}},
      {"cancelled then exit 1",
       {ready, "read", accepted, R"(out {"type":"cancelled","taskId":1})", "exit 1"},
       Outcome{{"cancelled", "Processing cancelled"}}},
      {"backend unavailable",
       {ready, "read", accepted,
        R"(out {"type":"failed","taskId":1,"error":{"code":"backendUnavailable","backend":"melband","message":"x"}})"},
       Outcome{{"backendUnavailable", "Processing backend melband is unavailable"}}},
      {"backend failure",
       {ready, "read", accepted,
        R"(out {"type":"failed","taskId":1,"error":{"code":"backendFailure","backend":"asr","message":"out of memory"}})"},
       Outcome{{"backendFailure", "out of memory"}}},
      {"worker reports cancelled as failure",
       {ready, "read", accepted, R"(out {"type":"failed","taskId":1,"error":{"code":"cancelled","message":"x"}})"},
       Outcome{{"cancelled", "Processing cancelled"}}},
      {"code outside the table",
       {ready, "read", accepted, R"(out {"type":"failed","taskId":1,"error":{"code":"oops","message":"x"}})",
        "readall"},
       invalid("Invalid native error")},
      {"backend failure without backend",
       {ready, "read", accepted, R"(out {"type":"failed","taskId":1,"error":{"code":"backendFailure","message":"x"}})",
        "readall"},
       invalid("Invalid native error")},
      {"late progress",
       {ready, "read", accepted, completed, progress("a", 1, 2), "readall"},
       invalid("Invalid native task event")},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingHarness harness;
    harness.makeClient(testTiming());
    // The script can be written after the client was made, because the worker opens it when it
    // starts.
    harness.root.script(c.script);
    std::vector<ProcessingProgress> seen;
    const RawRequest request(analysisTask());
    auto task = harness.client->execute(request, [&](const ProcessingProgress& p) { seen.push_back(p); });
    EXPECT_EQ(harness.failure(task), c.outcome);
    EXPECT_FALSE(harness.client->busy());
    // A failed run is reported once, after the worker has gone; a success is not reported.
    const auto reported = harness.eventsOf("execute");
    EXPECT_EQ(reported.size(), c.outcome ? 1U : 0U);
    if (c.outcome && !reported.empty()) {
      // A cancelled run is an expected end and is reported as info; the other failures are errors.
      const bool quiet = c.outcome->first == "cancelled";
      EXPECT_EQ(reported[0]->severity, quiet ? DiagnosticSeverity::info : DiagnosticSeverity::error);
      EXPECT_EQ(reported[0]->component, "processing");
    }
    // Every worker that read on was stopped by the end of its input.
    const auto input = harness.root.stdinLines();
    // A worker in "readall" logs "EOF" when its input is closed. Had it been killed while it
    // waited, the task line would be the last entry instead.
    if (!input.empty() && input.back() != "EOF" && c.script.back() == "readall") ADD_FAILURE() << "input not closed";
  }
}

// Progress of two stages arrives in the order sent, and B starting at 1 after A's 9 is no step
// back.
TEST(ProcessingProtocolTest, ProgressReachesTheCallerInOrder) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  harness.root.script({ready, "read", accepted, progress("A", 9, 10), progress("B", 1, 10), completed});
  std::vector<ProcessingProgress> seen;
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request, [&](const ProcessingProgress& p) { seen.push_back(p); });
  const ProcessingResult result = harness.run(task);
  ASSERT_TRUE(std::holds_alternative<ProcessingJsonResult>(result));
  // The output came as the byte values 123 and 125, the characters { and }. The client has parsed
  // them, so the result is an empty object and not an array of numbers.
  EXPECT_EQ(std::get<ProcessingJsonResult>(result).value, WireMap::object());
  EXPECT_EQ(seen, (std::vector<ProcessingProgress>{{"A", 9, 10}, {"B", 1, 10}}));
  // The line the worker read equals the text the request was parsed from, with taskId still before
  // operation. The order of the members is therefore kept and not sorted.
  EXPECT_EQ(harness.root.stdinLines().front(), R"({"taskId":1,"operation":{"type":"analyseAudio"}})");
}

// An exception from the caller's own callback ends the run and comes out with its type unchanged,
// not turned into a processing error. The worker is still shut down and the failure reported once.
TEST(ProcessingProtocolTest, ProgressCallbackThatThrowsFailsTheRun) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  harness.root.script({ready, "read", accepted, progress("A", 1, 2), "readall"});
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request, [](const ProcessingProgress&) { throw std::runtime_error("full"); });
  EXPECT_THROW(harness.run(task), std::runtime_error);
  EXPECT_EQ(harness.eventsOf("execute").size(), 1U);
  // The worker was in "readall" and saw its input end, so it could leave by itself.
  EXPECT_EQ(harness.root.stdinLines().back(), "EOF");
  EXPECT_FALSE(harness.client->busy());
}

// The two places are compared as normalized paths. Nothing here creates "out/x", yet
// "out/x/../result.png" is accepted, so the dots are resolved in the text and not on disk. Upper
// and lower case stay different.
TEST(ProcessingProtocolTest, PublishedLocationMustBeTheDestinationItself) {
  struct LocationCase {
    const char* name;
    std::string published;  // relative to the root
    bool accepted;
  };
  const std::vector<LocationCase> cases = {
      {"same path", "out/result.png", true},     {"trailing slash", "out/result.png/", true},
      {"dot segment", "out/./result.png", true}, {"dot-dot segment", "out/x/../result.png", true},
      {"letter case", "OUT/result.png", false},  {"other directory", "other/result.png", false},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingHarness harness;
    harness.makeClient(testTiming());
    const std::string destination = (harness.root.path() / "out/result.png").string();
    const std::string published = (harness.root.path() / c.published).string();
    harness.root.script(
        {ready, "read", accepted,
         R"(out {"type":"completed","taskId":1,"output":{"type":"artifact","value":")" + published + "\"}}"});
    WireMap map = WireMap::object();
    map["taskId"] = 1;
    // The destination is the plain path, in the same form the worker reports; the URI is only made
    // for the result.
    map["operation"] = {{"type", "removeBackground"}, {"destination", destination}};
    const RawRequest request(map);
    auto task = harness.client->execute(request);
    if (c.accepted) {
      const ProcessingResult result = harness.run(task);
      // The URI keeps the worker's spelling: for "out/./result.png" the dot segment is still in
      // it. Normalizing serves the comparison alone.
      EXPECT_EQ(std::get<ProcessingArtifactResult>(result).uri, "file://" + published);
    } else {
      EXPECT_EQ(harness.failure(task), invalid("Unexpected output location"));
    }
  }
}

// The limit for what is sent is the one for what is received: 1,048,575 bytes and the line feed
// make 1 MiB. One byte more is refused by the client itself.
TEST(ProcessingProtocolTest, TaskLineOfOneMebibyteWithItsLineFeedIsTheLargestSent) {
  const std::string base = R"({"taskId":1,"operation":{"type":"analyseAudio","pad":""}})";
  for (const std::size_t length : {std::size_t{1'048'575}, std::size_t{1'048'576}}) {
    SCOPED_TRACE(length);
    ProcessingHarness harness;
    harness.makeClient(testTiming());
    harness.root.script({ready, "read", accepted, completed});
    WireMap map = WireMap::parse(base);
    // The pad is empty in the base text, so each 'p' adds exactly one byte. The base is 57 bytes
    // long, so 1,048,518 of them give a line of 1,048,575.
    map["operation"]["pad"] = std::string(length - base.size(), 'p');
    // The arithmetic holds only while dump() writes the map as compactly as the base text. Stop
    // here if it does not, since the limit would then be tested at the wrong length.
    ASSERT_EQ(map.dump().size(), length);
    const RawRequest request(map);
    auto task = harness.client->execute(request);
    if (length == 1'048'575) {
      EXPECT_NO_THROW(harness.run(task));
      ASSERT_FALSE(harness.root.stdinLines().empty());
      EXPECT_EQ(harness.root.stdinLines().front().size(), length);
    } else {
      // This is "invalidRequest" and not "invalidResponse", because the fault lies in the task and
      // not in what the worker sent.
      EXPECT_EQ(harness.failure(task), (Outcome{{"invalidRequest", "Native request is too large"}}));
      // The worker had been started; its input was ended before anything was written.
      EXPECT_TRUE(harness.root.stdinLines().empty() || harness.root.stdinLines().front() == "EOF");
      EXPECT_EQ(harness.eventsOf("execute").size(), 1U);
    }
  }
}

// The first call has taken the client before its task is waited for, as busy() shows right after
// it. The second is refused while the worker sleeps, and the first still succeeds.
TEST(ProcessingProtocolTest, SecondOperationWhileOneRunsIsBusyAndLeavesTheFirstAlone) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  harness.root.script({ready, "read", accepted, "sleep 300", completed});
  const RawRequest request(analysisTask());
  auto first = harness.client->execute(request);
  EXPECT_TRUE(harness.client->busy());
  auto second = harness.client->execute(request);
  EXPECT_EQ(harness.failure(second), (Outcome{{"busy", "Another processing task is running"}}));
  EXPECT_NO_THROW(harness.run(first));
  EXPECT_FALSE(harness.client->busy());
  // The refused call leaves no diagnostic, unlike a run that fails after its worker was started.
  EXPECT_TRUE(harness.eventsOf("execute").empty());
}

// The signal is asked for before a worker is started. A cancel or interrupt already present then
// ends the call with its code, and neither a log entry nor a diagnostic appears.
TEST(ProcessingProtocolTest, SignalAtTheStartStartsNoWorkerAndReportsNothing) {
  for (const auto& [signal, code] : {std::pair{ProcessingTaskSignal::cancel, "cancelled"},
                                     std::pair{ProcessingTaskSignal::interrupt, "interrupted"}}) {
    ProcessingHarness harness;
    harness.makeClient(testTiming());
    // "env" comes first so that a worker started by mistake would leave a trace in the log.
    harness.root.script({"env", ready, "read", accepted, completed});
    const RawRequest request(analysisTask());
    auto task = harness.client->execute(request, {}, [signal] { return signal; });
    const Outcome outcome = harness.failure(task);
    // The outcome is read through the optional below, so the test stops here if the run did not
    // fail.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, code);
    EXPECT_TRUE(harness.root.log().empty());
    EXPECT_TRUE(harness.events.empty());
  }
}

// The cancel comes up while the worker still sleeps before "ready". It must not overtake the task:
// the worker first reads the task line and then the single word "cancel".
TEST(ProcessingProtocolTest, CancelBeforeReadyFollowsTheTaskLineOnce) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  // The first sleep leaves time for the second question before "ready". The first "read" takes the
  // task and the second the cancel, and the last sleep gives the client time to ask again if it
  // were going to.
  harness.root.script(
      {"sleep 300", ready, "read", accepted, "read", "sleep 300", R"(out {"type":"cancelled","taskId":1})"});
  int asked = 0;
  const RawRequest request(analysisTask());
  // The first question is the one before the start and must get "none", or no worker would be
  // started; the second gets the cancel.
  auto task = harness.client->execute(
      request, {}, [&asked] { return ++asked == 1 ? ProcessingTaskSignal::none : ProcessingTaskSignal::cancel; });
  EXPECT_EQ(harness.failure(task), (Outcome{{"cancelled", "Processing cancelled"}}));
  EXPECT_EQ(harness.root.stdinLines(),
            (std::vector<std::string>{R"({"taskId":1,"operation":{"type":"analyseAudio"}})", "cancel"}));
  // The cached cancel is never asked again.
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(harness.eventsOf("execute").size(), 1U);
  EXPECT_EQ(harness.eventsOf("execute")[0]->severity, DiagnosticSeverity::info);
}

// "hang" never reads the cancel and never exits, so only a kill can end it. The outcome is
// "workerExited" and not "cancelled", because the worker never confirmed the cancel with an event.
TEST(ProcessingProtocolTest, WorkerThatIgnoresCancelIsKilledAfterTheGrace) {
  ProcessingHarness harness;
  ProcessingClientTiming timing = testTiming();
  timing.killGrace = 500ms;
  harness.makeClient(timing);
  harness.root.script({ready, "read", accepted, "hang"});
  int asked = 0;
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(
      request, {}, [&asked] { return ++asked == 1 ? ProcessingTaskSignal::none : ProcessingTaskSignal::cancel; });
  EXPECT_EQ(harness.failure(task), (Outcome{{"workerExited", "Processing worker exited without a result"}}));
  ASSERT_EQ(harness.eventsOf("execute").size(), 1U);
  // A killed worker has no exit code of its own, and the report shows -1 for it.
  EXPECT_EQ(harness.eventsOf("execute")[0]->context["exitCode"], -1);
}

// When the limit has passed, the worker's input is closed, "readall" returns and only then does
// the worker send its last event. That event, a cancel or a failure, must not replace the timeout
// as the outcome.
TEST(ProcessingProtocolTest, TimeLimitWinsOverWhatTheWorkerReportsAfterIt) {
  for (const std::string terminal :
       {R"(out {"type":"cancelled","taskId":1})",
        R"(out {"type":"failed","taskId":1,"error":{"code":"internalFailure","message":"stopped"}})"}) {
    SCOPED_TRACE(terminal);
    ProcessingHarness harness;
    ProcessingClientTiming timing = testTiming();
    // The worker is waiting in "readall" with nothing more to come, so the run lasts until this
    // limit ends it.
    timing.executeTimeLimit = 300ms;
    harness.makeClient(timing);
    // The time limit ends the worker's input; it then reports and exits.
    harness.root.script({ready, "read", accepted, "readall", terminal});
    const RawRequest request(analysisTask());
    auto task = harness.client->execute(request);
    EXPECT_EQ(harness.failure(task), (Outcome{{"timeout", "Processing timed out"}}));
    EXPECT_EQ(harness.root.stdinLines().back(), "EOF");
  }
}

// An interrupt closes the worker's input: the "readall" in the script returns at nothing less than
// its end. The worker answers "cancelled", but the caller gets "interrupted", the reason the
// client had for stopping.
TEST(ProcessingProtocolTest, InterruptEndsTheInputAndASignalFailureWins) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  harness.root.script({ready, "read", accepted, "readall", R"(out {"type":"cancelled","taskId":1})"});
  int asked = 0;
  const RawRequest request(analysisTask());
  auto interrupted = harness.client->execute(
      request, {}, [&asked] { return ++asked == 1 ? ProcessingTaskSignal::none : ProcessingTaskSignal::interrupt; });
  EXPECT_EQ(harness.failure(interrupted), (Outcome{{"interrupted", "Processing host interrupted the task"}}));
  EXPECT_EQ(harness.eventsOf("execute").back()->severity, DiagnosticSeverity::info);

  // The second run needs the count back at zero so that its question before the start is answered
  // with "none" again. The same script serves it, because each worker reads the file from the
  // beginning.
  asked = 0;
  // The signal source fails on the second question, when the worker is already running. The worker
  // still ends with "cancelled", but the exception of the signal source is what the caller gets.
  auto broken = harness.client->execute(request, {}, [&asked]() -> ProcessingTaskSignal {
    if (++asked == 1) return ProcessingTaskSignal::none;
    throw std::runtime_error("signal source failed");
  });
  // The text is compared as well as the type, since another runtime_error would pass a check of
  // the type alone.
  try {
    harness.run(broken);
    ADD_FAILURE() << "the run succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "signal source failed");
  }
}

// Of 40,000 bytes the last 16,384 are kept and 40,000 - 16,384 = 23,616 are counted as dropped.
// Byte i is 'a' + i % 26, so the kept part must begin with 'i' (23,616 % 26 = 8); keeping the
// oldest bytes would begin with 'a'.
TEST(ProcessingProtocolTest, StandardErrorTailKeepsTheNewest16KiB) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  // The exit without a result makes the run fail, which is needed here because the error output is
  // looked at in the failure's diagnostic and a success leaves none.
  harness.root.script({"err 40000", ready, "read", accepted, "exit 0"});
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request);
  EXPECT_EQ(harness.failure(task), (Outcome{{"workerExited", "Processing worker exited without a result"}}));
  ASSERT_EQ(harness.eventsOf("execute").size(), 1U);
  const WireMap& context = harness.eventsOf("execute")[0]->context;
  std::string expected;
  for (int i = 40'000 - 16'384; i < 40'000; ++i) expected.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(context["stderr"], expected);
  EXPECT_EQ(context["stderrDroppedBytes"], 23'616);
  EXPECT_EQ(context["exitCode"], 0);
}

// The worker logs what it was really given. Equality in both directions shows that no variable of
// the test process gets through and none of the client's is lost.
TEST(ProcessingProtocolTest, WorkerEnvironmentIsExactlyTheClientsMap) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  harness.root.script({"env", ready, "read", accepted, completed});
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request);
  EXPECT_NO_THROW(harness.run(task));
  std::vector<std::string> seen;
  for (const std::string& entry : harness.root.log()) {
    if (entry.starts_with("env: ")) seen.push_back(entry.substr(5));
  }
  std::vector<std::string> expected;
  for (const auto& [name, value] : harness.client->environment()) expected.push_back(name + "=" + value);
  // The order of the variables does not matter, so both lists are sorted. They stay vectors, and a
  // variable given twice would still show.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  const std::string root = harness.root.path().string();
  // Kept in a variable because the iterators taken from it below must belong to one and the same
  // container.
  const auto environment = harness.client->environment();
  EXPECT_EQ(environment.front(), (std::pair<std::string, std::string>{"PATH", root + "/bin"}));
  EXPECT_EQ(harness.client->workerExecutable(), root + "/bin/velmor-processing-worker");
  // Only the last nine entries are compared with fixed values, in their order. A variable added at
  // the end of the client's map shifts this range, so the number and the list must be changed
  // together.
  const std::vector<std::pair<std::string, std::string>> tail(environment.end() - 9, environment.end());
  // Programs and libraries are given as full paths under the root. The two duration limits are
  // 172,800 seconds, which is 48 hours.
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                      {"VELMOR_FFMPEG_H264_ENCODER", "libopenh264"},
                      {"VELMOR_ORT_PROVIDER", "cpu"},
                      {"VELMOR_ASR_WORKER", root + "/workers/asr/velmor-asr-worker"},
                      {"VELMOR_M2M100_WORKER", root + "/workers/translation/velmor-m2m100-worker"},
                      {"VELMOR_MELBAND_WORKER", root + "/workers/audio/velmor-audio-worker"},
                      {"VELMOR_FFMPEG_EXECUTABLE", root + "/bin/ffmpeg"},
                      {"VELMOR_ONNX_RUNTIME_LIBRARY", root + "/lib/libonnxruntime.so"},
                      {"VELMOR_ASR_MAXIMUM_DURATION_SECONDS", "172800"},
                      {"VELMOR_VOCAL_MAXIMUM_DURATION_SECONDS", "172800"},
                  }));
}

// The child inherits the worker's standard output, so that pipe does not end when the worker
// exits. The run has to finish on the worker's exit; waiting for the end of the output would take
// as long as the child lives.
TEST(ProcessingProtocolTest, RunEndsWithTheWorkerWhileASubWorkerStillHoldsItsOutput) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  // The child sleeps for 20 s, as long as the time limit of the run, so a client that waited for
  // the pipe could not finish early and pass by chance.
  harness.root.script({ready, "read", "holder 20000", accepted, completed, "exit 0"});
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request);
  EXPECT_NO_THROW(harness.run(task));
  pid_t holder = 0;
  for (const std::string& entry : harness.root.log()) {
    if (entry.starts_with("holder: ")) holder = std::stoi(entry.substr(8));
  }
  // The id must be a real one before it reaches kill(): a process id of 0 would address the whole
  // process group of the test, and the SIGKILL below would end the test itself.
  ASSERT_GT(holder, 0);
  // Still running, pipe and all: the run did not wait for it.
  EXPECT_EQ(kill(holder, 0), 0);
  // Ends the child now, as it would otherwise outlive the test for the rest of its 20 s.
  kill(holder, SIGKILL);
}

// The executable is removed after the client was made, so the failure comes up at the start of the
// process. The caller gets the IoException itself and not a processing error.
TEST(ProcessingProtocolTest, WorkerThatCannotStartIsReportedAndPropagates) {
  ProcessingHarness harness;
  harness.makeClient(testTiming());
  std::filesystem::remove(harness.root.path() / "bin/velmor-processing-worker");
  const RawRequest request(analysisTask());
  auto task = harness.client->execute(request);
  EXPECT_THROW(harness.run(task), async_qt::IoException);
  ASSERT_EQ(harness.eventsOf("startWorker").size(), 1U);
  EXPECT_EQ(harness.eventsOf("startWorker")[0]->severity, DiagnosticSeverity::error);
  // The failed start is reported under "startWorker" alone; a second report under "execute" would
  // count the same failure twice.
  EXPECT_TRUE(harness.eventsOf("execute").empty());
  EXPECT_FALSE(harness.client->busy());
}

}  // namespace
}  // namespace velmor::native_bridge::testing::processing_protocol_test
