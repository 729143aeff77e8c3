/*
 * Checks the way from raw request text to reply text: envelope checks first, then the contract's
 * parameter rules, then the session lookup, then the method's handler. The tests tell these stages
 * apart by the error that comes back, since each stage has its own message or domain. A recording
 * canvas shows which decoded values and defaults got through. The later tests cover closed
 * sessions and a handler that faults, which must leave other sessions and global methods working.
 */
#include <velmor_ffi/lib/request_dispatch.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/lib/session_methods.hpp>

namespace velmor::ffi::request_dispatch_test {
namespace {

using nlohmann::json;
using testing::platform_error;
using testing::request_for;
using testing::SessionFixture;

// `capability` names the missing feature, such as "media.filmstrip". For a method the table does
// not know, it is the method name as sent, even an empty one.
json not_implemented(const std::string& capability) {
  return platform_error("unsupported", "Runtime method is not implemented",
                        {{"capability", capability}, {"reason", "notImplemented"}});
}

// Errors from a living session's playback side. They differ from `platform_error` in their domain,
// so the same code can show which stage refused the request.
json playback_error(const std::string& code, const std::string& message, json details = json::object(),
                    bool retryable = false) {
  return {{"error",
           {{"code", code},
            {"domain", "playback"},
            {"message", message},
            {"platformDetails", details},
            {"retryable", retryable}}}};
}

const json kOk = {{"value", nullptr}};

// The answer when the ID belongs to no session. A session that is still registered but marked
// closed answers in the "playback" domain with "Playback session is closed" instead.
json session_closed() { return platform_error("closed", "Session is closed"); }

using RequestDispatchTest = testing::SessionTest;

// The request is raw text, so that forms like 1.0 or a bare array reach the parser exactly as
// written.
struct EnvelopeCase {
  const char* name;
  const char* request;
  json reply;
};

// Each case breaks one rule and keeps the later ones broken too, so the order shows.
TEST_F(RequestDispatchTest, EnvelopeChecksRunInTheirOrder) {
  const auto version = platform_error("invalidArgument", "Expected contract version 1");
  const auto missing = platform_error("invalidArgument", "Missing method");
  const auto session_id = platform_error("invalidArgument", "Invalid runtime parameter: sessionId");
  // The order is version, method present, method known, session ID, parameters, distortion. The
  // version must be the integer 1, so 1.0 and "1" fail, and a request that is not an object fails
  // the same check. A sessionId of the wrong type is refused even for a global method, which
  // otherwise ignores it.
  const std::vector<EnvelopeCase> cases = {
      {"no version", R"({"method":7,"sessionId":""})", version},
      {"version 1.0", R"({"contractVersion":1.0,"method":"play"})", version},
      {"version text", R"({"contractVersion":"1","method":"play"})", version},
      {"version 2", R"({"contractVersion":2,"method":"play"})", version},
      {"array request", R"([1])", version},
      {"string request", R"("play")", version},
      {"numeric method", R"({"contractVersion":1,"method":7,"sessionId":""})", missing},
      {"no method", R"({"contractVersion":1})", missing},
      {"unknown method", R"({"contractVersion":1,"method":"dance","sessionId":""})", not_implemented("dance")},
      {"empty method", R"({"contractVersion":1,"method":""})", not_implemented("")},
      {"empty sessionId", R"({"contractVersion":1,"method":"play","sessionId":"","x":1})", session_id},
      {"numeric sessionId", R"({"contractVersion":1,"method":"capabilities","sessionId":5})", session_id},
      {"unknown parameter", R"({"contractVersion":1,"method":"play","x":1})",
       platform_error("invalidArgument", "Invalid runtime parameter: play")},
      {"distortion before lookup",
       R"({"contractVersion":1,"method":"updateInteractiveTransform","token":"t","transforms":[
           {"layerId":"a","x":0,"y":0,"scale":1,"rotation":0,"distortion":[0,0,0,0,0,0,0,0]}]})",
       platform_error("unsupported", "Interactive distortion is not implemented on Windows",
                      {{"capability", "playback.interactiveTransform"},
                       {"parameter", "distortion"},
                       {"reason", "notImplemented"}})},
  };
  for (const auto& c : cases) {
    // No session has this ID, so a request that passed the checks would answer "Session is
    // closed". None of the cases do, which shows that the lookup comes after them.
    EXPECT_EQ(fixture.ask_text(id + 100, c.request), c.reply) << c.name;
  }
}

// Compares text, because comparing parsed JSON would hide differences in key order and spacing.
TEST_F(RequestDispatchTest, RepliesAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(fixture.reply_text(id, nullptr),
            R"({"error":{"code":"invalidArgument","domain":"platform","message":"Null request",)"
            R"("platformDetails":{},"retryable":false}})");
  EXPECT_EQ(fixture.reply_text(id, R"({"contractVersion":1,"method":"currentTime"})"),
            R"({"value":{"denominator":1,"numerator":"0"}})");
  // A complete object followed by more text is refused as a whole; the valid beginning is not
  // used.
  EXPECT_EQ(fixture.ask_text(id, "{} x"), platform_error("malformedData", "Invalid JSON"));
}

const json kTime = {{"numerator", "0"}, {"denominator", 1}};

// Holds enough to pass the contract's check, so the answer to it comes from a later stage.
const json kTrackingRequest = {
    {"backend", "vision"},
    {"source", "file:///a.mov"},
    {"initialRegion", {{"center", {{"x", 0.5}, {"y", 0.5}}}, {"size", {{"x", 0.1}, {"y", 0.1}}}}},
    {"outputSampleInterval", kTime},
    {"start", kTime},
    {"duration", kTime},
    {"trackSelection", {{"kind", "default"}}},
};

// ID 0 has no session here. Sending the same `track` request to a living session gets "not
// implemented", so the lookup comes before that answer. Destroying a session must make its ID as
// unknown as one that never existed.
TEST_F(RequestDispatchTest, SessionMethodsOnAnUnknownSessionAnswerSessionIsClosed) {
  for (const auto& request :
       {request_for("play"), request_for("close"), request_for("revision"), request_for("clearDerivedMediaCache"),
        request_for("track", {{"request", kTrackingRequest}})}) {
    EXPECT_EQ(fixture.ask(0, request), session_closed()) << request.dump();
  }
  EXPECT_EQ(ask(request_for("track", {{"request", kTrackingRequest}})), not_implemented("analysis.tracking"));
  fixture.registry.destroy(id);
  EXPECT_EQ(ask(request_for("pause")), session_closed());
}

// The one routing table names every method of the contract document with its scope, and nothing
// else.
TEST(MethodTable, HoldsTheContractDocumentsMethodsAndScopes) {
  // Both sides become pairs of method and scope. Names are not made unique, so a method listed
  // twice in the table fails the comparison as surely as a missing one.
  std::vector<std::pair<std::string, std::string>> document;
  for (const auto& [method, entry] : contract_document().at("methods").items()) {
    document.emplace_back(method, entry.at("scope").get<std::string>());
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const MethodRow& row : method_table()) {
    table.emplace_back(std::string(row.method), row.scope == MethodScope::global ? "global" : "session");
    // A row may carry a handler for its own scope only; the pointer for the other scope has to be
    // null.
    EXPECT_TRUE(row.scope == MethodScope::global ? row.session == nullptr : row.global == nullptr) << row.method;
  }
  // Sorted because the order of rows in the table and of keys in the document carries no meaning.
  std::sort(document.begin(), document.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, document);
}

TEST_F(RequestDispatchTest, GlobalMethodsIgnoreTheSessionId) {
  // Neither 0 nor 12345 is a session here, and the sessionId in the request names none either, yet
  // both replies must be the same.
  const auto report = fixture.ask(0, request_for("capabilities", {{"sessionId", "any"}}));
  ASSERT_TRUE(report.contains("value"));
  EXPECT_EQ(report, fixture.ask(12345, request_for("capabilities")));
  EXPECT_EQ(fixture.ask(0, request_for("createSession")), not_implemented("playback.preview"));
  // Filled in completely so that it passes the contract and the answer comes from the missing
  // feature.
  const json filmstrip = {{"source", "file:///a.mov"}, {"visibleStart", kTime}, {"visibleDuration", kTime},
                          {"pointsPerSecond", 10},     {"thumbnailWidth", 80},  {"maximumWidth", 160},
                          {"maximumHeight", 90}};
  EXPECT_EQ(fixture.ask(0, request_for("filmstrip", {{"request", filmstrip}})), not_implemented("media.filmstrip"));
}

TEST_F(RequestDispatchTest, MethodsWithoutWorkOnALiveSession) {
  // Replies that do not depend on a plan. `close` leaves the session alive, so the requests after
  // it still find it.
  EXPECT_EQ(ask(request_for("close")), not_implemented("playback.preview"));
  EXPECT_EQ(ask(request_for("currentPlan")), not_implemented("playback.patch"));
  EXPECT_EQ(ask(request_for("lifecycle")), not_implemented("playback.lifecycle"));
  EXPECT_EQ(ask(request_for("clearDerivedMediaCache")), kOk);
}

// What an idle session (no plan) answers for each routed playback method.
TEST_F(RequestDispatchTest, AnIdleSessionAnswersThePlaybackMethods) {
  const json time = {{"numerator", "5"}, {"denominator", 2}};
  // Without a plan, stopping and skimming succeed while starting, seeking and recovering are
  // refused. Rate 0 is therefore accepted and rate 1 is not. An empty revision is null, and the
  // time is 0/1. The cases share one session and run in order, so `skim` and `endSkimming` follow
  // a `beginSkimming`.
  const std::vector<std::pair<json, json>> cases = {
      {request_for("play"), playback_error("invalidArgument", "No plan")},
      {request_for("pause"), kOk},
      {request_for("recover"), playback_error("invalidArgument", "No plan to recover")},
      {request_for("revision"), kOk},
      {request_for("currentTime"), {{"value", {{"denominator", 1}, {"numerator", "0"}}}}},
      {request_for("playbackRate"), {{"value", 0.0}}},
      {request_for("evaluateAdaptivePlayback"),
       playback_error("unsupported", "playback.adaptive is not implemented on Windows",
                      {{"capability", "playback.adaptive"}, {"reason", "notImplemented"}})},
      {request_for("setRate", {{"rate", 0}}), kOk},
      {request_for("setRate", {{"rate", 1}}), playback_error("invalidArgument", "No plan")},
      {request_for("seek", {{"time", time}}), playback_error("invalidArgument", "No plan")},
      {request_for("beginSkimming"), kOk},
      {request_for("skim", {{"time", time}}), kOk},
      {request_for("endSkimming", {{"time", time}}), playback_error("invalidArgument", "No plan")},
      {request_for("configurePreview", {{"configuration", json::object()}}), kOk},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request.dump();
}

TEST_F(RequestDispatchTest, AClosedSessionAnswersPlaybackSessionIsClosedExceptForRevision) {
  auto entry = *fixture.registry.find(id);
  {
    // The lock lasts only for this block. Requests need the same lock, so it must be released
    // before the first `ask` below.
    auto session = entry->session.lock();
    (*session)->closed = true;
    playback_contract::PlaybackPlan plan;
    // A plan with nothing but a revision is enough here: `revision` must still report 7 after the
    // session has closed.
    plan.revision = 7;
    (*session)->installed_plan = plan;
  }
  EXPECT_EQ(ask(request_for("play")), playback_error("closed", "Playback session is closed"));
  // The closed check comes first; on an open session this method answers "not implemented".
  EXPECT_EQ(ask(request_for("evaluateAdaptivePlayback")), playback_error("closed", "Playback session is closed"));
  EXPECT_EQ(ask(request_for("revision")), (json{{"value", "7"}}));
}

// Replies are not checked because there is no plan, and `seek` and a nonzero `setRate` are refused
// for that reason. The canvas records its arguments all the same, and those are what is compared.
TEST_F(RequestDispatchTest, DefaultsAndDecodedParametersReachTheCanvas) {
  const json time = {{"numerator", "-3"}, {"denominator", 4}};
  ask(request_for("seek", {{"time", time}}));
  // Leaving out the policy means an exact seek; only the "fast" request below turns that off.
  EXPECT_EQ(canvas().seek_exact, true);
  EXPECT_EQ(canvas().seek_time, (Time{-3, 4}));
  ask(request_for("seek", {{"time", time}, {"policy", "fast"}}));
  EXPECT_EQ(canvas().seek_exact, false);

  ask(request_for("beginSkimming"));
  EXPECT_EQ(canvas().skim_audible, false);
  ask(request_for("beginSkimming", {{"mode", "audible"}}));
  EXPECT_EQ(canvas().skim_audible, true);

  ask(request_for("setRate", {{"rate", 0.3}}));
  // The rate is narrowed to a float on its way to the canvas. The nearest float to 0.3, widened
  // again, is 0.30000001192092896, so comparing with 0.3 would fail.
  EXPECT_EQ(static_cast<double>(*canvas().rate), 0.30000001192092896);

  ask(request_for("configurePreview",
                  {{"configuration", {{"maximumResolution", {{"width", 1920}, {"height", 1080}}}}}}));
  // Only the resolution was sent. The 30.0, the `true`, the balanced quality and the automatic
  // media mode are the defaults filled in during decoding.
  EXPECT_EQ(canvas().configuration, (PreviewConfiguration{30.0, PreviewSize{1920, 1080}, true, PreviewQuality::balanced,
                                                          PreviewMediaMode::automatic}));
}

TEST_F(RequestDispatchTest, HandlerParameterChecksStandBehindTheContract) {
  // These rates satisfy the contract and are refused by the handler, as the message shows. Zero is
  // allowed as a special value outside the range, and both ends, 0.25 and 4, are included.
  const auto rate_range = platform_error("invalidArgument", "Rate must be zero or between 0.25 and 4");
  for (double rate : {0.2, 4.5, -1.0}) EXPECT_EQ(ask(request_for("setRate", {{"rate", rate}})), rate_range) << rate;
  // Without a plan a valid nonzero rate still fails, so the test only requires that the range
  // error is absent and that the canvas got the value. Negative zero counts as zero.
  for (double rate : {0.0, -0.0, 0.25, 4.0}) {
    EXPECT_NE(ask(request_for("setRate", {{"rate", rate}})), rate_range) << rate;
    EXPECT_EQ(canvas().rate, static_cast<float>(rate)) << rate;
  }
  const auto whole_pixels =
      platform_error("unsupported", "Preview dimensions require whole pixels within Int32 range",
                     {{"capability", "playback.configure.resolution"}, {"reason", "notImplemented"}});
  // One width for each half of the rule: 1920.5 is not whole, and 3000000000 is whole but above
  // the Int32 maximum of 2147483647.
  for (double width : {1920.5, 3000000000.0}) {
    EXPECT_EQ(ask(request_for("configurePreview",
                              {{"configuration", {{"maximumResolution", {{"width", width}, {"height", 1080}}}}}})),
              whole_pixels)
        << width;
  }
  EXPECT_EQ(ask(request_for("configurePreview", {{"configuration", {{"quality", "quality"}}}})),
            playback_error("unsupported", "preview.configuration is not implemented on Windows",
                           {{"capability", "preview.configuration"}, {"reason", "notImplemented"}}));
  // For contrast, a zero denominator never gets to the handler; the contract refuses it and names
  // the full path.
  EXPECT_EQ(ask(request_for("seek", {{"time", {{"numerator", "1"}, {"denominator", 0}}}})),
            platform_error("invalidArgument", "Invalid runtime parameter: seek.time.denominator"));
}

// A null distortion counts as none. With eight numbers the request is refused even before the
// session lookup, but with null it gets as far as the lookup and answers "Session is closed" for
// an unknown ID.
TEST_F(RequestDispatchTest, ANullDistortionIsDroppedAndTheRequestGoesOn) {
  const auto request =
      request_for("updateInteractiveTransform",
                  {{"token", "t"},
                   {"transforms",
                    {{{"layerId", "a"}, {"x", 0}, {"y", 0}, {"scale", 1}, {"rotation", 0}, {"distortion", nullptr}}}}});
  EXPECT_EQ(fixture.ask(id + 100, request), session_closed());
  // Past the distortion rule, the update meets the interactive registry.
  EXPECT_EQ(ask(request), platform_error("invalidArgument", "Unknown transform token"));
}

// A fault inside a handler breaks that session's lock only.
TEST_F(RequestDispatchTest, AnInternalFaultMakesOnlyItsSessionUnavailable) {
  // A second session, created before the fault, shows that the damage stays with the first.
  const auto other = fixture.registry.create();
  canvas().fault_on_play = true;
  // The fault is turned into an ordinary error reply. Later requests to this session are refused
  // with a different message, including `revision`, which even a closed session answers.
  EXPECT_EQ(ask(request_for("play")), platform_error("failed", "Native request panicked"));
  EXPECT_EQ(ask(request_for("pause")), platform_error("failed", "Native session unavailable"));
  EXPECT_EQ(ask(request_for("revision")), platform_error("failed", "Native session unavailable"));

  EXPECT_EQ(fixture.ask(other, request_for("pause")), kOk);
  // Global methods do not need the broken session, so they go on working when asked with its ID.
  // The probe gets its usual answer about the missing file.
  EXPECT_TRUE(ask(request_for("capabilities")).contains("value"));
  EXPECT_EQ(ask(request_for("probe", {{"media", {{"id", "m"}, {"uri", "file:///a.mov"}}}}))["error"]["message"],
            "media source is unavailable: /a.mov");

  // A broken session can still be removed, and its ID then answers like that of any unknown
  // session.
  fixture.registry.destroy(id);
  EXPECT_EQ(ask(request_for("pause")), session_closed());
}

}  // namespace
}  // namespace velmor::ffi::request_dispatch_test
