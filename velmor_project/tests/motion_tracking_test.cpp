/*
 * Exercises the decoding of motion tracks and their bindings from JSON, and the cross-check of
 * bindings against tracks and sequence elements. Builder functions produce acceptable data, and
 * the refused cases start from it and spoil a value through an argument or a key edit. Decoders
 * run inside a helper that turns a format exception into its message, which is then compared in
 * full or by prefix. The validation test catches broken references itself, because they carry the
 * kind invalidArgument, which that helper would report as a failure.
 */
#include <velmor_project/model/motion_tracking.hpp>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/json_edit.hpp"
#include <velmor_project/project_exception.hpp>

namespace velmor::project {
namespace {

using testing::withKey;
using testing::withoutKey;

// Takes the new value as Json rather than double, so a case can put text or an integer where
// keyframe() would write a real.
Json withX(Json object, Json x) { return withKey(std::move(object), "x", std::move(x)); }

// The defaults leave room on both axes, since 0.1 + 0.2 reaches only 0.3, so a case can change one
// argument and fail for that reason alone.
Json keyframe(std::int64_t ms, double x = 0.1, double width = 0.2, double confidence = 0.9) {
  return Json{{"sourceTimeMs", ms}, {"x", x},        {"y", 0.1},
              {"width", width},     {"height", 0.2}, {"confidence", confidence}};
}

Json trackData(Json keyframes, std::int64_t validUntilMs = 1000) {
  return Json{{"videoStream", 0},
              {"backend", "vision"},
              {"validUntilMs", validUntilMs},
              {"lost", false},
              {"keyframes", std::move(keyframes)}};
}

// Names the same element as source and target, which validation accepts. The integers 0 and 1
// beside the reals show that both number forms decode, and the unknown key "extra" must not cause
// a refusal.
Json bindingData(const std::string& track = "track", const std::string& sequence = "seq",
                 const std::string& source = "clip", const std::string& target = "clip",
                 const std::string& kind = "obscureRegion") {
  return Json{{"trackId", track},
              {"targetSequenceId", sequence},
              {"sourceElementId", source},
              {"targetElementId", target},
              {"target", kind},
              {"offsetX", 0},
              {"offsetY", -0.5},
              {"scaleX", 1},
              {"scaleY", 2.5},
              {"lossBehavior", "hide"},
              {"extra", "ignored"}};
}

PayloadDocument track(const std::string& id, Json data, std::vector<std::string> assets = {"asset"},
                      std::int64_t version = 1) {
  return PayloadDocument(id, "motionTrack", data, std::move(assets), version);
}

PayloadDocument binding(const std::string& id, Json data, std::vector<std::string> assets = {}) {
  return PayloadDocument(id, "motionTrackBinding", data, std::move(assets));
}

// The message a decoder fails with, or none when it succeeds.
std::optional<std::string> failure(const std::function<void()>& decode) {
  try {
    decode();
    return std::nullopt;
  } catch (const DocumentException& e) {
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this function has a
    // value to return. An exception of another type is not caught here and ends the test.
    EXPECT_EQ(e.kind(), DocumentErrorKind::format) << e.what();
    return e.message();
  }
}

TEST(MotionTracking, KeyframesKeepTheirRectangleInsideTheFrame) {
  struct Case {
    Json json;
    bool accepted;
  };
  // The right edge is inclusive: 0.5 + 0.5 = 1.0 is accepted and 0.5 + 0.6 = 1.1 is not.
  // Confidence may likewise equal 1.0, while a width of 0.0 is refused. A number in quotes does
  // not count as a number, but the integer 0 does.
  const Case cases[] = {
      {keyframe(0, 0.5, 0.5), true},
      {keyframe(0, 0.5, 0.6), false},
      {keyframe(0, 0.1, 0.2, 1.0), true},
      {keyframe(0, 0.1, 0.2, 1.01), false},
      {keyframe(-1), false},
      {keyframe(0, -0.1), false},
      {keyframe(0, 0.1, 0.0), false},
      {withX(keyframe(0), "0.5"), false},
      {withX(keyframe(0), 0), true},
  };
  for (const Case& c : cases) {
    const auto message = failure([&] { (void)MotionTrackKeyframe::fromJson(c.json); });
    EXPECT_EQ(!message.has_value(), c.accepted) << c.json.dump();
    if (message) {
      EXPECT_TRUE(message->starts_with("Invalid motion track keyframe: ")) << *message;
    }
  }
  // Comparing the written text also pins the key order and the number forms, which comparing
  // parsed values could miss.
  EXPECT_EQ(writeJson(MotionTrackKeyframe::fromJson(keyframe(5)).toJson()),
            R"({"sourceTimeMs":5,"x":0.1,"y":0.1,"width":0.2,"height":0.2,"confidence":0.9})");
}

TEST(MotionTracking, TrackPayloadsAreCheckedAsAWholeAndReportedWithTheirContext) {
  struct Case {
    const char* name;
    PayloadDocument payload;
    std::optional<std::string> message;  // none: accepted
  };
  // Messages are nested from the outside in: a keyframe with 0.9 + 0.2 = 1.1 fails with the
  // payload context, then the keyframe context, then the text of the check itself. Times must
  // strictly increase, so 40 after 40 is refused. The stream index is judged by its JSON type, so
  // 0.0 fails although its value is whole.
  const Case cases[] = {
      {"valid", track("t", trackData(Json::array({keyframe(0), keyframe(40)}))), std::nullopt},
      {"last keyframe at the end of validity", track("t", trackData(Json::array({keyframe(1000)}))),
       "Invalid motion track payload: Motion track must end after its final keyframe"},
      {"two keyframes at one time", track("t", trackData(Json::array({keyframe(40), keyframe(40)}))),
       "Invalid motion track payload: Motion track keyframes must be time-ordered"},
      {"no keyframes", track("t", trackData(Json::array())), "Invalid motion track payload: Invalid motion track"},
      {"a bad keyframe", track("t", trackData(Json::array({keyframe(0, 0.9)}))),
       "Invalid motion track payload: Invalid motion track keyframe: Invalid motion track keyframe"},
      {"two asset ids", track("t", trackData(Json::array({keyframe(0)})), {"a", "b"}),
       "Invalid motion track payload: Invalid motion track payload"},
      {"version 2", track("t", trackData(Json::array({keyframe(0)})), {"a"}, 2),
       "Invalid motion track payload: Invalid motion track payload"},
      {"an unknown backend", track("t", withKey(trackData(Json::array({keyframe(0)})), "backend", "magic")),
       R"(Invalid motion track payload: Invalid argument (backend): unknown name "magic")"},
      {"a stream index given as a real", track("t", withKey(trackData(Json::array({keyframe(0)})), "videoStream", 0.0)),
       R"(Invalid motion track payload: motion field "videoStream" must be an integer)"},
  };
  for (const Case& c : cases) {
    const auto message = failure([&] { (void)MotionTrackDocument::fromPayload(c.payload); });
    EXPECT_EQ(message, c.message) << c.name;
  }
  const MotionTrackDocument read =
      MotionTrackDocument::fromPayload(track("t", trackData(Json::array({keyframe(0), keyframe(40)}))));
  EXPECT_EQ(read.assetId(), "asset");
  EXPECT_EQ(read.keyframes().size(), 2U);
  EXPECT_EQ(read.backend(), MotionTrackingBackend::vision);
}

TEST(MotionTracking, BindingPayloadsNeedEveryValueAndNoAssets) {
  EXPECT_EQ(MotionTrackBindingDocument::fromPayload(binding("b", bindingData())).scaleY(), 2.5);
  const std::pair<const char*, PayloadDocument> refused[] = {
      {"an asset id", binding("b", bindingData(), {"asset"})},
      {"no loss behaviour", binding("b", withoutKey(bindingData(), "lossBehavior"))},
      {"another loss behaviour", binding("b", withKey(bindingData(), "lossBehavior", "freeze"))},
      {"an empty track id", binding("b", bindingData(""))},
      {"a zero scale", binding("b", withKey(bindingData(), "scaleX", 0))},
      {"a scale given as text", binding("b", withKey(bindingData(), "scaleX", "1"))},
  };
  for (const auto& [name, payload] : refused) {
    const auto message = failure([&] { (void)MotionTrackBindingDocument::fromPayload(payload); });
    // Fatal, since the next line dereferences the message; the test ends at the first payload that
    // is wrongly accepted.
    ASSERT_TRUE(message) << name;
    EXPECT_TRUE(message->starts_with("Invalid motion binding payload: ")) << name << ": " << *message;
  }
}

TEST(MotionTracking, ValidationChecksEveryBindingAgainstTracksAndSequences) {
  // Maps a sequence id to the ids of its elements. "far" exists only in seq2, so refusing a
  // binding in seq that names it shows that elements are looked up within the binding's own
  // sequence.
  const std::map<std::string, std::set<std::string>, std::less<>> elements{{"seq", {"clip", "other"}},
                                                                           {"seq2", {"far"}}};
  const PayloadDocument trackPayload = track("track", trackData(Json::array({keyframe(0)})));
  const PayloadDocument unrelated("caption", "caption", Json{{"text", "hi"}});
  struct Case {
    const char* name;
    std::vector<PayloadDocument> payloads;
    bool valid;
  };
  // In the cases with two bindings, both target clip from different sources. Only the target kind
  // separates the accepted pair from the refused one, so a different source does not make a
  // binding distinct.
  const Case cases[] = {
      {"no motion payloads", {unrelated}, true},
      {"one binding", {trackPayload, binding("b1", bindingData()), unrelated}, true},
      {"one element bound once per target kind",
       {trackPayload, binding("b1", bindingData()),
        binding("b2", bindingData("track", "seq", "other", "clip", "visualTransform"))},
       true},
      {"one element bound twice for one target kind",
       {trackPayload, binding("b1", bindingData()), binding("b2", bindingData("track", "seq", "other", "clip"))},
       false},
      {"a missing track", {binding("b1", bindingData())}, false},
      {"an unknown sequence", {trackPayload, binding("b1", bindingData("track", "nowhere"))}, false},
      {"a source element of another sequence",
       {trackPayload, binding("b1", bindingData("track", "seq", "far"))},
       false},
      {"an unknown target element", {trackPayload, binding("b1", bindingData("track", "seq", "clip", "gone"))}, false},
  };
  for (const Case& c : cases) {
    try {
      validateMotionTrackPayloads(c.payloads, elements);
      // Reached only when nothing was thrown, so a missed refusal fails here and an undue one
      // fails in the handler.
      EXPECT_TRUE(c.valid) << c.name;
    } catch (const DocumentException& e) {
      EXPECT_FALSE(c.valid) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), DocumentErrorKind::invalidArgument) << c.name;
      EXPECT_EQ(e.message(), "Invalid motion track binding reference") << c.name;
    }
  }
  // A payload that does not decode ends the validation with its own format error.
  EXPECT_EQ(failure([&] { validateMotionTrackPayloads({track("bad", trackData(Json::array()))}, elements); }),
            "Invalid motion track payload: Invalid motion track");
}

}  // namespace
}  // namespace velmor::project
