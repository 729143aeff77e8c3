// The preview target over the engine's source previews of real clips: a newer source overtakes an
// opening one, a reopened source resumes where it stood, and a control waits for its opening.
#include <velmor/workspace/preview_target.hpp>

#include "workspace_test_support.hpp"
#include <velmor_editor/commands/result.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using preview::SourcePreviewController;

// Shows a PreviewTarget two external clips and records in created each controller it asks for,
// with the asset's id and the start tick, so tests can tell how often and from where a preview was
// opened.
struct TargetFixture {
  TargetFixture() {
    makeClip(f.folder / "a.mp4");
    makeClip(f.folder / "b.mp4");
  }
  ~TargetFixture() {
    target.dispose();
    // The condition is never true, so this runs the executor for the full 100 ms and gives closing
    // previews time to end while the workspace fixture still exists.
    f.executor.runUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  static project::AssetDocument clip(const std::string& id, const fs::path& file) {
    return project::AssetDocument(id, id, project::AssetStorage::external, project::fileUri(file), std::nullopt,
                                  project::Json{{"kind", "video"}});
  }
  void await(const async::SharedFuture<>& future) { f.await(future); }
  std::exception_ptr failure(const async::SharedFuture<>& future) {
    return f.failure([](async::SharedFuture<> done) -> async::Task<void> { co_await done; }(future));
  }

  WorkspaceFixture f{true};
  std::vector<std::pair<std::string, std::int64_t>> created;
  PreviewTarget target{
      [this](const project::AssetDocument& asset, std::int64_t start, std::function<void(std::int64_t)> onPosition) {
        created.emplace_back(asset.id(), start);
        // Copied out because the resolver below may run after this call has returned, when the
        // asset reference may no longer be valid.
        const std::string uri = asset.location();
        const std::string id = asset.id();
        return std::make_shared<SourcePreviewController>(
            f.executor, timeline::RationalTime(1, 25),
            [uri, id](std::function<async::Task<void>(native_bridge::MediaReference)> action) {
              return action(native_bridge::MediaReference(id, uri));
            },
            start, std::move(onPosition), native_bridge::VelmorRuntime(f.messenger->appEnd()));
      },
      [] { return async::SharedFuture<>::ready(); }};
};

TEST(PreviewTargetTest, ANewerSourceOvertakesTheOpeningOneAndItsControlSeesTheChange) {
  TargetFixture t;
  const auto a = TargetFixture::clip("a", t.f.folder / "a.mp4");
  const auto b = TargetFixture::clip("b", t.f.folder / "b.mp4");
  const async::SharedFuture<> openingA = t.target.openSource(a);
  EXPECT_TRUE(t.target.state().opening());
  EXPECT_EQ(t.target.openSource(a).valid(), true);
  EXPECT_EQ(t.created.size(), 1U) << "the same asset while it opens makes no second controller";
  // Taken now, since the state will hand out B's controller once B is opened.
  const auto controllerA = t.target.state().controller();
  // Made while A is opening, so it has to wait, and B replaces A during that wait.
  auto controlling = t.target.control("a", editor::SourcePreviewAction::play, std::nullopt);
  const async::SharedFuture<> openingB = t.target.openSource(b);

  EXPECT_NE(t.failure(openingA), nullptr) << "A's opening fails once B is shown";
  try {
    t.f.run(std::move(controlling));
    ADD_FAILURE() << "the control of A succeeded";
  } catch (const editor::CommandRejected& e) {
    // sourceChanged answers a control whose source was replaced while it waited; the later call
    // names a source already gone when it is made and gets sourceUnavailable.
    EXPECT_EQ(e.code(), "sourceChanged");
  }
  t.await(openingB);
  EXPECT_EQ(t.target.state().mediaId(), "b");
  EXPECT_FALSE(t.target.state().opening());
  EXPECT_EQ(t.target.state().error(), nullptr);
  EXPECT_TRUE(controllerA->closed());
  try {
    t.f.run(t.target.control("a", editor::SourcePreviewAction::play, std::nullopt));
    ADD_FAILURE() << "a control of a source not shown succeeded";
  } catch (const editor::CommandRejected& e) {
    EXPECT_EQ(e.code(), "sourceUnavailable");
  }
}

TEST(PreviewTargetTest, AReopenedSourceResumesWhereItsLastPreviewStood) {
  TargetFixture t;
  const auto a = TargetFixture::clip("a", t.f.folder / "a.mp4");
  t.await(t.target.openSource(a));
  // Moves off the start, since resuming at tick 0 would look the same as starting afresh.
  t.f.run(t.target.control("a", editor::SourcePreviewAction::seek, editor::CommandTime(1, 2)));
  const std::int64_t stood = t.target.state().controller()->positionTick();
  EXPECT_GT(stood, 0);
  t.await(t.target.closeSource());
  EXPECT_TRUE(t.target.state().isTimeline());
  t.await(t.target.openSource(a));
  ASSERT_EQ(t.created.size(), 2U);
  // The target passes the remembered tick to the factory as the start of a new controller; the
  // first one is not reused.
  EXPECT_EQ(t.created[1].second, stood);
  t.target.dispose();
  // The refusal arrives through the returned future; a throw from openSource itself would escape
  // failure().
  EXPECT_NE(t.failure(t.target.openSource(a)), nullptr) << "a closed target opens nothing";
}

}  // namespace
}  // namespace velmor::workspace
