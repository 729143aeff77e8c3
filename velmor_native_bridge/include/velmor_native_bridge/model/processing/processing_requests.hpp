#pragma once
// The tasks that the processing worker accepts, with their checks and their task-line JSON.
//
// Every URI is an absolute local file URI (validation/processing_paths.hpp) and travels in the
// task line as its POSIX path; numbers are integers, times milliseconds. The constructors check
// their fields (WireArgumentError with the rule's message, the first failing rule wins), so a
// request that exists is one the worker may be given.

#include <cstdint>
#include <string>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

// The base of every task request: its task line {"taskId": 1, "operation": {...}}.
class NativeProcessingRequest {
 public:
  virtual ~NativeProcessingRequest() = default;
  [[nodiscard]] virtual WireMap toNativeJson() const = 0;
};

// {"taskId": 1, "operation": operation}.
[[nodiscard]] WireMap processingRequest(WireMap operation);

// {"threads"}; "CPU threads must be between 1 and 32" outside 1..32.
struct CpuExecutionOptions {
  std::int64_t threads = 1;
  [[nodiscard]] WireMap toJson() const;
};

enum class AsrProvider : std::uint8_t { whisperTurbo };
enum class MaskActivation : std::uint8_t { logits };
enum class BackgroundRemovalOutput : std::uint8_t { rgba };

// {"inputWidth", "inputHeight", "activation"}; "Invalid BiRefNet model options" unless both
// dimensions are multiples of 32 within 32..2048.
struct BiRefNetModelOptions {
  std::int64_t inputWidth = 1024;
  std::int64_t inputHeight = 1024;
  MaskActivation activation = MaskActivation::logits;
  [[nodiscard]] WireMap toJson() const;
};

// {"type": "transparent"}.
struct TransparentVideoOutput {
  [[nodiscard]] WireMap toJson() const { return {{"type", "transparent"}}; }
};

struct VideoBackgroundOptions {
  std::int64_t framesPerSecond = 12;
  std::int64_t maximumDimension = 720;
  TransparentVideoOutput output{};
  bool toneMapHdr = false;
  [[nodiscard]] WireMap toJson() const;
};

struct VideoExecutionOptions {
  std::int64_t maximumFrames = 3600;
  [[nodiscard]] WireMap toJson() const { return {{"maximumFrames", maximumFrames}}; }
};

struct AudioTranscriptionFields {
  std::string source;       // the media file
  std::string destination;  // the output directory, not yet existing
  std::string model;        // holds "ggml-model.bin" and "silero_vad.onnx"
  std::string language;     // "auto", "zh", "en", "ja", "ko" or "yue"
  AsrProvider provider = AsrProvider::whisperTurbo;
  std::int64_t audioStream = 0;       // 0..63
  std::int64_t sourceStartMs = 0;     // 0..seven days
  std::int64_t sourceSeekMs = 0;      // 0..seven days
  std::int64_t sourceDurationMs = 0;  // 1..seven days
  CpuExecutionOptions execution{};
};

// "Invalid transcription request" (after the window and path rules).
class AudioTranscriptionRequest final : public NativeProcessingRequest {
 public:
  explicit AudioTranscriptionRequest(AudioTranscriptionFields fields);
  [[nodiscard]] const AudioTranscriptionFields& fields() const noexcept { return fields_; }
  [[nodiscard]] WireMap toNativeJson() const override;

 private:
  AudioTranscriptionFields fields_;
};

struct SubtitleTranslationFields {
  std::string source;       // a portable subtitle document
  std::string destination;  // the output directory, not yet existing
  std::string model;        // holds "model.bin", "config.json", "shared_vocabulary.json", "sentencepiece.bpe.model"
  std::string sourceLanguage;
  std::string targetLanguage;
  CpuExecutionOptions execution{};
};

// "Invalid subtitle translation request" (after the language and path rules).
class SubtitleTranslationRequest final : public NativeProcessingRequest {
 public:
  explicit SubtitleTranslationRequest(SubtitleTranslationFields fields);
  [[nodiscard]] const SubtitleTranslationFields& fields() const noexcept { return fields_; }
  [[nodiscard]] WireMap toNativeJson() const override;

 private:
  SubtitleTranslationFields fields_;
};

struct VocalSeparationFields {
  std::string source;
  std::string destination;  // the output directory, not yet existing
  std::string model;        // the separation model file
  std::int64_t audioStream = 0;
  std::int64_t sourceDurationMs = 0;
  CpuExecutionOptions execution{};
};

// "Invalid vocal separation request" (after the duration and path rules).
class VocalSeparationRequest final : public NativeProcessingRequest {
 public:
  explicit VocalSeparationRequest(VocalSeparationFields fields);
  [[nodiscard]] const VocalSeparationFields& fields() const noexcept { return fields_; }
  [[nodiscard]] WireMap toNativeJson() const override;

 private:
  VocalSeparationFields fields_;
};

// A still image's background removal; the options are fixed.
class RemoveBackgroundRequest final : public NativeProcessingRequest {
 public:
  RemoveBackgroundRequest(std::string source, std::string destination, std::string model);
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  [[nodiscard]] const std::string& model() const noexcept { return model_; }
  [[nodiscard]] WireMap toNativeJson() const override;

 private:
  std::string source_;
  std::string destination_;
  std::string model_;
  BiRefNetModelOptions modelOptions_{};
  BackgroundRemovalOutput output_ = BackgroundRemovalOutput::rgba;
};

// A video's background removal into a transparent video; the options are fixed.
class RemoveVideoBackgroundRequest final : public NativeProcessingRequest {
 public:
  RemoveVideoBackgroundRequest(std::string source, std::string destination, std::string model);
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  [[nodiscard]] const std::string& model() const noexcept { return model_; }
  [[nodiscard]] WireMap toNativeJson() const override;

 private:
  std::string source_;
  std::string destination_;
  std::string model_;
  BiRefNetModelOptions modelOptions_{};
  VideoBackgroundOptions options_{};
  VideoExecutionOptions execution_{};
};

}  // namespace velmor::native_bridge
