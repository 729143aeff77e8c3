/*
 * Builds the JSON requests for transcription, subtitle translation, vocal separation and
 * background removal. Each request class checks its paths and options in the constructor and
 * throws there, so a bad request fails before anything is sent. toNativeJson then fills an
 * operation map, marks it with a type string, and passes it to processingRequest for the outer
 * wrapper. The option types check themselves inside toJson where they have limits, and some
 * constructors call toJson only for that check.
 */
#include <velmor_native_bridge/model/processing/processing_requests.hpp>

#include <array>
#include <string_view>
#include <utility>

#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge {
namespace {

// The accepted language codes, compared exactly by the transcription constructor; "auto" is
// accepted alongside them, while "EN" is not.
constexpr std::array<std::string_view, 6> transcriptionLanguages{"auto", "zh", "en", "ja", "ko", "yue"};

bool threadsInRange(const CpuExecutionOptions& options) noexcept {
  return options.threads >= 1 && options.threads <= 32;
}

// The lower bound matters because zero and negative multiples of 32 would pass the remainder test.
// For example 1024 is accepted, and 1000 is refused since it leaves 8.
bool dimensionAccepted(std::int64_t value) noexcept { return value >= 32 && value <= 2048 && value % 32 == 0; }

}  // namespace

// The task ID is the constant 1, so it does not tell two requests apart. The operation is taken by
// value and moved in, which is why callers hand over their map with std::move.
WireMap processingRequest(WireMap operation) {
  WireMap map = WireMap::object();
  map["taskId"] = 1;
  map["operation"] = std::move(operation);
  return map;
}

WireMap CpuExecutionOptions::toJson() const {
  // Refuses to write an out-of-range thread count, so options that were never checked by a
  // constructor still cannot reach the request.
  if (!threadsInRange(*this)) throw WireArgumentError("CPU threads must be between 1 and 32");
  return {{"threads", threads}};
}

WireMap BiRefNetModelOptions::toJson() const {
  // Width and height are tested separately and need not be equal: 1024 by 512 is accepted.
  if (!dimensionAccepted(inputWidth) || !dimensionAccepted(inputHeight)) {
    throw WireArgumentError("Invalid BiRefNet model options");
  }
  // The activation is a fixed string and not an option the caller can set.
  return {{"inputWidth", inputWidth}, {"inputHeight", inputHeight}, {"activation", "logits"}};
}

WireMap VideoBackgroundOptions::toJson() const {
  return {{"framesPerSecond", framesPerSecond},
          {"maximumDimension", maximumDimension},
          {"output", output.toJson()},
          {"toneMapHdr", toneMapHdr}};
}

AudioTranscriptionRequest::AudioTranscriptionRequest(AudioTranscriptionFields fields) : fields_(std::move(fields)) {
  // The artifact check receives the source, destination, stream and timing values, but not the
  // model, language, seek position or threads, so those are checked in the lines after it.
  validateTranscriptionArtifactRequest(fields_.audioStream, fields_.destination, fields_.source,
                                       fields_.sourceDurationMs, fields_.sourceStartMs);
  validateProcessingPath(fields_.model);
  bool known = false;
  for (const std::string_view language : transcriptionLanguages) known = known || language == fields_.language;
  // The seek position may be zero and may equal the maximum. It is written in toNativeJson as its
  // own value beside sourceStartMs.
  if (!known || fields_.sourceSeekMs < 0 || fields_.sourceSeekMs > maximumProcessingDurationMs ||
      !threadsInRange(fields_.execution)) {
    throw WireArgumentError("Invalid transcription request");
  }
}

WireMap AudioTranscriptionRequest::toNativeJson() const {
  WireMap op = WireMap::object();
  op["type"] = "transcribeAudio";
  op["source"] = processingPathOf(fields_.source);
  op["destination"] = processingPathOf(fields_.destination);
  op["model"] = processingPathOf(fields_.model);
  op["provider"] = "whisperTurbo";
  op["language"] = fields_.language;
  op["audioStream"] = fields_.audioStream;
  op["sourceDurationMs"] = fields_.sourceDurationMs;
  op["sourceStartMs"] = fields_.sourceStartMs;
  op["sourceSeekMs"] = fields_.sourceSeekMs;
  // toJson tests the thread range again, so this method can throw as well if the stored options
  // are out of range.
  op["execution"] = fields_.execution.toJson();
  return processingRequest(std::move(op));
}

SubtitleTranslationRequest::SubtitleTranslationRequest(SubtitleTranslationFields fields) : fields_(std::move(fields)) {
  // Paths and both languages go through the shared artifact check; the model path and thread count
  // are not part of that call and follow separately.
  validateTranslationArtifactRequest(fields_.destination, fields_.source, fields_.sourceLanguage,
                                     fields_.targetLanguage);
  validateProcessingPath(fields_.model);
  if (!threadsInRange(fields_.execution)) throw WireArgumentError("Invalid subtitle translation request");
}

WireMap SubtitleTranslationRequest::toNativeJson() const {
  WireMap op = WireMap::object();
  op["type"] = "translateSubtitles";
  op["source"] = processingPathOf(fields_.source);
  op["destination"] = processingPathOf(fields_.destination);
  op["model"] = processingPathOf(fields_.model);
  op["sourceLanguage"] = fields_.sourceLanguage;
  op["targetLanguage"] = fields_.targetLanguage;
  op["execution"] = fields_.execution.toJson();
  return processingRequest(std::move(op));
}

VocalSeparationRequest::VocalSeparationRequest(VocalSeparationFields fields) : fields_(std::move(fields)) {
  // This check is given only the destination and the duration, so the source path needs its own
  // call below, unlike in the two requests above.
  validateVocalArtifactRequest(fields_.destination, fields_.sourceDurationMs);
  validateProcessingPath(fields_.source);
  validateProcessingPath(fields_.model);
  // Stream indexes 0 to 63 are accepted, both ends included.
  if (fields_.audioStream < 0 || fields_.audioStream > 63 || !threadsInRange(fields_.execution)) {
    throw WireArgumentError("Invalid vocal separation request");
  }
}

WireMap VocalSeparationRequest::toNativeJson() const {
  WireMap op = WireMap::object();
  op["type"] = "separateVocals";
  op["source"] = processingPathOf(fields_.source);
  op["destination"] = processingPathOf(fields_.destination);
  op["model"] = processingPathOf(fields_.model);
  op["audioStream"] = fields_.audioStream;
  op["sourceDurationMs"] = fields_.sourceDurationMs;
  op["execution"] = fields_.execution.toJson();
  return processingRequest(std::move(op));
}

RemoveBackgroundRequest::RemoveBackgroundRequest(std::string source, std::string destination, std::string model)
    : source_(std::move(source)), destination_(std::move(destination)), model_(std::move(model)) {
  // The stored members are checked, not the parameters, because the parameters have been moved
  // from. After the paths, the model options are serialised and the result thrown away, so that
  // bad dimensions throw during construction.
  validateProcessingPath(source_);
  validateProcessingPath(destination_);
  validateProcessingPath(model_);
  (void)modelOptions_.toJson();
}

WireMap RemoveBackgroundRequest::toNativeJson() const {
  WireMap op = WireMap::object();
  op["type"] = "removeBackground";
  op["source"] = processingPathOf(source_);
  op["destination"] = processingPathOf(destination_);
  op["model"] = processingPathOf(model_);
  op["modelOptions"] = modelOptions_.toJson();
  // Each output kind needs its own case here; without one the "output" key would be missing from
  // the request.
  switch (output_) {
    case BackgroundRemovalOutput::rgba:
      op["output"] = "rgba";
      break;
  }
  return processingRequest(std::move(op));
}

RemoveVideoBackgroundRequest::RemoveVideoBackgroundRequest(std::string source, std::string destination,
                                                           std::string model)
    : source_(std::move(source)), destination_(std::move(destination)), model_(std::move(model)) {
  // As with still images, the paths come first, then the options are serialised just to run their
  // checks. This covers model dimensions and the thread count, and any error the nested output
  // raises while being written.
  validateProcessingPath(source_);
  validateProcessingPath(destination_);
  validateProcessingPath(model_);
  (void)modelOptions_.toJson();
  (void)options_.toJson();
  (void)execution_.toJson();
}

WireMap RemoveVideoBackgroundRequest::toNativeJson() const {
  WireMap op = WireMap::object();
  op["type"] = "removeVideoBackground";
  op["source"] = processingPathOf(source_);
  op["destination"] = processingPathOf(destination_);
  op["model"] = processingPathOf(model_);
  // The three option groups are written under separate keys: model input size, video output
  // settings and CPU threads.
  op["modelOptions"] = modelOptions_.toJson();
  op["options"] = options_.toJson();
  op["execution"] = execution_.toJson();
  return processingRequest(std::move(op));
}

}  // namespace velmor::native_bridge
