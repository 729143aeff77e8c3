/*
 * Sends media requests as JSON through a session and checks both ends: the typed request that
 * reaches the media services and the JSON that comes back. In the tests that use the scripted
 * services, a test sets an answer on the shared `services` object, asks, and then reads what that
 * object recorded. Malformed requests have to be turned away by the contract check before anything
 * is recorded. Other tests use a second fixture to meet the engine's own services, or feed in
 * tracking samples whose corrections can be worked out by hand.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/scripted_media_services.hpp"
#include "support/session_fixture.hpp"

namespace velmor::ffi::media_task_methods_test {
namespace {

using media::CapabilityLoss;
using media::ProxyAudioSelection;
using nlohmann::json;
using testing::media_time;
using testing::request_for;
using testing::ScriptedMediaServices;
using testing::SessionFixture;

// The reply to a call that succeeds with nothing to return. A `mediaTask` query for an ID that has
// no task gives the same reply, so null there means "no such task" and is not an error.
const json kOk = {{"value", nullptr}};

// Builds a valid request and lays the changes over it. `update` replaces whole top-level keys, so
// profile fields go through `profile_changes`: `transcode({{"codec", "vp9"}})` keeps scale 0.5,
// while a "profile" key in `changes` would replace the entire profile.
json transcode(json profile_changes = json::object(), json changes = json::object()) {
  json profile = {{"codec", "hevc"}, {"scale", 0.5}};
  profile.update(profile_changes);
  json request = {{"source", "/media/a.mov"}, {"destination", "/proxies/a.mov"}, {"profile", profile}};
  request.update(changes);
  return request;
}

// Wraps samples in a tracking result whose declared range starts at 0 and lasts `duration`
// seconds. The duration is text because numerators travel as decimal strings. With the default of
// 10, samples at seconds 0 to 4 lie inside the range, and "0" makes the range empty for the
// refusal case.
json tracking(json samples, const char* duration = "10") {
  return {{"backend", "vision"},
          {"lost", false},
          {"capabilities", {{"estimatesRotation", false}, {"supportsPerspectiveRegion", false}}},
          {"samples", std::move(samples)},
          {"rangeStart", {{"numerator", "0"}, {"denominator", 1}}},
          {"rangeDuration", {{"numerator", duration}, {"denominator", 1}}}};
}

// Only the time and the centre's x vary. The centre's y, the size and the confidence stay fixed,
// so a stabilization result should differ from sample to sample in its horizontal translation
// alone.
json sample(int second, double x) {
  return {{"time", {{"numerator", std::to_string(second)}, {"denominator", 1}}},
          {"region", {{"center", {{"x", x}, {"y", 0.5}}}, {"size", {{"x", 0.2}, {"y", 0.2}}}}},
          {"confidence", 0.9}};
}

class MediaTaskMethodsTest : public testing::SessionTest {
 protected:
  // Test and fixture hold the same object, so an answer set on `services` is what the next request
  // gets, and what the request delivered can be read back from it.
  void prepare() override { fixture.services.media = services; }

  std::shared_ptr<ScriptedMediaServices> services = std::make_shared<ScriptedMediaServices>();
};

TEST_F(MediaTaskMethodsTest, TranscodeRequestsDecodeSelectionsAndLosses) {
  // A preferred decision with no reason and no losses must shrink to its kind alone in the reply;
  // empty fields are left out instead of being sent as "" or [].
  services->decision = {.kind = media::BackendDecision::Kind::preferred, .reason = {}, .losses = {}};
  ASSERT_EQ(ask(request_for("evaluateProxy", {{"request", transcode()}})), (json{{"value", {{"kind", "preferred"}}}}));
  // Refers into the stored request, which a later request replaces, so these checks have to come
  // before the next `ask`. The ASSERT above stops the test if the request failed and nothing was
  // stored.
  const auto& decoded = *services->transcode_request;
  EXPECT_EQ(decoded.source, "/media/a.mov");
  EXPECT_EQ(decoded.destination, "/proxies/a.mov");
  EXPECT_EQ(decoded.profile.codec, media::ProxyCodec::hevc);
  EXPECT_EQ(decoded.profile.scale, 0.5);
  // The request carries no audioSelection, so the decoded one must equal a default-constructed
  // selection.
  EXPECT_EQ(decoded.profile.audio_selection, ProxyAudioSelection{});
  EXPECT_FALSE(decoded.video_track_id);

  const auto selection = [](ProxyAudioSelection::Kind kind, std::vector<std::int32_t> ids = {}) {
    return ProxyAudioSelection{.kind = kind, .track_ids = std::move(ids)};
  };
  // A case has either an expected selection or an expected error. A null `error` means success and
  // makes `selection` required; with an error, `selection` stays empty and is not read.
  struct SelectionCase {
    json audio;
    std::optional<ProxyAudioSelection> selection;
    const char* error;
  };
  // An empty trackIDs list keeps its own kind and does not turn into `none`. Negative IDs are
  // accepted, so the limit is the signed 32-bit range: 3000000000 is above 2147483647 and is
  // refused.
  const SelectionCase selections[] = {
      {"none", selection(ProxyAudioSelection::Kind::none), nullptr},
      {"first", selection(ProxyAudioSelection::Kind::first), nullptr},
      {{{"trackIDs", json::array()}}, selection(ProxyAudioSelection::Kind::trackIDs), nullptr},
      {{{"trackIDs", {2, -7}}}, selection(ProxyAudioSelection::Kind::trackIDs, {2, -7}), nullptr},
      {{{"trackIDs", {3000000000LL}}}, std::nullopt, "Proxy audio track ID is out of range"},
  };
  for (const auto& c : selections) {
    const json reply = ask(request_for("evaluateProxy", {{"request", transcode({{"audioSelection", c.audio}})}}));
    if (c.error != nullptr) {
      EXPECT_EQ(reply["error"]["message"], c.error) << c.audio.dump();
      // A refused request has no new decoded selection to compare, so the check below would look
      // at the one left by an earlier case.
      continue;
    }
    ASSERT_TRUE(reply.contains("value")) << reply.dump();
    EXPECT_EQ(services->transcode_request->profile.audio_selection, *c.selection) << c.audio.dump();
  }

  // Repeated losses arrive as sent, neither merged nor refused. The track ID here is the lowest
  // 32-bit value and must still pass.
  ASSERT_TRUE(
      ask(request_for("evaluateProxy", {{"request", transcode(json::object(), {{"allowedLosses", {"hdr", "hdr"}},
                                                                               {"videoTrackID", -2147483648LL}})}}))
          .contains("value"));
  EXPECT_EQ(services->transcode_request->allowed_losses, (std::vector{CapabilityLoss::hdr, CapabilityLoss::hdr}));
  EXPECT_EQ(services->transcode_request->video_track_id, -2147483648LL);
  // One above the highest 32-bit value, 2147483647. The message is the decoder's own and not
  // "Invalid runtime parameter", so this limit is checked after the contract has let the request
  // through.
  EXPECT_EQ(
      ask(request_for("evaluateProxy",
                      {{"request", transcode(json::object(), {{"videoTrackID", 2147483648LL}})}}))["error"]["message"],
      "Proxy video track ID is out of range");
}

// The contract's schema refuses a malformed request, naming the parameter, before the request is
// decoded or reaches the media services.
TEST_F(MediaTaskMethodsTest, TranscodeRequestRefusalsComeBeforeTheServices) {
  // Takes the request by value, so erasing a key leaves the caller's copy alone. It reaches
  // top-level keys only, which is why profile fields have a helper of their own.
  const auto without = [](json request, const char* key) {
    request.erase(key);
    return request;
  };
  const auto profile_without = [](const char* key) {
    json request = transcode();
    request["profile"].erase(key);
    return request;
  };
  struct Case {
    json request;
    const char* message;
  };
  // A missing key is reported at the object that lacks it, a bad value at its own path. Without
  // "source" the message ends in `createProxy.request`; with an empty source it ends in
  // `createProxy.request.source`. Array elements are named by index from zero, so "sound", the
  // second loss, is `allowedLosses[1]`.
  const Case cases[] = {
      {json(), "Invalid runtime parameter: createProxy"},
      {without(transcode(), "profile"), "Invalid runtime parameter: createProxy.request"},
      {without(transcode(), "source"), "Invalid runtime parameter: createProxy.request"},
      {transcode(json::object(), {{"source", ""}}), "Invalid runtime parameter: createProxy.request.source"},
      {without(transcode(), "destination"), "Invalid runtime parameter: createProxy.request"},
      {transcode(json::object(), {{"destination", ""}}), "Invalid runtime parameter: createProxy.request.destination"},
      {profile_without("codec"), "Invalid runtime parameter: createProxy.request.profile"},
      {transcode({{"codec", "vp9"}}), "Invalid runtime parameter: createProxy.request.profile.codec"},
      {profile_without("scale"), "Invalid runtime parameter: createProxy.request.profile"},
      {transcode({{"audioSelection", "most"}}),
       "Invalid runtime parameter: createProxy.request.profile.audioSelection"},
      {transcode(json::object(), {{"allowedLosses", "hdr"}}),
       "Invalid runtime parameter: createProxy.request.allowedLosses"},
      {transcode(json::object(), {{"allowedLosses", {"hdr", "sound"}}}),
       "Invalid runtime parameter: createProxy.request.allowedLosses[1]"},
  };
  for (const auto& c : cases) {
    json parameters = json::object();
    // A null request stands for leaving the parameter out altogether. The message for that case
    // names just the method.
    if (!c.request.is_null()) parameters["request"] = c.request;
    const json reply = ask(request_for("createProxy", parameters));
    EXPECT_EQ(reply["error"]["message"], c.message) << c.request.dump();
    EXPECT_EQ(reply["error"]["code"], "invalidArgument") << c.request.dump();
  }
  // Holds because this test sends no valid request; one that got through would leave its decoded
  // form here.
  EXPECT_FALSE(services->transcode_request) << "the services were never called";
}

// Sets typed results on the services and compares the JSON made from them. Optional parts appear
// only when filled: the lossy decision has no "reason" key, and the unsupported one has no
// "losses" key.
TEST_F(MediaTaskMethodsTest, DecisionsRepresentationsAndTasksAsJson) {
  services->decision = {.kind = media::BackendDecision::Kind::lossyFallback,
                        .reason = {},
                        .losses = {CapabilityLoss::alpha, CapabilityLoss::colorMetadata}};
  EXPECT_EQ(ask(request_for("evaluateProxy", {{"request", transcode()}}))["value"],
            json::parse(R"({"kind": "lossyFallback", "losses": ["alpha", "colorMetadata"]})"));
  services->decision = {.kind = media::BackendDecision::Kind::unsupported, .reason = "HDR source", .losses = {}};
  EXPECT_EQ(ask(request_for("evaluateProxy", {{"request", transcode()}}))["value"],
            json::parse(R"({"kind": "unsupported", "reason": "HDR source"})"));

  // The values are picked to show how numbers are written. The byte count does not fit in 32 bits
  // and travels as text, as does the duration's numerator, while the denominator, width and height
  // stay numbers. Track mapping IDs become text because they are JSON object keys, and the
  // negative one must survive that. The reply gives the path a second time as "url".
  services->representation = {.path = "/proxies/a.mov",
                              .codec = media::ProxyCodec::proRes422Proxy,
                              .width = 960,
                              .height = 540,
                              .duration = media_time(1001, 30000),
                              .byte_count = 5000000000ULL,
                              .track_mapping = {{1, 0}, {-3, 1}}};
  EXPECT_EQ(ask(request_for("createProxy", {{"request", transcode()}}))["value"],
            json::parse(R"({"byteCount": "5000000000", "codec": "proRes422Proxy",
                "duration": {"denominator": 30000, "numerator": "1001"}, "height": 540, "path": "/proxies/a.mov",
                "trackMapping": {"-3": 1, "1": 0}, "url": "/proxies/a.mov", "width": 960})"));
  EXPECT_EQ(ask(request_for("startProxy", {{"request", transcode()}})), (json{{"value", {{"id", "windows-proxy-1"}}}}));

  // No task has been set on the services yet, so the answer is a null value; the same query finds
  // one once `task` is filled below.
  EXPECT_EQ(ask(request_for("mediaTask", {{"id", "nope"}})), kOk);
  // A failed task must report its cause, which the reply calls "errorCode", along with the
  // progress it had reached.
  services->task = media::MediaTaskSnapshot{.id = "windows-proxy-1",
                                            .kind = media::MediaTaskKind::proxy,
                                            .state = media::MediaTaskState::failed,
                                            .failure = media::MediaTaskFailure::missingTrack,
                                            .progress = 0.25};
  EXPECT_EQ(ask(request_for("mediaTask", {{"id", "windows-proxy-1"}}))["value"],
            json::parse(R"({"errorCode": "missingTrack", "id": "windows-proxy-1", "kind": "proxy", "progress": 0.25,
                "state": "failed"})"));
  EXPECT_EQ(ask(request_for("cancelMediaTask", {{"id", "windows-proxy-1"}})), kOk);
  // The null reply alone would not show that the ID was passed on, so the recorded one is checked
  // too.
  EXPECT_EQ(services->cancelled_id, "windows-proxy-1");
}

// Shows how the engine's own services answer when the source file does not exist, and that unknown
// tasks are handled differently by query and cancel.
TEST_F(MediaTaskMethodsTest, TheEngineOwnServicesCheckProxiesAndKeepTasks) {
  // A separate fixture, because the inherited one has the scripted services installed. Its
  // requests must go through `plain.ask` with the session created here.
  SessionFixture plain;
  const auto session = plain.registry.create();
  // One registry per session, shared by its canvas and its media services.
  ASSERT_NE(plain.canvases.at(0)->assessment_registry, nullptr);
  // Compares pointers: canvas and services have to share one registry object, and two equal copies
  // would not do.
  EXPECT_EQ(plain.canvases.at(0)->assessment_registry, plain.services.media->assessment_registry);
  EXPECT_EQ(plain.ask(session, request_for("mediaTask", {{"id", "nope"}})), kOk);
  // Cancelling an unknown task is an error, whereas asking about one gives null.
  EXPECT_EQ(plain.ask(session, request_for("cancelMediaTask", {{"id", "nope"}})),
            json::parse(R"({"error": {"code": "invalidArgument", "domain": "media", "message": "unknown media task ID",
                "platformDetails": {}, "retryable": false}})"));
  // Evaluation treats an unreadable source as a result, "unsupported" with a reason. The two calls
  // below, which would do the work, report the same text as an "unavailable" error.
  EXPECT_EQ(plain.ask(session, request_for("evaluateProxy", {{"request", transcode()}}))["value"],
            json::parse(R"({"kind": "unsupported", "reason": "media source is unavailable: /media/a.mov"})"));
  for (const char* method : {"createProxy", "startProxy"}) {
    const json reply = plain.ask(session, request_for(method, {{"request", transcode()}}));
    EXPECT_EQ(reply["error"]["message"], "media source is unavailable: /media/a.mov") << method;
    EXPECT_EQ(reply["error"]["code"], "unavailable") << method;
  }
  // Asked after `startProxy` was refused: no task may be found under this ID.
  EXPECT_EQ(plain.ask(session, request_for("mediaTask", {{"id", "windows-proxy-0"}})), kOk);
}

TEST_F(MediaTaskMethodsTest, MediaRequestsMadeWithASessionUseItsServices) {
  const json probe = request_for("probe", {{"media", {{"id", "m"}, {"uri", "file:///media/a.mov"}}}});
  ASSERT_TRUE(ask(probe).contains("value"));
  EXPECT_EQ(services->probed_path, "/media/a.mov");
  // Cleared so that the last check can prove that the probes below did not reach this session's
  // services.
  services->probed_path.reset();
  // Without a living session the process-wide services answer.
  EXPECT_EQ(fixture.ask(0, probe)["error"]["message"], "media source is unavailable: /media/a.mov");
  EXPECT_EQ(fixture.ask(id + 1, probe)["error"]["message"], "media source is unavailable: /media/a.mov");
  EXPECT_FALSE(services->probed_path);
}

// Centre x runs 0, 0, 3, 0, 0. A correction is the mean of the samples within the radius minus the
// sample itself, and the window is cut off at both ends. With radius 1, sample 1 gives (0+0+3)/3 -
// 0 = 1, sample 2 gives (0+3+0)/3 - 3 = -2, and sample 0 averages two zeros and gives 0.
TEST_F(MediaTaskMethodsTest, StabilizeDecodesTheTrackingAndAnswersCorrections) {
  json samples = json::array();
  for (int i = 0; i < 5; ++i) samples.push_back(sample(i, i == 2 ? 3.0 : 0.0));
  const json reply =
      ask(request_for("stabilize", {{"tracking", tracking(samples)}, {"mode", "automatic"}, {"smoothingRadius", 1}}));
  ASSERT_TRUE(reply.contains("value")) << reply.dump();
  const json& result = reply["value"];
  // "automatic" is resolved before the reply, which names the mode that was used; an explicit
  // "inertial" comes back unchanged below.
  EXPECT_EQ(result["mode"], "smoothMotion");
  EXPECT_EQ(result["rangeDuration"], (json{{"denominator", 1}, {"numerator", "10"}}));
  ASSERT_EQ(result["corrections"].size(), 5U);
  std::vector<double> x;
  for (const auto& c : result["corrections"]) x.push_back(c["translation"]["x"].get<double>());
  EXPECT_EQ(x, (std::vector<double>{0, 1, -2, 1, 0}));
  EXPECT_EQ(result["corrections"][0], json::parse(R"({"confidence": 0.9, "rotationDegrees": 0.0,
      "scale": {"x": 1.0, "y": 1.0}, "time": {"denominator": 1, "numerator": "0"}, "translation": {"x": 0.0, "y": 0.0}})"));

  // The default radius 15 averages all five.
  const json wide = ask(request_for("stabilize", {{"tracking", tracking(samples)}, {"mode", "inertial"}}));
  // The mean is 3/5 = 0.6 and sample 0 sits at 0, so its correction is the full 0.6.
  EXPECT_DOUBLE_EQ(wide["value"]["corrections"][0]["translation"]["x"].get<double>(), 0.6);
  EXPECT_EQ(wide["value"]["mode"], "inertial");

  // A duration of 0 leaves no positive range for the samples to lie in.
  const json refused = ask(request_for("stabilize", {{"tracking", tracking(samples, "0")}, {"mode", "automatic"}}));
  EXPECT_EQ(refused, json::parse(R"({"error": {"code": "invalidArgument", "domain": "media",
      "message": "stabilization requires samples inside a positive declared range", "platformDetails": {},
      "retryable": false}})"));
  // The times now run 0, 1, 2, 1, 4. Going back from 2 to 1 breaks the required order even though
  // each time is still inside the range.
  samples[3]["time"]["numerator"] = "1";
  EXPECT_EQ(ask(request_for("stabilize", {{"tracking", tracking(samples)}, {"mode", "automatic"}}))["error"]["message"],
            "invalid or unordered stabilization sample");
  EXPECT_EQ(ask(request_for("track", {{"request", json::object()}}))["error"]["code"], "invalidArgument")
      << "validated before it is refused as not implemented";
}

}  // namespace
}  // namespace velmor::ffi::media_task_methods_test
