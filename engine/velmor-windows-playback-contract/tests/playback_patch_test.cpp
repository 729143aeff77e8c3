/*
 * Decodes JSON patches, applies them to an installed plan, and pins the replies, the order of
 * checks and the merge results. A typical case builds a minimal patch, edits its JSON with a
 * lambda, decodes it and hands it to apply_playback_patch, which needs a plan installed
 * beforehand. A refused patch must leave that plan and its revision untouched, because the next
 * patch is judged against them. The list merge is also called directly, so that ordering can be
 * checked without plan validation.
 */
#include <velmor_playback_contract/playback_patch.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"
#include <velmor_playback_contract/plan_validation.hpp>

namespace velmor::playback_contract {
namespace {

using testing::fixture_plan;
using testing::media_layer_json;

// The fixture validated and installed at revision 5.
InstalledPlan installed_fixture() {
  InstalledPlan slot;
  // EXPECT is needed here because the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(install_playback_plan(slot, fixture_plan()).has_value());
  return slot;
}

// Builds the smallest patch that decodes: both revisions as decimal strings, since numbers are
// refused, and the six lists present but empty. Plan-level fields are left out, which means "keep
// the installed value".
Json patch_json(std::uint64_t base, std::uint64_t revision) {
  return Json{{"baseRevision", std::to_string(base)},   {"revision", std::to_string(revision)},
              {"removedMediaIds", Json::array()},       {"upsertedMedia", Json::array()},
              {"removedVisualLayerIds", Json::array()}, {"upsertedVisualLayers", Json::array()},
              {"removedAudioLayerIds", Json::array()},  {"upsertedAudioLayers", Json::array()}};
}

// For patches that are meant to decode. Throwing ends the test at once, so a mistake in the test's
// own JSON is not mistaken for an apply failure.
PlaybackPatch decoded(Json patch) {
  auto result = deserialize_playback_patch(std::move(patch));
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

// The result is dereferenced unchecked, so the arguments must give a decodable layer. Varying
// start makes two records with the same id distinguishable.
VideoLayer layer(std::string_view id, long long start = 0) {
  return *deserialize_video_layer(media_layer_json(id, start));
}

std::vector<std::string> ids(const std::vector<VideoLayer>& layers) {
  std::vector<std::string> out;
  for (const VideoLayer& l : layers) out.push_back(l.id);
  return out;
}

// Outcome of applying `patch` to the installed fixture: "ok" or the error's display text. On
// failure it also checks that the working plan is unchanged.
std::string apply_text(Json patch, InstalledPlan* out = nullptr) {
  InstalledPlan working = installed_fixture();
  const InstalledPlan before = working;
  const auto applied = apply_playback_patch(working, decoded(std::move(patch)));
  // Written before the outcome is tested, so after a failure the caller receives the unchanged
  // plan.
  if (out) *out = working;
  if (applied) return "ok";
  EXPECT_EQ(working, before) << "a failed patch leaves the working plan exactly as it was";
  return display_text(applied.error());
}

TEST(DeserializePlaybackPatch, RevisionsAndListsAreRequired) {
  const auto minimal = deserialize_playback_patch(patch_json(5, 6));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  // Absent fields decode as empty, which is different from a given but empty value: an empty
  // override object counts as a colour change in the apply tests.
  EXPECT_FALSE(minimal->tone_mapping || minimal->input_color_overrides || minimal->output_color_space ||
               minimal->duration || minimal->render_size || minimal->frame_duration);

  struct Case {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string message_start;  // empty: decodes
  };
  // Null stands for "not given" only in the plan-level fields; for revisions and lists it is a
  // type error. 18446744073709551616 is 2^64, one more than an unsigned 64-bit value can hold.
  const Case cases[] = {
      {"nulls mean not given",
       [](Json& p) {
         for (const char* key :
              {"toneMapping", "inputColorOverrides", "outputColorSpace", "duration", "renderSize", "frameDuration"}) {
           p[key] = nullptr;
         }
       },
       ""},
      {"leading plus", [](Json& p) { p["baseRevision"] = "+5"; }, ""},
      {"numeric base revision", [](Json& p) { p["baseRevision"] = 5; }, "baseRevision: invalid type"},
      {"empty base revision", [](Json& p) { p["baseRevision"] = ""; }, "baseRevision: "},
      {"negative base revision", [](Json& p) { p["baseRevision"] = "-5"; }, "baseRevision: "},
      {"base revision above 64 bits", [](Json& p) { p["baseRevision"] = "18446744073709551616"; }, "baseRevision: "},
      {"null revision", [](Json& p) { p["revision"] = nullptr; }, "revision: invalid type: null"},
      {"missing base revision before revision",
       [](Json& p) {
         p.erase("baseRevision");
         p.erase("revision");
       },
       "missing field `baseRevision`"},
      {"missing lists in their order",
       [](Json& p) {
         // Erased in the opposite order from the one reported, so the reply follows the decoder's
         // field order.
         p.erase("upsertedAudioLayers");
         p.erase("removedVisualLayerIds");
       },
       "missing field `removedVisualLayerIds`"},
      {"undeclared key", [](Json& p) { p["layerColorAdjustments"] = Json::array(); },
       "unknown field \"layerColorAdjustments\""},
      {"null removed list", [](Json& p) { p["removedMediaIds"] = nullptr; }, "removedMediaIds: invalid type: null"},
      {"non-string removed id", [](Json& p) { p["removedAudioLayerIds"] = Json::array({"a", 1}); },
       "removedAudioLayerIds[1]: invalid type"},
      {"null upserted list", [](Json& p) { p["upsertedMedia"] = nullptr; }, "upsertedMedia: invalid type: null"},
      {"bad upserted layer", [](Json& p) { p["upsertedVisualLayers"] = Json::array({Json{{"id", "x"}}}); },
       "upsertedVisualLayers[0]: missing field `mediaId`"},
  };
  for (const Case& c : cases) {
    Json patch = patch_json(5, 6);
    c.mutate(patch);
    const auto result = deserialize_playback_patch(std::move(patch));
    if (c.message_start.empty()) {
      // The streamed error is evaluated only when the expectation fails, which is when an error
      // exists to be read.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::malformedData) << c.name;
    EXPECT_EQ(result.error().domain, ErrorDomain::platform) << c.name;
    // Only the start is compared. A row ending in "baseRevision: " pins the field and leaves the
    // number parser's wording open.
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.name << ": " << result.error().message;
  }
}

TEST(ApplyPlaybackPatch, RevisionAndColourPolicyChecks) {
  struct Case {
    const char* name;
    std::uint64_t base;
    std::uint64_t revision;
    std::function<void(Json&)> mutate;
    std::string expected;
  };
  const auto none = [](Json&) {};
  const auto output_only = [](Json& p) { p["outputColorSpace"] = "rec709"; };
  // A patch is current when its base equals the installed revision and its own revision is greater
  // than that base. Gaps are fine, so 5 to 10 passes, while 5 to 5 and 5 to 4 are stale.
  const Case cases[] = {
      {"next revision", 5, 6, none, "ok"},
      {"revision five ahead", 5, 10, none, "ok"},
      {"revision equal to base", 5, 5, none, "stale playback revision: current 5, base 5, proposed 5"},
      {"revision below base", 5, 4, none, "stale playback revision: current 5, base 5, proposed 4"},
      {"base behind the installed plan", 4, 6, none, "stale playback revision: current 5, base 4, proposed 6"},
      {"stale wins over the colour policy", 4, 6, output_only,
       "stale playback revision: current 5, base 4, proposed 6"},
      {"output colour space without tone mapping", 5, 6, output_only,
       "invalid playback value: color changes require the complete tone mapping policy"},
      {"null tone mapping with an output colour space", 5, 6,
       [](Json& p) {
         // An explicit null counts as absent, so it cannot satisfy the rule that colour changes
         // bring a tone mapping.
         p["toneMapping"] = nullptr;
         p["outputColorSpace"] = "rec709";
       },
       "invalid playback value: color changes require the complete tone mapping policy"},
      {"empty overrides without tone mapping", 5, 6, [](Json& p) { p["inputColorOverrides"] = Json::object(); },
       "invalid playback value: color changes require the complete tone mapping policy"},
      {"tone mapping alone", 5, 6, [](Json& p) { p["toneMapping"] = Json{{"mode", "none"}}; }, "ok"},
      {"non-rec709 output with tone mapping reaches validation", 5, 6,
       [](Json& p) {
         // With tone mapping present the colour policy is met, so the refusal comes from
         // validation of the merged plan.
         p["toneMapping"] = Json{{"mode", "none"}};
         p["outputColorSpace"] = "displayP3";
       },
       "invalid playback value: Windows preview currently requires rec709 outputColorSpace"},
      {"removing a layer the overrides name", 5, 6, [](Json& p) { p["removedVisualLayerIds"] = Json::array({"v1"}); },
       "invalid playback value: color override references missing visual layer"},
      {"media duplicates before layer duplicates", 5, 6,
       [](Json& p) {
         // Both lists repeat an id, and the media one is reported, so media is merged before
         // visual layers.
         p["upsertedMedia"] = Json::array({Json{{"id", "mx"}, {"uri", "a"}}, Json{{"id", "mx"}, {"uri", "b"}}});
         p["upsertedVisualLayers"] = Json::array({media_layer_json("x"), media_layer_json("x")});
       },
       "duplicate playback identity: mx"},
      {"one identity in two lists is no duplicate", 5, 6,
       [](Json& p) {
         p["upsertedMedia"] = Json::array({Json{{"id", "x"}, {"uri", "file:///x.mp4"}}});
         p["upsertedVisualLayers"] = Json::array({media_layer_json("x")});
       },
       "ok"},
  };
  for (const Case& c : cases) {
    Json patch = patch_json(c.base, c.revision);
    c.mutate(patch);
    EXPECT_EQ(apply_text(std::move(patch)), c.expected) << c.name;
  }
}

TEST(ApplyPlaybackPatch, WithoutAnInstalledPlanEveryPatchIsStale) {
  InstalledPlan working;
  Json patch = patch_json(7, 9);
  // This would also break the colour policy, so the stale reply shows that revisions are checked
  // first, even with nothing installed. The empty slot is reported as revision 0.
  patch["outputColorSpace"] = "sRGB";
  const auto applied = apply_playback_patch(working, decoded(std::move(patch)));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(display_text(applied.error()), "stale playback revision: current 0, base 7, proposed 9");
  EXPECT_FALSE(working.has_value());
}

TEST(ApplyPlaybackPatch, PlanLevelFieldsAndValidation) {
  InstalledPlan revision_only;
  EXPECT_EQ(apply_text(patch_json(5, 6), &revision_only), "ok");
  // Taken from a second installed fixture, not the raw one, so its times have been through the
  // same reduction.
  PlaybackPlan expected = *installed_fixture();
  expected.revision = 6;
  EXPECT_EQ(*revision_only, expected) << "only the revision changes";

  Json cleared = patch_json(5, 6);
  // Required by the colour policy, because the next line changes the overrides.
  cleared["toneMapping"] = Json{{"mode", "none"}};
  cleared["inputColorOverrides"] = Json::object();
  // Keeping v1's input colour space would fail validation once its override is gone.
  cleared["upsertedVisualLayers"] = Json::array({media_layer_json("v1")});  // drops its inputColorSpace
  // 40/4 reduces to 10/1, the value expected after the merge.
  cleared["duration"] = testing::time_json(40, 4);
  cleared["renderSize"] = Json{{"width", 1280}, {"height", 720}};
  InstalledPlan merged;
  ASSERT_EQ(apply_text(std::move(cleared), &merged), "ok");
  EXPECT_TRUE(merged->input_color_overrides.empty());
  EXPECT_TRUE(std::holds_alternative<ToneMapping::None>(merged->tone_mapping.mode));
  EXPECT_EQ(merged->duration, (Time{10, 1})) << "merged times are reduced by validation";
  EXPECT_EQ(merged->render_size, (Size{1280, 720}));
  EXPECT_EQ(merged->frame_duration, (Time{1001, 30000})) << "a field not given keeps the installed value";
}

TEST(MergePlaybackList, Table) {
  const std::vector<VideoLayer> five = {layer("a"), layer("b"), layer("c"), layer("d"), layer("e")};
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::vector<VideoLayer> upserted;
    std::vector<std::string> order;
  };
  // An installed id that is both removed and upserted keeps its position: removing b and upserting
  // b still gives a, b, c, d, e. A new id goes to the end even if it is also listed as removed,
  // and removing an unknown id, or the same one twice, is harmless.
  const Case cases[] = {
      {"upserting the third keeps its place", {}, {layer("c", 3)}, {"a", "b", "c", "d", "e"}},
      {"new records append in patch order", {}, {layer("z"), layer("y")}, {"a", "b", "c", "d", "e", "z", "y"}},
      {"removed and upserted, installed: replaced in place", {"b"}, {layer("b", 2)}, {"a", "b", "c", "d", "e"}},
      {"removed and upserted, new: appended", {"n"}, {layer("n")}, {"a", "b", "c", "d", "e", "n"}},
      {"unknown and repeated removals", {"d", "q", "d"}, {}, {"a", "b", "c", "e"}},
      {"identities are exact bytes", {"A", "b "}, {layer("C")}, {"a", "b", "c", "d", "e", "C"}},
  };
  for (const Case& c : cases) {
    // The merge consumes its upserted list, and the row's own records are still needed for the
    // comparison below.
    std::vector<VideoLayer> upserted = c.upserted;
    const auto merged = merge_playback_list(five, c.removed, std::move(upserted));
    ASSERT_TRUE(merged.has_value()) << c.name;
    EXPECT_EQ(ids(*merged), c.order) << c.name;
    for (const VideoLayer& record : c.upserted) {
      // Ids alone would not reveal an old record left in place, so the whole record is compared;
      // the upserted c starts at 3, the installed one at 0.
      const auto found = std::ranges::find(*merged, record.id, &VideoLayer::id);
      EXPECT_EQ(*found, record) << c.name << ": the upserted record replaces the installed one whole";
    }
  }

  // Only a repeat within the patch is a duplicate. The id c is also installed, but it appears once
  // here and counts as a replacement.
  const auto duplicate = merge_playback_list(five, {}, {layer("x"), layer("c"), layer("x")});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(display_text(duplicate.error()), "duplicate playback identity: x");
}

TEST(ApplyPlaybackPatch, NextPatchMustStillUseTheOldRevisionAfterAFailure) {
  InstalledPlan working = installed_fixture();
  Json broken = patch_json(5, 6);
  broken["removedMediaIds"] = Json::array({"m1"});  // v1 and a1 still use it
  const auto refused = apply_playback_patch(working, decoded(std::move(broken)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "missing playback media: m1");
  // Accepted only because the refused patch did not advance the installed revision from 5 to 6;
  // otherwise base 5 would be stale.
  EXPECT_TRUE(apply_playback_patch(working, decoded(patch_json(5, 6))).has_value());
  EXPECT_EQ(working->revision, 6U);
}

}  // namespace
}  // namespace velmor::playback_contract
