/*
 * Defines immutable value objects: each command class tags its EditorCommand base with one
 * EditorOperation, moves any arguments into private members and offers them only through const
 * accessors. Nothing runs here; the code that handles a command picks its work from the operation
 * and reads the accessors. SetSelection and ExportProject accept an expected version, while the
 * others hand the base std::nullopt. The constructors check nothing, so limits on list sizes or
 * ranges have to be enforced before or after construction.
 */
#pragma once
// Commands that read the session's state (timeline, media, audio analysis, beat-cut planning,
// preview, selection), set the selection, and export the project.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// Answered by the tool dispatcher.
class QueryCapabilities final : public EditorCommand {
 public:
  QueryCapabilities() : EditorCommand(EditorOperation::capabilities, std::nullopt) {}
};

class QueryMedia final : public EditorCommand {
 public:
  QueryMedia() : EditorCommand(EditorOperation::queryMedia, std::nullopt) {}
};

class QueryPreview final : public EditorCommand {
 public:
  QueryPreview() : EditorCommand(EditorOperation::queryPreview, std::nullopt) {}
};

// Answered by the workspace's command host, not by the session.
class QuerySelection final : public EditorCommand {
 public:
  QuerySelection() : EditorCommand(EditorOperation::querySelection, std::nullopt) {}
};

// Answered by the workspace's command host; up to 1,024 distinct ids (the decoder checks).
class SetSelection final : public EditorCommand {
 public:
  // Explicit because the second argument has a default: without it a bare vector of ids would
  // convert silently to a command. The ids are kept as given, in their order and with any repeats.
  explicit SetSelection(std::vector<std::string> clipIds, std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::setSelection, std::move(expectedVersion)), clipIds_(std::move(clipIds)) {}
  [[nodiscard]] const std::vector<std::string>& clipIds() const noexcept { return clipIds_; }

 private:
  std::vector<std::string> clipIds_;
};

// Absent lists mean every clip and every parameter; each list holds at most 256 ids.
class QueryTimeline final : public EditorCommand {
 public:
  // Explicit for the same reason as SetSelection. With no arguments both lists are absent and
  // parameters are included.
  explicit QueryTimeline(std::optional<std::vector<std::string>> clipIds = std::nullopt,
                         std::optional<std::vector<std::string>> parameterIds = std::nullopt,
                         bool includeParameters = true)
      : EditorCommand(EditorOperation::queryTimeline, std::nullopt),
        clipIds_(std::move(clipIds)),
        parameterIds_(std::move(parameterIds)),
        includeParameters_(includeParameters) {}
  [[nodiscard]] const std::optional<std::vector<std::string>>& clipIds() const noexcept { return clipIds_; }
  [[nodiscard]] const std::optional<std::vector<std::string>>& parameterIds() const noexcept { return parameterIds_; }
  [[nodiscard]] bool includeParameters() const noexcept { return includeParameters_; }

 private:
  // An empty list is a different state from std::nullopt, so test has_value(), not emptiness, to
  // recognise the request for every clip.
  std::optional<std::vector<std::string>> clipIds_;
  std::optional<std::vector<std::string>> parameterIds_;
  // Stored independently of parameterIds_: a command can name parameters and still carry false
  // here, and the constructor does not reconcile the two.
  bool includeParameters_;
};

// The window of audio a beat analysis reads, in seconds of the clip.
struct AudioWindow {
  double startSeconds = 0;
  // A length, not an end time: the defaults cover 0 s to 60 s, and a start of 30 with this default
  // ends at 90 s.
  double durationSeconds = 60;
};

class AnalyzeAudio final : public EditorCommand {
 public:
  // The window is measured in seconds, whereas offset and limit are plain integers held outside
  // it; changing one pair leaves the other as it was.
  explicit AnalyzeAudio(std::string clipId, AudioWindow window = {}, std::int64_t offset = 0, std::int64_t limit = 100)
      : EditorCommand(EditorOperation::analyzeAudio, std::nullopt),
        clipId_(std::move(clipId)),
        window_(window),
        offset_(offset),
        limit_(limit) {}
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }
  [[nodiscard]] double startSeconds() const noexcept { return window_.startSeconds; }
  [[nodiscard]] double durationSeconds() const noexcept { return window_.durationSeconds; }
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::int64_t limit() const noexcept { return limit_; }

 private:
  std::string clipId_;
  AudioWindow window_;
  std::int64_t offset_;
  std::int64_t limit_;
};

// An aggregate with defaults, so a caller names only what differs: {.every = 2, .mode =
// "fitClips"} keeps the window at 0 to 60 s and phase at 0. Designated initializers must follow
// declaration order, so reordering the fields breaks such calls.
struct PlanBeatCutsOptions {
  AudioWindow window{};
  std::int64_t every = 1;
  std::int64_t phase = 0;
  bool accentOnly = false;
  bool requireCuts = false;
  // "split" or "fitClips".
  std::string mode = "split";
};

class PlanBeatCuts final : public EditorCommand {
 public:
  PlanBeatCuts(std::string audioClipId, std::vector<std::string> clipIds, PlanBeatCutsOptions options = {})
      : EditorCommand(EditorOperation::planBeatCuts, std::nullopt),
        audioClipId_(std::move(audioClipId)),
        clipIds_(std::move(clipIds)),
        options_(std::move(options)) {}
  [[nodiscard]] const std::string& audioClipId() const noexcept { return audioClipId_; }
  [[nodiscard]] const std::vector<std::string>& clipIds() const noexcept { return clipIds_; }
  // This accessor and those below flatten the options, so readers of the command do not depend on
  // how PlanBeatCutsOptions nests its window.
  [[nodiscard]] double startSeconds() const noexcept { return options_.window.startSeconds; }
  [[nodiscard]] double durationSeconds() const noexcept { return options_.window.durationSeconds; }
  [[nodiscard]] std::int64_t every() const noexcept { return options_.every; }
  [[nodiscard]] std::int64_t phase() const noexcept { return options_.phase; }
  [[nodiscard]] bool accentOnly() const noexcept { return options_.accentOnly; }
  [[nodiscard]] bool requireCuts() const noexcept { return options_.requireCuts; }
  [[nodiscard]] const std::string& mode() const noexcept { return options_.mode; }

 private:
  std::string audioClipId_;
  std::vector<std::string> clipIds_;
  PlanBeatCutsOptions options_;
};

// The operation is spelled export_ because export is a C++ keyword; name() drops the underscore,
// so its JSON and tool form is "export".
class ExportProject final : public EditorCommand {
 public:
  // A file path.
  explicit ExportProject(std::string destination, std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::export_, std::move(expectedVersion)), destination_(std::move(destination)) {}
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }

 private:
  std::string destination_;
};

}  // namespace velmor::editor
