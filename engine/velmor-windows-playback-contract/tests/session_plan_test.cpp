/*
 * Exercises installing a plan in a session and patching it, with a fake canvas that can be told to
 * refuse. A candidate is first checked against the installed revision, then offered to the canvas,
 * and replaces the installed plan only once the canvas accepts it. The tests therefore compare the
 * installed plan before and after each refusal, and count what the canvas was offered.
 */
#include <velmor_playback_contract/session_plan.hpp>

#include <vector>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"

namespace velmor::playback_contract {
namespace {

using testing::fixture_plan;
using testing::media_layer_json;

// Stands in for the canvas thread: records what it was given, refuses while `refusal` is set.
class FakeCanvas final : public PlanCanvas {
 public:
  // Stays in force for every later call until it is reset, so tests clear it before trying again.
  std::optional<RuntimeError> refusal;
  std::vector<PlaybackPlan> received;

  std::expected<void, RuntimeError> canvas_install_plan(const PlaybackPlan& plan) override {
    // Recorded before the refusal is considered, so the list counts plans offered, not plans
    // accepted. The size checks in the tests depend on this.
    received.push_back(plan);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
};

const RuntimeError kDeviceLost{"Canvas device lost", std::nullopt, true, ErrorCode::deviceLost};

// Swaps layer s1 for n1, which covers seconds 2 to 5, so the fixture keeps three visual layers.
// Decoding does not compare the revisions with any plan, which lets tests build stale patches too.
PlaybackPatch one_layer_patch(std::uint64_t base, std::uint64_t revision) {
  Json patch{{"baseRevision", std::to_string(base)},
             {"revision", std::to_string(revision)},
             {"removedMediaIds", Json::array()},
             {"upsertedMedia", Json::array()},
             {"removedVisualLayerIds", Json::array({"s1"})},
             {"upsertedVisualLayers", Json::array({media_layer_json("n1", 2, 3)})},
             {"removedAudioLayerIds", Json::array()},
             {"upsertedAudioLayers", Json::array()}};
  return *deserialize_playback_patch(std::move(patch));
}

struct Session {
  InstalledPlan installed;
  FakeCanvas canvas;

  // Every test starts with the fixture installed at revision 5 and one plan already received by
  // the canvas, so later counts start from one.
  Session() { EXPECT_TRUE(session_install_plan(installed, fixture_plan(), canvas).has_value()); }
};

TEST(SessionInstallPlan, CanvasGetsTheValidatedPlanAndTheSessionKeepsIt) {
  Session session;
  ASSERT_EQ(session.canvas.received.size(), 1U);
  EXPECT_EQ(session.canvas.received[0].duration, (Time{10, 1})) << "the canvas sees reduced times";
  EXPECT_EQ(session.canvas.received[0], *session.installed);
}

TEST(SessionInstallPlan, RefusalsLeaveThePlanAndRevisionAsTheyWere) {
  Session session;
  // A copy, so that later changes to the installed plan would show up in the comparison.
  const InstalledPlan before = session.installed;

  PlaybackPlan newer = fixture_plan();
  // Revision 9 is ahead of the installed 5, which leaves the canvas as the only cause of the
  // refusal.
  newer.revision = 9;
  session.canvas.refusal = kDeviceLost;
  const auto refused = session_install_plan(session.installed, newer, session.canvas);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<RuntimeError>(refused.error()), kDeviceLost);
  EXPECT_EQ(session.installed, before);

  session.canvas.refusal.reset();
  PlaybackPlan older = fixture_plan();
  older.revision = 4;
  const auto stale = session_install_plan(session.installed, older, session.canvas);
  ASSERT_FALSE(stale.has_value());
  // The three numbers are the current, base and proposed revisions. A whole plan names no base, so
  // its own revision 4 appears in both of the last two places.
  EXPECT_EQ(std::get<PlaybackContractError>(stale.error()),
            (PlaybackContractError{PlaybackContractError::StaleRevision{5, 4, 4}}));
  EXPECT_EQ(session.canvas.received.size(), 2U) << "a stale plan never reaches the canvas";
  EXPECT_EQ(session.installed, before);

  // The same plan goes through once the canvas accepts, which shows that the earlier refusal did
  // not use up revision 9.
  ASSERT_TRUE(session_install_plan(session.installed, newer, session.canvas).has_value());
  EXPECT_EQ(session.installed->revision, 9U);
}

TEST(SessionApplyPatch, RefusingCanvasLeavesPlanAndRevisionDeepEqual) {
  Session session;
  const InstalledPlan before = session.installed;
  session.canvas.refusal = kDeviceLost;

  const auto refused = session_apply_patch(session.installed, one_layer_patch(5, 6), session.canvas);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<RuntimeError>(refused.error()), kDeviceLost);
  EXPECT_EQ(session.installed, before);
  ASSERT_EQ(session.canvas.received.size(), 2U);
  EXPECT_EQ(session.canvas.received[1].revision, 6U) << "the canvas was offered the merged plan";

  session.canvas.refusal.reset();
  const auto accepted = session_apply_patch(session.installed, one_layer_patch(5, 6), session.canvas);
  ASSERT_TRUE(accepted.has_value());
  // The addresses are compared because success hands back a reference to the installed plan
  // itself, not to a copy.
  EXPECT_EQ(&accepted->get(), &*session.installed);
  EXPECT_EQ(session.installed->revision, 6U);
  // Of v1, t1 and s1 the patch removes the last and appends n1, so the count stays at three and n1
  // sits at index 2.
  ASSERT_EQ(session.installed->visual_layers.size(), 3U);
  EXPECT_EQ(session.installed->visual_layers[2].id, "n1");
  EXPECT_EQ(session.canvas.received.back(), *session.installed);
}

TEST(SessionApplyPatch, ContractFailuresNeverReachTheCanvas) {
  Session session;
  const InstalledPlan before = session.installed;
  // The proposed 6 is ahead of the installed 5, but the patch was made against 4, and that alone
  // makes it stale.
  const auto stale = session_apply_patch(session.installed, one_layer_patch(4, 6), session.canvas);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(display_text(std::get<PlaybackContractError>(stale.error())),
            "stale playback revision: current 5, base 4, proposed 6");
  EXPECT_EQ(session.canvas.received.size(), 1U);
  EXPECT_EQ(session.installed, before);

  // With nothing installed the current revision is reported as 0, yet a patch based on 0 is still
  // refused: a patch cannot create the first plan.
  InstalledPlan none;
  const auto nothing_installed = session_apply_patch(none, one_layer_patch(0, 1), session.canvas);
  ASSERT_FALSE(nothing_installed.has_value());
  EXPECT_EQ(std::get<PlaybackContractError>(nothing_installed.error()),
            (PlaybackContractError{PlaybackContractError::StaleRevision{0, 0, 1}}));
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace velmor::playback_contract
