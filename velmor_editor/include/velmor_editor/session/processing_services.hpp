#pragma once
// The processing task services a session owns: transcription with subtitle translation, vocal
// separation, background removal and the subtitle workflows. Each is made with the session and
// lives as long as it; tasks are answered as their JSON objects, which always hold "taskId" and
// "status".

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/identifier.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::editor {

class EditorSession;

class EditorTranscriptions {
 public:
  virtual ~EditorTranscriptions() = default;
  // A processing backend and a recognition model are set.
  [[nodiscard]] virtual bool recognitionAvailable() const = 0;
  // A translation backend and a translation model are set.
  [[nodiscard]] virtual bool translationAvailable() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> transcriptionTasks() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> translationTasks() const = 0;
  virtual async::Task<project::Json> start(std::shared_ptr<const StartTranscription> command,
                                           std::optional<std::string> operationId, timeline::SequenceId sequence) = 0;
  // CommandRejected "missingTask" "Transcription task does not exist".
  [[nodiscard]] virtual project::Json task(const std::string& taskId) const = 0;
  virtual void cancel(const std::string& taskId) = 0;
  virtual async::Task<project::Json> startTranslation(std::shared_ptr<const StartSubtitleTranslation> command,
                                                      std::optional<std::string> operationId) = 0;
  // CommandRejected "missingTask" "Subtitle translation task does not exist".
  [[nodiscard]] virtual project::Json translationTask(const std::string& taskId) const = 0;
  virtual void cancelTranslation(const std::string& taskId) = 0;
};

class EditorVocalSeparations {
 public:
  virtual ~EditorVocalSeparations() = default;
  // Backend and model are set.
  [[nodiscard]] virtual bool available() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> tasks() const = 0;
  virtual async::Task<project::Json> start(std::shared_ptr<const StartVocalSeparation> command,
                                           std::optional<std::string> operationId) = 0;
  // CommandRejected "missingTask" "Vocal separation task does not exist".
  [[nodiscard]] virtual project::Json task(const std::string& taskId) const = 0;
  virtual void cancel(const std::string& taskId) = 0;
};

class EditorBackgroundRemovals {
 public:
  virtual ~EditorBackgroundRemovals() = default;
  // A runner and a model location are configured.
  [[nodiscard]] virtual bool hasBackend() const = 0;
  [[nodiscard]] virtual std::vector<project::Json> tasks() const = 0;
  virtual async::Task<project::Json> start(std::string clipId, std::string mediaId, std::string name,
                                           timeline::SequenceId sequence, std::optional<std::string> operationId) = 0;
  // CommandRejected "closed" "Task service is closed".
  virtual async::Task<void> cancel(std::string taskId) = 0;
};

}  // namespace velmor::editor
