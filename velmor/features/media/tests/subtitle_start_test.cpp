// The caption generation's two start machines on the manual executor, with the model packages
// served by a loopback HTTP server and a real timeline session: what a pause or a cancel asked
// before the repository arrives does, which packages are fetched, how a missing engine or target
// ends, that one download serves the whole application, and that every path lets its lease and
// its keep-alive go.
#include <algorithm>

#include <gtest/gtest.h>

#include "processing_test_support.hpp"
#include <velmor/features/media/subtitle_download.hpp>
#include <velmor/features/media/subtitle_task_actions.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>

namespace velmor::features::media {
namespace subtitle_start_tests {

using namespace testing;
using namespace std::chrono_literals;

struct StartCase : ::testing::Test {
  StartCase() {
    // Slow enough to act on while it runs: 400 KB in 4 KiB pieces, 5 ms apart.
    p.models.slowDown("whisper-turbo", 400'000, 5ms);
    // At this rate 400,000 bytes make 98 pieces, so each download lasts about half a second.
    p.models.slowDown("m2m100-418m", 400'000, 5ms);
    // Stays subscribed for the whole test, so the notifier is not left without a listener between
    // two calls. Declared after p, the subscription is released before the container goes.
    downloadWatch = p.f.container->listen(subtitleDownloadProvider, [](const auto*, const auto&) {});
  }

  // Calls with the same arguments must give equal requests, since the tests compare whole failed
  // states with a request built anew. The sequence is set before the target because the target
  // copies it.
  [[nodiscard]] SubtitleRequest request(const std::shared_ptr<EditorTimelineSession>& session,
                                        bool withTarget = true) const {
    SubtitleRequest r;
    r.session = TimelineSessionKey(session);
    r.sequence = workspace::SequenceId("sequence-1");
    if (withTarget) r.target = detail::TranscriptionClipTarget{*r.sequence, "speech", "clip", "speech", 0};
    r.targetLanguage = "en";
    return r;
  }
  SubtitleDownload& download() { return p.f.container->notifier(subtitleDownloadProvider); }
  const SubtitleDownloadState& state() { return p.f.container->read(subtitleDownloadProvider); }
  // Lists the packages in the order they were first asked for, each once however many requests it
  // took. The slashes on both sides keep a name from matching as part of a longer one.
  [[nodiscard]] std::vector<std::string> requestedPackages() const {
    std::vector<std::string> packages;
    for (const std::string& head : p.models.server.requests()) {
      for (const char* package : {"whisper-turbo", "m2m100-418m", "birefnet-matting"}) {
        if (head.find(std::string("/") + package + "/") != std::string::npos &&
            std::ranges::find(packages, package) == packages.end()) {
          packages.emplace_back(package);
        }
      }
    }
    return packages;
  }
  // Takes the run by reference, so the caller keeps it alive. An ASSERT in a helper leaves only
  // the helper: after a timeout the test still goes on to its own checks.
  void finish(async::Task<void>& run) {
    ASSERT_TRUE(p.f.waitFor([&] { return run.done(); }));
  }

  ProcessingFixture p;
  providers::Subscription downloadWatch;
};

TEST_F(StartCase, APauseAskedBeforeTheRepositoryArrivesStartsTheDownloadPaused) {
  auto run = download().start(request(p.session));
  ASSERT_TRUE(std::holds_alternative<SubtitleDownloading>(state()));
  EXPECT_EQ(std::get<SubtitleDownloading>(state()).repository, nullptr) << "the repository is still loading";
  EXPECT_EQ(std::get<SubtitleDownloading>(state()).stage, ProcessingCapability::transcription);
  EXPECT_EQ(p.session->viewLeases(), 1);
  // There is no repository to pause yet, so the wish has to be kept until one arrives.
  download().togglePause();
  ASSERT_TRUE(p.f.waitFor([&] {
    const auto* now = std::get_if<SubtitleDownloading>(&state());
    return now != nullptr && now->repository != nullptr && now->repository->subtitleDownloading();
  }));
  // A copy of the pointer, since the state turns to cancelled later and the repository is still
  // asked after that.
  const std::shared_ptr<ProcessingResourceRepository> repository = std::get<SubtitleDownloading>(state()).repository;
  EXPECT_TRUE(repository->subtitlePaused());
  EXPECT_TRUE(std::get<SubtitleDownloading>(state()).paused);
  const std::int64_t held = repository->subtitleDownloadedBytes();
  for (int i = 0; i < 20; ++i) p.f.settle();
  // Some bytes may have been under way when the pause took hold; the margin is just under five 4
  // KiB pieces.
  EXPECT_LT(repository->subtitleDownloadedBytes() - held, 20'000) << "a paused download stays where it was";

  download().togglePause();
  EXPECT_FALSE(repository->subtitlePaused());
  // Passing 40,000 takes ten pieces, twice the margin above, so the growth shows a download that
  // really resumed.
  ASSERT_TRUE(p.f.waitFor([&] { return repository->subtitleDownloadedBytes() > held + 40'000; }));
  download().cancel();
  finish(run);
  EXPECT_TRUE(std::holds_alternative<SubtitleCancelled>(state())) << toString(state());
  EXPECT_FALSE(repository->subtitleDownloading());
  EXPECT_EQ(p.session->viewLeases(), 0);
}

TEST_F(StartCase, ACancelBeforeTheRepositoryArrivesEndsCancelledWithoutTouchingIt) {
  auto run = download().start(request(p.session));
  // Nothing is pumped between the two calls, so the cancel comes while the repository is still
  // loading. The run must then end without a request to the server and without changing an
  // install.
  download().cancel();
  finish(run);
  EXPECT_TRUE(std::holds_alternative<SubtitleCancelled>(state())) << toString(state());
  EXPECT_TRUE(p.models.server.requests().empty());
  for (const auto& install : p.repository()->installs()) {
    EXPECT_EQ(install.state, integrations::runtime::ProcessingResourceState::notInstalled) << install.package.id;
  }
  EXPECT_EQ(p.session->viewLeases(), 0);
}

TEST_F(StartCase, WithRecognitionConfiguredOnlyTheTranslationPackageIsDownloaded) {
  {
    const auto client =
        native_bridge::VelmorProcessingClient::fromPackage(p.f.base.executor, p.runtime.path().string());
    // Recognition gets a client and translation stays empty, which is why the run opens at the
    // translation stage.
    p.session->configureProcessing({client, "file:///nowhere/asr/"}, {});
    auto run = download().start(request(p.session));
    EXPECT_EQ(std::get<SubtitleDownloading>(state()).stage, ProcessingCapability::translation);
    finish(run);
    EXPECT_EQ(requestedPackages(), std::vector<std::string>{"m2m100-418m"});
    // The runtime root holds no worker: the translation side gets no backend.
    EXPECT_EQ(state(), SubtitleDownloadState(SubtitleFailed{request(p.session), SubtitleStartFailure::engine}));
    EXPECT_EQ(p.session->viewLeases(), 0);
  }
}

TEST_F(StartCase, BothPackagesInstalledButNoWorkerFailsAsEngineWithoutADownload) {
  // With both packages in place the run goes on to the engine without a download, and its failure
  // shows that installed models are not enough without a worker.
  p.installByHand("whisper-turbo");
  p.installByHand("m2m100-418m");
  auto run = download().start(request(p.session));
  finish(run);
  EXPECT_EQ(state(), SubtitleDownloadState(SubtitleFailed{request(p.session), SubtitleStartFailure::engine}));
  EXPECT_TRUE(p.models.server.requests().empty());
  EXPECT_EQ(p.session->viewLeases(), 0);
}

TEST_F(StartCase, AnotherSessionsStartIsIgnoredWhileADownloadRuns) {
  const MadeProject home = p.f.base.makeProject("Home", tripTimeline());
  const std::shared_ptr<EditorTimelineSession> other = p.f.base.openSession(home);
  auto run = download().start(request(p.session));
  // The ignored start comes back already done, takes no lease on its session and leaves the first
  // request in the state, even after that run is cancelled.
  auto ignored = download().start(request(other));
  EXPECT_TRUE(ignored.done());
  EXPECT_TRUE(requestOf(state())->belongsTo(p.session.get()));
  EXPECT_EQ(other->viewLeases(), 0);
  download().cancel();
  finish(run);
  EXPECT_TRUE(requestOf(state())->belongsTo(p.session.get()));
}

TEST_F(StartCase, ADirectStartWithoutATargetFailsAndLetsItsProviderGo) {
  // Made outside the block because the provider is looked up again after it. The end of the block
  // drops the run and the subscription, so nothing in the test holds the provider by then.
  const TimelineSessionKey key(p.session);
  {
    const providers::Subscription watching =
        p.f.container->listen(subtitleStartProvider(key), [](const auto*, const auto&) {});
    auto run = p.f.container->notifier(subtitleStartProvider(key)).start(request(p.session, false));
    finish(run);
    EXPECT_EQ(p.f.container->read(subtitleStartProvider(key)),
              SubtitleDownloadState(SubtitleFailed{request(p.session, false), SubtitleStartFailure::start}));
  }
  p.f.settle();
  EXPECT_FALSE(p.f.container->exists(subtitleStartProvider(key))) << "no keep-alive outlives the run";
  EXPECT_EQ(p.session->viewLeases(), 0);
}

}  // namespace subtitle_start_tests
}  // namespace velmor::features::media

namespace velmor::features::media {
namespace subtitle_start_tests {

// The elements that can take a task's captions: the task's media on its own audio track only.
TEST(SubtitleCandidates, OnlyTheTasksMediaOnItsAudioTrackIsOffered) {
  ProcessingFixture p(true);
  const auto client = native_bridge::VelmorProcessingClient::fromPackage(p.f.base.executor, p.runtime.path().string());
  p.session->configureProcessing({client, "file:///models/asr/"}, {client, "file:///models/translation/"});
  struct Case {
    const char* media;
    std::int64_t track;
    std::vector<std::string> offered;
  };
  // The same media gives a different element for each audio track: speech on track 0, alt on track
  // 1. The picture matches none, so its list is empty.
  for (const Case& c : {Case{"clip", 0, {"speech"}}, Case{"clip", 1, {"alt"}}, Case{"picture", 0, {}}}) {
    SCOPED_TRACE(std::string(c.media) + " track " + std::to_string(c.track));
    SubtitleRequest r;
    r.session = TimelineSessionKey(p.session);
    r.sequence = workspace::SequenceId("sequence-1");
    // No element is named in the target, so the media and the track have to decide what is
    // offered.
    r.target = detail::TranscriptionClipTarget{*r.sequence, std::nullopt, c.media, "task", c.track};
    // One session gathers the tasks of all three cases. Growing by one shows that the last entry
    // is this case's own.
    const std::size_t before = p.session->subtitleWorkflows().tasks().size();
    p.f.run(detail::startSubtitles(r));
    ASSERT_EQ(p.session->subtitleWorkflows().tasks().size(), before + 1);
    const SubtitleJob job = p.session->subtitleWorkflows().tasks().back();
    const SubtitleTaskKey key{TimelineSessionKey(p.session), job->id};
    const providers::Subscription watching =
        p.f.container->listen(subtitleTaskActionsProvider(key), [](const auto*, const auto&) {});
    std::vector<std::string> offered;
    for (const SubtitleCandidate& candidate :
         p.f.container->notifier(subtitleTaskActionsProvider(key)).candidates(job, false)) {
      offered.push_back(candidate.elementId);
    }
    EXPECT_EQ(offered, c.offered);
    // The next case starts after this job has ended; whether it succeeded is of no interest here.
    ASSERT_TRUE(p.f.waitFor([&] { return job->terminal(); }));
  }
}

}  // namespace subtitle_start_tests
}  // namespace velmor::features::media
