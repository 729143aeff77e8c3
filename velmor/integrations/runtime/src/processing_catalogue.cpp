/*
 * Names the processing capabilities and states, prints the resource types and builds the list of
 * packages that can be downloaded. The list joins a fixed table of ids and file names with a
 * deployment that supplies each file's address, digest and size. The download speed shown for a
 * transfer is measured here too, from byte counts and times handed in by the caller.
 */
#include <cmath>
#include <numeric>

#include <velmor/integrations/runtime/processing_resources.hpp>

namespace velmor::integrations::runtime {

// The switch has no default, so a compiler that checks enum switches can point out a new
// capability without a name. The final return is reached only by a value outside the enumerators.
std::string_view name(ProcessingCapability capability) noexcept {
  switch (capability) {
    case ProcessingCapability::transcription:
      return "transcription";
    case ProcessingCapability::translation:
      return "translation";
    case ProcessingCapability::vocalSeparation:
      return "vocalSeparation";
    case ProcessingCapability::backgroundRemoval:
      return "backgroundRemoval";
  }
  return "?";
}

std::string_view name(ProcessingResourceState state) noexcept {
  switch (state) {
    case ProcessingResourceState::notInstalled:
      return "notInstalled";
    case ProcessingResourceState::downloading:
      return "downloading";
    case ProcessingResourceState::installed:
      return "installed";
    case ProcessingResourceState::failed:
      return "failed";
  }
  return "?";
}

// These names match the folders that modelPathsBelow looks in, so a change here has to be made
// there as well.
std::string_view folderName(ProcessingCapability capability) noexcept {
  switch (capability) {
    case ProcessingCapability::transcription:
      return "Transcription";
    case ProcessingCapability::translation:
      return "Translation";
    case ProcessingCapability::vocalSeparation:
      return "VocalSeparation";
    case ProcessingCapability::backgroundRemoval:
      return "BackgroundRemoval";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, ProcessingCapability capability) {
  return out << "ProcessingCapability." << name(capability);
}

std::ostream& operator<<(std::ostream& out, ProcessingResourceState state) {
  return out << "ProcessingResourceState." << name(state);
}

std::ostream& operator<<(std::ostream& out, const ProcessingResourceArtifact& a) {
  return out << "ProcessingResourceArtifact(path: " << a.path << ", url: " << a.url << ", sha256: " << a.sha256
             << ", bytes: " << a.bytes << ")";
}

std::ostream& operator<<(std::ostream& out, const ProcessingResourcePackage& p) {
  out << "ProcessingResourcePackage(capability: " << p.capability << ", id: " << p.id << ", version: " << p.version
      << ", name: " << p.name << ", description: " << p.description << ", artifacts: [";
  for (std::size_t i = 0; i < p.artifacts.size(); ++i) out << (i == 0 ? "" : ", ") << p.artifacts[i];
  return out << "])";
}

std::ostream& operator<<(std::ostream& out, const ProcessingResourceInstall& i) {
  out << "ProcessingResourceInstall(package: " << i.package << ", state: " << i.state
      << ", downloadedBytes: " << i.downloadedBytes << ", error: ";
  // The error is optional and prints as null when absent.
  if (i.error) {
    out << i.error->toString();
  } else {
    out << "null";
  }
  return out << ")";
}

// The start value is a 64-bit zero because accumulate keeps its sum in that type; a plain 0 would
// cut large models down to int. A package without artifacts gives 0.
std::int64_t ProcessingResourcePackage::bytes() const noexcept {
  return std::accumulate(artifacts.begin(), artifacts.end(), std::int64_t{0},
                         [](std::int64_t sum, const ProcessingResourceArtifact& a) { return sum + a.bytes; });
}

namespace {

// The fixed half of a package. The pointers refer to string literals, so they stay valid for the
// whole run.
struct CatalogueEntry {
  ProcessingCapability capability;
  const char* id;
  const char* name;
  const char* description;
  std::vector<const char*> paths;
};

// The table's order is the order of the finished catalogue. Vocal separation has no entry, so no
// package is offered for it. The ids and file names are also what the processing configuration
// looks for on disk.
const std::vector<CatalogueEntry>& catalogueEntries() {
  static const std::vector<CatalogueEntry> entries{
      {ProcessingCapability::transcription,
       "whisper-turbo",
       "Whisper Large V3 Turbo",
       "语音识别与字幕生成",
       {"ggml-model.bin", "silero_vad.onnx"}},
      {ProcessingCapability::translation,
       "m2m100-418m",
       "M2M100 418M",
       "字幕翻译",
       {"config.json", "model.bin", "sentencepiece.bpe.model", "shared_vocabulary.json"}},
      {ProcessingCapability::backgroundRemoval,
       "birefnet-matting",
       "BiRefNet Matting",
       "图片与视频背景移除",
       {"model.onnx"}},
  };
  return entries;
}

}  // namespace

// Looks up every file of every entry in the deployment by its id and path. One missing file
// throws, so a caller gets a complete catalogue or none.
std::vector<ProcessingResourcePackage> defaultProcessingResourceCatalog(
    const ProcessingResourceDeployment& deployment) {
  std::vector<ProcessingResourcePackage> packages;
  for (const CatalogueEntry& entry : catalogueEntries()) {
    // The version "1" is also the last folder in the paths built by modelPathsBelow.
    ProcessingResourcePackage package{entry.capability, entry.id, "1", entry.name, entry.description, {}};
    for (const char* path : entry.paths) {
      const auto placed = deployment.find({entry.id, path});
      if (placed == deployment.end()) {
        throw std::logic_error(std::string("The deployment does not place ") + entry.id + "/" + path);
      }
      package.artifacts.push_back({path, placed->second.url, placed->second.sha256, placed->second.bytes});
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

std::int64_t DownloadRate::millisecondsAt(async::Executor::TimePoint now) const noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
}

// Takes the total received so far, not the size of the latest chunk, and turns the growth since
// the last sample into bytes per second.
void DownloadRate::record(std::int64_t bytes, async::Executor::TimePoint now) noexcept {
  currentBytes_ = bytes;
  const std::int64_t at = millisecondsAt(now);
  const std::int64_t elapsed = at - lastMilliseconds_;
  // Samples closer than 500 ms keep the previous rate, which would otherwise jump with each chunk;
  // currentBytes_ is already up to date. With 300000 new bytes after 600 ms the rate becomes
  // 300000 * 1000 / 600 = 500000. The test also rules out a division by zero.
  if (elapsed < 500) return;
  bytesPerSecond_ = std::llround(static_cast<double>(bytes - lastBytes_) * 1000.0 / static_cast<double>(elapsed));
  lastBytes_ = bytes;
  lastMilliseconds_ = at;
}

// Starts a new sample at the current total, so time that passed before now does not lower the next
// rate.
void DownloadRate::reset(async::Executor::TimePoint now) noexcept {
  lastBytes_ = currentBytes_;
  lastMilliseconds_ = millisecondsAt(now);
  bytesPerSecond_ = 0;
}

}  // namespace velmor::integrations::runtime
