/*
 * Feeds hand-built clip maps and contracts to verifyBeatCuts and verifyBeatSequence and compares
 * the kinds of issue that come back, in order. The cut tests share one contract, made from a
 * two-clip timeline before the edit, and hand the verifier a timeline that either follows the plan
 * or departs from it in a chosen way. The sequence test instead compares a timeline with the exact
 * clips its contract lists. The tick tests come first because these maps hold their times as
 * numerator and denominator pairs, which have to reduce to one unit before they can be compared.
 */
#include <velmor_editor/workflows/beat_verification.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_editor/commands/captions.hpp>

namespace velmor::editor::beat_verification_test {
namespace {

// Ticks in one second. The value divides evenly by 3, so a third of a second is exactly
// 470'400'000 ticks.
constexpr std::int64_t kSecond = 1'411'200'000;

// With the denominator fixed at kSecond, the numerator is the tick count itself. The numerator
// goes in as a string and the denominator as a number; a string denominator is refused with
// EditorTypeException.
Json planTime(std::int64_t ticks) { return Json{{"numerator", std::to_string(ticks)}, {"denominator", kSecond}}; }

// A clip map as the timeline query writes it.
Json queryClip(const std::string& id, std::int64_t start, std::int64_t duration, std::int64_t sourceStart,
               std::int64_t sourceDuration, const std::string& media = "m1") {
  return Json{{"clipId", id},
              {"name", id},
              {"structure", "content"},
              {"connection", nullptr},
              {"mediaIds", Json::array({media})},
              {"start", planTime(start)},
              {"duration", planTime(duration)},
              {"sourceRange", {{"start", planTime(sourceStart)}, {"duration", planTime(sourceDuration)}}},
              {"parameters", Json::array()}};
}

// The clip list and the primary order are filled separately, so a test can add a clip that is in
// no primary order, or drop an id from one list only. Both vectors are taken by value, which makes
// moving the clips out harmless to the caller.
Json queryOf(std::vector<Json> clips, std::vector<std::string> primary, std::int64_t duration) {
  Json out{{"clips", Json::array()}, {"primaryClipIds", Json::array()}, {"duration", planTime(duration)}};
  for (auto& c : clips) out["clips"].push_back(std::move(c));
  for (auto& id : primary) out["primaryClipIds"].push_back(id);
  return out;
}

// Clip "a" of 3 s from source 10 s, cut planned at 1 s and 2 s; "b" of 2 s after it.
struct BeatCutsFixture {
  // Must stay declared ahead of contract, whose initialiser reads it: members are initialised in
  // declaration order.
  Json before = queryOf({queryClip("a", 0, 3 * kSecond, 10 * kSecond, 3 * kSecond),
                         queryClip("b", 3 * kSecond, 2 * kSecond, 0, 2 * kSecond)},
                        {"a", "b"}, 5 * kSecond);
  // The original clips, order and duration are copied from before, so any difference a test sees
  // comes from the timeline it passes in and not from the contract.
  Json contract{{"kind", "beatCuts"},
                {"targets", Json::array({{{"clipId", "a"},
                                          {"start", planTime(0)},
                                          {"duration", planTime(3 * kSecond)},
                                          {"cuts", Json::array({planTime(kSecond), planTime(2 * kSecond)})},
                                          {"mediaIds", Json::array({"m1"})},
                                          {"sourceStart", planTime(10 * kSecond)},
                                          {"sourceDuration", planTime(3 * kSecond)}}})},
                {"originalClips", before["clips"]},
                {"primaryClipIds", before["primaryClipIds"]},
                {"duration", before["duration"]}};

  // The timeline once "a" was split at the given cuts.
  static Json splitAt(const std::vector<std::int64_t>& cuts) {
    // Cuts must ascend and lie strictly between 0 and 3 s. For a single cut at 1 s, ends becomes
    // {1 s, 3 s}: "a" covers 0-1 s from source 10 s, and "a-1" covers 1-3 s from source 11 s.
    std::vector<Json> clips;
    std::vector<std::string> primary;
    std::int64_t from = 0;
    std::vector<std::int64_t> ends = cuts;
    // The clip's own end closes the last piece, so n cuts give n + 1 pieces.
    ends.push_back(3 * kSecond);
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // The first piece keeps the id "a"; later ones are "a-1", "a-2" and so on.
      const std::string id = i == 0 ? "a" : "a-" + std::to_string(i);
      // The clip plays at normal speed, so a piece's offset on the timeline is also its offset
      // into the source, counted from 10 s.
      clips.push_back(queryClip(id, from, ends[i] - from, 10 * kSecond + from, ends[i] - from));
      primary.push_back(id);
      from = ends[i];
    }
    // Built exactly as in before, so "b" counts as untouched. It sits at index cuts.size() + 1 of
    // the clip list, which is 3 after two cuts.
    clips.push_back(queryClip("b", 3 * kSecond, 2 * kSecond, 0, 2 * kSecond));
    primary.push_back("b");
    return queryOf(std::move(clips), std::move(primary), 5 * kSecond);
  }
};

// Keeps the order of the issues, so comparing the result also pins the order in which the verifier
// reports them.
std::vector<std::string> kindsOf(const std::vector<Json>& issues) {
  std::vector<std::string> kinds;
  for (const Json& i : issues) kinds.push_back(i["kind"].get<std::string>());
  return kinds;
}

TEST(BeatVerificationTicks, ReducedAndPlanTimesAreOneTick) {
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", "1"}, {"denominator", 1}}),
            detail::timeMapTicks(Json{{"numerator", "1411200000"}, {"denominator", 1411200000}}));
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", "1"}, {"denominator", 3}}), 470'400'000);
  // A numerator may also be a plain number.
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", 2}, {"denominator", 1}}), 2 * kSecond);
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", "-1"}, {"denominator", 3}}), -470'400'000);
  // 10^23 / 10^14 is 10^9 s, which fits in 64 bits as ticks although the numerator alone does not.
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", "100000000000000000000000"}, {"denominator", 100000000000000}}),
            1'411'200'000'000'000'000);  // a numerator past 64 bits
  // A result too large for 64 bits is clamped to the maximum instead of wrapping.
  EXPECT_EQ(detail::timeMapTicks(Json{{"numerator", "99999999999999999999"}, {"denominator", 1}}),
            std::numeric_limits<std::int64_t>::max());
  // A value that is malformed or zero where it may not be gives a format exception; a field of the
  // wrong type or a missing one gives a type exception.
  EXPECT_THROW((void)detail::timeMapTicks(Json{{"numerator", "1.5"}, {"denominator", 1}}), EditorFormatException);
  EXPECT_THROW((void)detail::timeMapTicks(Json{{"numerator", "1"}, {"denominator", 0}}), EditorFormatException);
  EXPECT_THROW((void)detail::timeMapTicks(Json{{"numerator", "1"}, {"denominator", "3"}}), EditorTypeException);
  EXPECT_THROW((void)detail::timeMapTicks(Json{{"numerator", "1"}}), EditorTypeException);
}

TEST(BeatCutsVerification, CutsMadeAsPlannedOrNot) {
  BeatCutsFixture f;
  EXPECT_TRUE(verifyBeatCuts(f.contract, BeatCutsFixture::splitAt({kSecond, 2 * kSecond})).empty());

  // Split at the first cut only: the second piece spans two intervals.
  const auto issues = verifyBeatCuts(f.contract, BeatCutsFixture::splitAt({kSecond}));
  // "a" matches the first interval. "a-1" runs 1-3 s where 1-2 s was planned, so its end and its
  // source length are both wrong. The third interval has no piece and shows up only in the count.
  ASSERT_EQ(kindsOf(issues), (std::vector<std::string>{"beatCutCount", "beatBoundary", "beatSourceChanged"}));
  EXPECT_EQ(issues[0]["detail"]["expected"], 3);
  EXPECT_EQ(issues[0]["detail"]["actual"], 2);
  EXPECT_EQ(issues[0]["detail"]["expectedCuts"], f.contract["targets"][0]["cuts"]);
  EXPECT_EQ(issues[1]["clipId"], "a-1");
  // Issue details carry ticks as decimal strings, not as numbers.
  EXPECT_EQ(issues[1]["detail"]["expectedStartTicks"], "1411200000");
  EXPECT_EQ(issues[1]["detail"]["expectedEndTicks"], "2822400000");
  EXPECT_EQ(issues[2]["clipId"], "a-1");

  // Query times written reduced compare as the same ticks.
  Json reduced = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  // Index 1 is "a-1", which starts at 1 s, so 1/1 is the same moment.
  reduced["clips"][1]["start"] = Json{{"numerator", "1"}, {"denominator", 1}};
  EXPECT_TRUE(verifyBeatCuts(f.contract, reduced).empty());
}

TEST(BeatCutsVerification, SourceWithinOneTickAndTheSameMedia) {
  BeatCutsFixture f;
  Json current = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  // The start is one tick late and the duration one tick short, so the source still ends at
  // exactly 12 s.
  current["clips"][1]["sourceRange"]["start"] = planTime(11 * kSecond + 1);
  current["clips"][1]["sourceRange"]["duration"] = planTime(kSecond - 1);
  EXPECT_TRUE(verifyBeatCuts(f.contract, current).empty());
  // Two ticks late is past the tolerance, and one issue is enough to report the piece.
  current["clips"][1]["sourceRange"]["start"] = planTime(11 * kSecond + 2);
  EXPECT_EQ(kindsOf(verifyBeatCuts(f.contract, current)), std::vector<std::string>{"beatSourceChanged"});

  Json otherMedia = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  // Indices 0 to 2 are the pieces of "a"; "b" keeps its media, so there are three issues and none
  // for an unrelated clip.
  for (int i = 0; i < 3; ++i) otherMedia["clips"][i]["mediaIds"] = Json::array({"m2"});
  EXPECT_EQ(kindsOf(verifyBeatCuts(f.contract, otherMedia)),
            (std::vector<std::string>{"beatSourceChanged", "beatSourceChanged", "beatSourceChanged"}));
}

TEST(BeatCutsVerification, ClipsThatWereNoTarget) {
  BeatCutsFixture f;
  Json renamed = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  renamed["clips"][3]["name"] = "B";
  EXPECT_EQ(kindsOf(verifyBeatCuts(f.contract, renamed)), std::vector<std::string>{"beatUnrelatedClipChanged"});

  Json deleted = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  deleted["clips"].erase(3);
  deleted["primaryClipIds"].erase(3);
  // The total has to shrink along with the clip to keep the timeline consistent, which is why one
  // deletion yields three issues.
  deleted["duration"] = planTime(3 * kSecond);
  EXPECT_EQ(kindsOf(verifyBeatCuts(f.contract, deleted)),
            (std::vector<std::string>{"beatDurationChanged", "beatUnrelatedClipChanged", "beatOrderChanged"}));

  Json added = BeatCutsFixture::splitAt({kSecond, 2 * kSecond});
  // "title" is neither a piece of "a" nor an original clip. It is left out of the primary ids, so
  // the order check stays quiet.
  added["clips"].push_back(queryClip("title", 0, kSecond, 0, kSecond));
  const auto issues = verifyBeatCuts(f.contract, added);
  ASSERT_EQ(kindsOf(issues), std::vector<std::string>{"beatUnexpectedClip"});
  EXPECT_EQ(issues[0]["clipId"], "title");

  // A contract that cannot be used throws; issues are kept for timelines that differ from a usable
  // one.
  Json zero = f.contract;
  zero["targets"][0]["duration"] = planTime(0);
  EXPECT_THROW((void)verifyBeatCuts(zero, added), EditorFormatException);
  Json noTargets = f.contract;
  noTargets.erase("targets");
  EXPECT_THROW((void)verifyBeatCuts(noTargets, added), EditorTypeException);
}

TEST(BeatSequenceVerification, ShotsInTheirExpectedShape) {
  // Two shots trimmed to 1 s and 1.5 s.
  const Json expected =
      queryOf({queryClip("s1", 0, kSecond, 0, kSecond), queryClip("s2", kSecond, kSecond * 3 / 2, 0, kSecond * 3 / 2)},
              {"s1", "s2"}, kSecond * 5 / 2);
  const Json contract{
      {"kind", "beatSequence"}, {"expectedClips", expected["clips"]}, {"primaryClipIds", expected["primaryClipIds"]}};
  EXPECT_TRUE(verifyBeatSequence(contract, expected).empty());

  // Only the duration changes; the source range still says 1.5 s. One differing field makes the
  // shot a mismatch.
  Json trimmed = expected;
  trimmed["clips"][1]["duration"] = planTime(kSecond);
  const auto issues = verifyBeatSequence(contract, trimmed);
  ASSERT_EQ(kindsOf(issues), std::vector<std::string>{"beatShotMismatch"});
  EXPECT_EQ(issues[0]["clipId"], "s2");
  // The issue carries the whole expected clip at its top level, not under "detail" as the cut
  // issues do.
  EXPECT_EQ(issues[0]["expected"], expected["clips"][1]);

  // Dropping a shot is reported twice: once for the clip itself and once for the primary order.
  Json deleted = expected;
  deleted["clips"].erase(1);
  deleted["primaryClipIds"].erase(1);
  EXPECT_EQ(kindsOf(verifyBeatSequence(contract, deleted)),
            (std::vector<std::string>{"beatShotMismatch", "beatSequenceStructure"}));
}

}  // namespace
}  // namespace velmor::editor::beat_verification_test
