// The editor execution binding against the built engine library, loaded as the preview bridge
// loads it: a real kernel edited through the binding, each plan step a real request.
#include <random>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>

#include "support/async_outcome.hpp"
#include "support/loopback_runtime_session.hpp"
#include "support/test_editor_session.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::execution::test {
namespace {

using Status = ExecutionSyncStatus;

// Every clip shows payload p, so the one media binding the fixture prepares covers them all.
// edit() picks among c0 to c5, so the count here and its modulus must agree.
TestEditorSession clips() {
  Builder b;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back("c" + std::to_string(i));
  b.storyline("main", ids);
  for (const auto& id : ids) b.clipAt(id, 0, 2 * second, 2 * second, payload("p"));
  return TestEditorSession(b.kernel());
}

class LoopbackTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the executor shuts down while the session,
  // runtime and execution built around it still exist.
  ~LoopbackTest() override { executor.shutdown(); }

  // A trim of one clip by a frame or two, announced as a change.
  void edit() {
    auto& kernel = session.kernel();
    auto tx = kernel.forkVersion(kernel.current());
    const auto& q = kernel.current()->sharedQuery();
    const auto id = timeline::ElementId("c" + std::to_string(random() % 6));
    const auto h = *q.elementById(id);
    const std::int64_t frames = q.element(h).duration() / (second / 24);
    // The length changes on each call: 48 frames become 47 or 46, and a clip at 24 frames or fewer
    // goes back to 48. The shortest it gets is 23, from 25 less 2.
    const std::int64_t next = frames > 24 ? frames - 1 - static_cast<std::int64_t>(random() % 2) : 48;
    tx.rippleTrim(h, timeline::RationalTime::timelineTicks(next * (second / 24)));
    (void)kernel.publishPreview(tx.finishPreview());
    // Announced after publishing, so that whoever hears of the change finds the new version
    // current.
    session.changed();
  }
  // Runs until the binding settles in `status`, within a deadline.
  [[nodiscard]] ::testing::AssertionResult settle(Status status, std::optional<std::int64_t> revision) {
    // Status alone may still be left over from the previous step, so callers name the revision
    // when they wait for one; nullopt accepts any.
    const bool settled = executor.runUntil(
        [&] { return execution.state().status == status && (!revision || execution.state().revision == revision); },
        std::chrono::seconds(10));
    if (settled) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still " << toString(execution.state().status) << " at revision "
                                         << execution.state().revision.value_or(-1) << ": "
                                         << failureText(execution.state().error);
  }
  // Asks the engine itself rather than the binding's state. dump() keeps the quotes of a JSON
  // string, hence expected values such as "1" with the quotes inside.
  std::string installedRevision() {
    const auto reply =
        engineRequest(runtime.engine(), runtime.engineSession(), R"({"contractVersion":1,"method":"revision"})");
    return native_bridge::WireMap::parse(reply)["value"].dump();
  }

  // Made (or found in the build folder's cache) before the binding asks for it.
  const std::filesystem::path mediaFile = ffmpeg::testing::media(ffmpeg::testing::Media::h264_small);
  async::ManualExecutor executor;
  // A fixed seed, used through modulo rather than a distribution, repeats the same trims on each
  // run.
  std::minstd_rand random{33};
  TestEditorSession session = clips();
  LoopbackRuntimeSession runtime{executor, loadEngineLibrary(VELMOR_FFI_LIBRARY_PATH)};
  // Declared last because it takes the executor, session and runtime above and its media callback
  // reads mediaFile; it is therefore also destroyed first.
  EditorExecution execution{executor, session, runtime, native_bridge::RenderToneMapping::none(),
                            EditorExecutionHost{
                                .isHeld = [] { return false; },
                                .currentSequence = [] { return std::optional(timeline::SequenceId("seq")); },
                                .prepareMedia =
                                    [this](const timeline::SequenceId&, const timeline::TimelineVersionRef&) {
                                      EditorExecutionMedia media;
                                      media.mediaBindings[PayloadRef("p")] =
                                          videoBinding("m", false, std::nullopt, "file://" + mediaFile.string());
                                      return async::SharedFuture<EditorExecutionMedia>::ready(std::move(media));
                                    },
                                .detach = [] {},
                            }};
};

TEST_F(LoopbackTest, FiftyEditsArePatchedAtTheirRevisionsAndAReplacedSessionLoadsAgain) {
  ASSERT_TRUE(settle(Status::synchronized, 1));
  EXPECT_EQ(installedRevision(), R"("1")") << "the engine acknowledges the first load as 1";
  // Settling after each edit ties one revision to one edit: 1 for the load, then 2 to 51 for the
  // fifty patches.
  for (std::int64_t revision = 2; revision <= 51; ++revision) {
    edit();
    ASSERT_TRUE(settle(Status::synchronized, revision));
  }
  EXPECT_EQ(installedRevision(), R"("51")");

  // The new engine session holds no plan, so the patch that follows revision 51 is refused as
  // stale against revision 0.
  runtime.replaceEngineSession();
  edit();
  ASSERT_TRUE(settle(Status::failed, std::nullopt));
  const auto error = execution.state().error;
  try {
    // Rethrowing is how the typed fields are reached; an exception of another type leaves the test
    // body and fails it.
    std::rethrow_exception(error);
  } catch (const native_bridge::RuntimeException& e) {
    EXPECT_EQ(e.code(), "staleRevision");
    EXPECT_EQ(e.domain(), "playback");
    EXPECT_FALSE(e.retryable());
    EXPECT_NE(e.message().find("current 0"), std::string::npos) << e.message();
  }
  EXPECT_EQ(execution.state().revision, 51) << "applied stays at the last acknowledged plan";

  // The edit after the failure loads the whole plan, so numbering starts again at 1 and the next
  // patch is 2.
  edit();
  ASSERT_TRUE(settle(Status::synchronized, 1));
  EXPECT_EQ(installedRevision(), R"("1")");
  edit();
  ASSERT_TRUE(settle(Status::synchronized, 2));
  // Disposal completes through the executor, so it is run to its end here, before the fixture
  // shuts the executor down.
  const auto disposal = execution.dispose();
  ASSERT_TRUE(executor.runUntil([&] { return disposal.isCompleted(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmor::execution::test
