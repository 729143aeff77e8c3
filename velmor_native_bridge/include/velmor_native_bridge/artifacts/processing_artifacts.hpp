#pragma once
// Reading back what a processing task published at its destination.
//
// A recover operation checks its arguments at once (WireArgumentError from the request
// validators), then looks at the destination and reads the directory on `worker`, never on the
// caller's loop: nothing there gives none; anything else than a complete, consistent directory is
// a ProcessingException invalidResult with the rule's message (a subtitle document's own failure
// passes through). Sizes are taken from the file system before anything is read: no JSON file
// above 16 MiB is opened, and of a WAV stem only its first four bytes are read. Nothing on disk
// is ever changed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>
#include <velmor_native_bridge/model/processing/subtitle_document.hpp>

namespace velmor::native_bridge {

struct AudioTranscriptionResult {
  std::string directory;  // the destination's URI
  std::int64_t durationMs = 0;
  std::vector<TranscriptionCue> cues;
  std::vector<std::string> detectedLanguages;

  [[nodiscard]] std::string transcript() const;  // "transcript.json"
  [[nodiscard]] std::string subtitles() const;   // "subtitles.json"
  [[nodiscard]] std::string srt() const;         // "subtitles.srt"
  [[nodiscard]] std::string vtt() const;         // "subtitles.vtt"
};

struct SubtitleTranslationResult {
  std::string directory;
  SubtitleDocument document;  // the translated "subtitles.json"
  std::string targetLanguage;
  std::vector<TranslatedSubtitleCue> cues;

  [[nodiscard]] std::string json() const;  // "translation.json"
};

struct VocalSeparationResult {
  std::string directory;
  std::int64_t durationMs = 0;

  [[nodiscard]] std::string vocals() const;        // "vocals.wav"
  [[nodiscard]] std::string instrumental() const;  // "instrumental.wav"
  [[nodiscard]] std::string manifest() const;      // "manifest.json"
};

async::Task<std::optional<AudioTranscriptionResult>> recoverTranscriptionArtifact(
    async::Worker& worker, std::int64_t audioStream, std::string destination, std::string source,
    std::int64_t sourceDurationMs, std::int64_t sourceStartMs);

// Reads the source document first (after looking at the destination); its failures propagate.
async::Task<std::optional<SubtitleTranslationResult>> recoverTranslationArtifact(async::Worker& worker,
                                                                                 std::string destination,
                                                                                 std::string source,
                                                                                 std::string sourceLanguage,
                                                                                 std::string targetLanguage);

async::Task<std::optional<VocalSeparationResult>> recoverVocalArtifact(async::Worker& worker, std::string destination,
                                                                       std::int64_t sourceDurationMs);

}  // namespace velmor::native_bridge
