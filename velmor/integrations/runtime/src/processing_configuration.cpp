/*
 * Works out which processing features can run on this machine by looking for their programs and
 * model files. The runtime root holds the workers and ffmpeg, the resources root holds the models,
 * and fromPaths joins the two into a configuration. A missing main worker means no configuration
 * at all, while a missing model or helper only leaves its own feature unset. A relative path
 * counts as missing, and the fallbacks for unknown folders rely on that.
 */
#include <velmor/integrations/runtime/processing_configuration.hpp>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include <velmor/persistence/known_folders.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::integrations::runtime {
namespace {

namespace fs = std::filesystem;

// An error while looking, such as a folder without access, counts as absent and does not throw.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Every name present in the folder; a relative folder has none.
bool allPresent(const fs::path& folder, std::initializer_list<const char*> names) {
  if (!folder.is_absolute()) return false;
  for (const char* name : names) {
    if (!present(folder / name)) return false;
  }
  return true;
}

// Cleans the path by text alone and ends it with one slash, which marks it as a folder:
// "/data/./asr" becomes "/data/asr/" before it is made a URI.
std::string folderUri(const fs::path& folder) {
  std::string path = folder.lexically_normal().string();
  if (!path.ends_with('/')) path += '/';
  return native_bridge::fileUriOf(path);
}

}  // namespace

std::optional<ProcessingConfiguration> ProcessingConfiguration::configured(async::Executor& executor,
                                                                           native_bridge::DiagnosticSink diagnostics,
                                                                           std::optional<std::string> resourcesRoot) {
  // A variable that is set but empty still wins over the bundled root; it is not an absolute path,
  // so fromPaths then returns nullopt.
  const char* fromEnvironment = std::getenv("VELMOR_PROCESSING_ROOT");
  const std::string runtimeRoot = fromEnvironment != nullptr ? std::string(fromEnvironment) : bundledRuntimeRoot();
  const std::string resources = resourcesRoot ? *resourcesRoot : defaultResourcesRoot();
  return fromPaths(executor, modelPathsBelow(resources), runtimeRoot, std::move(diagnostics));
}

std::string ProcessingConfiguration::bundledRuntimeRoot() {
  std::error_code error;
  // Linux links this name to the running program, so /opt/app/velmor gives /opt/app/processing
  // whatever the working directory is.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  // The relative fallback is refused by fromPaths, so an unknown program location ends as no
  // configuration.
  if (error) return "processing";
  return (program.parent_path() / "processing").string();
}

std::string ProcessingConfiguration::defaultResourcesRoot() {
  try {
    return (persistence::documentsFolder() / "Velmor" / "Resources").string();
  } catch (const std::exception&) {
    // An empty root makes every model path relative, so the models are treated as not installed.
    return {};
  }
}

// The layout is capability folder, package id, version. For the packages in the catalogue these
// parts have to match folderName, the ids and the version used there.
ProcessingModelPaths ProcessingConfiguration::modelPathsBelow(const std::string& resourcesRoot) {
  const fs::path processing = fs::path(resourcesRoot) / "Processing";
  return {
      .backgroundRemovalModel = (processing / "BackgroundRemoval" / "birefnet-matting" / "1" / "model.onnx").string(),
      .transcriptionFolder = (processing / "Transcription" / "whisper-turbo" / "1").string(),
      .translationFolder = (processing / "Translation" / "m2m100-418m" / "1").string(),
      .vocalSeparationModel = (processing / "VocalSeparation" / "melband" / "1" / "melband.pt").string()};
}

std::optional<ProcessingConfiguration> ProcessingConfiguration::fromPaths(async::Executor& executor,
                                                                          const ProcessingModelPaths& models,
                                                                          const std::string& runtimeRoot,
                                                                          native_bridge::DiagnosticSink diagnostics) {
  const fs::path root(runtimeRoot);
  // The main worker is needed by all features, so nothing else is examined without it.
  if (!root.is_absolute() || !present(root / "bin" / "velmor-processing-worker")) return std::nullopt;
  const bool ffmpeg = present(root / "bin" / "ffmpeg");
  const bool recognition = present(root / "workers" / "asr" / "velmor-asr-worker");
  const bool translation = present(root / "workers" / "translation" / "velmor-m2m100-worker");
  const bool separation = present(root / "workers" / "audio" / "velmor-audio-worker");
  const fs::path background(models.backgroundRemovalModel);
  const fs::path vocal(models.vocalSeparationModel);

  ProcessingConfiguration configuration;
  // Transcription needs ffmpeg, its own worker and both model files; a partly present folder does
  // not count.
  if (ffmpeg && recognition && allPresent(models.transcriptionFolder, {"ggml-model.bin", "silero_vad.onnx"})) {
    configuration.transcriptionModel = folderUri(models.transcriptionFolder);
  }
  // Translation is the one feature here that does not depend on ffmpeg.
  if (translation && allPresent(models.translationFolder,
                                {"model.bin", "config.json", "shared_vocabulary.json", "sentencepiece.bpe.model"})) {
    configuration.translationModel = folderUri(models.translationFolder);
  }
  if (vocal.is_absolute() && ffmpeg && separation && present(vocal)) {
    configuration.vocalSeparationModel = native_bridge::fileUriOf(vocal.lexically_normal().string());
  }
  // Background removal has no separate worker to check, only ffmpeg and the model file.
  if (background.is_absolute() && ffmpeg && present(background)) {
    configuration.backgroundRemovalModel = native_bridge::fileUriOf(background.lexically_normal().string());
  }
  configuration.processing =
      native_bridge::VelmorProcessingClient::fromPackage(executor, root.string(), std::move(diagnostics));
  return configuration;
}

}  // namespace velmor::integrations::runtime
