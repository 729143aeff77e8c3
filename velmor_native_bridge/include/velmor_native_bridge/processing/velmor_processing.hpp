#pragma once
// The client of the processing worker program, as the editor's task services hold it.
//
// Each operation runs one task in a fresh worker process and gives its result, or fails with a
// ProcessingException (request checks fail earlier, with WireArgumentError). One client runs one
// task at a time: an operation started while another runs fails with "busy" and leaves the
// running one alone. The callbacks run on the client's loop, in the order of the worker's
// events; one that throws fails the run. `taskSignal` is polled: `cancel` asks the worker to
// stop, `interrupt` ends its input at once.
//
// This base runs nothing: without a processing runtime every operation fails with
// notConfigured. VelmorProcessingClient (velmor_processing_client.hpp) is the real one.

#include <functional>

#include <velmor_async/task.hpp>
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/processing/processing_requests.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>

namespace velmor::native_bridge {

using ProcessingProgressCallback = std::function<void(const ProcessingProgress&)>;
using TranscriptionProgressCallback = std::function<void(const TranscriptionProgress&)>;
using VocalSeparationProgressCallback = std::function<void(const VocalSeparationProgress&)>;
using TranscriptionCueCallback = std::function<void(const TranscriptionCue&)>;
// An empty function always answers `none`.
using ProcessingTaskSignalCallback = std::function<ProcessingTaskSignal()>;

class VelmorProcessing {
 public:
  virtual ~VelmorProcessing() = default;

  // Any request (background removal above all). The request is read before the first
  // suspension, so a temporary may be passed.
  virtual async::Task<ProcessingResult> execute(const NativeProcessingRequest& request,
                                                ProcessingProgressCallback onProgress = {},
                                                ProcessingTaskSignalCallback taskSignal = {}) {
    (void)request;
    (void)onProgress;
    (void)taskSignal;
    throw unconfigured();
  }

  virtual async::Task<AudioTranscriptionResult> transcribe(AudioTranscriptionRequest request,
                                                           TranscriptionCueCallback onCue = {},
                                                           TranscriptionProgressCallback onProgress = {},
                                                           ProcessingTaskSignalCallback taskSignal = {}) {
    (void)request;
    (void)onCue;
    (void)onProgress;
    (void)taskSignal;
    throw unconfigured();
  }

  virtual async::Task<SubtitleTranslationResult> translateSubtitles(SubtitleTranslationRequest request,
                                                                    ProcessingProgressCallback onProgress = {},
                                                                    ProcessingTaskSignalCallback taskSignal = {}) {
    (void)request;
    (void)onProgress;
    (void)taskSignal;
    throw unconfigured();
  }

  virtual async::Task<VocalSeparationResult> separateVocals(VocalSeparationRequest request,
                                                            VocalSeparationProgressCallback onProgress = {},
                                                            ProcessingTaskSignalCallback taskSignal = {}) {
    (void)request;
    (void)onProgress;
    (void)taskSignal;
    throw unconfigured();
  }

 private:
  static ProcessingException unconfigured() {
    return ProcessingException("notConfigured", "Processing runtime, source or model is missing");
  }
};

}  // namespace velmor::native_bridge
