/*
 * Gives processing tests model packages to download, a runtime folder named by an environment
 * variable, a sample project and a fixture joining them. `publish` hands each model body to the
 * loopback server and records its address, digest and length in the shared deployment, which an
 * override puts before the provider container. The bodies kept on the side are what
 * `installByHand` writes to disk, so a download and a hand-made install hold the same bytes.
 * Packages therefore have to be published or slowed before the repository first reads the
 * deployment.
 */
#include "processing_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "../../src/processing/provider_waits.hpp"
#include <velmor/features/media/processing_targets.hpp>
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::testing {

namespace {

// The worker's model file each artifact is made of.
const std::map<Artifact, const char*>& workerModels() {
  // The four translation artifacts share one description file, so one download path can be
  // exercised with several files while the content stays the same.
  static const std::map<Artifact, const char*> models{{{"whisper-turbo", "ggml-model.bin"}, "pocketsphinx-en-us.json"},
                                                      {{"whisper-turbo", "silero_vad.onnx"}, "energy-vad.json"},
                                                      {{"m2m100-418m", "config.json"}, "apertium.json"},
                                                      {{"m2m100-418m", "model.bin"}, "apertium.json"},
                                                      {{"m2m100-418m", "sentencepiece.bpe.model"}, "apertium.json"},
                                                      {{"m2m100-418m", "shared_vocabulary.json"}, "apertium.json"},
                                                      {{"birefnet-matting", "model.onnx"}, "grabcut.json"}};
  return models;
}

// Binary and unconverted, because the digest and byte count are taken from this string. A file
// that cannot be opened throws; an empty one gives an empty string.
std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Any id other than the first two falls through to the last folder; among the worker's packages
// that is only birefnet-matting.
const char* folderOf(const std::string& package) {
  if (package == "whisper-turbo") return "Transcription";
  if (package == "m2m100-418m") return "Translation";
  return "BackgroundRemoval";
}

}  // namespace

ModelServer::ModelServer() {
  for (const auto& [artifact, model] : workerModels()) {
    publish(artifact, ServedFile{.body = readWhole(fs::path(VELMOR_WORKER_MODELS_DIR) / model)});
  }
}

// The path has the form /whisper-turbo/1/ggml-model.bin, with the same version 1 that
// `installByHand` uses as a folder. Digest, size and the kept copy are taken from the body before
// `file` is moved into the server, so that move has to stay last.
void ModelServer::publish(const Artifact& artifact, ServedFile file) {
  const std::string at = "/" + artifact.first + "/1/" + artifact.second;
  (*deployment)[artifact] = {server.url(at), project::sha256Hex(file.body),
                             static_cast<std::int64_t>(file.body.size())};
  bodies[artifact] = file.body;
  server.serve(at, std::move(file));
}

// Padding only lengthens: a body of 1,000 bytes asked to be 10,000 gains 9,000 spaces and goes out
// in three pieces, while a longer body keeps its length. Going through `publish` again renews the
// digest and size, so the padded body still matches the deployment.
void ModelServer::slowDown(const std::string& package, std::size_t bytes, std::chrono::milliseconds pause) {
  for (const auto& [artifact, _] : workerModels()) {
    if (artifact.first != package) continue;
    std::string body = bodies[artifact];
    if (body.size() < bytes) body.append(bytes - body.size(), ' ');
    publish(artifact, ServedFile{.body = std::move(body), .piece = 4096, .pause = pause});
  }
}

// Counts the bodies as last published, padding included; an unknown package gives 0.
std::int64_t ModelServer::packageBytes(const std::string& package) const {
  std::int64_t total = 0;
  for (const auto& [artifact, body] : bodies) {
    if (artifact.first == package) total += static_cast<std::int64_t>(body.size());
  }
  return total;
}

// ---- The runtime root ----------------------------------------------------------------------------

RuntimeRoot::RuntimeRoot(bool worker) {
  const fs::path& root = path();
  if (worker) {
    const fs::path built = fs::path(VELMOR_BINARY_DIR) / "processing";
    for (const char* leaf : {"bin/velmor-processing-worker", "bin/ffmpeg", "workers/asr/velmor-asr-worker",
                             "workers/translation/velmor-m2m100-worker", "workers/audio/velmor-audio-worker"}) {
      fs::create_directories((root / leaf).parent_path());
      // `canonical` throws when the target does not exist, so a worker that was not built fails
      // here, in the constructor, and not later as a dangling link.
      fs::create_symlink(fs::canonical(built / leaf), root / leaf);
    }
  }
  ::setenv("VELMOR_PROCESSING_ROOT", root.c_str(), 1);
}

// The destructor's body runs before `folder_` is destroyed, so the variable is gone before the
// folder it names.
RuntimeRoot::~RuntimeRoot() { ::unsetenv("VELMOR_PROCESSING_ROOT"); }

// ---- Media and the timeline ----------------------------------------------------------------------

project::TimelineDocument tripTimeline() {
  using namespace timeline;
  // Each element lasts 2 s; those with media can draw on 6 s of source, the length
  // `makeSpeechClip` produces, and the still has no media range.
  const auto clip = [](const char* id, const char* payload, bool media) {
    return ElementDto(
        ElementId(id), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)), RationalTime(2, 1),
        {.payloadRef = PayloadRef(payload),
         .mediaRange = media ? std::optional(TimeRange(RationalTime(0, 1), RationalTime(6, 1))) : std::nullopt,
         .name = std::string(id)});
  };
  TimelineDto sequence(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"),
                                     {ElementId("speech"), ElementId("alt"), ElementId("still")}, TimeDomain::serial)},
                       {clip("speech", "p-speech", true), clip("alt", "p-alt", true), clip("still", "p-still", false)});
  using project::Json;
  // The ids must equal the payload references given to `clip` above. Both video payloads use the
  // asset "clip" and differ only in the audio track index.
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-speech", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"clip"}),
      project::PayloadDocument("p-alt", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 1}}, {"clip"}),
      project::PayloadDocument("p-still", "image", Json::object(), {"picture"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads)});
}

// Pixels closer than 35 to the centre (64,64) become 255,140,0 and the others 0,0,255. The
// comparison is strict, so (99,64), exactly 35 away, is already blue.
void makeDiscStill(const fs::path& file) {
  workspace::testing::copyOfMade("disc_still",
                                 "ffmpeg -v error -y -f lavfi -i color=c=blue:s=128x128 -vf "
                                 "\"geq=r='if(lt(hypot(X-64,Y-64),35),255,0)':g='if(lt(hypot(X-64,Y-64),35),140,0)':"
                                 "b='if(lt(hypot(X-64,Y-64),35),0,255)'\" -frames:v 1",
                                 file);
}

void makeSpeechClip(const fs::path& file) {
  const fs::path speech = file.parent_path() / "speech.wav";
  workspace::testing::runShell("espeak-ng -s 140 -w '" + speech.string() +
                               "' 'hello world. this is a test of speech recognition'");
  // `adelay` is in milliseconds, so speech starts at 1 s. `apad` adds silence without end, which
  // makes `-t 6` necessary: it is what stops the output. The sound ends up mono at 16 kHz.
  workspace::testing::runShell("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x64:d=6 -i '" + speech.string() +
                               "' -filter_complex '[1:a]adelay=1000,apad,aresample=16000[sp]' -map 0:v -map '[sp]' "
                               "-t 6 -c:v libx264 -preset ultrafast -c:a aac -ac 1 '" +
                               file.string() + "'");
}

// ---- The fixture ---------------------------------------------------------------------------------

namespace {

// The override holds the same deployment object as the server, not a copy, so a `publish` made
// after the container was built still reaches it.
std::vector<providers::Override> overridesFor(const ModelServer& models) {
  return {integrations::runtime::processingResourceDeploymentProvider.overrideWithValue(
      std::shared_ptr<const ProcessingResourceDeployment>(models.deployment))};
}

}  // namespace

// Member order matters: `models` has to be filled before `overridesFor` reads it, and `runtime`
// sets the environment variable before `f` is built. `worker` also decides whether the real engine
// stands behind the runtime.
ProcessingFixture::ProcessingFixture(bool worker, bool speech)
    : runtime(worker), f(true, overridesFor(models), worker) {
  if (speech) {
    makeSpeechClip(f.base.folder / "clip.mp4");
  } else {
    makeClip(f.base.folder / "clip.mp4");
  }
  makeDiscStill(f.base.folder / "picture.png");
  project = f.base.makeProject("Trip", tripTimeline());
  session = f.base.openSession(project);
  registry->registerSession(project.id, "Trip", session);
}

// The window goes first, then `settle` runs whatever its going left queued while the container,
// session and registry still exist; only then is the registry disposed.
ProcessingFixture::~ProcessingFixture() {
  root.reset();
  f.settle();
  registry->dispose();
}

std::shared_ptr<ProcessingResourceRepository> ProcessingFixture::repository() {
  return f.run(detail::processingRepository(*f.container));
}

// A file lands at, for example, resources/Processing/Translation/m2m100-418m/1/config.json. Each
// temporary stream closes at the end of its statement, so the files are complete before the marker
// is written.
void ProcessingFixture::installByHand(const std::string& package, bool marker) {
  const fs::path folder = resourcesRoot() / "Processing" / folderOf(package) / package / "1";
  fs::create_directories(folder);
  for (const auto& [artifact, body] : models.bodies) {
    if (artifact.first == package) std::ofstream(folder / artifact.second, std::ios::binary) << body;
  }
  if (marker) std::ofstream(folder / ".installed.json") << R"({"id":")" << package << R"(","version":"1"})";
}

// Built on the first call and reused after that, so every caller gets the same content widget.
// Until then `notice` finds no host and returns an empty text.
QWidget* ProcessingFixture::window() {
  if (!root) {
    root = themedRoot(f.base.executor);
    root->resize(900, 700);
    content = new QWidget;
    notices = new shared::ErrorNotificationHost(content, f.base.executor, {}, root.get());
    notices->setGeometry(root->rect());
    root->show();
  }
  return content;
}

QString ProcessingFixture::notice() const {
  if (notices == nullptr || notices->current() == nullptr) return {};
  return notices->current()->text;
}

}  // namespace velmor::features::media::testing
