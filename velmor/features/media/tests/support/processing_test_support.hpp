#pragma once
// What the processing tasks' tests share: the model packages served by a loopback HTTP server with
// the deployment that points the application's repository at them, a processing runtime root made
// at test time from the built worker (or left empty), and a "Trip" project whose "Main" timeline
// holds a clip with sound, the same media on another audio track, and a still, opened as a real
// timeline session registered with a task registry.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "http_test_server.hpp"
#include "media_test_support.hpp"
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/workspace/background_tasks.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::shared {
class ErrorNotificationHost;
}

namespace velmor::features::media::testing {

using integrations::runtime::ProcessingCapability;
using integrations::runtime::ProcessingResourceDeployment;
using integrations::runtime::ProcessingResourceRepository;
using integrations::runtime::testing::HttpTestServer;
using integrations::runtime::testing::ServedFile;
using workspace::EditorTimelineSession;

// The package's artifacts: (package id, path in the package).
using Artifact = std::pair<std::string, std::string>;

struct ModelServer {
  // Every artifact served whole: the built worker's own model files (the speech, voice activity,
  // translation and matting descriptions), so an installed package runs for real.
  ModelServer();
  // Replaces one artifact; only before the repository is first read.
  void publish(const Artifact& artifact, ServedFile file);
  // Every artifact of the package, made `bytes` long (text padding after the worker's content),
  // sent in pieces of 4 KiB with `pause` between them.
  void slowDown(const std::string& package, std::size_t bytes, std::chrono::milliseconds pause);
  [[nodiscard]] std::int64_t packageBytes(const std::string& package) const;

  HttpTestServer server;
  std::shared_ptr<ProcessingResourceDeployment> deployment = std::make_shared<ProcessingResourceDeployment>();
  std::map<Artifact, std::string> bodies;
};

// VELMOR_PROCESSING_ROOT for the test's life: links to the built worker, its companions and ffmpeg,
// or an empty folder.
class RuntimeRoot {
 public:
  explicit RuntimeRoot(bool worker);
  ~RuntimeRoot();
  RuntimeRoot(const RuntimeRoot&) = delete;
  RuntimeRoot& operator=(const RuntimeRoot&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return folder_.path(); }

 private:
  test_folder::TemporaryFolder folder_{"velmor-media-runtime"};
};

// "Trip" · "Main": "speech" (2 s of the clip, its sound on audio track 0), "alt" (the clip again,
// audio track 1) and "still" (the picture), in sequence "sequence-1".
[[nodiscard]] project::TimelineDocument tripTimeline();
// An ffmpeg still of an orange disc on a flat blue ground.
void makeDiscStill(const fs::path& file);
// An espeak-ng sentence at 1 s in an ffmpeg-made 6 s movie.
void makeSpeechClip(const fs::path& file);

struct ProcessingFixture {
  // `worker`: the runtime root holds the built worker; `speech`: the clip says a sentence.
  explicit ProcessingFixture(bool worker = false, bool speech = false);
  ~ProcessingFixture();

  // The application's repository, once loaded.
  std::shared_ptr<ProcessingResourceRepository> repository();
  // Puts the package in place below the resource location as an install would (its files and its
  // marker); `marker` false leaves only the files.
  void installByHand(const std::string& package, bool marker = true);
  [[nodiscard]] fs::path resourcesRoot() const { return f.base.folder / "resources"; }
  // A themed, shown window of 900×700 with a notice host: its content is the dialogs' context.
  [[nodiscard]] QWidget* window();
  // The notice shown now, empty without one.
  [[nodiscard]] QString notice() const;

  ModelServer models;
  RuntimeRoot runtime;
  MediaFixture f;
  MadeProject project;
  std::shared_ptr<EditorTimelineSession> session;
  std::shared_ptr<workspace::BackgroundTaskRegistry> registry = std::make_shared<workspace::BackgroundTaskRegistry>();
  std::unique_ptr<ui::ThemeScope> root;
  QWidget* content = nullptr;
  shared::ErrorNotificationHost* notices = nullptr;
};

}  // namespace velmor::features::media::testing
