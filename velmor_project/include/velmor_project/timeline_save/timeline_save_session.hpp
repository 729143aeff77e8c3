#pragma once
// The persistence side of one open timeline: it holds every sequence's kernel (the editor edits
// them in place), remembers per sequence the version whose content is stored (the checkpoint),
// and saves the difference between the checkpoint and the kernels' current versions.
//
// A save is incremental when every sequence's current version is its checkpoint, one commit or
// redo after it, or one undo before it, and the change touches element records only: then just
// the bodies of the changed elements are rewritten (each checked against the checkpoint's stored
// body) with the given payloads and the revision. Anything else (two commits, structure, timing
// of storylines, connections, transitions, new settings, a stored form that differs from what
// the kernels export) is a full save through the repository. Either way the save is one database
// transaction together with the completion of the receipt it carries, and the session's fields
// move only when it succeeds.
//
// Operation records (table timeline_operations): reserved before an operation runs, completed
// with its result, never deleted here. Processing task records live beside the database under
// "artifacts/<timeline key>/records/".
//
// Every database and file step is a job on the project's queue. Use on the executor's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_project/model/operation_receipt.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::project {

class ProjectFile;

struct TimelineSaveResult {
  std::int64_t revision = 0;
};

struct TimelineSaveRequest {
  std::optional<TimelineOperationReceipt> receipt{};
  std::optional<Json> settings{};
  std::vector<PayloadDocument> payloads{};
};

class TimelineSaveSession {
 public:
  // Built by ProjectFile::openTimelineSaveSession from the timeline loaded for editing.
  TimelineSaveSession(ProjectFile& file, LoadedTimeline loaded);
  TimelineSaveSession(const TimelineSaveSession&) = delete;
  TimelineSaveSession& operator=(const TimelineSaveSession&) = delete;

  // std::invalid_argument naming "id", "Unknown sequence", for a sequence the timeline lacks.
  [[nodiscard]] timeline::TimelineKernel& timeline(const timeline::SequenceId& id);
  [[nodiscard]] std::vector<timeline::SequenceId> sequenceIds() const;

  // Captures the kernels' current versions now; edits committed afterwards belong to the next
  // save. "A session save is already pending" while one runs.
  async::Task<TimelineSaveResult> save(TimelineSaveRequest request = {});

  async::Task<std::optional<TimelineOperationReceipt>> readOperation(std::string operationId);
  async::Task<void> reserveOperation(std::string operationId, std::string fingerprint);
  async::Task<void> completeExternalOperation(TimelineOperationReceipt receipt);

  // The record with "updatedAt" (microseconds since the epoch) set to the time of the write;
  // written to a ".tmp" file, flushed and renamed over the previous record.
  async::Task<void> writeProcessingTask(std::string taskId, Json record);
  // Oldest write first. A record file that is not a JSON object (or whose "updatedAt" is not an
  // integer) is skipped and reported to the warning handler.
  async::Task<std::vector<Json>> readProcessingTasks();
  // The directory URI ("file://…/output/") of a task output that does not exist yet: the same
  // for one key until that output exists, then a fresh "task-" directory. std::invalid_argument
  // naming "recoveryKey" at once for an empty key.
  async::Task<std::string> createRecoverableArtifactDestination(std::string recoveryKey);

  // Receives the warnings of readProcessingTasks; by default they go to standard error.
  void setWarningHandler(std::function<void(const std::string&)> handler) { warn_ = std::move(handler); }

  [[nodiscard]] const std::string& timelineId() const noexcept { return timelineId_; }
  [[nodiscard]] std::int64_t revision() const noexcept { return revision_; }
  [[nodiscard]] bool needsFullSave() const noexcept { return needsFullSave_; }
  // Makes the next save a full one: for changes the kernels' versions do not show, such as a
  // format replaced in place, which only a full save writes into the stored sequence headers.
  void markNeedsFullSave() noexcept { needsFullSave_ = true; }
  [[nodiscard]] bool saving() const noexcept { return saving_; }
  [[nodiscard]] const FrozenJson& settings() const noexcept { return settings_; }
  [[nodiscard]] const PayloadReferenceCounts& referenceCounts() const noexcept { return referenceCounts_; }
  // In stored order.
  [[nodiscard]] const std::vector<PayloadDocument>& payloads() const noexcept { return payloads_; }
  [[nodiscard]] const timeline::TimelineVersionRef& checkpoint(const timeline::SequenceId& id) const;

 private:
  struct Sequence {
    std::unique_ptr<timeline::TimelineKernel> kernel;
    timeline::TimelineVersionRef checkpoint;
  };
  struct Capture;

  async::Task<TimelineSaveResult> saveJob(std::shared_ptr<const Capture> capture);
  void putPayload(const PayloadDocument& payload);
  [[nodiscard]] const PayloadDocument* storedPayload(const std::string& id) const;
  [[nodiscard]] std::filesystem::path recordDirectory() const;

  ProjectFile* file_;
  std::string timelineId_;
  std::string name_;
  std::optional<timeline::SequenceId> defaultSequenceId_;
  FrozenJson settings_;
  std::vector<Sequence> sequences_;
  std::vector<PayloadDocument> payloads_;
  std::unordered_map<std::string, std::size_t> payloadIndex_;
  PayloadReferenceCounts referenceCounts_;
  std::int64_t revision_;
  bool needsFullSave_ = false;
  bool saving_ = false;
  std::function<void(const std::string&)> warn_;
};

}  // namespace velmor::project
