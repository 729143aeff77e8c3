/*
 * Checks how editor documents become execution input: first the step that turns one payload
 * document into a media binding, then the full build from session, settings, payloads and media.
 * Two helpers keep the cases short, one flattening a binding to a string and one filling in the
 * arguments a case does not care about. Bad settings either fall back to a default or throw, and
 * the settings test pins down which of the two happens. The motion checks need the clip, payload
 * and asset names to match across the session, the media map and the documents.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/execution_fixture.hpp"
#include "support/test_editor_session.hpp"
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_execution/execution_error.hpp>
#include <velmor_project/project_exception.hpp>

namespace velmor::execution::test {
namespace {

using project::Json;
using project::PayloadDocument;

using Session = TestEditorSession;

// The clip names are the source and target that the motion bindings below refer to, and the
// payload "video" of src is the key under which the motion test supplies media. Renaming either
// one breaks that test.
Session session() {
  Builder b;
  b.storyline("main", {"src", "dst"})
      .clip("src", 4 * second, payload("video"))
      .clip("dst", 4 * second, payload("other"));
  return Session(b.kernel());
}

// Payloads and media may both be empty, so a settings case passes JSON alone. The settings go in
// twice, once parsed into the canvas and once raw. headroom(4, 1) is the fallback that applies
// when they decide no tone mapping.
ExecutionInput build(const Session& s, const Json& settings, const std::vector<PayloadDocument>& payloads = {},
                     EditorExecutionMedia media = {}) {
  return editorExecutionInput(s, timeline::SequenceId("seq"), s.kernel().current(), media,
                              ProjectCanvas::fromSettings(settings), native_bridge::RenderToneMapping::headroom(4, 1),
                              payloads, settings);
}

// Writes the media ID, then the image mark, the selections and the frame count, each only if
// present, so one string comparison also catches a selection that should not be there.
std::string resolved(const PayloadDocument& payload) {
  // The https entry has a known URI, so a sequence that names it is refused for where the frame
  // lives, not because the asset is unknown.
  const std::map<std::string, std::string> uris{
      {"a1", "file:///a1.mov"}, {"a2", "file:///a2.png"}, {"web", "https://x/y.png"}};
  const auto binding = EditorMediaBinding::resolve(&payload, uris);
  if (!binding) return "none";
  std::string out = binding->media.id() + (binding->media.isImage() ? " image" : "");
  if (const auto v = binding->videoSelection()) out += " video " + binding->videoSelection()->toMap().dump();
  if (const auto a = binding->audioSelection()) out += " audio " + a->toMap().dump();
  if (binding->media.imageSequence()) out += " frames " + std::to_string(binding->media.imageSequence()->uris().size());
  return out;
}

TEST(MediaResolution, PayloadDocumentsToBindings) {
  // The numerator is a string and the denominator a number; the one-frame case resolves with it,
  // so both spellings must stay readable.
  const Json frame = Json::parse(R"({"frameDuration":{"numerator":"1","denominator":24}})");
  // Every entry names the same resolvable file, which leaves the length of the list as the only
  // reason to refuse it.
  std::vector<std::string> many(100001, "a2");
  // The index key decides whether a stream is used at all, and the ID only refines it: index 3
  // with ID 7 selects by ID 7, while a null index with ID 2 selects nothing. A null video index
  // still leaves a binding if an audio index is given. Images differ, since without keys they take
  // video index 0. A sequence is bound under its payload's ID, seqp, and not under that of its
  // first asset.
  struct Case {
    const char* name;
    PayloadDocument payload;
    const char* expected;
  } cases[] = {
      {"video without index key", PayloadDocument("p", "video", Json::object(), {"a1"}), "none"},
      {"video by id", PayloadDocument("p", "video", Json::parse(R"({"videoTrackIndex":3,"videoTrackID":7})"), {"a1"}),
       R"(a1 video {"kind":"id","id":7})"},
      {"video with null index",
       PayloadDocument("p", "video", Json::parse(R"({"videoTrackIndex":null,"audioTrackIndex":1})"), {"a1"}),
       R"(a1 audio {"kind":"index","index":1})"},
      {"id without index",
       PayloadDocument("p", "audio", Json::parse(R"({"audioTrackIndex":null,"audioTrackID":2})"), {"a1"}), "none"},
      {"index out of range", PayloadDocument("p", "video", Json::parse(R"({"videoTrackIndex":65536})"), {"a1"}),
       "none"},
      {"image without keys", PayloadDocument("p", "image", Json::object(), {"a2"}),
       R"(a2 image video {"kind":"index","index":0})"},
      {"image with video id",
       PayloadDocument("p", "image", Json::parse(R"({"videoTrackIndex":0,"videoTrackID":1})"), {"a2"}), "none"},
      {"two assets", PayloadDocument("p", "video", Json::parse(R"({"videoTrackIndex":0})"), {"a1", "a2"}), "none"},
      {"unknown asset", PayloadDocument("p", "video", Json::parse(R"({"videoTrackIndex":0})"), {"zz"}), "none"},
      {"caption", PayloadDocument("p", "caption", Json::object(), {"a1"}), "none"},
      {"one-frame sequence", PayloadDocument("seqp", "imageSequence", frame, {"a2"}),
       R"(seqp image video {"kind":"index","index":0} frames 1)"},
      {"sequence off disk", PayloadDocument("seqp", "imageSequence", frame, {"a2", "web"}), "none"},
      {"100001 frames", PayloadDocument("seqp", "imageSequence", frame, many), "none"},
      {"zero frame duration",
       PayloadDocument("seqp", "imageSequence", Json::parse(R"({"frameDuration":{"numerator":"0","denominator":24}})"),
                       {"a2"}),
       "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.payload), c.expected) << c.name;
  // A missing payload is an ordinary "no binding" result and not an error.
  EXPECT_EQ(EditorMediaBinding::resolve(nullptr, {}), std::nullopt);
}

TEST(EditorExecutionInput, SettingsColourAndTargets) {
  const auto s = session();
  const auto pq = build(s, Json::parse(R"({"outputColorSpace":"rec2020PQ"})"));
  EXPECT_EQ(pq.fields().outputColorSpace, RenderColorSpace::rec2020PQ);
  EXPECT_EQ(pq.fields().toneMapping, native_bridge::RenderToneMapping::none());  // not the caller's default
  // Without a colour space in the settings, the fallback given by build comes through unchanged.
  EXPECT_EQ(build(s, Json::object()).fields().toneMapping, native_bridge::RenderToneMapping::headroom(4, 1));
  EXPECT_EQ(build(s, Json::parse(R"({"outputColorSpace":"bogus"})")).fields().outputColorSpace,
            RenderColorSpace::rec709);

  // Giving only the source headroom is enough; the target then becomes 1.
  const auto headroom = build(s, Json::parse(R"({"toneMapping":{"sourceHeadroom":4}})"));
  EXPECT_EQ(headroom.fields().toneMapping.source(), 4.0);
  EXPECT_EQ(headroom.fields().toneMapping.target(), 1.0);
  // Unlike an unknown colour space name, which quietly becomes rec709, a headroom of 0.5 or a
  // toneMapping that is no object is an error and does not fall back to headroom(4, 1).
  EXPECT_THROW((void)build(s, Json::parse(R"({"toneMapping":{"sourceHeadroom":0.5}})")),
               native_bridge::WireArgumentError);
  EXPECT_THROW((void)build(s, Json::parse(R"({"toneMapping":3})")), native_bridge::WireArgumentError);

  // The settings' targets are merged with built-in ones: canvas.position.y is not listed here and
  // yet resolves to position.y, while the entry given for canvas.rotation is the one that counts.
  const auto targets = build(s, Json::parse(R"({"parameterTargets":{"canvas.rotation":"scale.x","mine":"crop.top"}})"));
  EXPECT_EQ(targets.fields().parameterTargets.at("canvas.rotation"), "scale.x");
  EXPECT_EQ(targets.fields().parameterTargets.at("mine"), "crop.top");
  EXPECT_EQ(targets.fields().parameterTargets.at("canvas.position.y"), "position.y");
  EXPECT_TRUE(targets.fields().editorOnlyParameters.contains("velmor.audio.detached"));

  const auto framed = build(s, Json::parse(R"({"projectFrameDuration":{"numerator":1001,"denominator":30000},
                                              "renderSize":{"width":1280,"height":720}})"));
  EXPECT_EQ(text(framed.frameDuration()), "1001/30000");
  EXPECT_EQ(framed.fields().renderSize.width(), 1280);
  EXPECT_EQ(text(build(s, Json::object()).frameDuration()), "1/24");  // the kernel format's

  // Calls the function directly because build fixes the sequence to "seq". The error's name tells
  // the caller which argument was wrong.
  try {
    (void)editorExecutionInput(s, timeline::SequenceId("nope"), s.kernel().current(), {}, {},
                               native_bridge::RenderToneMapping::none(), {}, Json::object());
    FAIL();
  } catch (const native_bridge::WireArgumentError& e) {
    EXPECT_EQ(e.message(), "Unknown sequence");
    EXPECT_EQ(e.name(), "id");
  }
}

TEST(EditorExecutionInput, TextTransitionsAndMotion) {
  const auto s = session();
  // Valid for 2000 ms, with a box that stays inside the frame; both matter for the binding built
  // from it below.
  const Json track = Json::parse(R"({"videoStream":0,"backend":"vision","validUntilMs":2000,"lost":false,
      "keyframes":[{"sourceTimeMs":0,"x":0.1,"y":0.1,"width":0.2,"height":0.2,"confidence":1.0}]})");
  // Only the sequence and the track vary, so each failure further down has a single cause.
  const auto bindingTo = [](const char* sequence, const char* trackId) {
    return PayloadDocument(
        "bind", "motionTrackBinding",
        Json::parse(std::string(R"({"trackId":")") + trackId + R"(","targetSequenceId":")" + sequence +
                    R"(","sourceElementId":"src","targetElementId":"dst","target":"visualTransform",
                                       "offsetX":0.0,"offsetY":0.0,"scaleX":1.0,"scaleY":1.0,"lossBehavior":"hide"})"));
  };
  const std::vector<PayloadDocument> payloads{
      PayloadDocument("cap", "caption", Json::parse(R"({"text":"hello"})")),
      PayloadDocument("ttl", "title", Json::parse(R"({"text":"Title"})")),
      PayloadDocument("x", "transition", Json::parse(R"({"kind":"crossDissolve"})")),
      PayloadDocument("y", "transition", Json::parse(R"({"kind":"wipe"})")),
      PayloadDocument("trk", "motionTrack", track, {"asset"}),
      bindingTo("seq", "trk"),
  };
  EditorExecutionMedia media;
  // Ties src's payload to "asset", the same asset the track was made for. Without this entry the
  // binding has no source media to follow.
  media.mediaBindings.emplace(PayloadRef("video"), videoBinding("asset"));
  const auto input = build(s, Json::object(), payloads, media);
  const auto& f = input.fields();
  EXPECT_EQ(f.text.at(PayloadRef("cap")).canvas().width(), 1728);
  EXPECT_EQ(f.text.at(PayloadRef("ttl")).text(), "Title");
  // An unsupported transition kind is left out without an error, so the wipe must not stop the
  // build.
  EXPECT_TRUE(f.transitions.contains(PayloadRef("x")));
  EXPECT_FALSE(f.transitions.contains(PayloadRef("y")));
  ASSERT_EQ(f.motionBindings.size(), 1u);
  // The binding document holds neither value: the media and the 2000 ms limit come from joining it
  // with its track and the source clip.
  EXPECT_EQ(f.motionBindings[0].fields().sourceMedia, "asset");
  EXPECT_EQ(f.motionBindings[0].fields().validUntilMs, 2000);

  // A missing track fails only for a binding of this sequence.
  const auto missing = std::vector<PayloadDocument>{bindingTo("seq", "absent")};
  try {
    (void)build(s, Json::object(), missing, media);
    FAIL();
  } catch (const ExecutionStateError& e) {
    EXPECT_STREQ(e.what(), "Motion track absent is missing");
  }
  EXPECT_NO_THROW((void)build(s, Json::object(), {bindingTo("elsewhere", "absent")}, media));
  // payloads[4] is the track, so it is present this time and the empty media map is what fails.
  // Keep the order of the list above in step with this index.
  EXPECT_THROW((void)build(s, Json::object(), {payloads[4], bindingTo("seq", "trk")}, {}), ExecutionStateError);
  // A malformed track is rejected even though no binding refers to it.
  EXPECT_THROW((void)build(s, Json::object(), {PayloadDocument("bad", "motionTrack", Json::object(), {"a"})}, media),
               project::DocumentException);

  // Built directly to reach the constructor's own check. Read in the order of the track's
  // keyframe, the box starts at x 0.5 and is 0.6 wide, so it ends at 1.1, beyond the frame; its
  // time of 10 is within the limit of 100.
  try {
    (void)ExecutionMotionBinding(ExecutionMotionBindingFields{.sourceElement = ElementId("a"),
                                                              .sourceMedia = "m",
                                                              .videoSelection = TrackSelection::defaultTrack(),
                                                              .targetElement = ElementId("b"),
                                                              .target = ExecutionMotionTarget::obscureRegion,
                                                              .validUntilMs = 100,
                                                              .samples = {{10, 0.5, 0.5, 0.6, 0.1}}});
    FAIL();
  } catch (const native_bridge::WireArgumentError& e) {
    EXPECT_EQ(e.message(), "Invalid execution motion sample");
  }
}

}  // namespace
}  // namespace velmor::execution::test
