#pragma once
// The small values of processing tasks: the owner's stop signal, progress, live cues, task
// states and the results of one worker run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

// Ordered: every test asks first whether a signal is at least `interrupt`, then `cancel`.
enum class ProcessingTaskSignal : std::uint8_t { none, cancel, interrupt };

// {"stage", "completed", "total"}.
struct ProcessingProgress {
  std::string stage;
  std::int64_t completed = 0;
  std::int64_t total = 0;

  [[nodiscard]] WireMap toJson() const { return {{"stage", stage}, {"completed", completed}, {"total", total}}; }
  friend bool operator==(const ProcessingProgress&, const ProcessingProgress&) = default;
};
struct TranscriptionProgress : ProcessingProgress {};
struct VocalSeparationProgress : ProcessingProgress {};

// {"startMs", "endMs", "text"}.
struct TranscriptionCue {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;

  [[nodiscard]] WireMap toJson() const { return {{"startMs", startMs}, {"endMs", endMs}, {"text", text}}; }
  friend bool operator==(const TranscriptionCue&, const TranscriptionCue&) = default;
};

// A translated cue: the source timing with the translated text.
struct TranslatedSubtitleCue {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
  friend bool operator==(const TranslatedSubtitleCue&, const TranslatedSubtitleCue&) = default;
};

// The states of a task of the editor's task services; succeeded, failed, cancelled and
// interrupted are terminal.
enum class TranscriptionStatus : std::uint8_t {
  queued,
  running,
  cancelling,
  succeeded,
  failed,
  cancelled,
  interrupted
};
enum class VocalSeparationStatus : std::uint8_t {
  queued,
  running,
  cancelling,
  succeeded,
  failed,
  cancelled,
  interrupted
};

// The value's bare name ("queued").
[[nodiscard]] std::string_view name(TranscriptionStatus status) noexcept;
[[nodiscard]] std::string_view name(VocalSeparationStatus status) noexcept;
// The value's text form ("TranscriptionStatus.queued").
[[nodiscard]] std::string toString(TranscriptionStatus status);
[[nodiscard]] std::string toString(VocalSeparationStatus status);
[[nodiscard]] std::optional<TranscriptionStatus> parseTranscriptionStatus(std::string_view name) noexcept;
[[nodiscard]] std::optional<VocalSeparationStatus> parseVocalSeparationStatus(std::string_view name) noexcept;
[[nodiscard]] bool isTerminal(TranscriptionStatus status) noexcept;
[[nodiscard]] bool isTerminal(VocalSeparationStatus status) noexcept;

// The file URI of the output that the worker published.
struct ProcessingArtifactResult {
  std::string uri;
  friend bool operator==(const ProcessingArtifactResult&, const ProcessingArtifactResult&) = default;
};
// The JSON object that the worker returned inline.
struct ProcessingJsonResult {
  WireMap value = WireMap::object();
  // Defaulted in the source: checking a JSON member's equality is heavy for every reader.
  friend bool operator==(const ProcessingJsonResult&, const ProcessingJsonResult&);
};
using ProcessingResult = std::variant<ProcessingArtifactResult, ProcessingJsonResult>;

}  // namespace velmor::native_bridge
