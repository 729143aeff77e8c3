#pragma once
// ProcessingConfiguration: which processing features this installation can offer, from what is on
// disk. It finds the processing runtime (the worker program and its companions) and the model
// files below the resource location, and yields a worker client with the model location of each
// feature, or none for a feature whose programs or files are missing. It downloads nothing (the
// processing resources install into the layout read here) and checks only that files exist.
//
//   below the runtime root                     role
//   bin/velmor-processing-worker               the worker (required for any configuration)
//   bin/ffmpeg                                 the FFmpeg program the workers use
//   workers/asr/velmor-asr-worker              speech recognition
//   workers/translation/velmor-m2m100-worker   translation
//   workers/audio/velmor-audio-worker          audio separation
//
//   below the resources root ("Processing/…")               needs
//   Transcription/whisper-turbo/1/ (folder)                 ffmpeg, recognition worker,
//                                                           ggml-model.bin, silero_vad.onnx
//   Translation/m2m100-418m/1/ (folder)                     translation worker, model.bin,
//                                                           config.json, shared_vocabulary.json,
//                                                           sentencepiece.bpe.model
//   VocalSeparation/melband/1/melband.pt                    ffmpeg, audio separation worker
//   BackgroundRemoval/birefnet-matting/1/model.onnx         ffmpeg
//
// Nothing fails: a relative or missing root gives no configuration, a missing piece none for its
// feature. Runs on the UI thread (a handful of existence checks).

#include <memory>
#include <optional>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_native_bridge/processing/velmor_processing.hpp>

namespace velmor::integrations::runtime {

struct ProcessingModelPaths {
  std::string backgroundRemovalModel;
  std::string transcriptionFolder;
  std::string translationFolder;
  std::string vocalSeparationModel;
};

struct ProcessingConfiguration {
  std::shared_ptr<native_bridge::VelmorProcessing> processing;
  // Folder URIs (ending in "/") of the two model folders, file URIs of the two model files.
  std::optional<std::string> transcriptionModel;
  std::optional<std::string> translationModel;
  std::optional<std::string> vocalSeparationModel;
  std::optional<std::string> backgroundRemovalModel;

  // The runtime root is VELMOR_PROCESSING_ROOT when set, else bundledRuntimeRoot; the resources
  // root is `resourcesRoot` when given, else defaultResourcesRoot.
  [[nodiscard]] static std::optional<ProcessingConfiguration> configured(
      async::Executor& executor, native_bridge::DiagnosticSink diagnostics = {},
      std::optional<std::string> resourcesRoot = std::nullopt);
  // "processing" in the folder of the running program.
  [[nodiscard]] static std::string bundledRuntimeRoot();
  // The Documents folder's "Velmor/Resources", the resource location's own default; empty (so
  // every model is none) when no Documents folder is known.
  [[nodiscard]] static std::string defaultResourcesRoot();
  // The model paths of the table above, below a resources root.
  [[nodiscard]] static ProcessingModelPaths modelPathsBelow(const std::string& resourcesRoot);
  [[nodiscard]] static std::optional<ProcessingConfiguration> fromPaths(async::Executor& executor,
                                                                        const ProcessingModelPaths& models,
                                                                        const std::string& runtimeRoot,
                                                                        native_bridge::DiagnosticSink diagnostics = {});
};

}  // namespace velmor::integrations::runtime
