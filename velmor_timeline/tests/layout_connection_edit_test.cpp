/*
 * Checks the life of a connection edit preview, from a staged kernel version through a prepared
 * layout to a commit that moves kernel and engine together. The fixture publishes one projection,
 * and the tests prepare edits against it that shorten x. They then commit, cancel or disturb the
 * previews and compare the kernel version and the engine layout with what they were. The rule
 * throughout is that a refused or failed edit moves neither of them, and that a preview holds only
 * for the base it was prepared on.
 */
#include <velmor_timeline/layout/layout_connection_edit.hpp>

#include <gtest/gtest.h>

#include "edit_planning_fixture.hpp"
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/layout/layout_engine.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline::layout {
namespace {

using edit_fixture::handleOf;
using solver_fixture::failureOf;

// The plain kernel with its published layout, and previews that shorten x to a given length.
class ConnectionEditTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the engine, policy and projection below all
  // read the kernel, so it has to stay first.
  TimelineKernel kernel = edit_fixture::plainKernel();
  TimelineLayoutEngine engine{kernel};
  LayoutPolicy policy = components_fixture::editorPolicy(kernel.current());
  // SetUp publishes the scene of this very object, which is why previews must be prepared from it
  // and not from a fresh projection. It is not renewed after a commit, so from then on it is
  // stale.
  TimelineLayoutSceneProjection projection = edit_fixture::kernelProjection(kernel.current());

  void SetUp() override { (void)TimelineLayoutEngineInternals::build(engine, policy, projection.scene()); }

  // Forks from the projection's version, not the kernel's current one, so that previews made in
  // one test share a base. finishPreview ends the writer and returns the version without making it
  // current; that is left to the preview's commit.
  TimelineVersionRef shortened(std::int64_t duration) {
    TimelineTransaction t = kernel.forkVersion(projection.version());
    t.setDuration(handleOf(projection.version(), "x"), kernel_test::T(duration));
    return t.finishPreview();
  }
  LayoutConnectionEditPreview preview(std::int64_t duration) {
    const TimelineVersionRef version = shortened(duration);
    return detail::prepareConnectionVersion(engine, kernel, projection, version,
                                            {.projected = edit_fixture::stagedProjection(projection, version)});
  }
  // The published layout equals a full solve of the kernel's current version.
  void expectFreshLayout(const std::string& context) {
    const TimelineVersionRef current = kernel.current();
    const LayoutVersion fresh =
        kTimelineLayoutSolver.solve(current, nullptr, policy, edit_fixture::kernelScene(current));
    // A failed ASSERT returns from this helper alone, not from the calling test; it is here to
    // keep the next line from dereferencing an empty layout.
    ASSERT_TRUE(engine.current());
    EXPECT_EQ(engine.current()->kernel(), current) << context;
    solver_fixture::expectSameLayout(fresh, *engine.current(), context);
  }
};

TEST_F(ConnectionEditTest, CommitPublishesKernelThenLayoutOnce) {
  LayoutConnectionEditPreview p = preview(20);
  const TimelineVersionRef version = p.projected().version();
  const LayoutApplyResult result = p.commit();
  EXPECT_EQ(kernel.current(), version);
  // Engine, result and preview must all hold the identical layout, so the commit publishes what
  // was previewed.
  EXPECT_TRUE(engine.current()->isIdenticalTo(result.layout()));
  EXPECT_TRUE(result.layout().isIdenticalTo(p.layout()));
  expectFreshLayout("after commit");
  // A commit closes the preview: a second one is refused, and a later cancel does nothing and must
  // not take the published version back.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)p.commit(); }), "connection preview is closed or its base is stale");
  p.cancel();
  EXPECT_EQ(kernel.current(), version);
}

TEST_F(ConnectionEditTest, OnlyTheExactPublishedProjectionPrepares) {
  const TimelineVersionRef version = shortened(20);
  // Same kernel version, another scene object.
  const TimelineLayoutSceneProjection foreign = edit_fixture::kernelProjection(kernel.current());
  const char* const message = "connection edit requires the exact published projection";
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)detail::prepareConnectionVersion(engine, kernel, foreign, version,
                                                     {.projected = edit_fixture::stagedProjection(foreign, version)});
            }),
            message);
  // The edit does nothing, so the failure can only come from the projection check. Both ways of
  // preparing an edit have to report it with the same message.
  EXPECT_EQ(failureOf<StateFailure>(
                [&] { (void)detail::prepareConnectionEdit([](TimelineTransaction&) {}, engine, kernel, foreign); }),
            message);
  // Once another version is published, the old projection is stale.
  (void)preview(25).commit();
  EXPECT_EQ(failureOf<StateFailure>(
                [&] { (void)detail::prepareConnectionEdit([](TimelineTransaction&) {}, engine, kernel, projection); }),
            message);
}

TEST_F(ConnectionEditTest, AThrowingEditLeavesNoWriterAndTheHistoryAsItWas) {
  // Counted before the edit opens its transaction, so that a version left behind by the throw
  // would show up as a difference.
  const auto versions = kernel.versions().size();
  const TimelineVersionRef current = kernel.current();
  EXPECT_EQ(failureOf<StateFailure>([&] {
              (void)detail::prepareConnectionEdit([](TimelineTransaction&) { throw StateFailure("edit refused"); },
                                                  engine, kernel, projection);
            }),
            "edit refused");
  EXPECT_FALSE(kernel.writerActive());
  EXPECT_EQ(kernel.versions().size(), versions);
  EXPECT_EQ(kernel.current(), current);
  // The layout preparation's own check failing cancels the prepared update and rethrows.
  const TimelineVersionRef version = shortened(20);
  // The staged version itself is fine here; the failure comes from the validatePrepared hook, and
  // its exception must reach the caller with type and message unchanged.
  EXPECT_EQ(failureOf<LayoutStructuralError>([&] {
              (void)detail::prepareConnectionVersion(
                  engine, kernel, projection, version,
                  {.projected = edit_fixture::stagedProjection(projection, version),
                   .validatePrepared = [](const LayoutScene&) { throw LayoutStructuralError("refused scene"); }});
            }),
            "refused scene");
}

TEST_F(ConnectionEditTest, TwoPreviewsOnOneBaseTheFirstCommitWins) {
  LayoutConnectionEditPreview first = preview(20);
  LayoutConnectionEditPreview second = preview(25);
  // A copy taken before any commit, so it still stands for the old base once the engine has moved
  // on.
  const LayoutVersion base = *engine.current();
  first.cancel();
  // A cancelled preview still answers for its base while the kernel has not moved.
  EXPECT_TRUE(first.interactionLayoutFor(base).isIdenticalTo(first.layout()));
  EXPECT_TRUE(second.interactionLayoutFor(base).isIdenticalTo(second.layout()));
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)first.commit(); }),
            "connection preview is closed or its base is stale");
  LayoutConnectionEditPreview third = preview(15);
  (void)third.commit();
  // Nobody touched the second preview; it lost its base when the third was committed. Exactly one
  // of several previews on a base can win.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)second.commit(); }),
            "connection preview is closed or its base is stale");
  // This is the base the second preview was made on and the call worked before, but the kernel has
  // moved since.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)second.interactionLayoutFor(base); }),
            "interaction preview belongs to another or stale base");
  // The third preview's own result is now the published layout, yet it is not the base that
  // preview started from.
  EXPECT_EQ(failureOf<StateFailure>([&] { (void)third.interactionLayoutFor(third.layout()); }),
            "interaction preview belongs to another or stale base");
  expectFreshLayout("after the winning commit");
}

TEST_F(ConnectionEditTest, ACommitThatFailsAtAnyStepLeavesKernelAndEngineOld) {
  const TimelineVersionRef oldVersion = kernel.current();
  const LayoutVersion oldLayout = *engine.current();
  const auto expectOld = [&](const char* step) {
    EXPECT_EQ(kernel.current(), oldVersion) << step;
    EXPECT_TRUE(engine.current()->isIdenticalTo(oldLayout)) << step;
  };
  {
    // The kernel holds a writer: publishing the preview would fail.
    LayoutConnectionEditPreview p = preview(20);
    TimelineTransaction writer = kernel.forkVersion(kernel.current());
    // The refusal has to come before the engine publishes, or the new layout would stand beside
    // the old kernel version.
    EXPECT_EQ(failureOf<StateFailure>([&] { (void)p.commit(); }), "cannot publish a preview with an active writer");
    expectOld("writer held");
    writer.rollback();
    // Being refused for a held writer does not close the preview, unlike a commit that succeeds or
    // a cancel.
    EXPECT_FALSE(p.closed());
  }
  {
    // The prepared layout was cancelled behind the preview's back.
    LayoutConnectionEditPreview p = preview(20);
    // prepared() gives const access, so the cast is needed to cancel the layout while the preview
    // still counts as open. The commit must notice this before the kernel publishes.
    const_cast<LayoutPreparedUpdate&>(p.prepared()).cancel();
    EXPECT_EQ(failureOf<StateFailure>([&] { (void)p.commit(); }), "prepared layout is closed or its base is stale");
    expectOld("prepared closed");
  }
  {
    // The engine published another layout for the base.
    LayoutConnectionEditPreview p = preview(20);
    const LayoutScene rebuilt = edit_fixture::kernelScene(oldVersion);
    (void)TimelineLayoutEngineInternals::rebuild(engine, policy, rebuilt);
    // expectOld does not fit here, since the rebuild replaced the old layout. The kernel version
    // is the same as before, so the refusal shows that the base is matched by layout and not by
    // version alone.
    const LayoutVersion republished = *engine.current();
    EXPECT_EQ(failureOf<StateFailure>([&] { (void)p.commit(); }), "prepared layout is closed or its base is stale");
    EXPECT_EQ(kernel.current(), oldVersion);
    EXPECT_TRUE(engine.current()->isIdenticalTo(republished));
  }
}

}  // namespace
}  // namespace velmor::timeline::layout
