/*
 * Checks that an expectation parsed from JSON, held against evidence built by hand, yields exactly
 * the expected issues in the expected order. The small builders make clips, timelines, cues and
 * cue pages as plain JSON, so no editor session is needed. Clip cases vary parameters, name,
 * identity and layout hash; translation cases vary target timings, text, ids, source and tracks.
 * The last part feeds prepared pages to the cue collector and checks when it stops and which code
 * it rejects with.
 */
#include <velmor_editor/workflows/outcome_verification.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::editor::outcome_verification_test {
namespace {

// The numerator is a decimal string while the denominator is a plain number, and hashes and timing
// strings are taken over this exact form.
Json outcomeTime(std::int64_t seconds) { return Json{{"numerator", std::to_string(seconds)}, {"denominator", 1}}; }

// The length is always two seconds, so clips starting at 0 and 2 sit end to end and fill the four
// seconds outcomeTimeline declares.
Json outcomeClip(const std::string& id, std::int64_t start, Json parameters = Json::array()) {
  return Json{{"clipId", id},
              {"name", "Clip " + id},
              {"structure", "content"},
              {"connection", nullptr},
              {"mediaIds", Json::array({"m1"})},
              {"start", outcomeTime(start)},
              {"duration", outcomeTime(2)},
              {"sourceRange", {{"start", outcomeTime(0)}, {"duration", outcomeTime(2)}}},
              {"parameters", std::move(parameters)}};
}

// The duration stays at four seconds whatever clips are passed, so moving a clip changes that
// clip's entry and nothing else.
Json outcomeTimeline(std::vector<Json> clips) {
  Json t{{"clips", Json::array()},
         {"primaryClipIds", Json::array()},
         {"duration", outcomeTime(4)},
         {"saveState", "saved"}};
  for (auto& c : clips) {
    // The id has to be read before the next line moves the clip away.
    t["primaryClipIds"].push_back(c["clipId"]);
    t["clips"].push_back(std::move(c));
  }
  return t;
}

std::vector<std::string> outcomeKinds(const std::vector<Json>& issues) {
  std::vector<std::string> kinds;
  for (const Json& i : issues) kinds.push_back(i["kind"].get<std::string>());
  return kinds;
}

// Without a hash the key is left out altogether rather than set to null, which is how an
// expectation says that layout does not matter.
EditorExpectation clipExpectation(Json expected, std::optional<std::string> layoutHash = std::nullopt) {
  Json json{{"kind", "clip"}, {"workspaceId", "w1"}, {"expected", std::move(expected)}};
  if (layoutHash) json["layoutHash"] = *layoutHash;
  return EditorExpectation::fromJson(json);
}

TEST(OutcomeVerificationClip, ParametersNameIdentityAndLayout) {
  // The single keyframe holds the same value as the default, so a gain of -6 matches in number and
  // only the presence of animation can raise an issue.
  const Json gain = Json::array({{{"id", "velmor.audio.gainDb"},
                                  {"defaultValue", -6},
                                  {"keyframes", Json::array({{{"time", 0}, {"value", -6}}})}}});
  const Json timeline = outcomeTimeline({outcomeClip("a", 0, gain), outcomeClip("b", 2)});
  const EditorOutcomeEvidence evidence{timeline, std::nullopt, {}, {}};
  // Kinds are compared as an ordered list: an expected gain of 0 against -6 must give
  // animatedParameter first and value second.
  struct Case {
    Json expected;
    std::vector<std::string> kinds;
  };
  for (const Case& c : std::vector<Case>{
           {{{"clipId", "b"}, {"parameters", Json::array({{{"parameterId", "velmor.audio.mute"}, {"value", 1}}})}},
            {}},  // no mute gate: unmuted
           {{{"clipId", "b"}, {"parameters", Json::array({{{"parameterId", "velmor.audio.mute"}, {"value", 0}}})}},
            {"value"}},
           {{{"clipId", "a"}, {"parameters", Json::array({{{"parameterId", "velmor.audio.gainDb"}, {"value", -6.0}}})}},
            {"animatedParameter"}},
           {{{"clipId", "a"}, {"parameters", Json::array({{{"parameterId", "velmor.audio.gainDb"}, {"value", 0}}})}},
            {"animatedParameter", "value"}},
           {{{"clipId", "a"}, {"name", "Intro"}}, {"value"}},
           {{{"clipId", "c"}}, {"clipIdentity"}},
       }) {
    const auto issues = verifyEditorOutcome(clipExpectation(c.expected), evidence);
    EXPECT_EQ(outcomeKinds(issues), c.kinds) << c.expected.dump();
    // The name mismatch also reports a value issue, so the check for parameters keeps it out. What
    // remains is the mute case, where 0 was expected and a clip without a mute gate reports 1.
    if (c.kinds == std::vector<std::string>{"value"} && c.expected.contains("parameters")) {
      EXPECT_EQ(issues[0]["actual"], 1);
    }
  }

  // Two clips under the expected id.
  const Json twice = outcomeTimeline({outcomeClip("a", 0), outcomeClip("a", 2)});
  // Zero matches and two matches both end in clipIdentity; the count tells them apart.
  const auto identity = verifyEditorOutcome(clipExpectation({{"clipId", "a"}}), {twice, std::nullopt, {}, {}});
  ASSERT_EQ(outcomeKinds(identity), std::vector<std::string>{"clipIdentity"});
  EXPECT_EQ(identity[0]["actualCount"], 2);

  // The layout hash: unchanged passes, a moved clip does not, no hash ignores it.
  const std::string hash = editorEvidenceHash(editorLayout(timeline));
  EXPECT_TRUE(verifyEditorOutcome(clipExpectation({{"clipId", "b"}}, hash), evidence).empty());
  // Works on a copy, because the evidence above and the hash both describe the unmoved timeline.
  // Clip b goes from 2 to 3 and still exists under its id, so the layout is the only thing that
  // can differ.
  Json moved = timeline;
  moved["clips"][1]["start"] = outcomeTime(3);
  EXPECT_EQ(outcomeKinds(verifyEditorOutcome(clipExpectation({{"clipId", "b"}}, hash), {moved, std::nullopt, {}, {}})),
            std::vector<std::string>{"layoutChanged"});
  EXPECT_TRUE(verifyEditorOutcome(clipExpectation({{"clipId", "b"}}), {moved, std::nullopt, {}, {}}).empty());
}

Json outcomeCue(const std::string& id, std::int64_t start, const std::string& text = "Hello") {
  return Json{{"captionId", id}, {"text", text}, {"start", outcomeTime(start)}, {"duration", outcomeTime(1)}};
}

// The evidence is given as timeline, captions, source cues and target cues; the timeline stays an
// empty object because a translation is judged by the other three.
TEST(OutcomeVerificationTranslation, TimingsSourceTracksAndCaptions) {
  const std::vector<Json> source{outcomeCue("s1", 0), outcomeCue("s2", 1), outcomeCue("s3", 2)};
  const Json captions{{"tracks", Json::array({{{"roleId", "fr"}}, {{"roleId", "en"}}})}};
  Json json{{"kind", "translation"},
            {"workspaceId", "w1"},
            {"sourceRoleId", "en"},
            {"targetRoleId", "fr"},
            {"sourceHash", editorEvidenceHash(Json(source))},
            {"trackIds", editorTrackIds(captions)}};
  const EditorExpectation expectation = EditorExpectation::fromJson(json);
  // The tracks were listed as fr, en, so this shows that the ids come back sorted and that track
  // order cannot cause a mismatch.
  EXPECT_EQ(editorTrackIds(captions), Json::array({"en", "fr"}));

  // Target timings in another order pass.
  const std::vector<Json> reordered{outcomeCue("t3", 2), outcomeCue("t1", 0), outcomeCue("t2", 1)};
  EXPECT_TRUE(verifyEditorOutcome(expectation, {Json::object(), captions, source, reordered}).empty());

  // One missing: its timing is listed.
  const auto missing =
      verifyEditorOutcome(expectation, {Json::object(), captions, source, {outcomeCue("t1", 0), outcomeCue("t2", 1)}});
  ASSERT_EQ(outcomeKinds(missing), std::vector<std::string>{"captionTimingOrCount"});
  EXPECT_EQ(missing[0]["expectedCount"], 3);
  EXPECT_EQ(missing[0]["actualCount"], 2);
  // A timing is the dumped text of a start and duration pair. Source starts 0, 1 and 2 minus
  // target starts 0 and 1 leave the pair with start 2 and length 1.
  EXPECT_EQ(missing[0]["missingTiming"], Json::array({Json::array({outcomeTime(2), outcomeTime(1)}).dump()}));
  EXPECT_EQ(missing[0]["extraTiming"], Json::array());

  // Blank text and a repeated id.
  const auto invalid = verifyEditorOutcome(
      expectation,
      {Json::object(), captions, source, {outcomeCue("t1", 0, "   "), outcomeCue("t2", 1), outcomeCue("t2", 2)}});
  // The three timings still match the source, so no timing issue joins the two. The first t2 is
  // accepted and the second one is reported.
  ASSERT_EQ(outcomeKinds(invalid), (std::vector<std::string>{"invalidCaption", "invalidCaption"}));
  EXPECT_EQ(invalid[0]["captionId"], "t1");
  EXPECT_EQ(invalid[1]["captionId"], "t2");

  // A replaced source and a changed set of tracks.
  std::vector<Json> replaced = source;
  // Changing the text alone alters the source hash but keeps every timing, which is why the
  // reordered target cues still raise nothing.
  replaced[1]["text"] = "Changed";
  const Json moreTracks{{"tracks", Json::array({{{"roleId", "fr"}}, {{"roleId", "en"}}, {{"roleId", "de"}}})}};
  const auto changed = verifyEditorOutcome(expectation, {Json::object(), moreTracks, replaced, reordered});
  ASSERT_EQ(outcomeKinds(changed), (std::vector<std::string>{"trackIdentity", "sourceChanged"}));
  EXPECT_EQ(changed[0]["actual"], Json::array({"de", "en", "fr"}));
}

TEST(OutcomeVerificationTranslation, DifferenceCountsRepeats) {
  // Each entry on the right cancels one equal entry on the left: one of the two a's and the c go,
  // leaving a and b. The d exists only on the right and is ignored, since the difference runs one
  // way.
  EXPECT_EQ(detail::timingDifference({"a", "a", "b", "c"}, {"a", "c", "d"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(detail::timingDifference({}, {"a"}), std::vector<std::string>{});
}

// Pages of a listing as `pages` gives them, whatever the offset asked.
async::Task<Json> givenPage(const std::vector<Json>* pages, std::size_t* served) { co_return pages->at((*served)++); }

// The page list and the counter are passed by pointer into the coroutine, so both must live until
// the result has been taken, which happens before this function returns.
std::vector<Json> collectedFrom(const std::vector<Json>& pages) {
  std::size_t served = 0;
  auto task = detail::collectRoleCues([&](std::int64_t, std::int64_t) { return givenPage(&pages, &served); });
  return task.result();
}

// Ids and starts begin again at 0 on every page, so cues from different pages share ids; the 150
// cues expected below show that the collector does not drop such repeats.
Json cuePage(int count, Json nextOffset, int total) {
  Json cues = Json::array();
  for (int i = 0; i < count; ++i) cues.push_back(outcomeCue("c" + std::to_string(i), i));
  return Json{{"cues", std::move(cues)}, {"total", total}, {"nextOffset", std::move(nextOffset)}};
}

TEST(OutcomeVerificationCues, PagesUntilTheCursorEndsAndTheTotalAgrees) {
  EXPECT_EQ(collectedFrom({cuePage(100, 100, 150), cuePage(50, nullptr, 150)}).size(), 150U);
  struct Case {
    std::vector<Json> pages;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {{cuePage(100, 0, 150)}, "invalidCursor"},                            // does not advance
           {{cuePage(0, 100, 150)}, "invalidCursor"},                            // an empty page
           {{cuePage(100, 100, 150), cuePage(40, nullptr, 150)}, "incomplete"},  // 140 of 150
       }) {
    try {
      (void)collectedFrom(c.pages);
      // Reaching this line means nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.code;
    } catch (const CommandRejected& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  std::vector<Json> many;
  // Offsets run from 100 to 20100, always advancing and below the total of 30000, so neither the
  // cursor nor the total check can end the run. The limit has to strike within these 201 pages, as
  // asking for another would throw out_of_range from the list instead.
  for (int i = 0; i < 201; ++i) many.push_back(cuePage(100, (i + 1) * 100, 30000));
  try {
    (void)collectedFrom(many);
    ADD_FAILURE() << "limit";
  } catch (const CommandRejected& e) {
    EXPECT_EQ(e.code(), "limit");
    EXPECT_STREQ(e.what(), "Caption verification limit");
  }
}

}  // namespace
}  // namespace velmor::editor::outcome_verification_test
