// The model packages over a loopback HTTP server and the Qt event loop: installs found by their
// marker, downloads streamed and verified, their failures, limits, pause, cancel and disposal, the
// combined subtitle download, the snapshot the screens read, and the configuration that finds what
// was installed.
#include <velmor/integrations/runtime/processing_resources.hpp>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "http_test_server.hpp"
#include "runtime_test_support.hpp"
#include <velmor/integrations/runtime/processing_configuration.hpp>
#include <velmor/integrations/runtime/processing_resource_state.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::integrations::runtime {
namespace {

using errors::AppErrorCode;
using errors::AppException;
using namespace testing;
using Capability = ProcessingCapability;
using State = ProcessingResourceState;

// Fixture that ties three views of each artifact together: what the server sends, what the
// deployment promises and the bytes a test expects on disk. A test usually publishes its own
// variant first, then calls repository(), then drives the returned tasks on the Qt loop.
class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() {
    testApplication();
    const std::vector<std::pair<std::string, std::string>> artifacts{{"whisper-turbo", "ggml-model.bin"},
                                                                     {"whisper-turbo", "silero_vad.onnx"},
                                                                     {"m2m100-418m", "config.json"},
                                                                     {"m2m100-418m", "model.bin"},
                                                                     {"m2m100-418m", "sentencepiece.bpe.model"},
                                                                     {"m2m100-418m", "shared_vocabulary.json"},
                                                                     {"birefnet-matting", "model.onnx"}};
    for (const auto& [package, path] : artifacts) {
      std::string body;
      // Each line names its package and path, so no two artifacts share a digest and a mix-up of
      // files cannot pass. The loop stops at the first line that reaches 20,000 bytes, which at
      // 4096 a piece makes five chunks.
      for (int i = 0; body.size() < 20'000; ++i) body += package + "/" + path + " " + std::to_string(i) + "\n";
      publish(package, path, ServedFile{.body = body, .chunked = true, .piece = 4096});
    }
  }

  // Serves the file and places it in the deployment with its true size and digest.
  void publish(const std::string& package, const std::string& path, ServedFile file) {
    // Publishing the same package and path again replaces the served file, the promise and the
    // expected bytes together. Tests do this before repository(), because the catalog is built
    // there from the deployment as it then stands.
    const std::string at = "/" + package + "/1/" + path;
    deployment[{package, path}] = {server.url(at), project::sha256Hex(file.body),
                                   static_cast<std::int64_t>(file.body.size())};
    bodies[{package, path}] = file.body;
    // The move comes last, since the digest, the size and the expected body are all read from the
    // file above.
    server.serve(at, std::move(file));
  }

  // Builds a repository over the current deployment, with staging below Downloads and finished
  // packages below Processing. The fixture keeps a reference of its own in made until the next
  // call replaces it, so a test that wants the repository gone must reset that one too.
  std::shared_ptr<ProcessingResourceRepository> repository(ProcessingDownloadLimits limits = {}) {
    made = ProcessingResourceRepository::create(executor, root.path() / "Downloads", root.path() / "Processing",
                                                defaultProcessingResourceCatalog(deployment), limits);
    return made;
  }

  // An install put in place by hand: its files and the marker text.
  void installByHand(const ProcessingResourceRepository& repo, Capability capability, const std::string& marker) {
    // Writes the right bytes of each artifact but takes the marker as given, so a test can pair
    // good files with a bad marker. The repository is not told; the tests call load() afterwards
    // to have the folder looked at.
    const ProcessingResourcePackage& package = repo.packageFor(capability);
    for (const auto& artifact : package.artifacts) {
      writeText(repo.directoryFor(package) / artifact.path, bodies[{package.id, artifact.path}]);
    }
    writeText(repo.directoryFor(package) / ".installed.json", marker);
  }

  // Runs the task to its end on the Qt loop, for at most 60 seconds, and hands back what it threw.
  // A null result means the task succeeded, so a caller that expects a failure has to check for
  // it.
  template <class T>
  std::exception_ptr failureOfTask(async::Task<T> task) {
    try {
      (void)finishOnQt(std::move(task), 60s);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Members are destroyed from the last to the first: the fixture's hold on the repository goes
  // while the executor, the folder and the server it works with still exist.
  HttpTestServer server;
  TemporaryFolder root;
  async_qt::QtExecutor executor;
  ProcessingResourceDeployment deployment;
  std::map<std::pair<std::string, std::string>, std::string> bodies;
  std::shared_ptr<ProcessingResourceRepository> made;
};

// Only the first case should count as installed. Three cases keep all files and spoil the marker,
// the last keeps the marker and loses a file, so neither the marker nor the files are enough
// alone.
TEST_F(ResourcesTest, InstallsAreFoundByAMarkerOfTheirIdAndVersionAndEveryFile) {
  struct Case {
    const char* name;
    std::string marker;
    bool removeAFile;
    State expected;
  } cases[] = {
      {"the exact marker", R"({"id":"whisper-turbo","version":"1"})", false, State::installed},
      {"another version", R"({"id":"whisper-turbo","version":"2"})", false, State::notInstalled},
      {"another package", R"({"id":"m2m100-418m","version":"1"})", false, State::notInstalled},
      {"not JSON", "whisper-turbo 1", false, State::notInstalled},
      {"a file missing", R"({"id":"whisper-turbo","version":"1"})", true, State::notInstalled},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty Processing folder, otherwise files left by the case before
    // could complete this one.
    fs::remove_all(root.path() / "Processing");
    auto repo = repository();
    installByHand(*repo, Capability::transcription, c.marker);
    if (c.removeAFile) fs::remove(repo->directoryFor(repo->packageFor(Capability::transcription)) / "silero_vad.onnx");
    finishOnQt(awaitFuture(repo->load()));
    EXPECT_EQ(repo->installFor(Capability::transcription).state, c.expected) << c.name;
    // The transcription files must not make another package look installed, whatever the marker
    // says; the third case carries the translation package's id in the transcription folder.
    EXPECT_EQ(repo->installFor(Capability::translation).state, State::notInstalled) << c.name;
  }
}

TEST_F(ResourcesTest, APackageIsStreamedVerifiedAndMovedIntoPlaceWithItsMarker) {
  // 300,000 bytes in pieces of 10,000 give 30 chunks with a pause after each, enough separate
  // arrivals for the progress check below.
  publish("whisper-turbo", "ggml-model.bin",
          ServedFile{.body = std::string(300'000, 'w'), .chunked = true, .piece = 10'000, .pause = 2ms});
  auto repo = repository();
  std::vector<std::int64_t> progress;
  // Keeps the byte count of each notification during the download, so the test can check that it
  // never goes back and ends on the package's full size.
  [[maybe_unused]] auto listening = repo->addListener([&] {
    const ProcessingResourceInstall install = repo->installFor(Capability::transcription);
    if (install.state == State::downloading) progress.push_back(install.downloadedBytes);
  });
  const fs::path folder = finishOnQt(repo->ensureAvailable(Capability::transcription));
  EXPECT_EQ(folder, root.path() / "Processing" / "Transcription" / "whisper-turbo" / "1");
  EXPECT_EQ(readText(folder / "ggml-model.bin"), (bodies[{"whisper-turbo", "ggml-model.bin"}]));
  EXPECT_EQ(readText(folder / "silero_vad.onnx"), (bodies[{"whisper-turbo", "silero_vad.onnx"}]));
  EXPECT_EQ(readText(folder / ".installed.json"), R"({"id":"whisper-turbo","version":"1"})");
  // The staging folder is named by id and version, and must be gone once the package stands in its
  // final place.
  EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "whisper-turbo-1"));
  const ProcessingResourceInstall install = repo->installFor(Capability::transcription);
  EXPECT_EQ(install.state, State::installed);
  EXPECT_EQ(install.downloadedBytes, repo->packageFor(Capability::transcription).bytes());
  ASSERT_GT(progress.size(), 10u) << "told on every chunk";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), install.downloadedBytes);

  // One request for each of the two artifacts. Neither asks for a range, as a fresh download
  // starts at the first byte, and the second ensureAvailable below must not add a request.
  const std::vector<std::string> heads = server.requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("User-Agent: Velmor/1\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Range:"), std::string::npos);
  EXPECT_EQ(finishOnQt(repo->ensureAvailable(Capability::transcription)), folder) << "installed: no work";
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ResourcesTest, AFailedDownloadEndsFailedWithItsReasonAndKeepsNothingStaged) {
  // The deployment promises this body in every case; only what the server sends differs.
  const std::string body(50'000, 'b');
  // The last two cases both deliver too little but fail differently. A complete answer of 10,000
  // bytes is sound HTTP with the wrong content, so verification rejects it. The cut one announces
  // 50,000 bytes and closes after 20,000, so the transfer itself breaks and ends as diagnostic.
  struct Case {
    const char* name;
    ServedFile served;
    AppErrorCode code;
  } cases[] = {
      {"the right size, another digest", {.body = std::string(50'000, 'c')}, AppErrorCode::resourceChecksumFailed},
      {"not found", {.body = "gone", .status = 404}, AppErrorCode::resourceDownloadHttpFailed},
      {"more than its size", {.body = body + "tail", .chunked = true}, AppErrorCode::resourceChecksumFailed},
      {"less than its size", {.body = body.substr(0, 10'000)}, AppErrorCode::resourceChecksumFailed},
      {"cut short", {.body = body, .cutAfter = 20'000}, AppErrorCode::diagnostic},
  };
  for (Case& c : cases) {
    const std::string url = server.url("/case/model.onnx");
    // Set by hand and not through publish(), which would take the digest and size from the served
    // file and so make every case succeed.
    deployment[{"birefnet-matting", "model.onnx"}] = {url, project::sha256Hex(body), 50'000};
    server.serve("/case/model.onnx", c.served);
    auto repo = repository();
    const std::exception_ptr failure = failureOfTask(repo->ensureAvailable(Capability::backgroundRemoval));
    const ProcessingResourceInstall install = repo->installFor(Capability::backgroundRemoval);
    EXPECT_EQ(install.state, State::failed) << c.name;
    ASSERT_TRUE(install.error) << c.name;
    EXPECT_EQ(install.error->code(), c.code) << c.name;
    // A failure must leave neither a staged folder nor a final one, so a broken package can't
    // later be taken for an install.
    EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "birefnet-matting-1")) << c.name;
    EXPECT_FALSE(fs::exists(repo->directoryFor(repo->packageFor(Capability::backgroundRemoval)))) << c.name;
    // For an HTTP error the exception also carries the address and the status.
    if (c.code == AppErrorCode::resourceDownloadHttpFailed) {
      const auto thrown = failureOf<AppException>(failure);
      ASSERT_TRUE(thrown);
      EXPECT_EQ(thrown->failure().detail(), url);
      EXPECT_EQ(thrown->failure().httpStatus(), 404);
    }
  }
}

TEST_F(ResourcesTest, TheTranscriptionPackagesWrongDigestLeavesItsStagingGone) {
  const std::string model = (bodies[{"whisper-turbo", "ggml-model.bin"}]);
  // Only the promised digest changes; the server still sends the model at its right size, so
  // nothing but the digest can give the mismatch away. The package has two artifacts, and one bad
  // one must clear the staging of both.
  deployment[{"whisper-turbo", "ggml-model.bin"}].sha256 = project::sha256Hex(model + "x");
  auto repo = repository();
  const auto thrown = failureOf<AppException>(failureOfTask(repo->ensureAvailable(Capability::transcription)));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->failure().code(), AppErrorCode::resourceChecksumFailed);
  EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "whisper-turbo-1"));
  EXPECT_EQ(repo->installFor(Capability::transcription).state, State::failed);
}

TEST_F(ResourcesTest, ASilentOrStalledServerEndsTheDownloadInsteadOfWaitingForever) {
  // Short limits keep the test quick. The first half runs into connectTimeout, the second into the
  // minimum rate measured over slowWindow.
  const ProcessingDownloadLimits limits{.connectTimeout = 300ms, .slowWindow = 600ms, .minimumBytesPerSecond = 1024};
  // The server accepts the connection and reads the request but sends nothing, so connectTimeout
  // has to cover the wait for an answer and not just the connecting.
  publish("birefnet-matting", "model.onnx", ServedFile{.body = std::string(20'000, 's'), .silent = true});
  auto silent = repository(limits);
  const std::string noAnswer = messageOf(failureOfTask(silent->ensureAvailable(Capability::backgroundRemoval)));
  EXPECT_NE(noAnswer.find("No response from http://127.0.0.1:"), std::string::npos) << noAnswer;
  EXPECT_NE(noAnswer.find("within 300 ms"), std::string::npos) << noAnswer;
  EXPECT_EQ(silent->installFor(Capability::backgroundRemoval).state, State::failed);

  // 100 bytes every 200 ms is about 500 bytes a second, below the 1024 required. Without the limit
  // the 200 pieces would take some 40 seconds and the download would succeed within the helper's
  // 60.
  publish("birefnet-matting", "model.onnx",
          ServedFile{.body = std::string(20'000, 's'), .chunked = true, .piece = 100, .pause = 200ms});
  auto slow = repository(limits);
  const std::string stalled = messageOf(failureOfTask(slow->ensureAvailable(Capability::backgroundRemoval)));
  EXPECT_NE(stalled.find("stayed below 1024 bytes a second for 600 ms"), std::string::npos) << stalled;
  EXPECT_EQ(slow->installFor(Capability::backgroundRemoval).state, State::failed);
  EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "birefnet-matting-1"));
}

TEST_F(ResourcesTest, APauseShowsAtOnceHoldsTheTransferAndACancelWakesItAsCancelled) {
  // 2,000,000 bytes in pieces of 8192 make 245 chunks, and 5 ms after each keeps the transfer
  // going for over a second, long enough to pause it midway.
  publish("birefnet-matting", "model.onnx",
          ServedFile{.body = std::string(2'000'000, 'p'), .chunked = true, .piece = 8192, .pause = 5ms});
  auto repo = repository();
  auto out = watch(repo->ensureAvailable(Capability::backgroundRemoval));
  // Waits for the first bytes, so that the pause meets a running transfer and not one that has yet
  // to start.
  ASSERT_TRUE(spinUntil([&] { return repo->installFor(Capability::backgroundRemoval).downloadedBytes > 0; }));
  repo->pauseDownload(Capability::backgroundRemoval);
  // A second pause must change nothing: the snapshot still lists the capability once, and a single
  // cancel ends it below.
  repo->pauseDownload(Capability::backgroundRemoval);
  // Taken without running the event loop in between, so the pause and the zero rate must show at
  // once.
  ProcessingResourcesSnapshot snapshot = ProcessingResourcesSnapshot::of(*repo);
  EXPECT_EQ(snapshot.paused, std::set<Capability>{Capability::backgroundRemoval});
  EXPECT_EQ(snapshot.rates.at(Capability::backgroundRemoval), 0);
  const std::int64_t held = repo->installFor(Capability::backgroundRemoval).downloadedBytes;
  // The condition is never true, so this just runs the event loop for 300 ms and gives late chunks
  // the chance to be counted if reading had gone on.
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(repo->installFor(Capability::backgroundRemoval).downloadedBytes, held) << "reading stopped";

  // Cancelled while still paused: the waiting task has to wake up to end. Its state becomes
  // notInstalled and not failed, and the pause is cleared so that it can't hold up a later
  // download.
  repo->cancel(Capability::backgroundRemoval);
  ASSERT_TRUE(spinUntil([&] { return out->done; }));
  EXPECT_TRUE(failureOf<ProcessingResourceCancelledException>(out->error));
  EXPECT_EQ(repo->installFor(Capability::backgroundRemoval).state, State::notInstalled);
  EXPECT_FALSE(repo->downloadPausedFor(Capability::backgroundRemoval));
  EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "birefnet-matting-1"));
}

TEST_F(ResourcesTest, APausedDownloadResumedCompletesWithTheRightBytes) {
  // The closing "end" differs from the run of equal bytes before it, so a lost tail shows in the
  // comparison as well as in the length.
  publish("birefnet-matting", "model.onnx",
          ServedFile{.body = std::string(3'000'000, 'r') + "end", .chunked = true, .piece = 65536, .pause = 1ms});
  auto repo = repository();
  auto out = watch(repo->ensureAvailable(Capability::backgroundRemoval));
  ASSERT_TRUE(spinUntil([&] { return repo->installFor(Capability::backgroundRemoval).downloadedBytes > 0; }));
  repo->pauseDownload(Capability::backgroundRemoval);
  spinUntil([] { return false; }, 200ms);
  repo->resumeDownload(Capability::backgroundRemoval);
  // The repeated resume must have no effect; the file is compared whole, so bytes doubled or
  // dropped around the pause would be seen.
  repo->resumeDownload(Capability::backgroundRemoval);
  ASSERT_TRUE(spinUntil([&] { return out->done; }));
  ASSERT_FALSE(out->error);
  EXPECT_EQ(readText(*out->value / "model.onnx"), (bodies[{"birefnet-matting", "model.onnx"}]));
}

// Disposal has to finish the download without help from the test: the task ends as cancelled, its
// staging is removed and no listener hears of it.
TEST_F(ResourcesTest, DisposalDuringADownloadEndsItCancelledAndRemovesItsStaging) {
  publish("birefnet-matting", "model.onnx",
          ServedFile{.body = std::string(2'000'000, 'd'), .chunked = true, .piece = 8192, .pause = 5ms});
  auto repo = repository();
  auto out = watch(repo->ensureAvailable(Capability::backgroundRemoval));
  ASSERT_TRUE(spinUntil([&] { return repo->installFor(Capability::backgroundRemoval).downloadedBytes > 0; }));
  ASSERT_TRUE(fs::exists(root.path() / "Downloads" / "birefnet-matting-1"));
  // The listener is added only now and the loop does not run again before dispose(), so any count
  // would come from disposal or from the download winding down after it.
  int told = 0;
  [[maybe_unused]] auto listening = repo->addListener([&] { ++told; });
  repo->dispose();
  // Both references are dropped, the fixture's and the test's, so from here the test no longer
  // keeps the repository alive while the download ends.
  made.reset();
  repo.reset();
  ASSERT_TRUE(spinUntil([&] { return out->done; }));
  EXPECT_TRUE(failureOf<ProcessingResourceCancelledException>(out->error));
  EXPECT_FALSE(fs::exists(root.path() / "Downloads" / "birefnet-matting-1"));
  EXPECT_EQ(told, 0);
}

// The combined progress runs over both packages. With transcription present it starts at that
// package's share, here about a third, as two of six files of nearly equal size are already there.
TEST_F(ResourcesTest, TheSubtitleDownloadCountsAnInstalledTranscriptionAndReportsOneWhenNothingIsLeft) {
  auto repo = repository();
  installByHand(*repo, Capability::transcription, R"({"id":"whisper-turbo","version":"1"})");
  finishOnQt(awaitFuture(repo->load()));
  const std::int64_t transcription = repo->packageFor(Capability::transcription).bytes();
  std::vector<std::pair<Capability, double>> reports;
  std::vector<std::int64_t> downloaded;
  // Reads the bytes through the snapshot, as the screens do, and only while the combined download
  // is running.
  [[maybe_unused]] auto listening = repo->addListener([&] {
    if (repo->subtitleDownloading())
      downloaded.push_back(ProcessingResourcesSnapshot::of(*repo).subtitleDownloadedBytes);
  });
  finishOnQt(repo->ensureSubtitleResources({}, [&](Capability c, double f) { reports.emplace_back(c, f); }));
  ASSERT_FALSE(downloaded.empty());
  EXPECT_EQ(downloaded.front(), transcription) << "the installed package counts whole from the start";
  EXPECT_EQ(downloaded.back(), repo->subtitleTotalBytes());
  // Every request must be for the translation package; the installed one is not fetched again.
  for (const std::string& head : server.requests()) EXPECT_NE(head.find("/m2m100-418m/"), std::string::npos) << head;
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().first, Capability::translation);
  // The first fraction may already include some translation bytes, so it is only bounded from
  // below, with a small tolerance for rounding.
  EXPECT_GE(reports.front().second,
            static_cast<double>(transcription) / static_cast<double>(repo->subtitleTotalBytes()) - 1e-9);
  EXPECT_EQ(reports.back().second, 1.0);
  EXPECT_FALSE(repo->subtitleDownloading());

  reports.clear();
  // With nothing left to fetch the callback still gets one report of 1.0, so a caller waiting for
  // completion is not left without one.
  finishOnQt(repo->ensureSubtitleResources({}, [&](Capability c, double f) { reports.emplace_back(c, f); }));
  EXPECT_EQ(reports, (std::vector<std::pair<Capability, double>>{{Capability::transcription, 1.0}}))
      << "both present: 1.0 once";
}

TEST_F(ResourcesTest, APausedSubtitleDownloadShowsNoRateAndCancellingItLeavesBothNotInstalled) {
  // Makes the transcription model large and slow, so the combined download is still in its course
  // when it is paused and cancelled.
  publish("whisper-turbo", "ggml-model.bin",
          ServedFile{.body = std::string(2'000'000, 'g'), .chunked = true, .piece = 8192, .pause = 5ms});
  auto repo = repository();
  auto out = watch(repo->ensureSubtitleResources({}, {}));
  ASSERT_TRUE(spinUntil([&] { return repo->subtitleDownloadedBytes() > 0; }));
  repo->pauseSubtitleResources();
  const ProcessingResourcesSnapshot paused = ProcessingResourcesSnapshot::of(*repo);
  EXPECT_TRUE(paused.subtitlePaused);
  EXPECT_EQ(paused.subtitleBytesPerSecond, 0);
  // A paused download still counts as running: a second call is refused with a logic_error and
  // does not join the first.
  EXPECT_THROW((void)finishOnQt(repo->ensureSubtitleResources({}, {})), std::logic_error);
  repo->cancelSubtitleResources();
  ASSERT_TRUE(spinUntil([&] { return out->done; }));
  EXPECT_TRUE(failureOf<ProcessingResourceCancelledException>(out->error));
  // The cancel covers the pair, so neither package ends as failed or installed.
  EXPECT_EQ(repo->installFor(Capability::transcription).state, State::notInstalled);
  EXPECT_EQ(repo->installFor(Capability::translation).state, State::notInstalled);
  EXPECT_FALSE(ProcessingResourcesSnapshot::of(*repo).subtitleDownloading);
}

TEST_F(ResourcesTest, TheSnapshotProviderFollowsTheRepositoryAndShowsNoRateWhileIdle) {
  auto repo = repository();
  finishOnQt(awaitFuture(repo->load()));
  providers::ProviderContainer container(executor);
  std::vector<ProcessingResourcesSnapshot> seen;
  // The closing true asks for the current value at once, which is why seen has an entry before any
  // change happens.
  auto watching = container.listen(
      processingResourcesProvider(repo.get()),
      [&](const ProcessingResourcesSnapshot*, const ProcessingResourcesSnapshot& s) { seen.push_back(s); }, true);
  // This refers into seen, which grows during the download below and may move its elements, so
  // idle must not be used after that point.
  const ProcessingResourcesSnapshot& idle = seen.at(0);
  EXPECT_TRUE(idle.paused.empty());
  // Each capability has an entry even while idle, so readers find a zero and not a missing key.
  EXPECT_EQ(idle.rates,
            (std::map<Capability, std::int64_t>{
                {Capability::transcription, 0}, {Capability::translation, 0}, {Capability::backgroundRemoval, 0}}));
  EXPECT_EQ(idle.installs.size(), 3u);
  EXPECT_EQ(idle.subtitleTotalBytes, repo->subtitleTotalBytes());
  (void)finishOnQt(repo->ensureAvailable(Capability::backgroundRemoval));
  ASSERT_GT(seen.size(), 2u);
  EXPECT_EQ(seen.back().installs.at(2).state, State::installed);
  // The last value told must equal a fresh snapshot, otherwise the screens would stay behind the
  // repository.
  EXPECT_EQ(seen.back(), ProcessingResourcesSnapshot::of(*repo));
}

TEST_F(ResourcesTest, TheConfigurationFindsTheTranslationModelOnceItIsInstalled) {
  TemporaryFolder runtimeRoot;
  // Only the main worker and the translation worker exist, which is all that translation needs; no
  // ffmpeg is put in place.
  for (const char* program : {"bin/velmor-processing-worker", "workers/translation/velmor-m2m100-worker"}) {
    writeText(runtimeRoot.path() / program, "");
  }
  // Builds a new configuration on each call, because the model has to be looked for again after
  // the install. It looks below the same root the repository installs into, so the two must agree
  // on the folder layout.
  const auto configured = [&] {
    return ProcessingConfiguration::fromPaths(executor, ProcessingConfiguration::modelPathsBelow(root.path().string()),
                                              runtimeRoot.path().string());
  };
  ASSERT_TRUE(configured());
  EXPECT_FALSE(configured()->translationModel);
  auto repo = repository();
  (void)finishOnQt(repo->ensureAvailable(Capability::translation));
  ASSERT_TRUE(configured()->translationModel);
  EXPECT_EQ(*configured()->translationModel,
            fileUri(repo->directoryFor(repo->packageFor(Capability::translation))) + "/");
}

}  // namespace
}  // namespace velmor::integrations::runtime

namespace velmor::integrations::runtime {
namespace {

// Keeps the resources location in memory. save() changes only the stored path and tells nobody, so
// a test has to invalidate the provider itself to have the new path read.
class FixedLocation final : public persistence::ResourceLocationSettingsRepository {
 public:
  explicit FixedLocation(std::string path) : path_(std::move(path)) {}
  async::Task<std::optional<std::string>> load() override { co_return path_; }
  async::Task<void> save(std::string path) override {
    path_ = std::move(path);
    co_return;
  }

 private:
  std::string path_;
};

TEST_F(ResourcesTest, TheRepositoryProviderLoadsTheLocationsPackagesAndDisposesTheOldOnANewLocation) {
  auto location = std::make_shared<FixedLocation>(root.path().string());
  // The overrides give the provider this test's location and the loopback addresses, so the
  // repository it builds works on the temporary folder.
  providers::ProviderContainer container(
      executor, {persistence::resourceLocationSettingsRepositoryProvider.overrideWithValue(location),
                 processingResourceDeploymentProvider.overrideWithValue(
                     std::make_shared<const ProcessingResourceDeployment>(deployment))});
  std::shared_ptr<ProcessingResourceRepository> first;
  auto watching = container.listen(
      processingResourceRepositoryProvider,
      [&](const auto*, const providers::AsyncValue<std::shared_ptr<ProcessingResourceRepository>>& v) {
        // Values still marked as loading are skipped, so first is set only by a load that has
        // finished.
        if (!v.isLoading && v.value) first = *v.value;
      },
      true);
  ASSERT_TRUE(spinUntil([&] { return first != nullptr; }));
  EXPECT_EQ(first->downloadsRoot(), root.path() / "Downloads");
  EXPECT_EQ(first->processingRoot(), root.path() / "Processing");
  EXPECT_EQ(first->installFor(Capability::translation).state, State::notInstalled) << "loaded";
  EXPECT_EQ(first->packageFor(Capability::translation).artifacts.front().url,
            deployment.at({"m2m100-418m", "config.json"}).url);

  TemporaryFolder elsewhere;
  finishOnQt(location->save(elsewhere.path().string()));
  // Keeps the old repository to look at after its replacement. Clearing first matters too:
  // otherwise the wait below would end at once on the old one.
  const std::shared_ptr<ProcessingResourceRepository> old = first;
  first.reset();
  container.invalidate(processingResourceRepositoryProvider);
  ASSERT_TRUE(spinUntil([&] { return first != nullptr; }));
  // The provider must dispose the old repository itself, even though the test still holds a
  // reference to it.
  EXPECT_TRUE(old->disposed());
  EXPECT_EQ(first->processingRoot(), elsewhere.path() / "Processing");
}

}  // namespace
}  // namespace velmor::integrations::runtime
