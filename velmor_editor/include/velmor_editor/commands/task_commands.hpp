/*
 * Carries the requests of a task's life as immutable values: a start command describes the work,
 * and the task's id then links it to the query, cancel and apply commands. The query and cancel
 * classes differ only in their operation, so a macro stamps them out over two shared bases, while
 * the start and apply classes are written by hand because their arguments differ. Background
 * removal has start, query and cancel but no apply operation. StartBackgroundRemoval and the three
 * apply commands accept an expected version; the rest pass std::nullopt to the base. Constructors
 * only store their arguments, without checking ids, stream numbers or thread counts.
 */
#pragma once
// Commands of the long processing tasks (background removal, transcription, subtitle translation,
// vocal separation): starting one, querying one or all, cancelling one, and applying a finished
// task's output to the timeline.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::editor {

// Without a task id the query lists every task of its kind.
class TaskQueryCommand : public EditorCommand {
 public:
  // Test has_value() to tell the two forms of the query apart: an empty string is still a present
  // id, not a request for the whole list.
  [[nodiscard]] const std::optional<std::string>& taskId() const noexcept { return taskId_; }

 protected:
  // Protected, so a query can only be built through a derived class, which fixes the operation
  // that belongs to its kind of task.
  TaskQueryCommand(EditorOperation operation, std::optional<std::string> taskId)
      : EditorCommand(operation, std::nullopt), taskId_(std::move(taskId)) {}

 private:
  std::optional<std::string> taskId_;
};

// Unlike a query, a cancellation must name its task: the id is a plain string, so there is no form
// that cancels all tasks of a kind.
class TaskCancelCommand : public EditorCommand {
 public:
  [[nodiscard]] const std::string& taskId() const noexcept { return taskId_; }

 protected:
  TaskCancelCommand(EditorOperation operation, std::string taskId)
      : EditorCommand(operation, std::nullopt), taskId_(std::move(taskId)) {}

 private:
  std::string taskId_;
};

// The preprocessor replaces whole tokens only: Query and Cancel become the class names, while
// TaskQueryCommand and TaskCancelCommand stay untouched although they contain those words. The
// last two parameters are bare enumerator names, since the body adds EditorOperation:: itself.
// Every line but the last needs its trailing backslash, and a // comment inside the body would
// swallow the lines joined after it.
#define VELMOR_EDITOR_TASK_COMMANDS(Query, Cancel, queryOperation, cancelOperation)                                 \
  class Query final : public TaskQueryCommand {                                                                     \
   public:                                                                                                          \
    explicit Query(std::optional<std::string> taskId = std::nullopt)                                                \
        : TaskQueryCommand(EditorOperation::queryOperation, std::move(taskId)) {}                                   \
  };                                                                                                                \
  class Cancel final : public TaskCancelCommand {                                                                   \
   public:                                                                                                          \
    explicit Cancel(std::string taskId) : TaskCancelCommand(EditorOperation::cancelOperation, std::move(taskId)) {} \
  };

// Expands to QueryBackgroundRemoval, tagged EditorOperation::queryBackgroundRemoval, and the
// matching cancel class. The enumerators must already exist in EditorOperation or the expansion
// does not compile. No semicolon follows a use, because the macro body ends with the one that
// closes the second class. A new kind of task needs one more such line before the #undef.
VELMOR_EDITOR_TASK_COMMANDS(QueryBackgroundRemoval, CancelBackgroundRemoval, queryBackgroundRemoval,
                            cancelBackgroundRemoval)
VELMOR_EDITOR_TASK_COMMANDS(QueryTranscription, CancelTranscription, queryTranscription, cancelTranscription)
VELMOR_EDITOR_TASK_COMMANDS(QuerySubtitleTranslation, CancelSubtitleTranslation, querySubtitleTranslation,
                            cancelSubtitleTranslation)
VELMOR_EDITOR_TASK_COMMANDS(QueryVocalSeparation, CancelVocalSeparation, queryVocalSeparation, cancelVocalSeparation)

#undef VELMOR_EDITOR_TASK_COMMANDS

inline constexpr std::int64_t kDefaultTaskThreads = 6;

// The one start command here that takes an expected version; the other three always hand
// std::nullopt to the base.
class StartBackgroundRemoval final : public EditorCommand {
 public:
  // Three strings in a row: clip id, media id, name. The compiler cannot notice two of them
  // swapped, so check the order at each call.
  StartBackgroundRemoval(std::string clipId, std::string mediaId, std::string name,
                         std::optional<std::string> expectedVersion = std::nullopt)
      : EditorCommand(EditorOperation::startBackgroundRemoval, std::move(expectedVersion)),
        clipId_(std::move(clipId)),
        mediaId_(std::move(mediaId)),
        name_(std::move(name)) {}
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string clipId_;
  std::string mediaId_;
  std::string name_;
};

// Everything but the media id is optional: StartTranscription("m") asks for language "auto", audio
// stream 0 and 6 threads, with neither clip nor destination. The fields are separate, so setting
// one leaves the other defaults in place.
struct StartTranscriptionOptions {
  std::string language = "auto";
  std::optional<std::string> clipId{};
  std::optional<std::string> destination{};
  std::int64_t audioStream = 0;
  std::int64_t threads = kDefaultTaskThreads;
};

class StartTranscription final : public EditorCommand {
 public:
  // Takes the options by value and moves them in, so the command owns its strings and a caller may
  // reuse or drop its own copy afterwards.
  explicit StartTranscription(std::string mediaId, StartTranscriptionOptions options = {})
      : EditorCommand(EditorOperation::startTranscription, std::nullopt),
        mediaId_(std::move(mediaId)),
        options_(std::move(options)) {}
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] const std::string& language() const noexcept { return options_.language; }
  [[nodiscard]] const std::optional<std::string>& clipId() const noexcept { return options_.clipId; }
  [[nodiscard]] const std::optional<std::string>& destination() const noexcept { return options_.destination; }
  [[nodiscard]] std::int64_t audioStream() const noexcept { return options_.audioStream; }
  [[nodiscard]] std::int64_t threads() const noexcept { return options_.threads; }

 private:
  std::string mediaId_;
  StartTranscriptionOptions options_;
};

// Both languages are required here, with no "auto" default as in StartTranscriptionOptions.
class StartSubtitleTranslation final : public EditorCommand {
 public:
  // The source, its language and the target language are all strings, so their order matters. To
  // set threads a caller must also pass the destination, with std::nullopt when there is none.
  StartSubtitleTranslation(std::string source, std::string sourceLanguage, std::string targetLanguage,
                           std::optional<std::string> destination = std::nullopt,
                           std::int64_t threads = kDefaultTaskThreads)
      : EditorCommand(EditorOperation::startSubtitleTranslation, std::nullopt),
        source_(std::move(source)),
        sourceLanguage_(std::move(sourceLanguage)),
        targetLanguage_(std::move(targetLanguage)),
        destination_(std::move(destination)),
        threads_(threads) {}
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const std::string& sourceLanguage() const noexcept { return sourceLanguage_; }
  [[nodiscard]] const std::string& targetLanguage() const noexcept { return targetLanguage_; }
  [[nodiscard]] const std::optional<std::string>& destination() const noexcept { return destination_; }
  [[nodiscard]] std::int64_t threads() const noexcept { return threads_; }

 private:
  std::string source_;
  std::string sourceLanguage_;
  std::string targetLanguage_;
  std::optional<std::string> destination_;
  std::int64_t threads_;
};

class StartVocalSeparation final : public EditorCommand {
 public:
  // The defaults are positional: choosing 4 threads means writing StartVocalSeparation("m",
  // std::nullopt, 0, 4). The last two share a type, so a lone third argument of 4 selects audio
  // stream 4 and leaves threads at 6.
  explicit StartVocalSeparation(std::string mediaId, std::optional<std::string> destination = std::nullopt,
                                std::int64_t audioStream = 0, std::int64_t threads = kDefaultTaskThreads)
      : EditorCommand(EditorOperation::startVocalSeparation, std::nullopt),
        mediaId_(std::move(mediaId)),
        destination_(std::move(destination)),
        audioStream_(audioStream),
        threads_(threads) {}
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  [[nodiscard]] const std::optional<std::string>& destination() const noexcept { return destination_; }
  [[nodiscard]] std::int64_t audioStream() const noexcept { return audioStream_; }
  [[nodiscard]] std::int64_t threads() const noexcept { return threads_; }

 private:
  std::string mediaId_;
  std::optional<std::string> destination_;
  std::int64_t audioStream_;
  std::int64_t threads_;
};

// Applying a finished task edits the project. The clip it names is where the output goes, not a
// clip being edited, so these derive from EditCommand rather than ClipEditCommand.
class ApplySubtitleTranslation final : public EditCommand {
 public:
  // Carries source, stream and start itself, which ApplyTranscription does not. The two integers
  // are easily confused: the stream comes first, then the start in milliseconds, so 0, 1500 means
  // stream 0 and a start of 1.5 s.
  ApplySubtitleTranslation(std::string taskId, std::string clipId, std::string source, std::int64_t audioStream = 0,
                           std::int64_t sourceStartMs = 0, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::applySubtitleTranslation, std::move(expectedVersion)),
        taskId_(std::move(taskId)),
        clipId_(std::move(clipId)),
        source_(std::move(source)),
        audioStream_(audioStream),
        sourceStartMs_(sourceStartMs) {}
  [[nodiscard]] const std::string& taskId() const noexcept { return taskId_; }
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] std::int64_t audioStream() const noexcept { return audioStream_; }
  [[nodiscard]] std::int64_t sourceStartMs() const noexcept { return sourceStartMs_; }

 private:
  std::string taskId_;
  std::string clipId_;
  std::string source_;
  std::int64_t audioStream_;
  std::int64_t sourceStartMs_;
};

// EditorCaptionEditing::applyTranscription receives this as a shared pointer to const, so the
// asynchronous work can keep the command alive and read it without its values changing.
class ApplyTranscription final : public EditCommand {
 public:
  ApplyTranscription(std::string taskId, std::string clipId, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::applyTranscription, std::move(expectedVersion)),
        taskId_(std::move(taskId)),
        clipId_(std::move(clipId)) {}
  [[nodiscard]] const std::string& taskId() const noexcept { return taskId_; }
  [[nodiscard]] const std::string& clipId() const noexcept { return clipId_; }

 private:
  std::string taskId_;
  std::string clipId_;
};

class ApplyVocalSeparation final : public EditCommand {
 public:
  // clipId is optional but has no default, because the required stems follow it; a caller without
  // a clip writes std::nullopt. Unless asked otherwise, insertIntoTimeline is false.
  ApplyVocalSeparation(std::string taskId, std::optional<std::string> clipId, std::vector<VocalStem> stems,
                       bool insertIntoTimeline = false, std::optional<std::string> expectedVersion = std::nullopt)
      : EditCommand(EditorOperation::applyVocalSeparation, std::move(expectedVersion)),
        taskId_(std::move(taskId)),
        clipId_(std::move(clipId)),
        stems_(std::move(stems)),
        insertIntoTimeline_(insertIntoTimeline) {}
  [[nodiscard]] const std::string& taskId() const noexcept { return taskId_; }
  [[nodiscard]] const std::optional<std::string>& clipId() const noexcept { return clipId_; }
  [[nodiscard]] const std::vector<VocalStem>& stems() const noexcept { return stems_; }
  [[nodiscard]] bool insertIntoTimeline() const noexcept { return insertIntoTimeline_; }

 private:
  std::string taskId_;
  std::optional<std::string> clipId_;
  // May hold vocals, instrumental or both. The vector keeps order and repeats and may be empty, so
  // code that needs distinct stems has to see to that itself.
  std::vector<VocalStem> stems_;
  bool insertIntoTimeline_;
};

}  // namespace velmor::editor
