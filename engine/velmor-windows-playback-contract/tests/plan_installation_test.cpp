/*
 * Checks how a whole plan is installed into a slot, and what it means for two plans to be equal.
 * Installation validates the proposal and then weighs its revision against the plan already held;
 * a refusal leaves the slot unchanged. The two topics belong together, because a proposal at the
 * current revision is accepted only if its validated content equals the installed plan.
 */
#include <velmor_playback_contract/plan_installation.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "support/plan_fixture.hpp"
#include <velmor_playback_contract/plan_validation.hpp>

namespace velmor::playback_contract {
namespace {

using testing::fixture_plan;

PlaybackPlan at_revision(std::uint64_t revision) {
  PlaybackPlan plan = fixture_plan();
  plan.revision = revision;
  return plan;
}

// A slot holding the fixture, validated, at revision 5.
InstalledPlan installed_five() {
  InstalledPlan slot;
  EXPECT_TRUE(install_playback_plan(slot, at_revision(5)).has_value());
  return slot;
}

// Builds the expected refusal. For a whole plan the base and the proposed number are both the
// plan's own revision, as in 5, 4, 4 for revision 4 over 5.
PlaybackContractError stale(std::uint64_t current, std::uint64_t base, std::uint64_t proposed) {
  return {PlaybackContractError::StaleRevision{current, base, proposed}};
}

TEST(InstallPlaybackPlan, FirstPlanIsStoredValidatedAndReduced) {
  InstalledPlan slot;
  const auto installed = install_playback_plan(slot, at_revision(5));
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(slot.has_value());
  // The returned reference is the plan inside the slot, not a copy, so it lasts only as long as
  // the slot keeps that plan.
  EXPECT_EQ(&installed->get(), &*slot);
  // The fixture holds 20 over 2, and the stored plan has it reduced.
  EXPECT_EQ(slot->duration, (Time{10, 1}));
}

TEST(InstallPlaybackPlan, RevisionRules) {
  struct Case {
    const char* name;
    PlaybackPlan proposed;
    std::optional<PlaybackContractError> error;
  };
  PlaybackPlan same_again = at_revision(5);  // unreduced as sent; equal once validated
  PlaybackPlan changed = at_revision(5);
  changed.visual_layers.modify(0).opacity = 0.25;
  PlaybackPlan older = at_revision(4);
  PlaybackPlan newer = at_revision(6);
  newer.visual_layers.modify(0).opacity = 0.25;
  // An equal revision serves as a harmless repeat, a lower one is stale whatever it holds, and a
  // higher one may change content.
  const Case cases[] = {
      {"5 over 5, same content", same_again, std::nullopt},
      {"5 over 5, other content", changed, stale(5, 5, 5)},
      {"4 over 5", older, stale(5, 4, 4)},
      {"6 over 5, other content", newer, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh slot at revision 5, so an accepted revision 6 cannot affect the
    // others.
    InstalledPlan slot = installed_five();
    const InstalledPlan before = slot;
    const auto outcome = install_playback_plan(slot, c.proposed);
    if (!c.error) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << display_text(outcome.error());
      EXPECT_EQ(slot->revision, c.proposed.revision) << c.name;
      EXPECT_EQ(slot->visual_layers[0].opacity, c.proposed.visual_layers[0].opacity) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), *c.error) << c.name << ": " << display_text(outcome.error());
    EXPECT_EQ(slot, before) << c.name << ": a refused plan leaves the slot as it was";
  }
}

TEST(InstallPlaybackPlan, InvalidPlanLeavesTheSlotAlone) {
  InstalledPlan slot = installed_five();
  const InstalledPlan before = slot;
  // Revision 9 is newer than 5, so the missing medium alone causes the refusal.
  PlaybackPlan broken = at_revision(9);
  broken.audio_layers.modify(0).media_id = "gone";
  const auto outcome = install_playback_plan(slot, std::move(broken));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(display_text(outcome.error()), "missing playback media: gone");
  EXPECT_EQ(slot, before);
}

TEST(PlanEquality, DoublesByValueTimesAsStored) {
  // These plans are not installed, so their times stay unreduced.
  const PlaybackPlan base = fixture_plan();
  PlaybackPlan other = base;
  EXPECT_EQ(base, other);

  other.visual_layers.modify(1).opacity = 0.0;
  PlaybackPlan negative_zero = other;
  negative_zero.visual_layers.modify(1).opacity = -0.0;
  EXPECT_EQ(other, negative_zero) << "-0 equals 0";

  PlaybackPlan nan = base;
  // A single NaN makes a plan unequal to its copy, so such a plan could not pass as a repeat of
  // itself.
  nan.render_size.width = std::numeric_limits<double>::quiet_NaN();
  const PlaybackPlan nan_copy = nan;
  EXPECT_NE(nan, nan_copy) << "NaN is never equal, not even to its own copy";

  PlaybackPlan unreduced = base;
  unreduced.duration = {10, 1};
  EXPECT_NE(base, unreduced) << "20/2 and 10/1 differ as stored";

  PlaybackPlan renamed = base;
  renamed.media[0].uri = "file:///Clip.mp4";
  EXPECT_NE(base, renamed);
}

}  // namespace
}  // namespace velmor::playback_contract
